"""What a Linux wheel's extension modules need from the machine they load on.

    python tools/check_wheel.py WHEEL [--platform manylinux_2_17_x86_64] [--glibc 2.17]

Checks that the wheel's file name carries the platform tag, and for each
shared object in it: the newest GLIBC_ symbol version it needs is no newer
than the floor (objdump -T), it needs no C++ runtime of the system
(readelf -d: no libstdc++ or libc++ in NEEDED), and it defines no dynamic
symbol but its module's PyInit_ function (nm -D --defined-only), so a
runtime linked in statically stays private.  The metadata must name the
licence (License-Expression) and carry its file.  Prints one line per module,
and exits 1 on any failure.
"""
import argparse
import re
import subprocess
import sys
import tempfile
import zipfile
from pathlib import Path


def run(*command):
    return subprocess.run(command, check=True, capture_output=True, text=True).stdout


def version(text):
    return tuple(int(p) for p in text.split("."))


def check_module(path, glibc_floor):
    problems = []
    needed_versions = set(re.findall(r"GLIBC_([0-9.]+)", run("objdump", "-T", str(path))))
    newest = max(needed_versions, key=version, default="none")
    if needed_versions and version(newest) > version(glibc_floor):
        problems.append(f"needs GLIBC_{newest}, newer than {glibc_floor}")
    needed = re.findall(r"\(NEEDED\)\s+Shared library: \[([^\]]+)\]", run("readelf", "-d", str(path)))
    runtimes = [lib for lib in needed if lib.startswith(("libstdc++", "libc++", "libgcc_s"))]
    if runtimes:
        problems.append(f"needs {', '.join(runtimes)}")
    exported = [line.split()[-1] for line in run("nm", "-D", "--defined-only", str(path)).splitlines() if line.strip()]
    stray = [name for name in exported if not name.startswith("PyInit_")]
    if stray:
        problems.append(f"exports {len(stray)} symbols besides PyInit_: {', '.join(stray[:6])}")
    summary = f"newest GLIBC_{newest}, needs {' '.join(needed)}, exports {' '.join(exported)}"
    return summary, problems


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("wheel", type=Path)
    parser.add_argument("--platform", default="manylinux_2_17_x86_64")
    parser.add_argument("--glibc", default="2.17")
    args = parser.parse_args()

    failed = passed = 0
    platforms = args.wheel.name.removesuffix(".whl").split("-")[-1].split(".")
    if args.platform in platforms:
        passed += 1
        print(f"tag: {'.'.join(platforms)}")
    else:
        failed += 1
        print(f"tag: {'.'.join(platforms)} lacks {args.platform}")
    with tempfile.TemporaryDirectory() as tmp, zipfile.ZipFile(args.wheel) as wheel:
        metadata = next(n for n in wheel.namelist() if n.endswith(".dist-info/METADATA"))
        text = wheel.read(metadata).decode()
        licence = re.findall(r"^License-Expression: (.+)$", text, flags=re.M)
        files = re.findall(r"^License-File: (.+)$", text, flags=re.M)
        carried = [f for f in files if any(n.endswith(f"/licenses/{f}") for n in wheel.namelist())]
        if licence and carried == files and files:
            passed += 1
            print(f"licence: {licence[0]}, {', '.join(files)}")
        else:
            failed += 1
            print(f"licence: expression {licence}, files {files}, in the wheel {carried}")
        modules = [n for n in wheel.namelist() if n.endswith(".so") or ".so." in n]
        if not modules:
            failed += 1
            print("no shared objects in the wheel")
        for name in modules:
            summary, problems = check_module(Path(wheel.extract(name, tmp)), args.glibc)
            print(f"{name}: {summary}")
            for problem in problems:
                print(f"  FAIL: {problem}")
            failed += bool(problems)
            passed += not problems
    print(f"wheel: {passed} passed, {failed} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
