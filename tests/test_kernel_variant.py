"""The kernel's variants through Python: kernel_info(), the choice by the
processor, VELMORAD_KERNEL forcing a variant (and refusing a name this
processor cannot run), and the same bits from every variant, each run in a
fresh process of its own (the installed-wheel run of the suite checks the
wheel the same way)."""
import json
import os
import pathlib
import platform
import subprocess
import sys
import textwrap

import pytest

from velmorad import bank

CPUINFO = pathlib.Path("/proc/cpuinfo")
KNOWN = {"sse2", "avx2", "avx512-256", "avx2-fma", "avx512", "generic"}
UPDATES = {"euler", "exponential", "linear"}


def cpu_flags():
    if not CPUINFO.exists():
        return set()
    for line in CPUINFO.read_text().splitlines():
        if line.startswith("flags"):
            return set(line.split(":", 1)[1].split())
    return set()


def run_python(code, kernel):
    """Run code in a fresh interpreter with VELMORAD_KERNEL=kernel (None:
    unset); the finished process."""
    env = {k: v for k, v in os.environ.items() if k not in ("PYTHONWARNINGS", "VELMORAD_KERNEL")}
    if kernel is not None:
        env["VELMORAD_KERNEL"] = kernel
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], env=env, capture_output=True,
                          text=True, timeout=300)


# Every variant's run over inputs that reach every path of the kernel: clean
# inlets (the passes that skip the cleaning and the cut), inlets with every
# kind of awkward entry (NaN payloads of both signs, infinities, -0,
# subnormals, the limits and their neighbours, any exponent), every kind of
# T (the immediate update, defaults, limits) and of dt (NaN, infinities, 0,
# negative, far beyond T), by DelayBank.run in both methods, over threads,
# and by DelayBlock.step chained by hand.  Outlets (never NaN) are hashed by
# their bits, states by theirs with every NaN as one value: IEEE arithmetic
# fixes neither the sign nor the payload of a NaN made from two NaN
# operands, and a compiler may order them differently in two variants (the
# wheel's, zig's clang, does in the exponential update's states).  The C++
# suite compares the payloads of the g++ build's variants.
BITS = """
import hashlib, json
import numpy as np
from velmorad.bank import DelayBank, kernel_info
from velmorad.delay import DelayBlock

rng = np.random.default_rng(30)
S, B, K = 24, 3, 60
def payload(p):
    return np.array([p], dtype=np.uint64).view(np.float64)[0]
awkward = np.array([np.nan, payload(0x7ff8dead0000beef), payload(0xfff4000000000123), np.inf, -np.inf,
                    -0.0, 0.0, 5e-324, 2.5e-310, 1e20, np.nextafter(1e20, 0), np.nextafter(1e20, np.inf),
                    -1e20, 1e-10, np.nextafter(1e-10, 0), 1e-6, np.nextafter(1e-6, 0), 1e300, -3.0])
U = 10.0 ** rng.uniform(-12, 21, (K, S, 56))
U[..., 37] = 10.0 ** rng.uniform(-7, 21, (K, S))
dirty = rng.random((K, S, 56)) < 0.08
dirty[:, : S // 3] = False                            # a third of the lines keep clean inlets
U[dirty] = rng.choice(awkward, dirty.sum())
U[:, S // 3 : S // 2] = np.minimum(U[:, S // 3 : S // 2], 1e10)  # clean and mostly uncut
U[:, S // 3 : S // 2, 37] = 10.0 ** rng.uniform(-6, 10, (K, S // 2 - S // 3))
T = rng.choice(np.array([0.1, 1e-7, 1e-6, np.nextafter(1e-6, 1), 0.0, -0.0, -2.0, np.nan, np.inf, 1e20, 2e20,
                         5e-324, 0.003, 7.0]), (S, B))
dt = np.full((K, S), 1.0 / 1440.0)
odd = rng.random((K, S)) < 0.05
dt[odd] = rng.choice(np.array([np.nan, np.inf, -np.inf, 0.0, -0.01, 3.0, 1e30, 5e-324]), odd.sum())
x0 = 10.0 ** rng.uniform(-12, 21, (S, B, 56))
bad = rng.random((S, B, 56)) < 0.05
x0[bad] = rng.choice(awkward, bad.sum())

def digest(outlets, states):
    states = np.where(np.isnan(states), np.nan, states)
    h = hashlib.sha256()
    for a in (outlets, states):
        h.update(np.ascontiguousarray(a).view(np.uint64).tobytes())
    return h.hexdigest()

hashes = {}
for method in ("euler", "exponential", "linear"):
    for threads in (1, 5):
        b = DelayBank(x0, T, method=method)
        out = b.run(U, dt, every_block=True, threads=threads)
        hashes[f"run {method}, {threads} threads"] = digest(out, b.x)
    # stirred tanks of that method, T read as volumes
    b = DelayBank(x0, volume=T, method=method)
    hashes[f"run {method} tanks"] = digest(b.run(U, dt, every_block=True, threads=5), b.x)
blocks = [DelayBlock(x0[s, 0], T[s, 0]) for s in range(S)]
outs = [[blocks[s].step(U[k, s], dt[k, s]) for s in range(S)] for k in range(K)]
hashes["DelayBlock.step"] = digest(np.array(outs), np.array([blk.__reduce__()[2][1] for blk in blocks]))
print(json.dumps({"info": kernel_info(), "hashes": hashes}))
"""


def variant_report(kernel):
    proc = run_python(BITS, kernel)
    assert proc.returncode == 0, proc.stderr
    return json.loads(proc.stdout.strip().splitlines()[-1])


def test_kernel_info_names_what_runs_and_what_each_update_chose():
    info = bank.kernel_info()
    assert set(info) == {"runnable", "chosen", "how", "processor"}
    assert info["runnable"] and set(info["runnable"]) <= KNOWN
    assert info["runnable"][0] in ("sse2", "generic")
    assert set(info["chosen"]) == UPDATES
    assert set(info["chosen"].values()) <= set(info["runnable"])
    assert info["how"] in ("table", "calibration", "environment")
    assert set(info["processor"]) == {"vendor", "family", "model"}
    assert not hasattr(bank, "_kernel_variant")


@pytest.mark.skipif(platform.machine() != "x86_64" or not CPUINFO.exists(),
                    reason="the flags are read from Linux's /proc/cpuinfo on x86-64")
def test_the_variants_that_run_are_those_the_flags_allow():
    # Linux lists a feature only when it also saves the registers it needs.
    flags = cpu_flags()
    want = ["sse2"]
    if "avx2" in flags:
        want.append("avx2")
    if {"avx512f", "avx512vl", "avx512dq"} <= flags:
        want.append("avx512-256")
    if {"avx2", "fma"} <= flags:
        want.append("avx2-fma")
    if {"avx512f", "avx512vl", "avx512dq", "avx2", "fma"} <= flags:
        want.append("avx512")
    assert bank.kernel_info()["runnable"] == want


def test_without_the_variable_the_table_or_the_calibration_chooses():
    report = variant_report(None)["info"]
    assert report["how"] in ("table", "calibration")
    p = report["processor"]
    if (p["vendor"], p["family"]) == ("AuthenticAMD", 0x1A) and p["model"] <= 0x1F and "avx512" in report["runnable"]:
        # Zen 5's server parts: their row gives the 8-lane variant to every update.
        assert report == {**report, "how": "table",
                          "chosen": {"euler": "avx512", "exponential": "avx512", "linear": "avx512"}}


def test_every_variant_gives_the_same_bits():
    runnable = bank.kernel_info()["runnable"]
    reports = {name: variant_report(name) for name in runnable}
    for name, report in reports.items():
        assert report["info"]["how"] == "environment"
        assert report["info"]["chosen"] == {update: name for update in UPDATES}
    reference = reports[runnable[0]]["hashes"]
    # Threads change no bit; the methods and DelayBlock's chain differ.
    assert reference["run euler, 1 threads"] == reference["run euler, 5 threads"]
    assert reference["run exponential, 1 threads"] == reference["run exponential, 5 threads"]
    assert reference["run linear, 1 threads"] == reference["run linear, 5 threads"]
    assert len(set(reference.values())) == 7
    for name, report in reports.items():
        assert report["hashes"] == reference, name


@pytest.mark.skipif(not {"avx512f", "avx512vl", "avx512dq", "avx2", "fma"} <= cpu_flags(),
                    reason="this processor lacks AVX-512 (F, VL, DQ) with FMA: the 8-lane variant does not run")
def test_the_eight_lane_variant_runs_and_gives_the_baselines_bits():
    assert "avx512" in bank.kernel_info()["runnable"]
    assert variant_report("avx512")["hashes"] == variant_report("sse2")["hashes"]


@pytest.mark.parametrize("value, why", [
    ("avx9", "no kernel variant has that name"),
    ("AVX2", "no kernel variant has that name"),
    (" avx2", "no kernel variant has that name"),
    ("sse2,avx2", "no kernel variant has that name"),
])
@pytest.mark.parametrize("module", ["velmorad.bank", "velmorad.delay"])
def test_a_name_this_processor_does_not_run_refuses_the_import(module, value, why):
    proc = run_python(f"""
        try:
            import {module}
        except ImportError as exc:
            print(str(exc))
        else:
            print("imported")
        """, value)
    assert proc.returncode == 0, proc.stderr
    line = proc.stdout.strip()
    runnable = " ".join(bank.kernel_info()["runnable"])
    assert line == f"VELMORAD_KERNEL={value}: {why}; the variants this processor runs: {runnable}"


def test_a_variant_this_processor_cannot_run_refuses_the_import_too():
    # Every known name this processor does not run; on a processor that runs
    # them all, the message of one that does not exist stands in.
    missing = sorted(KNOWN - set(bank.kernel_info()["runnable"]) - {"generic", "sse2"})
    for name in missing:
        proc = run_python("import velmorad.bank", name)
        assert proc.returncode != 0
        last = proc.stderr.strip().splitlines()[-1]
        assert last.startswith(f"ImportError: VELMORAD_KERNEL={name}: this processor cannot run that kernel variant;")


def test_an_empty_value_is_no_value():
    report = variant_report("")["info"]
    assert report["how"] in ("table", "calibration")
