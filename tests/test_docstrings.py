"""The documentation the modules carry: every example of a public docstring
runs as a doctest, the bank's docstrings have the numpydoc sections with the
parameters of the call and a text signature, and the fixed texts of
DelayBlock and its step stay what they are, byte for byte."""
import doctest
import importlib
import inspect
import io
import re
import types
from pathlib import Path

import pytest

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
    assert str(inspect.signature(DelayBank(__import__("numpy").zeros(56), 0.1).__reduce__)) == "()"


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
    import numpy as np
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
