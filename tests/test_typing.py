"""The typing stub matches the module: mypy's stubtest against the runtime,
parameter names by calling with keywords, the bank's signatures against the
stub's, and mypy over the examples."""
import ast
import inspect
import subprocess
import sys
import types
from pathlib import Path

import numpy as np
import pytest

import velmorad
from velmorad import delay
from velmorad.delay import DelayBlock

from conftest import CHECKSUM

ROOT = Path(__file__).resolve().parent.parent
PACKAGE = Path(velmorad.__file__).resolve().parent
STUB = PACKAGE / "delay.pyi"

# Installed in .venv (the test extra); the NumPy 1.x run has no mypy.
pytest.importorskip("mypy", reason="mypy is not installed here")


def run(*args, cwd):
    return subprocess.run([sys.executable, "-m", *args], cwd=cwd, capture_output=True,
                          text=True, timeout=600)


@pytest.mark.parametrize("module", ["delay", "bank"])
def test_stub_and_marker_are_installed_with_the_package(module):
    stub = PACKAGE / f"{module}.pyi"
    assert stub.is_file() and (PACKAGE / "py.typed").is_file()
    assert stub.read_bytes() == (ROOT / "src" / "velmorad" / f"{module}.pyi").read_bytes()


@pytest.mark.parametrize("module", ["velmorad.delay", "velmorad.bank"])
def test_stubtest_finds_no_difference_from_the_runtime(tmp_path, module):
    allowlist = ROOT / "tests" / "stubtest-allowlist.txt"
    assert not [line for line in allowlist.read_text().splitlines() if line and not line.startswith("#")]
    done = run("mypy.stubtest", module, "--allowlist", str(allowlist), cwd=tmp_path)
    assert done.returncode == 0, done.stdout + done.stderr


def test_mypy_accepts_the_examples():
    done = run("mypy", cwd=ROOT)   # files and strictness from pyproject.toml
    assert done.returncode == 0, done.stdout + done.stderr


WRONG_CALLS = {
    # The stub types the arguments: a list is not an array, step returns float64.
    "delay": ("import numpy as np\n"
              "import numpy.typing as npt\n"
              "from velmorad.delay import DelayBlock\n"
              "b = DelayBlock(np.zeros(56), 0.1)\n"
              "b.step([0.0] * 56, 0.1)\n"
              "y: npt.NDArray[np.int64] = b.step(np.zeros(56), 0.1)\n"
              "reveal_type(b.step(np.zeros(56), 0.1))\n",
              [":5: error: Argument 1 to \"step\"", ":6: error: Incompatible types in assignment"]),
    # threads is an int or None, method one of two names.
    "bank": ("import numpy as np\n"
             "from velmorad.bank import DelayBank\n"
             "b = DelayBank(np.zeros((2, 3, 56)), 0.1)\n"
             "b.run(np.zeros((4, 56)), 0.1, threads='2')\n"
             "DelayBank(np.zeros(56), 0.1, method='rk4')\n"
             "reveal_type(b.step(np.zeros(56), 0.1))\n",
             [":4: error: Argument \"threads\"", ":5: error: Argument \"method\""]),
}


@pytest.mark.parametrize("module", WRONG_CALLS)
def test_mypy_refuses_a_wrong_call(tmp_path, module):
    text, errors = WRONG_CALLS[module]
    source = tmp_path / "wrong.py"
    source.write_text(text)
    done = run("mypy", "--no-incremental", "--config-file=/dev/null", str(source), cwd=tmp_path)
    lines = done.stdout.splitlines()
    for error in errors:
        assert any(error in line for line in lines), done.stdout
    last = len(text.splitlines())
    assert any(f":{last}: note: Revealed type is" in line and "float64" in line for line in lines), done.stdout


def test_bank_takes_the_stub_parameter_names_by_keyword():
    from velmorad.bank import DelayBank
    bank = DelayBank(x0=np.zeros((2, 56)), T=0.5, method="euler")
    bank.step(u=np.zeros(56), dt=0.1, out=np.zeros((2, 56)), every_block=False, threads=1)
    bank.run(U=np.zeros((3, 56)), dt=0.1, out=None, every_block=True, threads=None)
    DelayBank.from_blocks(blocks=bank.to_blocks(), method="exponential")


def stub_parameters():
    """(qualified name, parameter names without self) of every def in the stub."""
    tree = ast.parse(STUB.read_text())
    found = []
    for node in tree.body:
        if isinstance(node, ast.FunctionDef):
            found.append((node.name, [a.arg for a in node.args.args]))
        elif isinstance(node, ast.ClassDef):
            for item in node.body:
                if isinstance(item, ast.FunctionDef):
                    found.append((f"{node.name}.{item.name}", [a.arg for a in item.args.args][1:]))
    return found


def keyword_arguments(parameters):
    x = np.linspace(0.0, 1.0, 56)
    values = {"XINITTIME": x, "T": 0.5, "u": x, "dt": 0.01, "__pyx_state": (0.5, x.copy()),
              "__pyx_type": DelayBlock, "__pyx_checksum": CHECKSUM}
    return {p: values[p] for p in parameters}


@pytest.mark.parametrize("name, parameters", stub_parameters(), ids=lambda v: str(v))
def test_every_stub_parameter_name_is_accepted_by_keyword(name, parameters):
    """Beside stubtest's reading of the signatures: the module takes the
    stub's parameter names as keywords."""
    owner, _, function = name.rpartition(".")
    target = DelayBlock(np.zeros(56), 0.1) if owner else delay
    getattr(target, function)(**keyword_arguments(parameters))


# --- the bank: every runtime signature is the stub's --------------------------------

BANK_STUB = PACKAGE / "bank.pyi"


def stub_signature(node, drop_first):
    """An inspect.Signature of a stub def: names, kinds and defaults, which
    the stub writes as literals (one written `...` counts as none, so it
    differs from the runtime's)."""
    a = node.args
    P = inspect.Parameter
    positional = ([(p, P.POSITIONAL_ONLY) for p in a.posonlyargs]
                  + [(p, P.POSITIONAL_OR_KEYWORD) for p in a.args])
    defaults = [None] * (len(positional) - len(a.defaults)) + list(a.defaults)
    parameters = [(p, kind, d) for (p, kind), d in zip(positional, defaults)]
    if a.vararg:
        parameters.append((a.vararg, P.VAR_POSITIONAL, None))
    parameters += [(p, P.KEYWORD_ONLY, d) for p, d in zip(a.kwonlyargs, a.kw_defaults)]
    if a.kwarg:
        parameters.append((a.kwarg, P.VAR_KEYWORD, None))
    if drop_first:
        parameters = parameters[1:]

    def default(d):
        if d is None or (isinstance(d, ast.Constant) and d.value is Ellipsis):
            return P.empty
        return ast.literal_eval(d)

    return inspect.Signature([P(p.arg, kind, default=default(d)) for p, kind, d in parameters])


def bare(signature, drop_first):
    """The runtime signature without annotations, and without self (or the
    class) of a method, whose kind the stub does not write."""
    parameters = list(signature.parameters.values())[1 if drop_first else 0:]
    return inspect.Signature([p.replace(annotation=inspect.Parameter.empty) for p in parameters])


def stub_defs():
    """{qualified name: (def node, whether it is a method)} of the bank
    stub's functions and methods, properties left out."""
    found = {}
    for node in ast.parse(BANK_STUB.read_text()).body:
        if isinstance(node, ast.FunctionDef):
            found[node.name] = (node, False)
        elif isinstance(node, ast.ClassDef):
            for item in node.body:
                decorators = {ast.unparse(d) for d in getattr(item, "decorator_list", [])}
                if isinstance(item, ast.FunctionDef) and "property" not in decorators:
                    found[f"{node.name}.{item.name}"] = (item, True)
    return found


def runtime_callables():
    """{qualified name: runtime signature, as the stub writes it} of every
    function of velmorad.bank and every method of its classes (the class
    itself under __new__), found by walking the module."""
    from velmorad import bank
    found = {}
    for name, obj in vars(bank).items():
        if isinstance(obj, types.BuiltinFunctionType) and obj.__module__ == bank.__name__:
            found[name] = bare(inspect.signature(obj), False)
        elif isinstance(obj, type) and obj.__module__ == bank.__name__:
            found[f"{name}.__new__"] = bare(inspect.signature(obj), False)
            for member, value in vars(obj).items():
                if isinstance(value, (types.MethodDescriptorType, types.ClassMethodDescriptorType)):
                    found[f"{name}.{member}"] = bare(inspect.signature(value), True)
    return found


def test_the_bank_stub_has_the_runtime_signatures():
    """Names, kinds and defaults of every parameter, both ways: a method of
    the module without a text signature fails here, and so does a stub that
    drifts from the parsing of the call."""
    stubs = stub_defs()
    runtime = runtime_callables()
    assert set(stubs) == set(runtime)
    assert {"DelayBank.step", "DelayBank.run", "DelayBank.from_blocks", "DelayBank.to_blocks",
            "DelayBank.__reduce__", "DelayBank.__new__"} <= set(runtime)
    for name, (node, is_method) in stubs.items():
        assert stub_signature(node, is_method) == runtime[name], name
