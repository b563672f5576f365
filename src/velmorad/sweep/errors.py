"""The sweep's errors: each says in one line what is wrong and what to do.

The bottom of the package: it imports nothing of it.
"""

from __future__ import annotations

import importlib
from pathlib import Path
from types import ModuleType


class SweepError(Exception):
    """Base of the errors of a sweep that are the user's to act on."""


class EngineUnavailable(SweepError):
    """An engine that could not be started (or a cluster that does not fit)."""


class WorkerDied(SweepError):
    """A worker process died and the engine cannot go on."""


class ConfigurationMismatch(SweepError, ValueError):
    """A checkpoint written by a sweep of another plan."""


class CheckpointError(SweepError, ValueError):
    """A checkpoint file that cannot be read back."""


class CheckpointExists(SweepError, FileExistsError):
    """A run without ``resume=True`` or ``fresh=True`` whose checkpoint path
    already holds a checkpoint: it is not written over unasked."""


class TooLarge(SweepError, ValueError):
    """A sweep whose arrays cannot fit in this machine's memory."""


def kept(done: int | None, steps: int | None, path: str | Path | None) -> str:
    """What the last checkpoint holds and how to go on from it, in words."""
    if path is None:
        return "no checkpoint was asked for (checkpoint=), so nothing was kept"
    if done is None:
        return (f"this run wrote no checkpoint to {path} yet, so nothing of it was kept; "
                f"run again to start over")
    of = f" of {steps}" if steps is not None else ""
    return (f"the checkpoint {path} holds step {done}{of}: run again with resume=True "
            f"(on any engine) to go on from there")


class Interrupted(SweepError):
    """Ctrl-C: the engine stopped; ``done`` steps of ``steps`` are in the
    checkpoint at ``path`` (``done`` is ``None``: none was written by this
    run)."""

    def __init__(self, done: int | None, steps: int | None = None,
                 path: str | Path | None = None) -> None:
        super().__init__(f"interrupted (Ctrl-C): {kept(done, steps, path)}")
        self.done, self.steps, self.path = done, steps, path


class Stopped(SweepError):
    """An engine failed mid-run; ``done`` steps of ``steps`` are in the
    checkpoint at ``path``."""

    def __init__(self, message: str, done: int | None, steps: int | None = None,
                 path: str | Path | None = None) -> None:
        super().__init__(f"{message}; {kept(done, steps, path)}")
        self.done, self.steps, self.path = done, steps, path
        self.reason = message


def need(module: str, what: str) -> ModuleType:
    """Import an optional dependency, or say in one line which extra brings it."""
    try:
        return importlib.import_module(module)
    except ImportError:
        raise EngineUnavailable(f"{what} needs {module.split('.')[0]}, which is not installed "
                                f"here: pip install 'velmorad[sweep]'") from None
