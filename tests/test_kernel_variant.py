"""The kernel variant chosen at import is the best one this processor and
its operating system run, whichever compiler built the module (the
installed-wheel run of the suite checks the wheel's choice the same way)."""
import pathlib
import platform

import pytest

from velmorad import bank

CPUINFO = pathlib.Path("/proc/cpuinfo")


def cpu_flags():
    for line in CPUINFO.read_text().splitlines():
        if line.startswith("flags"):
            return set(line.split(":", 1)[1].split())
    return set()


@pytest.mark.skipif(platform.machine() != "x86_64" or not CPUINFO.exists(),
                    reason="the flags are read from Linux's /proc/cpuinfo on x86-64")
def test_the_chosen_variant_is_the_best_this_processor_runs():
    # Linux lists a feature only when it also saves the registers it needs.
    flags = cpu_flags()
    if {"avx512f", "avx512vl", "avx512dq"} <= flags:
        best = "avx512-256"
    elif {"avx2", "fma"} <= flags:
        best = "avx2-fma"
    elif "avx2" in flags:
        best = "avx2"
    else:
        best = "sse2"
    assert bank._kernel_variant == best
