import gc
import os
import traceback

import numpy as np
import pytest

from velmorad import delay
from velmorad.delay import DelayBlock

STATE_LENGTH = 56

# What cannot run with the ThreadSanitizer runtime preloaded (`make tsan`
# sets VELMORAD_TSAN=1), by test, for tests that do not carry the marker.
NOT_UNDER_TSAN = {
    "test_readme.py::test_make_targets_exist":
        "make runs its recipes in bash, which crashes with the runtime preloaded",
}


def pytest_configure(config):
    config.addinivalue_line(
        "markers", "not_under_tsan(reason): skipped when VELMORAD_TSAN=1, the run of make tsan")


def pytest_collection_modifyitems(config, items):
    if os.environ.get("VELMORAD_TSAN") != "1":
        return
    for item in items:
        mark = item.get_closest_marker("not_under_tsan")
        reason = (mark.kwargs.get("reason") or (mark.args[0] if mark.args else "marked so")) if mark else None
        reason = reason or NOT_UNDER_TSAN.get(item.nodeid.rsplit("/", 1)[-1])
        if reason:
            item.add_marker(pytest.mark.skip(reason=f"under ThreadSanitizer: {reason}"))


# The layout checksum that pickles of a block carry, and every checksum that
# unpickling accepts.
CHECKSUM = 0x8DB9110
ACCEPTED_CHECKSUMS = (0x8DB9110, 0xBE1B9B7, 0x20D3346)


def bits(a):
    """The float64 values of `a` as their bit patterns (uint64), for exact
    comparison: NaN payloads, signed zeros and the last bit all count."""
    return np.ascontiguousarray(a, dtype=np.float64).view(np.uint64).copy()


def make_inlet():
    """A plain inlet: entries rising from 1 to 3, a flow of 2."""
    u = np.linspace(1.0, 3.0, STATE_LENGTH)
    u[37] = 2.0
    return u


def state_of(block):
    """The block's state array (or None): what its collector traversal visits
    besides, for instances of Python subclasses, their class, __dict__ and slots."""
    (x,) = [r for r in gc.get_referents(block) if r is None or isinstance(r, np.ndarray)]
    return x


def innermost_entry(exc):
    """(file name, line, function name) of the innermost traceback entry."""
    entry = traceback.extract_tb(exc.__traceback__)[-1]
    return entry.filename, entry.lineno, entry.name


@pytest.fixture
def x0():
    return np.linspace(0.5, 56.0, STATE_LENGTH)


@pytest.fixture
def block(x0):
    return DelayBlock(x0, 0.25)


@pytest.fixture
def inlet():
    return make_inlet()


@pytest.fixture
def module():
    return delay
