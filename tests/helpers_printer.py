"""Small programs built here from the sources, with the project's
floating-point flags, that print what a function of the exponential's file
gives for each argument (fixed_exp, decay_weights): those functions have no
Python binding.  Arguments and results go as the 16 hexadecimal digits of
their bits, one argument a line."""
import os
import shlex
import shutil
import struct
import subprocess
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[1]
SRC = ROOT / "src"


def bits(v):
    return struct.unpack("<Q", struct.pack("<d", v))[0]


def from_bits(b):
    return struct.unpack("<d", struct.pack("<Q", b))[0]


def printer(tmp_path_factory, name):
    """A function of a list of floats that runs tests/cpp/NAME.cpp over them
    and gives, for each, the list of the doubles its line prints."""
    compiler = os.environ.get("CXX") or shutil.which("c++") or shutil.which("g++")
    if not compiler:
        pytest.skip(f"no C++ compiler to build {name}")
    exe = tmp_path_factory.mktemp(name) / name
    build = subprocess.run(
        [*shlex.split(compiler), "-std=c++17", "-O2", "-ffp-contract=off", f"-I{SRC}",
         str(ROOT / "tests" / "cpp" / f"{name}.cpp"), str(SRC / "bank" / "exponential.cpp"),
         str(SRC / "model" / "kernel.cpp"), "-o", str(exe)],
        capture_output=True, text=True)
    assert build.returncode == 0, build.stderr

    def run(args):
        text = "".join(f"{bits(a):016x}\n" for a in args)
        out = subprocess.run([str(exe)], input=text, capture_output=True, text=True, check=True).stdout
        return [[from_bits(int(t, 16)) for t in line.split()] for line in out.splitlines()]

    return run
