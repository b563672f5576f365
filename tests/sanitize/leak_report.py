"""Compares LeakSanitizer reports of tests/sanitize/leak_calls.py run at two
or more sizes and fails if anything grows with the number of calls.

    python tests/sanitize/leak_report.py 200=build/asan/leaks-200 2000=build/asan/leaks-2000

Each argument is ROUNDS=LOG_PREFIX (LeakSanitizer appends the process id to
its log path).  Records are sorted by where they were allocated:
  - "module, traceback code cache": code objects of the module's traceback
    entries, one per failing statement, kept for the life of the process;
  - "module, import": what the import builds and never releases;
  - "module, calls": anything else allocated under the module's own frames;
  - "interpreter and NumPy": everything else (exit-time leftovers).
No module category may differ between sizes, and the rest may not grow by
one allocation per round or more.
"""
import collections
import glob
import re
import sys

RECORD = re.compile(r"^(Direct|Indirect) leak of (\d+) byte\(s\) in (\d+) object\(s\)")
MODULE_SOURCE = re.compile(r"/src/(model|module|boundary|bank)/")


def category(frames):
    module = [f for f in frames if MODULE_SOURCE.search(f)]
    if not module:
        return "interpreter and NumPy"
    text = "\n".join(module)
    if "add_traceback_entry" in text:
        return "module, traceback code cache"
    if ("delay_exec" in text or "PyInit_delay" in text or "module/delay.cpp" in text
            or "PyInit_bank" in text):
        return "module, import"
    return "module, calls"


def read(prefix):
    paths = sorted(glob.glob(prefix + ".*"))
    totals = collections.defaultdict(lambda: [0, 0])
    for path in paths:
        record, frames = None, []
        for line in open(path, errors="replace").read().splitlines() + [""]:
            m = RECORD.match(line)
            if m:
                record, frames = (int(m.group(2)), int(m.group(3))), []
            elif record and line.strip().startswith("#"):
                frames.append(line)
            elif record and not line.strip():
                t = totals[category(frames)]
                t[0] += record[0]
                t[1] += record[1]
                record = None
    return paths, totals


def main(args):
    runs = []
    for arg in args:
        rounds, prefix = arg.split("=", 1)
        paths, totals = read(prefix)
        if not paths:
            sys.exit(f"no LeakSanitizer log at {prefix}.*: was the run made with detect_leaks=1?")
        runs.append((int(rounds), totals))
    names = sorted({k for _, t in runs for k in t})
    print(f"{'leaked at exit (bytes / allocations)':40}" + "".join(f"{r:>20} rounds" for r, _ in runs))
    for name in names:
        cells = "".join(f"{t[name][0]:>14} / {t[name][1]:<11}" for _, t in runs)
        print(f"{name:40}{cells}")
    failures = []
    (r0, first), rest = runs[0], runs[1:]
    for r, totals in rest:
        for name in names:
            if name.startswith("module") and totals[name] != first[name]:
                failures.append(f"{name}: {first[name]} at {r0} rounds, {totals[name]} at {r}")
        other = "interpreter and NumPy"
        if totals[other][1] - first[other][1] >= r - r0:
            failures.append(f"{other} grew from {first[other][1]} to {totals[other][1]} allocations")
    if failures:
        print("LEAKS THAT GROW WITH THE CALLS:\n  " + "\n  ".join(failures))
        return 1
    print("nothing grows with the number of calls")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
