"""Reads the ThreadSanitizer logs of a run (one file per process) and fails
on any report with a frame in the module's own code, on any report whose
stack could not be restored (it may be ours), on any fatal message of the
runtime, and on any other report that no entry of the suppressions file
matches.  The entries apply only to reports without a frame of the module:
the runtime itself would match them against every frame of a report, the
module's side of a race included.

    python tests/sanitize/tsan_report.py tests/sanitize/tsan.supp build/tsan

reads every build/tsan/report.PID (the runtime's log_path=build/tsan/report);
the runtime writes a log only for a process that reported something.
"""
import pathlib
import re
import sys

ROOT = pathlib.Path(__file__).resolve().parents[2]
# A frame is ours when it names one of the module's sources (the build
# records them by full path, headers reached from cmake/ as cmake/../src),
# a function of the velmorad namespace, or one of the two modules.
OURS = re.compile(r"%s/(cmake/\.\./)?src/|velmorad::|\((bank|delay)\.cpython-[^)+]*\.so\+0x" % re.escape(str(ROOT)))
FRAME = re.compile(r"^\s+#\d+ ")
UNKNOWN = "[failed to restore the stack]"
HEADLINE = re.compile(r"^WARNING: ThreadSanitizer: (.*?)(?: \(pid=\d+\))?$")
# What the runtime prints when it gives up or cannot follow the process.
FATAL = re.compile(r"ThreadSanitizer: (CHECK failed|starting new threads after multi-threaded fork"
                   r"|unexpected memory mapping|failed to allocate|out of memory)|FATAL: ThreadSanitizer")


def reports(lines):
    """(headline, lines) of every report: from its WARNING line to the
    closing row of equals signs."""
    body = None
    for line in lines:
        m = HEADLINE.match(line)
        if m:
            body = [line]
            continue
        if body is None:
            continue
        if line.startswith("=================="):
            yield body[0], body
            body = None
        else:
            body.append(line)
    if body:
        yield body[0], body


# The parts of a report that say what raced: the accesses and the memory.
PART = re.compile(r"^  (Read|Write|Previous|Atomic|Location|Thread leak|Mutex M\d+ acquired|Mutex M\d+ destroyed"
                  r"|Heap block)")


def parts(body):
    """[(part's first line, its frames)] of the accesses and locations."""
    found, current = [], None
    for line in body[1:]:
        if PART.match(line):
            current = (line.strip(), [])
            found.append(current)
        elif line.startswith("  ") and not line.startswith("    "):
            current = None
        elif current is not None and FRAME.match(line):
            current[1].append(line.strip())
        elif current is not None and UNKNOWN in line:
            current[1].append(UNKNOWN)
    return found


def signature(head, body):
    """What tells one race from another: the kind, and the top frame (as
    function and file:line, without the address) of every access."""
    tops = []
    for first, frames in parts(body):
        if first.startswith("Location") or not frames:
            continue
        tops.append(re.sub(r" \(\S+\+0x[0-9a-f]+\)$", "", frames[0]))
    return (HEADLINE.match(head).group(1), tuple(tops))


def describe(body, frames=4):
    out = []
    for first, stack in parts(body):
        out.append("  " + first)
        out += ["    " + re.sub(r" \(\S+\+0x[0-9a-f]+\)$", "", f) for f in stack[:frames]]
    return "\n".join(out)


# The report kinds as the suppressions file names them.
KINDS = {"data race": "race", "heap-use-after-free": "race", "thread leak": "thread",
         "destroy of a locked mutex": "mutex", "lock-order-inversion (potential deadlock)": "deadlock",
         "signal-unsafe call inside of a signal": "signal", "signal handler spoils errno": "signal"}


def entries(path):
    """[(kind, pattern, text of the entry)] of a suppressions file."""
    found = []
    for line in open(path).read().splitlines():
        line = line.strip()
        if not line or line.startswith("#"):
            continue
        kind, _, pattern = line.partition(":")
        anchored = "^" if pattern.startswith("^") else ""
        pattern = pattern.lstrip("^")
        end = "$" if pattern.endswith("$") else ""
        pattern = pattern.rstrip("$")
        body = ".*".join(re.escape(part) for part in pattern.split("*"))
        found.append((kind.strip(), re.compile(anchored + body + end), line))
    return found


def suppressed_by(head, body, rules):
    """The entry that matches a report without a frame of the module: against
    the top frame of each access for `race_top`, against any frame of the
    accesses and locations for the other kinds (a frame's function, file
    and library are matched each and as one line)."""
    what = HEADLINE.match(head).group(1)
    kind = next((k for name, k in KINDS.items() if what.startswith(name)), None)
    stacks = parts(body)
    for rule_kind, pattern, text in rules:
        if rule_kind == "race_top" and kind == "race":
            frames = [stack[0] for _, stack in stacks if stack]
        elif rule_kind == kind:
            frames = [f for _, stack in stacks for f in stack]
        else:
            continue
        for frame in frames:
            fields = re.sub(r"^#\d+ ", "", frame)
            if any(pattern.search(field) for field in [fields] + fields.split()):
                return text
    return None


def main(argv):
    rules, paths = entries(argv[0]), sorted(pathlib.Path(argv[1]).glob("report.*"))
    ours, others, fatal, quiet = {}, {}, [], {}
    for path in paths:
        lines = open(path, errors="replace").read().splitlines()
        fatal += [f"{path}: {line.strip()}" for line in lines if FATAL.search(line)]
        for head, body in reports(lines):
            text = "\n".join(body)
            if OURS.search(text) or UNKNOWN in text:
                group = ours
            else:
                entry = suppressed_by(head, body, rules)
                if entry is not None:
                    quiet[entry] = quiet.get(entry, 0) + 1
                    continue
                group = others
            key = signature(head, body)
            if key in group:
                group[key][0] += 1
            else:
                group[key] = [1, path, body]
    count = lambda group: sum(n for n, _, _ in group.values())
    print(f"ThreadSanitizer logs: {len(paths)}; reports with a frame of the module or a lost stack: "
          f"{count(ours)} ({len(ours)} distinct); in other code only, not suppressed: {count(others)} "
          f"({len(others)} distinct); suppressed: {sum(quiet.values())}; fatal messages: {len(fatal)}")
    for entry, n in quiet.items():
        print(f"suppressed by {entry}: {n}")
    for kind, group in (("module", ours), ("other code only", others)):
        for (what, _), (n, path, body) in group.items():
            print(f"--- {kind}: {what}, {n} report(s), first in {path}\n{describe(body)}")
    for line in fatal:
        print(f"--- fatal: {line}")
    return 1 if ours or others or fatal else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
