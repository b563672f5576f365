"""The process engine: the tasks on a pool of fresh interpreters."""

from __future__ import annotations

import concurrent.futures
import concurrent.futures.process
import multiprocessing

from velmorad.sweep.engine import (InterruptsIgnored, children, ignore_interrupts, imported,
                                   kill_children)
from velmorad.sweep.errors import EngineUnavailable, WorkerDied
from velmorad.sweep.task import Segment, Task, run_segment


class ProcessEngine:
    """Runs the tasks on a process pool of ``workers`` fresh interpreters."""

    name = "process"
    died = ("a worker process of the pool died (killed, or out of memory) and the pool "
            "cannot run the rest")

    not_started = ("the process pool's workers stopped as they started: a worker imports the "
                   "script that started it, so in a script start sweeps under "
                   "if __name__ == \"__main__\":")

    def __init__(self, workers: int) -> None:
        # Fresh interpreters rather than forks of this one (which may have
        # threads): the states reach them by pickle either way.
        self.workers = workers
        self.before = children()
        self.pool = concurrent.futures.ProcessPoolExecutor(
            workers, mp_context=multiprocessing.get_context("spawn"),
            initializer=ignore_interrupts)
        self.futures: set[concurrent.futures.Future[Segment]] = set()
        self.seen: set[int] = set()     # the pool's worker PIDs seen alive

    def warm_up(self) -> None:
        """Start the workers and let them import what the tasks need, so that
        the timing of the first segment is not their start-up."""
        with InterruptsIgnored():
            started = [self.pool.submit(imported, 0.05) for _ in range(self.workers)]
        try:
            for f in started:
                f.result()
        except concurrent.futures.process.BrokenProcessPool:
            raise EngineUnavailable(self.not_started) from None
        self.seen = children() - self.before

    def submit(self, task: Task) -> None:
        try:
            self.futures.add(self.pool.submit(run_segment, task))
            self.seen |= children() - self.before
        except concurrent.futures.process.BrokenProcessPool:
            raise WorkerDied(self.died) from None

    def next_done(self) -> Segment:
        # The pool marks itself broken when a worker dies, except when the
        # worker dies halfway through sending a result: its manager thread
        # then waits for the rest of the message for ever.  So the wait looks
        # once a second for a worker that is gone.
        while True:
            done, _ = concurrent.futures.wait(self.futures, timeout=1.0,
                                              return_when=concurrent.futures.FIRST_COMPLETED)
            if done:
                break
            alive = children() - self.before
            self.seen |= alive
            if self.seen - alive:
                raise WorkerDied(self.died)
        future = done.pop()
        self.futures.discard(future)
        try:
            return future.result()
        except concurrent.futures.process.BrokenProcessPool:
            raise WorkerDied(self.died) from None

    def abort(self) -> None:
        # A worker killed while it sends a result leaves half a message in the
        # result pipe, and the pool's manager thread then waits in its read
        # for bytes that never come: interpreter exit, which joins that
        # thread, would hang.  This process holds the pipe's last write end
        # once the workers are dead; closing it ends the read with EOF, the
        # manager marks the pool broken and exits.
        results = getattr(self.pool, "_result_queue", None)
        self.pool.shutdown(wait=False, cancel_futures=True)
        kill_children(self.before)
        writer = getattr(results, "_writer", None)
        if writer is not None:
            writer.close()

    def close(self) -> None:
        self.pool.shutdown()
