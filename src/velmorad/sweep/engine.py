"""The engines' contract, and what every engine does with interrupts and
worker processes.

An engine takes tasks one by one and hands back the results as they come,
so that a chunk's next segment can start as soon as its last one is back,
whatever the other chunks do.  Each engine is in a file of its own:
:mod:`~velmorad.sweep.serial`, :mod:`~velmorad.sweep.pool` and
:mod:`~velmorad.sweep.cluster`.
"""

from __future__ import annotations

import multiprocessing
import signal
import threading
import time
from typing import Protocol

from velmorad.bank import DelayBank
from velmorad.sweep.task import Segment, Task


class Engine(Protocol):
    """What :func:`run` needs of an engine."""

    name: str
    #: Tasks the engine runs at once (a cluster's real count, once warmed up).
    workers: int

    def warm_up(self) -> None: ...

    def submit(self, task: Task) -> None: ...

    def next_done(self) -> Segment:
        """The result of a submitted task that has finished (waiting for one)."""
        ...

    def abort(self) -> None: ...

    def close(self) -> None: ...


def ignore_interrupts() -> None:
    """In a worker: Ctrl-C at the terminal reaches the whole process group,
    and the driver alone answers it."""
    signal.signal(signal.SIGINT, signal.SIG_IGN)


class InterruptsIgnored:
    """Processes started inside this context inherit a SIGINT that is
    ignored from their very start (and Python keeps it ignored)."""

    def __enter__(self) -> None:
        self.previous = signal.signal(signal.SIGINT, signal.SIG_IGN)

    def __exit__(self, *_: object) -> None:
        signal.signal(signal.SIGINT, self.previous)


class InterruptsDeferred:
    """Within this context, a SIGINT is noted and raised as
    KeyboardInterrupt when the context ends, so that library code is never
    interrupted halfway; a second SIGINT is raised at once.  Only the main
    thread can set a handler; elsewhere the context does nothing."""

    def __enter__(self) -> None:
        self.noted = False
        self.installed = threading.current_thread() is threading.main_thread()
        if self.installed:
            self.previous = signal.signal(signal.SIGINT, self._note)

    def _note(self, signum: int, frame: object) -> None:
        if self.noted:              # a second Ctrl-C does not wait
            signal.signal(signal.SIGINT, self.previous)
            self.installed = False
            raise KeyboardInterrupt
        self.noted = True

    def __exit__(self, *_: object) -> None:
        if self.installed:
            signal.signal(signal.SIGINT, self.previous)
        if self.noted:
            raise KeyboardInterrupt


def kill_children(before: set[int]) -> None:
    """End the worker processes this process started since ``before`` (the
    PIDs of its children then), by their PIDs."""
    ours = [c for c in multiprocessing.active_children() if c.pid not in before]
    for child in ours:
        child.kill()
    for child in ours:
        child.join(0.5)


def children() -> set[int]:
    return {c.pid for c in multiprocessing.active_children() if c.pid is not None}


def imported(seconds: float) -> str:
    """Run on a worker: the modules are imported by the time this is called."""
    time.sleep(seconds)
    return str(DelayBank.__module__)
