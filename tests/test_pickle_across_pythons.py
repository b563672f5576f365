"""A pickle written under one Python loads under the other with the same
bits: blocks and banks pickled by CPython 3.12 are read by 3.13, and the
other way round.

Each Python runs in the development environment the Makefile makes for it
(.venv for 3.12, build/venv-313 for 3.13), with the module installed there
(`make install install-313`); without both the test skips.
"""
import json
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent
ENVIRONMENTS = {"3.12": ROOT / ".venv", "3.13": ROOT / "build" / "venv-313"}

# write DIR: pickles of blocks and banks at protocols 2 and 5, one file each.
# read DIR: for every file, the bits of what it holds and of one more step.
CHILD = textwrap.dedent("""
    import hashlib, json, pickle, struct, sys
    from pathlib import Path
    import numpy as np
    from velmorad.bank import DelayBank
    from velmorad.delay import DelayBlock

    def digest(a):
        return hashlib.sha256(np.ascontiguousarray(a).tobytes()).hexdigest()

    u = np.linspace(1.0, 3.0, 56); u[37] = 2.0
    mode, folder = sys.argv[1], Path(sys.argv[2])
    if mode == "write":
        x0 = np.linspace(0.5, 56.0, 56)
        stepped = DelayBlock(x0, 0.25); stepped.step(u, 0.1)
        objects = {
            "blocks": [stepped, DelayBlock.__new__(DelayBlock), DelayBlock(x0, float("nan")), stepped],
            "euler-bank": DelayBank(np.linspace(-1.0, 1.0, 3 * 2 * 56).reshape(3, 2, 56),
                                    np.array([[0.25, 1e-7], [3.0, float("inf")], [0.5, 2.0]])),
        }
        objects["exponential-bank"] = DelayBank.from_blocks([[stepped, stepped]], method="exponential")
        for bank in objects["euler-bank"], objects["exponential-bank"]:
            bank.run(np.tile(u, (4, 1)), 0.05)
        for name, obj in objects.items():
            for protocol in 2, 5:
                (folder / f"{name}-{protocol}.pickle").write_bytes(pickle.dumps(obj, protocol))
    else:
        found = {}
        for path in sorted(folder.glob("*.pickle")):
            obj = pickle.loads(path.read_bytes())
            if isinstance(obj, list):
                assert obj[3] is obj[0]
                reduced = [b.__reduce__() for b in obj]
                states = [r[2] if len(r) > 2 else r[1][2] for r in reduced]
                found[path.name] = [[struct.pack("<d", T).hex(), None if x is None else digest(x)]
                                    for T, x in states]
                found[path.name].append(digest(obj[0].step(u, 0.1)))
            else:
                found[path.name] = [obj.method, list(obj.shape), digest(obj.x), digest(obj.T),
                                    digest(obj.step(u, 0.1))]
        print(json.dumps(found))
""")


def interpreter(version):
    python = ENVIRONMENTS[version] / "bin" / "python"
    if not python.is_file():
        pytest.skip(f"no environment for CPython {version} at {ENVIRONMENTS[version]}")
    done = subprocess.run([str(python), "-c", "import velmorad.delay, velmorad.bank"],
                          capture_output=True, text=True, timeout=120)
    if done.returncode != 0:
        pytest.skip(f"velmorad is not installed for CPython {version} in {ENVIRONMENTS[version]}")
    return str(python)


def child(python, *args):
    done = subprocess.run([python, "-c", CHILD, *args], capture_output=True, text=True,
                          timeout=300)
    assert done.returncode == 0, done.stderr
    return done.stdout


@pytest.mark.parametrize("writer, reader", [("3.12", "3.13"), ("3.13", "3.12")],
                         ids=["3.12-to-3.13", "3.13-to-3.12"])
def test_pickles_load_with_the_same_bits_under_the_other_python(tmp_path, writer, reader):
    pythons = {version: interpreter(version) for version in (writer, reader)}
    child(pythons[writer], "write", str(tmp_path))
    assert len(list(tmp_path.glob("*.pickle"))) == 6
    at_home = json.loads(child(pythons[writer], "read", str(tmp_path)))
    abroad = json.loads(child(pythons[reader], "read", str(tmp_path)))
    assert sorted(at_home) == sorted(p.name for p in tmp_path.glob("*.pickle"))
    assert abroad == at_home
