"""The dask engine: the tasks on a Dask distributed cluster, a LocalCluster
it starts or a running one it connects to."""

from __future__ import annotations

import logging
import re
import signal
import threading
from collections.abc import Sequence
from pathlib import Path
from typing import Any

from velmorad.sweep.engine import (InterruptsDeferred, InterruptsIgnored, children, imported,
                                   kill_children)
from velmorad.sweep.errors import EngineUnavailable, need
from velmorad.sweep.task import Segment, Task, run_segment


_ADDRESS = re.compile(r"(?:(?P<scheme>[a-z][a-z0-9+.-]*)://)?"
                      r"(?P<host>\[[0-9a-fA-F:.]+\]|[A-Za-z0-9_.-]+):(?P<port>[0-9]{1,5})")
_SCHEMES = ("tcp", "tls", "ws", "wss", "ucx")


def check_scheduler_address(address: str) -> str:
    """The scheduler address, checked for its form (``[scheme://]host:port``).

    Raises
    ------
    ValueError
        One line, when the address is malformed: before any connection is
        tried.

    Examples
    --------
    >>> check_scheduler_address("tcp://10.0.0.5:8786")
    'tcp://10.0.0.5:8786'
    >>> check_scheduler_address("foo")
    Traceback (most recent call last):
    ...
    ValueError: malformed scheduler address 'foo': give it as tcp://HOST:PORT, e.g. tcp://10.0.0.5:8786
    """
    match = _ADDRESS.fullmatch(address)
    scheme = match and match.group("scheme")
    if (match is None or (scheme is not None and scheme not in _SCHEMES)
            or not 0 < int(match.group("port")) < 65536):
        raise ValueError(f"malformed scheduler address {address!r}: give it as "
                         f"tcp://HOST:PORT, e.g. tcp://10.0.0.5:8786")
    return address


class DaskEngine:
    """Runs the tasks on a Dask distributed cluster.

    Without a ``scheduler`` address, on a ``LocalCluster`` of ``workers``
    worker processes of one thread each; with one, on that running cluster,
    whose workers must have velmorad of this version (checked when the
    engine connects) and any NumPy; ``upload`` names the files the tasks'
    inlet source needs that the workers may not have.
    """

    name = "dask"

    def __init__(self, workers: int, scheduler: str | None = None,
                 connect_timeout: float = 10.0, upload: Sequence[str | Path] = ()) -> None:
        distributed = need("distributed", "the dask engine")
        # Lost workers are handled here: their tasks run again elsewhere.
        logging.getLogger("distributed").setLevel(logging.CRITICAL)
        self.cluster: Any = None
        self.before = children()
        if scheduler:
            check_scheduler_address(scheduler)
            self.client = _connect(distributed, scheduler, connect_timeout)
            # Dask sends these files to the scheduler and workers and puts
            # them on their import path, to be imported when a task needs them
            # (not at once: a scheduler in this very process would re-import
            # them under our feet).
            for path in upload:
                self.client.upload_file(str(path), load=False)
        else:
            with InterruptsIgnored():
                self.cluster = distributed.LocalCluster(**_local_cluster_options(workers))
            self.client = distributed.Client(self.cluster)
            # Workers the nannies start again after a crash ignore Ctrl-C too.
            self.client.register_plugin(_interrupts_ignored_plugin(), name="ignore-interrupts")
        self.workers = workers
        self.futures: list[Any] = []
        # The results are fetched as their tasks finish, by the client's
        # event loop, not one at a time when the run asks for each: a fetch
        # in turn took some 10 ms, and the next segment of a chunk waited
        # for it.
        self.completed = distributed.as_completed(with_results=True)

    def warm_up(self) -> None:
        """Wait for the workers, refuse those of another velmorad, and count
        the tasks the cluster runs at once."""
        import importlib.metadata

        import velmorad

        if self.cluster is not None:
            self.client.wait_for_workers(self.workers)
        # Asked of the installed distribution, by a function of the standard
        # library: a worker without velmorad, or with one that has no sweep
        # module, answers too.
        found = self.client.run(importlib.metadata.version, "velmorad", on_error="return")
        ours = velmorad.__version__
        other = {a: (v if isinstance(v, str) else "none") for a, v in found.items() if v != ours}
        if other:
            address, version = sorted(other.items())[0]
            raise EngineUnavailable(
                f"{len(other)} of the cluster's {len(found)} workers have another velmorad "
                f"(the worker at {address} has {version}, this client {ours}): install "
                f"velmorad {ours} on every worker")
        workers = self.client.scheduler_info()["workers"]
        self.workers = max(1, sum(int(w.get("nthreads", 1)) for w in workers.values()))
        self.client.run(imported, 0.0)

    def submit(self, task: Task) -> None:
        # A Ctrl-C inside the client's submit can leave a Future made
        # halfway, whose finaliser then prints a traceback at exit: the
        # interrupt waits until the future is whole and registered.
        with InterruptsDeferred():
            future = self.client.submit(run_segment, task, pure=False)
            self.futures.append(future)
            self.completed.add(future)

    def next_done(self) -> Segment:
        # The last reference to a finished future goes here, and its
        # finaliser talks to the client: a Ctrl-C raised inside a finaliser
        # is lost, so it waits for the next task to finish (a second one
        # does not wait).
        with InterruptsDeferred():
            future, segment = next(self.completed)
            self.futures.remove(future)
            del future
        if not isinstance(segment, Segment):
            raise TypeError(f"a task returned {type(segment).__name__}, not a Segment")
        return segment

    def abort(self) -> None:
        try:
            self.client.cancel(self.futures)
        finally:
            if self.cluster is not None:
                kill_children(self.before)

    def close(self) -> None:
        self.client.close(timeout=5)
        if self.cluster is not None:
            self.cluster.close(timeout=5)


def _local_cluster_options(workers: int) -> dict[str, Any]:
    """A LocalCluster whose workers compute a task as fast as a process pool
    does (see the docs' page on sweeps for what each setting costs)."""
    import dask

    # A Dask worker runs its tasks in a thread, whose malloc arena (not the
    # main one) hands freed memory back to the system at once, the more so
    # as Dask sets MALLOC_TRIM_THRESHOLD_ to 64 KiB: the short-lived arrays
    # of every call of a task then fault their pages in anew.  Our workers
    # keep one arena and their freed memory.  Nor do they sample the task
    # thread's stack for Dask's profiler, which takes the interpreter lock
    # from it each time; and their event loops wake less often.
    environment = "distributed.nanny.pre-spawn-environ"
    dask.config.set({f"{environment}.MALLOC_TRIM_THRESHOLD_": str(1 << 28),
                     f"{environment}.MALLOC_ARENA_MAX": "1",
                     "distributed.worker.profile.enabled": False,
                     "distributed.admin.tick.interval": "1s",
                     "distributed.admin.system-monitor.interval": "5s",
                     "distributed.worker.memory.monitor-interval": "1s"})
    return dict(n_workers=workers, threads_per_worker=1, processes=True,
                dashboard_address=":0", silence_logs=logging.CRITICAL)


def _connect(distributed: Any, scheduler: str, timeout: float) -> Any:
    """A client of the scheduler at that address, or EngineUnavailable after
    ``timeout`` seconds.  Dask's own timeout covers opening the connection but
    not a peer that accepts it and never answers, so the client is made in a
    thread that is waited for no longer than that."""
    made: list[Any] = []
    failed: list[BaseException] = []

    def connect() -> None:
        try:
            made.append(distributed.Client(scheduler, timeout=timeout))
        except BaseException as e:   # handed to the waiting thread
            failed.append(e)

    thread = threading.Thread(target=connect, name="connect to the scheduler", daemon=True)
    thread.start()
    thread.join(timeout + 1.0)
    if made:
        return made[0]
    why = type(failed[0]).__name__ if failed else "no answer"
    raise EngineUnavailable(f"no Dask scheduler answered at {scheduler} within {timeout:g} s "
                            f"(--connect-timeout): {why}")


def _interrupts_ignored_plugin() -> Any:
    """A Dask worker plugin by which a worker ignores SIGINT from its set-up on."""
    from distributed import WorkerPlugin

    class IgnoreInterrupts(WorkerPlugin):
        def setup(self, worker: object) -> None:
            signal.signal(signal.SIGINT, signal.SIG_IGN)

    return IgnoreInterrupts()
