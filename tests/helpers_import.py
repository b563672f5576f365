"""Running import scenarios of velmorad.delay in fresh interpreter processes.

Every scenario needs a process in which the module has not been imported yet,
so the test builds a small program, runs it with the test's own interpreter and
reads back the JSON line the program prints last.  The program starts with
CHILD_PRELUDE, which gives it a few helpers of its own.
"""

import json
import os
import subprocess
import sys
import textwrap

ENTRY_NAME = "init velmorad.delay"
SOURCE_FILE = "velmorad/delay.cpp"
BINDING_PREFIX = "numpy.core.multiarray failed to import"
INTERPRETER_CHANGE = (
    "Interpreter change detected - this module can only be loaded into one "
    "interpreter per process."
)
REINIT = (
    "Module 'delay' has already been imported. Re-initialisation is not supported."
)

CHILD_PRELUDE = '''\
import builtins, importlib, json, sys, traceback, types, warnings


def describe(exc):
    return {
        "type": type(exc).__name__,
        "message": str(exc),
        "entries": [[f.filename, f.lineno, f.name]
                    for f in traceback.extract_tb(exc.__traceback__)],
        "cause": None if exc.__cause__ is None else repr(exc.__cause__),
        "context": None if exc.__context__ is None else repr(exc.__context__),
    }


def attempt(action="always"):
    """Import velmorad.delay; its outcome and the warnings it issued.

    action is the warnings filter put in place for the import, or None to
    keep the filters of the command line."""
    with warnings.catch_warnings(record=True) as caught:
        if action is not None:
            warnings.simplefilter(action)
        try:
            importlib.import_module("velmorad.delay")
        except BaseException as exc:
            outcome = describe(exc)
        else:
            outcome = {"type": None}
    outcome["warnings"] = [[w.category.__name__, str(w.message)] for w in caught]
    return outcome


def works():
    """A block of the imported module steps a steady state unchanged."""
    import numpy
    block = sys.modules["velmorad.delay"].DelayBlock(numpy.ones(56), 1.0)
    return block.step(numpy.ones(56), 0.5).tolist() == [1.0] * 56


def report(**fields):
    print(json.dumps(fields))

'''


def run_child(code, *interpreter_args, cwd, pythonpath=None):
    """Run `python [interpreter_args] -c code`; (returncode, stdout, stderr)."""
    env = {k: v for k, v in os.environ.items()
           if k not in ("PYTHONPATH", "PYTHONWARNINGS", "PYTHONSTARTUP")}
    env["OPENBLAS_NUM_THREADS"] = env["OMP_NUM_THREADS"] = "1"
    if pythonpath is not None:
        env["PYTHONPATH"] = str(pythonpath)
    proc = subprocess.run(
        [sys.executable, *interpreter_args, "-c", code],
        cwd=cwd, env=env, capture_output=True, text=True, timeout=120,
    )
    return proc.returncode, proc.stdout, proc.stderr


def child_report(body, *interpreter_args, cwd, pythonpath=None):
    """Run the prelude plus body; the JSON object of its last output line.

    body is a piece of code or a sequence of pieces, each dedented on its own."""
    pieces = [body] if isinstance(body, str) else body
    code = CHILD_PRELUDE + "".join(textwrap.dedent(p) for p in pieces)
    rc, out, err = run_child(code, *interpreter_args, cwd=cwd, pythonpath=pythonpath)
    assert rc == 0, f"child failed with {rc}:\n{err}"
    lines = out.strip().splitlines()
    assert lines, f"child printed nothing:\n{err}"
    return json.loads(lines[-1])


def module_entries(outcome):
    """The traceback entries from the module's import entry inwards.

    The entry "init velmorad.delay" is added where the import sequence
    failed; entries after it are frames of Python code that the sequence
    called and that raised.  Empty when the module added no entry."""
    entries = [tuple(e) for e in outcome["entries"]]
    for i, entry in enumerate(entries):
        if entry[2] == ENTRY_NAME:
            return entries[i:]
    return []


def import_entry(line):
    return (SOURCE_FILE, line, ENTRY_NAME)


# A stand-in for numpy._core._multiarray_umath: its _ARRAY_API is a real
# capsule over a table of C function pointers of which the import's C-API
# binding calls three: entry 0 (ABI version), 210 (byte order) and 211
# (C-API feature level).  The callbacks and the table live as long as the
# module, so the pointers stay valid.
FAKE_API_MODULE = '''\
import ctypes

_VERSION_FN = ctypes.CFUNCTYPE(ctypes.c_uint)
_ENDIAN_FN = ctypes.CFUNCTYPE(ctypes.c_int)
_callbacks = {{
    0: _VERSION_FN(lambda: {abi:#x}),
    210: _ENDIAN_FN(lambda: {endian}),
    211: _VERSION_FN(lambda: {feature:#x}),
}}
_table = (ctypes.c_void_p * 400)()
for _index, _fn in _callbacks.items():
    _table[_index] = ctypes.cast(_fn, ctypes.c_void_p).value
_capsule_new = ctypes.pythonapi.PyCapsule_New
_capsule_new.restype = ctypes.py_object
_capsule_new.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_void_p]
_ARRAY_API = _capsule_new(ctypes.addressof(_table), None, None)
'''


def fake_api_module(abi=0x02000000, feature=0x10, endian=1):
    return FAKE_API_MODULE.format(abi=abi, feature=feature, endian=endian)


def write_fake_numpy(root, multiarray_source=None):
    """A package `numpy` under root: empty, or with _core._multiarray_umath."""
    package = root / "numpy"
    package.mkdir(parents=True)
    (package / "__init__.py").write_text("")
    if multiarray_source is not None:
        (package / "_core").mkdir()
        (package / "_core" / "__init__.py").write_text("")
        (package / "_core" / "_multiarray_umath.py").write_text(multiarray_source)
    return root
