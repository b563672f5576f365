"""Checkpoints: the whole sweep state in one file, written atomically and
read back with its checksum checked."""

from __future__ import annotations

import hashlib
import pickle
import struct
from pathlib import Path

from velmorad.sweep.errors import CheckpointError, ConfigurationMismatch
from velmorad.sweep.plan import Plan
from velmorad.sweep.state import Sweep

# The header: the format's line, then the step the checkpoint holds and the
# plan's steps (so that a run can name them without loading the whole
# file), then the SHA-256 of the pickle that follows.
FORMAT = b"velmorad sweep checkpoint "
VERSION = 4
MAGIC = FORMAT + b"%d\n" % VERSION
_STEPS = struct.Struct("<qq")
HEADER = len(MAGIC) + _STEPS.size + 32
ADVICE = "delete it to start that engine again from step 0, or resume from a copy you kept"


def write_checkpoint(sweep: Sweep, path: str | Path) -> None:
    """Write the sweep to ``path`` atomically.

    Header, the step it holds, SHA-256 of the pickle, the pickle (whose
    arrays are plain buffers): written beside the old checkpoint and renamed
    over it, so a crash or Ctrl-C leaves one or the other, never a mixture.
    """
    path = Path(path)
    path.parent.mkdir(parents=True, exist_ok=True)
    payload = pickle.dumps(sweep, protocol=pickle.HIGHEST_PROTOCOL)
    partial = path.with_name(path.name + ".partial")
    try:
        with open(partial, "wb") as f:
            f.write(MAGIC + _STEPS.pack(sweep.done, sweep.plan.steps)
                    + hashlib.sha256(payload).digest())
            f.write(payload)
        partial.replace(path)
    finally:
        partial.unlink(missing_ok=True)


def _header(path: Path, data: bytes) -> tuple[int, int]:
    if not data.startswith(FORMAT):
        raise CheckpointError(f"{path} is not a checkpoint of this sweep (it does not start "
                              f"with the sweep's header); {ADVICE}")
    if not data.startswith(MAGIC):
        line = data[len(FORMAT):].split(b"\n", 1)[0][:10].decode("ascii", "replace")
        raise CheckpointError(f"{path} is a checkpoint of format {line}, written by another "
                              f"version of velmorad (this one reads format {VERSION}): finish "
                              f"it with that version, or delete it to start again from step 0")
    if len(data) < HEADER:
        raise CheckpointError(f"checkpoint {path} is truncated or damaged (its header is cut "
                              f"short); {ADVICE}")
    done, steps = _STEPS.unpack_from(data, len(MAGIC))
    return done, steps


def checkpoint_step(path: str | Path) -> tuple[int, int]:
    """``(done, steps)`` of the checkpoint at ``path``, from its header
    alone: the step it holds, of how many."""
    path = Path(path)
    try:
        with open(path, "rb") as f:
            data = f.read(HEADER)
    except OSError as e:
        raise CheckpointError(f"cannot read checkpoint {path}: {e.strerror}") from None
    return _header(path, data)


def read_checkpoint(path: str | Path, plan: Plan | None = None) -> Sweep:
    """The sweep in a checkpoint.

    Raises
    ------
    CheckpointError
        The file is not a checkpoint, or is truncated or damaged: one line
        that names it and says what to do.
    ConfigurationMismatch
        ``plan`` is given and the checkpoint is of another plan (compared by
        their fingerprints): one line naming the fields that differ.
    """
    path = Path(path)
    try:
        data = path.read_bytes()
    except OSError as e:
        raise CheckpointError(f"cannot read checkpoint {path}: {e.strerror}") from None
    _header(path, data)
    if hashlib.sha256(data[HEADER:]).digest() != data[HEADER - 32:HEADER]:
        raise CheckpointError(f"checkpoint {path} is truncated or damaged (its checksum does "
                              f"not match); {ADVICE}")
    try:
        sweep = pickle.loads(data[HEADER:])
    except Exception as e:   # a pickle that passed the checksum but not this code
        raise CheckpointError(f"checkpoint {path} does not load ({type(e).__name__}: {e}); "
                              f"{ADVICE}") from None
    if not isinstance(sweep, Sweep):
        raise CheckpointError(f"{path} holds no sweep; {ADVICE}")
    if plan is not None and sweep.plan != plan:
        differ = sweep.plan.differences(plan) or ["pickles"]
        raise ConfigurationMismatch(
            f"{path} was written for another plan (its {', '.join(differ)} "
            f"{'differs' if len(differ) == 1 else 'differ'}; fingerprint "
            f"{sweep.plan.fingerprint} against this plan's {plan.fingerprint}): resume it with "
            f"the plan that wrote it, or pass fresh=True to start again from step 0 over it")
    return sweep
