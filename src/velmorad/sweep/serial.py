"""The serial engine: the tasks one after the other in this process."""

from __future__ import annotations

import collections

from velmorad.sweep.task import Segment, Task, run_segment


class SerialEngine:
    """Runs the tasks one after the other in this process."""

    name = "serial"
    workers = 1

    def __init__(self) -> None:
        self.queue: collections.deque[Task] = collections.deque()

    def warm_up(self) -> None:
        pass

    def submit(self, task: Task) -> None:
        self.queue.append(task)

    def next_done(self) -> Segment:
        return run_segment(self.queue.popleft())

    def abort(self) -> None:
        pass

    def close(self) -> None:
        pass
