"""The reported call-boundary faults, each run exactly as reported in a child
interpreter: before their mends the first corrupted the heap (a plain build
aborts; under `make asan` the sanitizer stops the child), the second read
outside the binder's slots (caught under `make asan`), the third refused
valid input."""
import subprocess
import sys
import textwrap

import pytest

# The outlet handed out by np.zeros is resized by the converted inlet's own
# buffer export, which runs before the kernel writes the outlet.
OUTLET_RESIZED = """
import numpy as np, velmorad.delay as delay
held = {}
class Evil(np.ndarray):
    def __buffer__(self, flags):
        if held.pop("armed", 0): held["y"].resize(1, refcheck=False)
        return memoryview(self.view(np.ndarray))
class FakeNP:
    float64 = np.float64
    def ascontiguousarray(self, a, dtype=None): return np.ascontiguousarray(a, dtype=dtype).view(Evil)
    def zeros(self, n, dtype=None):
        held["y"] = y = np.zeros(n, dtype=dtype); held["armed"] = 1; return y
b = delay.DelayBlock(np.ones(56), 1.0); delay.np = FakeNP()
try:
    y = b.step(np.ones(56), 0.1)
except ValueError as e:
    print("refused", e)
else:
    print("result", y.shape, y.dtype)
"""

# A keyword that names XINITTIME on the first comparison only.
FLAKY_KEYWORD = """
import numpy as np
from velmorad.delay import DelayBlock
class Flaky(str):
    n = 0
    def __hash__(self): return 12345
    def __eq__(self, other): Flaky.n += 1; return Flaky.n == 1
try:
    b = DelayBlock(**{Flaky("XINITTIME"): np.ones(56), "T": 1.0})
except TypeError as e:
    print("refused", e)
else:
    print("built", b.__reduce__()[2][1].sum())
"""

UNALIGNED = """
import numpy as np
from velmorad.delay import DelayBlock
a = np.frombuffer(bytearray(449), 'f8', offset=1, count=56)
a[:] = 2.0
assert not a.flags.aligned
b = DelayBlock(a, 1.0)
y = b.step(a, 0.1)
same = DelayBlock(a.copy(), 1.0).step(a.copy(), 0.1).tobytes() == y.tobytes()
print("stepped", y.shape, "as aligned" if same else "differently")
"""


@pytest.mark.parametrize(
    "source, outcomes",
    [
        pytest.param(OUTLET_RESIZED, ("result (56,) float64", "refused "), id="outlet-resized"),
        pytest.param(FLAKY_KEYWORD, ("built 56.0", "refused __init__()"), id="flaky-keyword"),
        pytest.param(UNALIGNED, ("stepped (56,) as aligned",), id="unaligned-input"),
    ],
)
def test_reported_fault(source, outcomes):
    done = subprocess.run([sys.executable, "-c", textwrap.dedent(source)],
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr[-3000:]
    assert "ERROR: AddressSanitizer" not in done.stderr and "runtime error" not in done.stderr
    assert done.stdout.startswith(outcomes), (done.stdout, done.stderr[-3000:])
