"""Pickles written by release 0.1.0 keep loading, with the same bits.

tests/data/blocks-0.1.0-numpy{1,2}-protocol{2,5}.pickle were written once,
under NumPy 1.26.4 and 2.5.5, with protocols 2 and 5, from the list
[stepped, blank, odd, stepped]:

    x0 = np.linspace(0.5, 56.0, 56)
    u = np.linspace(1.0, 3.0, 56); u[37] = 2.0
    stepped = DelayBlock(x0, 0.25); stepped.step(u, 0.1)
    blank = DelayBlock.__new__(DelayBlock)
    odd = DelayBlock(x0, float("nan"))

Never write them again: they stand for the pickles users have stored.
"""
import hashlib
import math
import pickle
import struct
from pathlib import Path

import numpy as np
import pytest

from velmorad.delay import DelayBlock

from conftest import make_inlet

DATA = Path(__file__).resolve().parent / "data"

# NumPy 2 reads NumPy 1's protocol-5 array pickles, which name
# numpy.core.numeric, and warns about that name.
pytestmark = pytest.mark.filterwarnings("ignore:numpy.core.numeric is deprecated:DeprecationWarning")

STEPPED_STATE = "7416b8d5ab229d0217d47fd102768774f5af8ba2ea1a4e83db399fc20ebf110f"
ODD_STATE = "38750edae8b6b6152bca809fc9247771afce0768f5c9aa68fc623212b8980646"
STEPPED_NEXT_OUTLET = "dd95bafb70e841c39033846e0b6a1031acdee0d9234356fa6ba2e096225bd6ef"
ODD_NEXT_OUTLET = "308b511cb37e9a1d4aa3cc2f400c712bdae72c1e8165389ef3653c4d3adfbca9"


def sha(a):
    return hashlib.sha256(np.ascontiguousarray(a).tobytes()).hexdigest()


NUMPY_MAJOR = int(np.__version__.split(".")[0])
FILES = sorted(DATA.glob("blocks-0.1.0-numpy*-protocol*.pickle"))


def unreadable_here(path):
    """NumPy 2 pickles arrays under protocol 5 through numpy._core.numeric,
    which NumPy 1.x does not have (its protocol 2 to 4 pickles name
    numpy._core.multiarray, which NumPy 1.26 provides)."""
    return NUMPY_MAJOR < 2 and "numpy2-protocol5" in path.name


@pytest.fixture(params=[f for f in FILES if not unreadable_here(f)], ids=lambda f: f.stem)
def stored(request):
    return pickle.loads(request.param.read_bytes())


def test_all_four_files_are_there():
    assert len(FILES) == 4


@pytest.mark.skipif(NUMPY_MAJOR >= 2, reason="NumPy 2 reads every stored file")
def test_numpy1_cannot_read_numpy2_protocol5_arrays():
    (path,) = [f for f in FILES if unreadable_here(f)]
    with pytest.raises(ModuleNotFoundError, match="numpy._core.numeric"):
        pickle.loads(path.read_bytes())


def test_blocks_come_back_with_their_state(stored):
    stepped, blank, odd, again = stored
    assert again is stepped  # one object in, one object out
    assert all(type(b) is DelayBlock for b in stored)
    T, x = stepped.__reduce__()[2]
    assert T == 0.25 and x.dtype == np.float64 and x.shape == (56,) and sha(x) == STEPPED_STATE
    assert blank.__reduce__()[1][2] == (0.0, None)
    T, x = odd.__reduce__()[2]
    assert math.isnan(T) and struct.pack("<d", T) == struct.pack("<d", float("nan"))
    assert sha(x) == ODD_STATE


def test_blocks_step_on_with_the_same_bits(stored):
    stepped, _, odd, _ = stored
    assert sha(stepped.step(make_inlet(), 0.1)) == STEPPED_NEXT_OUTLET
    assert sha(odd.step(make_inlet(), 0.1)) == ODD_NEXT_OUTLET


# ---- banks -----------------------------------------------------------------------
# tests/data/banks-0.2.0-numpy2-protocol{2,5}.pickle were written once, under
# NumPy 2.5.5, from the list [stepped, expo, stepped]:
#
#     x0 = np.linspace(0.5, 56.0, 2 * 3 * 56).reshape(2, 3, 56)
#     T = np.array([[0.25, 0.5, nan], [1e-7, -3.0, 0.1]])
#     U = np.linspace(1.0, 3.0, 4 * 2 * 56).reshape(4, 2, 56); U[..., 37] = 2.0
#     stepped = DelayBank(x0, T); stepped.run(U, 0.01)
#     expo = DelayBank(x0[:, :2], 0.3, method="exponential")

BANK_FILES = sorted(DATA.glob("banks-0.2.0-numpy*-protocol*.pickle"))
BANK_X = "1cd633171c6d33478eb2cdb5e91982fd18fc2cae6683e4070c49549afccb9b92"
BANK_T = "eb9b6a7be1329de1d1c3b16f19933a3ac1e790e8325d05a11835215a66af00de"
EXPO_X = "5d3340e5ce89174051e45734fb5901b2e3f37ea57b60d5b287631f7b1ee4085c"
BANK_NEXT_OUTLETS = "ff9e85b799e40dd2e0bb3efc78807619420372ee97d272af5dff1f47cee36f43"


@pytest.fixture(params=[f for f in BANK_FILES if not unreadable_here(f)], ids=lambda f: f.stem)
def stored_banks(request):
    return pickle.loads(request.param.read_bytes())


def test_both_bank_files_are_there():
    assert len(BANK_FILES) == 2


def test_stored_banks_load_with_their_bits_and_step_on(stored_banks):
    from velmorad.bank import DelayBank
    stepped, expo, again = stored_banks
    assert again is stepped and type(stepped) is DelayBank
    assert stepped.method == "euler" and expo.method == "exponential"
    assert sha(stepped.x) == BANK_X and sha(stepped.T) == BANK_T
    assert sha(expo.x) == EXPO_X and expo.shape == (2, 2) and (expo.T == 0.3).all()
    U = np.linspace(1.0, 3.0, 4 * 2 * 56).reshape(4, 2, 56)
    U[..., 37] = 2.0
    assert sha(stepped.run(U, 0.01, every_block=True)) == BANK_NEXT_OUTLETS
