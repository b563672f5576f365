"""The documentation the modules carry: every example of a public docstring
runs as a doctest and every name it gives exists; the bank's docstrings have
the numpydoc sections with the parameters of the call, a text signature, and
each exception they name is raised; the fixed texts of DelayBlock and its
step stay what they are, byte for byte."""
import doctest
import importlib
import inspect
import io
import re
import types
from pathlib import Path

import numpy as np
import pytest

from helpers_bank import while_stepping
import velmorad
from velmorad import bank, delay
from velmorad.bank import DelayBank
from velmorad.delay import DelayBlock

MODULES = [velmorad, bank, delay]
ROOT = Path(__file__).resolve().parent.parent


def documented_objects(modules=MODULES):
    """(name, object, docstring) of each module, of every public name it
    defines, and of every public member of the classes among them: found
    by walking the modules, so names added later are found too."""
    found, seen = [], set()

    def add(name, obj, doc):
        if id(obj) not in seen:
            seen.add(id(obj))
            found.append((name, obj, doc))

    for module in modules:
        add(module.__name__, module, module.__doc__)
        for name, obj in sorted(vars(module).items()):
            # Public, and defined in the package (not numpy, not a submodule).
            if name.startswith("_") or not getattr(obj, "__module__", "").startswith("velmorad"):
                continue
            qualname = f"{obj.__module__}.{name}"
            add(qualname, obj, obj.__doc__)
            if isinstance(obj, type):
                for member, value in sorted(vars(obj).items()):
                    if not member.startswith("_"):
                        add(f"{qualname}.{member}", value, value.__doc__)
    return found


def examples_of(doc):
    return doctest.DocTestParser().get_examples(doc or "")


WITH_EXAMPLES = [(name, doc) for name, _, doc in documented_objects() if examples_of(doc)]


@pytest.mark.parametrize("name, doc", WITH_EXAMPLES, ids=[name for name, _ in WITH_EXAMPLES])
def test_the_examples_of_a_docstring_run(name, doc):
    """Each docstring's examples as one doctest, in globals of their own:
    a sample copied from help() runs as it stands."""
    test = doctest.DocTestParser().get_doctest(doc, {"__name__": name}, name, None, 0)
    runner = doctest.DocTestRunner(optionflags=doctest.ELLIPSIS)
    report = io.StringIO()
    runner.run(test, out=report.write, clear_globs=True)
    assert runner.failures == 0, report.getvalue()


def resolve(dotted):
    """The object a dotted name names, imported as far as it is a module."""
    parts = dotted.split(".")
    for i in range(len(parts), 0, -1):
        try:
            obj = importlib.import_module(".".join(parts[:i]))
        except ImportError:
            continue
        for part in parts[i:]:
            obj = getattr(obj, part)
        return obj
    raise ImportError(dotted)


DOCUMENTED = [(name, doc) for name, _, doc in documented_objects() if doc]


@pytest.mark.parametrize("name, doc", DOCUMENTED, ids=[name for name, _ in DOCUMENTED])
def test_what_a_docstring_names_exists(name, doc):
    """Every velmorad.* name a text gives resolves, and every file of the
    repository it points to is there."""
    for dotted in re.findall(r"\bvelmorad(?:\.\w+)+", doc):
        resolve(dotted.rstrip("."))
    for path in re.findall(r"\b(?:examples|bench|tools|tests)/[\w/]+\.py\b", doc):
        assert (ROOT / path).is_file(), path


# --- the bank: numpydoc form and signatures ----------------------------------------

BANK = documented_objects([bank])
BANK_CALLABLES = [(name, obj) for name, obj, _ in BANK if callable(obj)]

# numpydoc's sections, in the order it wants them.
SECTION_ORDER = ["Parameters", "Returns", "Yields", "Receives", "Other Parameters", "Raises",
                 "Warns", "Warnings", "See Also", "Notes", "References", "Examples"]


def sections(doc):
    """{title: body lines} of a numpydoc docstring, in order, with the
    summary under ""."""
    lines = inspect.cleandoc(doc).splitlines()
    found, title = {"": []}, ""
    i = 0
    while i < len(lines):
        if i + 1 < len(lines) and lines[i].strip() and re.fullmatch(r"-{3,}", lines[i + 1]) \
                and len(lines[i + 1]) == len(lines[i]):
            title = lines[i]
            found[title] = []
            i += 2
            continue
        found[title].append(lines[i])
        i += 1
    return found


def documented_parameters(body):
    """The names of a Parameters section: its lines without indentation."""
    return [line.split(" : ")[0] for line in body if line and not line.startswith(" ")]


def call_parameters(obj):
    """The parameters a caller passes: without the self or the class of a
    method (a class's own signature has neither)."""
    parameters = list(inspect.signature(obj).parameters)
    if isinstance(obj, (types.MethodDescriptorType, types.ClassMethodDescriptorType)):
        parameters = parameters[1:]
    return parameters


def test_the_bank_is_found_whole():
    """The walk finds the module, the class, every method, the class method
    and every property: the tests below read them all."""
    names = {name for name, _, _ in BANK}
    assert {"velmorad.bank", "velmorad.bank.DelayBank"} | {
        f"velmorad.bank.DelayBank.{m}" for m in
        ["step", "run", "from_blocks", "to_blocks", "x", "T", "method", "shape"]} <= names


@pytest.mark.parametrize("name, obj, doc", BANK, ids=[name for name, _, _ in BANK])
def test_bank_docstrings_are_numpydoc_with_examples(name, obj, doc):
    found = sections(doc)
    summary = [line for line in found[""] if line]
    assert summary and summary[0].endswith("."), name
    titles = [t for t in found if t]
    assert all(t in SECTION_ORDER for t in titles), titles
    assert titles == sorted(titles, key=SECTION_ORDER.index), titles
    assert "Examples" in titles and examples_of(doc), name
    if callable(obj) and not isinstance(obj, types.ModuleType):
        assert "Raises" in titles, name
        parameters = call_parameters(obj)
        assert documented_parameters(found.get("Parameters", [])) == parameters, name
        if not isinstance(obj, type):
            assert "Returns" in titles, name


@pytest.mark.parametrize("name, obj", BANK_CALLABLES, ids=[name for name, _ in BANK_CALLABLES])
def test_every_bank_callable_has_a_text_signature(name, obj):
    """inspect.signature reads the signature from the docstring's first
    line, which __doc__ leaves out."""
    assert obj.__text_signature__, name
    inspect.signature(obj)
    assert not obj.__doc__.startswith(obj.__name__ + "(")


def test_the_pickling_method_has_a_text_signature():
    assert str(inspect.signature(DelayBank.__reduce__)) == "(self, /)"
    assert str(inspect.signature(DelayBank(np.zeros(56), 0.1).__reduce__)) == "()"


# --- the bank: what Raises sections name is raised ---------------------------------

def raised(call):
    """The type of what `call()` raises, by name."""
    try:
        call()
    except BaseException as e:  # noqa: BLE001
        return type(e).__name__
    return None


def while_busy(call):
    """What `call(bank)` raises inside a run of that bank: a bank of 16384
    blocks, whose 64 steps take two slices on one thread, with `call` made
    between them (helpers_bank.while_stepping)."""
    busy = DelayBank(np.ones((4, 4096, 56)), 0.1)
    with while_stepping(busy, lambda: raised(lambda: call(busy))) as acted:
        busy.run(np.ones((64, 56)), 0.001, threads=1)
    return acted[0]


def interrupted_run():
    """A run stopped by a KeyboardInterrupt from a signal handler, with its note."""

    def interrupt():
        raise KeyboardInterrupt

    busy = DelayBank(np.ones((4, 4096, 56)), 0.1)
    try:
        with while_stepping(busy, interrupt):
            busy.run(np.ones((64, 56)), 0.001, threads=1)
    except KeyboardInterrupt as e:
        assert e.__notes__ == ["DelayBank.run: interrupted after 32 of 64 steps"]
        return "KeyboardInterrupt"
    return None


def bank_of_two():
    return DelayBank(np.zeros((2, 56)), 0.1)


# (documented name, exception) -> what raises it.
RAISES = {
    ("DelayBank", "TypeError"): lambda: raised(lambda: DelayBank("x0", 0.1)),
    ("DelayBank", "ValueError"): lambda: raised(lambda: DelayBank(np.zeros(5), 0.1)),
    ("step", "TypeError"): lambda: raised(lambda: bank_of_two().step(None, 0.1)),
    ("step", "ValueError"): lambda: raised(lambda: bank_of_two().step(np.zeros(5), 0.1)),
    ("step", "OverflowError"):
        lambda: raised(lambda: bank_of_two().step(np.zeros(56), 0.1, threads=2**70)),
    ("step", "RuntimeError"): lambda: while_busy(lambda b: b.step(np.zeros(56), 0.1)),
    ("run", "TypeError"): lambda: raised(lambda: bank_of_two().run(np.zeros((3, 56)), 0.1, out=[0.0])),
    ("run", "ValueError"): lambda: raised(lambda: bank_of_two().run(np.zeros((3, 56)), np.zeros(2))),
    ("run", "OverflowError"):
        lambda: raised(lambda: bank_of_two().run(np.zeros((3, 56)), 0.1, threads=-2**70)),
    ("run", "RuntimeError"): lambda: while_busy(lambda b: b.run(np.zeros((1, 56)), 0.1)),
    ("run", "KeyboardInterrupt"): interrupted_run,
    ("from_blocks", "TypeError"): lambda: raised(lambda: DelayBank.from_blocks(5)),
    ("from_blocks", "ValueError"):   # a block never initialised has no state
        lambda: raised(lambda: DelayBank.from_blocks([[DelayBlock.__new__(DelayBlock)]])),
    ("to_blocks", "RuntimeError"): lambda: while_busy(lambda b: b.to_blocks()),
    ("steady", "TypeError"):          # both T and volume
        lambda: raised(lambda: DelayBank.steady(np.zeros(56), 0.1, volume=1.0)),
    ("steady", "ValueError"): lambda: raised(lambda: DelayBank.steady(np.zeros(55), 0.1)),
}


def documented_raises():
    """(name, exception) of every entry of a Raises section of DelayBank and
    of its members, the class itself named "DelayBank"."""
    found = set()
    for name, _, doc in BANK:
        if name == "velmorad.bank.DelayBank" or name.startswith("velmorad.bank.DelayBank."):
            key = name.removeprefix("velmorad.bank.DelayBank").lstrip(".") or "DelayBank"
            found |= {(key, e) for e in documented_parameters(sections(doc).get("Raises", []))}
    return found


def test_every_documented_exception_has_its_case():
    assert documented_raises() == set(RAISES)


@pytest.mark.parametrize("name, exception", sorted(RAISES), ids=lambda v: str(v))
def test_a_documented_exception_is_raised(name, exception):
    assert RAISES[name, exception]() == exception


# --- DelayBlock: fixed texts -------------------------------------------------------

BLOCK_DOC = "\n    First-order delay on ASM2d states (mass-based).\n    "
STEP_DOC = ("\n"
            "        Advance the delay block by dt [days].\n"
            "\n"
            "        Parameters\n"
            "        ----------\n"
            "        u : (56,) float64 array\n"
            "            Inlet 56-state ASM2d vector.\n"
            "        dt : float\n"
            "            Time step [days].\n"
            "\n"
            "        Returns\n"
            "        -------\n"
            "        y : (56,) ndarray\n"
            "            Delayed outlet vector.\n"
            "        ")


def test_delay_block_texts_are_fixed_byte_for_byte():
    block = DelayBlock(np.zeros(56), 0.1)
    texts = [DelayBlock.__doc__, vars(DelayBlock)["__doc__"], block.__doc__]
    assert [t.encode() for t in texts] == [BLOCK_DOC.encode()] * 3
    steps = [DelayBlock.step.__doc__, vars(DelayBlock)["step"].__doc__, block.step.__doc__]
    assert [t.encode() for t in steps] == [STEP_DOC.encode()] * 3


def test_delay_block_signatures_leave_the_texts_alone():
    """The class's signature comes from a text signature that the interpreter
    takes off its documentation; step's from its code object."""
    assert DelayBlock.__text_signature__ == "(XINITTIME, T)"

    class Tank(DelayBlock):
        pass

    for cls in (DelayBlock, Tank):
        assert str(inspect.signature(cls)) == "(XINITTIME, T)"
    assert str(inspect.signature(DelayBlock.step)) == "(self, u, dt)"
    assert "DelayBlock(XINITTIME, T)" not in DelayBlock.__doc__
