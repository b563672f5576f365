import gc
import traceback

import numpy as np
import pytest

from velmorad import delay
from velmorad.delay import DelayBlock

STATE_LENGTH = 56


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
    u = np.linspace(1.0, 3.0, STATE_LENGTH)
    u[37] = 2.0
    return u


@pytest.fixture
def module():
    return delay
