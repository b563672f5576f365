"""The module's function objects and their code objects.

`step`, `__reduce_cython__` and `__setstate_cython__` live on DelayBlock,
`__pyx_unpickle_DelayBlock` in the module; all four are objects of one
function type shared through a registry module in sys.modules.
"""

import copy
import dis
import functools
import gc
import inspect
import io
import pickle
import pydoc
import subprocess
import sys
import textwrap
import traceback
import types
import weakref

import numpy as np
import pytest

from velmorad import delay
from velmorad.delay import DelayBlock

from helpers_strings import listed_line_tables, pack_strings

REGISTRY = "_velmorad_runtime_v1"
# What the interpreter makes of the code objects the module builds: 3.13
# raises a stack size of 0 to 1 in every code object it builds, and names an
# instruction's line line_number (starts_line became a flag).
STACK_SIZE = {(3, 12): 0, (3, 13): 1}[sys.version_info[:2]]
LINE_ATTRIBUTE = {(3, 12): "starts_line", (3, 13): "line_number"}[sys.version_info[:2]]
CO_OPTIMIZED, CO_NEWLOCALS = inspect.CO_OPTIMIZED, inspect.CO_NEWLOCALS

def function(name):
    """The function object as stored: in the class dictionary or the module."""
    if name == "__pyx_unpickle_DelayBlock":
        return vars(delay)[name]
    return vars(DelayBlock)[name]


METHODS = ["step", "__reduce_cython__", "__setstate_cython__"]
FUNCTIONS = METHODS + ["__pyx_unpickle_DelayBlock"]


# --- code objects --------------------------------------------------------------

# name, file, first line, argument count, local names, line-table slot
CODE_ROWS = [
    ("step", "velmorad/delay.cpp", 29, 3, ("self", "u", "dt", "y"), "linetable_step"),
    ("__reduce_cython__", "<stringsource>", 1, 1,
     ("self", "state", "_dict", "use_setstate"), "linetable_reduce_cython"),
    ("__setstate_cython__", "<stringsource>", 16, 2, ("self", "__pyx_state"),
     "linetable_setstate_cython"),
    ("__pyx_unpickle_DelayBlock", "<stringsource>", 4, 3,
     ("__pyx_type", "__pyx_checksum", "__pyx_state", "__pyx_result"),
     "linetable_unpickle_DelayBlock"),
]


@pytest.mark.parametrize("name, file, first, argcount, varnames, table", CODE_ROWS,
                         ids=[row[0] for row in CODE_ROWS])
def test_code_object_fields(name, file, first, argcount, varnames, table):
    code = function(name).__code__
    assert type(code) is types.CodeType
    assert (code.co_name, code.co_qualname, code.co_filename) == (name, name, file)
    assert (code.co_argcount, code.co_posonlyargcount, code.co_kwonlyargcount) == (argcount, 0, 0)
    assert (code.co_varnames, code.co_nlocals) == (varnames, len(varnames))
    assert code.co_flags == CO_OPTIMIZED | CO_NEWLOCALS
    assert code.co_stacksize == STACK_SIZE == code.replace(co_stacksize=0).co_stacksize
    assert code.co_consts == code.co_names == code.co_freevars == code.co_cellvars == ()
    assert code.co_exceptiontable == b""
    assert code.co_firstlineno == first
    listed_first, lines = listed_line_tables()[table]
    assert listed_first == first
    assert code.co_linetable == pack_strings.line_table(first, lines)
    # Placeholder instructions, covered end to end by the line table: a
    # prologue that raises if run, then zeros.  Lines and positions come from
    # the line table alone, as they would for zero-filled instructions.
    length = (2 * len(code.co_linetable) + 4) & ~3
    prologue = bytes([dis.opmap["RESUME"], 0, dis.opmap["RAISE_VARARGS"], 0])
    assert code.co_code == prologue + bytes(length - 4)
    zero_filled = code.replace(co_code=bytes(length))
    assert list(code.co_lines()) == list(zero_filled.co_lines())
    assert list(code.co_positions()) == list(zero_filled.co_positions())
    ranges = list(code.co_lines())
    assert [line for _, _, line in ranges] == lines
    assert ranges[0][0] == 0 and ranges[-1][1] == len(code.co_code)
    assert all(a[1] == b[0] for a, b in zip(ranges, ranges[1:]))
    positions = list(code.co_positions())
    assert len(positions) == len(code.co_code) // 2
    assert all(p[2] is None and p[3] is None and p[0] == p[1] for p in positions)
    out = io.StringIO()
    dis.dis(code, file=out)
    starts = [i for i in dis.get_instructions(code) if i.starts_line not in (None, False)]
    assert [getattr(i, LINE_ATTRIBUTE) for i in starts] == lines


def run_child(source):
    return subprocess.run([sys.executable, "-c", textwrap.dedent(source)],
                          capture_output=True, text=True, timeout=120)


# Each row once ended the interpreter: a call through the metaclass's null
# tp_new (3-argument type() hands creation to the most derived metaclass), or
# the interpreter running zero-filled instruction bytes.
@pytest.mark.parametrize("statement, error", [
    ('type("X", (type(DelayBlock.step),), {})', "TypeError: type '_velmorad_runtime_v1."
     "velmorad_function' is not an acceptable base type"),
    ('type("X", (DelayBlock, type(DelayBlock.step)), {})', "TypeError: type "
     "'_velmorad_runtime_v1.velmorad_function' is not an acceptable base type"),
    ('type.__new__(type, "X", (type(DelayBlock.step),), {})', "TypeError: type "
     "'_velmorad_runtime_v1.velmorad_function' is not an acceptable base type"),
    ("import pickle; pickle.loads(b'\\x80\\x02c__builtin__\\ntype\\n(X\\x01\\x00\\x00"
     "\\x00Xc_velmorad_runtime_v1\\nvelmorad_function\\n\\x85}tR.')",
     "TypeError: type '_velmorad_runtime_v1.velmorad_function' is not an acceptable base type"),
    ('type(type(DelayBlock.step))("X", (), {})',
     "TypeError: cannot create '_velmorad_runtime_v1.velmorad_function_meta' instances"),
    ('type(DelayBlock.step)()',
     "TypeError: cannot create '_velmorad_runtime_v1.velmorad_function' instances"),
    ("types.FunctionType(DelayBlock.step.__code__, {})(1, 2, 3)",
     "RuntimeError: No active exception to reraise"),
    ("types.FunctionType(DelayBlock.__reduce_cython__.__code__, {})(1)",
     "RuntimeError: No active exception to reraise"),
    ("types.FunctionType(DelayBlock.__setstate_cython__.__code__, {})(1, 2)",
     "RuntimeError: No active exception to reraise"),
    ("types.FunctionType(delay.__pyx_unpickle_DelayBlock.__code__, {})(1, 2, 3)",
     "RuntimeError: No active exception to reraise"),
    ("sys.settrace(lambda *a: None); types.FunctionType(DelayBlock.step.__code__, {})(1, 2, 3)",
     "RuntimeError: No active exception to reraise"),
])
def test_hostile_statements_raise_instead_of_crashing(statement, error):
    got = run_child(f"""
        import sys, types
        from velmorad import delay
        from velmorad.delay import DelayBlock
        {statement}
    """)
    assert got.returncode == 1, got.stderr
    assert got.stderr.strip().splitlines()[-1] == error


def test_placeholder_code_fails_at_its_first_line():
    """Run anyway, the code raises at the function's first line."""
    run = types.FunctionType(DelayBlock.step.__code__, {})
    with pytest.raises(RuntimeError) as caught:
        run(1, 2, 3)
    entry = traceback.extract_tb(caught.value.__traceback__)[-1]
    assert (entry.filename, entry.lineno, entry.name) == ("velmorad/delay.cpp", 29, "step")


def test_metaclass_without_its_init_makes_a_harmless_class():
    """type.__new__ skips the metaclass's refusal: the class it makes works."""
    meta = type(type(DelayBlock.step))
    made = type.__new__(meta, "Made", (), {})
    assert type(made()) is made
    with pytest.raises(TypeError, match="cannot create"):
        type("Derived", (made,), {})


# --- names and the shared type -----------------------------------------------------

@pytest.mark.parametrize("name, qualname", [
    ("step", "DelayBlock.step"),
    ("__reduce_cython__", "DelayBlock.__reduce_cython__"),
    ("__setstate_cython__", "DelayBlock.__setstate_cython__"),
    ("__pyx_unpickle_DelayBlock", "__pyx_unpickle_DelayBlock"),
])
def test_names_module_globals_and_repr(name, qualname):
    f = function(name)
    assert (f.__name__, f.__qualname__, f.__module__) == (name, qualname, "velmorad.delay")
    assert f.__globals__ is vars(delay)
    assert f.__defaults__ is None and f.__kwdefaults__ is None
    assert f.__annotations__ == {} and f.__annotations__ is f.__annotations__
    assert repr(f) == f"<function {qualname} at {id(f):#x}>"
    assert callable(f)


def test_documentation():
    assert function("step").__doc__.split() == [
        "Advance", "the", "delay", "block", "by", "dt", "[days].",
        "Parameters", "----------", "u", ":", "(56,)", "float64", "array",
        "Inlet", "56-state", "ASM2d", "vector.", "dt", ":", "float", "Time", "step", "[days].",
        "Returns", "-------", "y", ":", "(56,)", "ndarray", "Delayed", "outlet", "vector."]
    for name in FUNCTIONS[1:]:
        assert function(name).__doc__ is None


def test_one_shared_type_from_the_registry():
    registry = sys.modules[REGISTRY]
    ftype = registry.velmorad_function
    assert {type(function(name)) for name in FUNCTIONS} == {ftype}
    assert type(ftype) is registry.velmorad_function_meta
    assert registry.velmorad_function_meta.__bases__ == (type,)
    assert ftype.__qualname__ == "velmorad_function"
    # Nothing of it can be made or changed from Python.
    with pytest.raises(TypeError, match="cannot create"):
        ftype()
    with pytest.raises(TypeError, match="cannot create"):
        registry.velmorad_function_meta("Made", (), {})
    with pytest.raises(TypeError):
        class Derived(ftype):
            pass
    with pytest.raises(TypeError, match="immutable"):
        ftype.extra = 1


@pytest.mark.parametrize("attribute", ["__name__", "__qualname__", "__module__", "__code__",
                                       "__globals__", "__doc__"])
def test_attributes_are_read_only(attribute):
    f = function("step")
    before = getattr(f, attribute)
    with pytest.raises(AttributeError):
        setattr(f, attribute, "other")
    assert getattr(f, attribute) is before


def test_weak_references():
    f = function("step")
    ref = weakref.ref(f)
    assert ref() is f
    assert f in weakref.WeakSet([f])


def test_collector_sees_every_reference():
    f = function("step")
    f.__doc__, f.__annotations__  # made on first access, then held
    referents = gc.get_referents(f)
    expected = [type(f), DelayBlock, f.__name__, f.__qualname__, f.__module__, f.__code__,
                vars(delay), f.__doc__, f.__annotations__]
    assert len(referents) == len(expected)
    assert all(any(r is e for r in referents) for e in expected)
    assert gc.is_tracked(f)
    plain = function("__pyx_unpickle_DelayBlock")
    assert DelayBlock not in gc.get_referents(plain)


# --- binding and calls ---------------------------------------------------------------

def test_binding_through_instance_and_class(block):
    f = function("step")
    assert DelayBlock.step is f
    assert f.__get__(None, DelayBlock) is f
    bound = block.step
    assert type(bound) is types.MethodType
    assert bound.__self__ is block and bound.__func__ is f
    assert f.__get__(block, DelayBlock) == bound


def test_every_call_path_gives_the_same_outlet(x0, inlet):
    def run(call):
        return call(DelayBlock(x0, 0.25)).tobytes()

    f = function("step")
    expected = run(lambda b: b.step(inlet, 0.5))
    paths = {
        "bound method": lambda b: (lambda m: m(inlet, 0.5))(b.step),
        "through the class": lambda b: DelayBlock.step(b, inlet, 0.5),
        "keywords": lambda b: b.step(dt=0.5, u=inlet),
        "keyword dict": lambda b: f(b, **{"u": inlet, "dt": 0.5}),
        "call slot": lambda b: type(f).__call__(f, b, inlet, 0.5),
        "call slot with dict": lambda b: type(f).__call__(f, b, dt=0.5, u=inlet),
        "partial": lambda b: functools.partial(f, b, dt=0.5)(inlet),
        "partial of bound": lambda b: functools.partial(b.step, u=inlet)(dt=0.5),
    }
    assert {name: run(call) == expected for name, call in paths.items()} == dict.fromkeys(
        paths, True)


class LookAlike:
    """Has the fields a DelayBlock has, but is not one."""

    def __init__(self):
        self.x = np.zeros(56)
        self.T = 1.0


# A first argument and the name of its type in the message.
FOREIGN = [(1, "int"), (None, "NoneType"), ("block", "str"), (np.ones(56), "numpy.ndarray"),
           (LookAlike(), "LookAlike"), (DelayBlock, "type")]


@pytest.mark.parametrize("name", METHODS)
@pytest.mark.parametrize("first, type_name", FOREIGN, ids=[t for _, t in FOREIGN])
def test_method_through_the_class_refuses_a_foreign_first_argument(name, first, type_name):
    f = function(name)
    with pytest.raises(TypeError) as caught:
        f(first, np.ones(56), 0.5)
    assert str(caught.value) == (
        f"descriptor '{name}' for 'velmorad.delay.DelayBlock' objects doesn't apply to a "
        f"'{type_name}' object")
    # Neither the implementation nor a traceback entry of the module ran.
    assert caught.value.__traceback__.tb_next is None


@pytest.mark.parametrize("name, args", [("__reduce__", ()), ("__setstate__", ((1.0, None),))])
@pytest.mark.parametrize("first", [1, None, np.ones(56), LookAlike()])
def test_pickling_methods_through_the_class_refuse_a_foreign_first_argument(name, args, first):
    """__reduce__ and __setstate__ hold the interpreter's method descriptors,
    which check the instance before the module's code runs."""
    with pytest.raises(TypeError, match="objects doesn't apply to a") as caught:
        getattr(DelayBlock, name)(first, *args)
    assert caught.value.__traceback__.tb_next is None


@pytest.mark.parametrize("name", METHODS)
def test_method_through_the_class_needs_the_instance(name):
    f = function(name)
    for call in (lambda: f(), lambda: f(u=np.ones(56), dt=0.5)):
        with pytest.raises(TypeError) as caught:
            call()
        assert str(caught.value) == f"unbound method DelayBlock.{name}() needs an argument"


def test_method_put_on_another_class_refuses_its_instances():
    class Other:
        step = DelayBlock.step

    with pytest.raises(TypeError, match="doesn't apply to a 'Other' object"):
        Other().step(np.ones(56), 0.5)


def test_method_accepts_subclass_instances(x0, inlet):
    class Sub(DelayBlock):
        pass

    expected = DelayBlock(x0, 0.25).step(inlet, 0.5).tobytes()
    assert DelayBlock.step(Sub(x0, 0.25), inlet, 0.5).tobytes() == expected


def test_plain_function_binds_like_a_function():
    # Put on a class it would receive the instance as its first argument, as
    # a function written in Python does; through a class it stays itself.
    plain = function("__pyx_unpickle_DelayBlock")
    assert plain.__get__(None, object) is plain
    holder = types.SimpleNamespace()
    bound = plain.__get__(holder, type(holder))
    assert bound.__self__ is holder and bound.__func__ is plain


@pytest.mark.parametrize("limit", [1000, 1_000_000])
def test_recursion_through_a_conversion_is_stopped(block, inlet, limit):
    class Deeper:
        def __float__(self):
            return float(block.step(inlet, self)[0])

    before = sys.getrecursionlimit()
    sys.setrecursionlimit(limit)
    try:
        with pytest.raises(RecursionError):
            block.step(inlet, Deeper())
    finally:
        sys.setrecursionlimit(before)


# --- keyword dict on the generic call path ---------------------------------------

@pytest.mark.parametrize("caller", [
    pytest.param(lambda f, b, kw: f(b, **kw), id="unpacking"),
    pytest.param(lambda f, b, kw: type(f).__call__(f, b, **kw), id="call-slot"),
])
@pytest.mark.parametrize("kwargs, message", [
    ({1: 2}, "keywords must be strings"),
    ({"u": None, ("dt",): 0.5}, "keywords must be strings"),
    ({"zz": 1, "yy": 2}, "step() got an unexpected keyword argument 'zz'"),
    ({"yy": 1, "zz": 2}, "step() got an unexpected keyword argument 'yy'"),
    ({"dt": 0.5}, "step() takes exactly 2 positional arguments (0 given)"),
], ids=["int-key", "tuple-key", "first-of-two", "first-of-two-swapped", "missing-u"])
def test_keyword_dict_refusals(block, caller, kwargs, message):
    with pytest.raises(TypeError) as caught:
        caller(function("step"), block, kwargs)
    assert str(caught.value) == message


def test_keyword_dict_with_str_subclass_keys(block, inlet):
    class Key(str):
        pass

    f = function("step")
    expected = f(block, inlet, 0.0).tobytes()
    got = type(f).__call__(f, block, **{Key("u"): inlet, Key("dt"): 0.0})
    assert got.tobytes() == expected


# --- pickle, copy, inspect, help ----------------------------------------------------

@pytest.mark.parametrize("name", FUNCTIONS)
@pytest.mark.parametrize("protocol", range(pickle.HIGHEST_PROTOCOL + 1))
def test_pickled_and_copied_by_reference(name, protocol):
    f = function(name)
    assert f.__reduce__() == f.__qualname__
    assert pickle.loads(pickle.dumps(f, protocol)) is f
    assert copy.copy(f) is f and copy.deepcopy(f) is f


def test_unpickling_function_is_written_as_a_module_global():
    f = function("__pyx_unpickle_DelayBlock")
    assert pickle.dumps(f, 0) == b"cvelmorad.delay\n__pyx_unpickle_DelayBlock\np0\n."


@pytest.mark.parametrize("get, signature", [
    (lambda b: DelayBlock.step, "(self, u, dt)"),
    (lambda b: b.step, "(u, dt)"),
    (lambda b: DelayBlock.__reduce_cython__, "(self)"),
    (lambda b: b.__reduce_cython__, "()"),
    (lambda b: DelayBlock.__setstate_cython__, "(self, __pyx_state)"),
    (lambda b: delay.__pyx_unpickle_DelayBlock, "(__pyx_type, __pyx_checksum, __pyx_state)"),
], ids=["step", "bound-step", "reduce", "bound-reduce", "setstate", "unpickle"])
def test_signatures(block, get, signature):
    assert str(inspect.signature(get(block))) == signature


def test_wrapping_copies_the_names(block, inlet):
    @functools.wraps(DelayBlock.step)
    def logged(self, u, dt):
        return DelayBlock.step(self, u, dt)

    assert (logged.__name__, logged.__qualname__, logged.__module__) == (
        "step", "DelayBlock.step", "velmorad.delay")
    assert logged.__doc__ == DelayBlock.step.__doc__
    assert str(inspect.signature(logged)) == "(self, u, dt)"
    assert logged(block, inlet, 0.0).tobytes() == block.step(inlet, 0.0).tobytes()


def test_inspect_classifies_them_as_routines(block):
    for f in [function(name) for name in FUNCTIONS] + [block.step]:
        assert inspect.isroutine(f)
        assert not inspect.iscoroutinefunction(f)
    kinds = {a.name: a.kind for a in inspect.classify_class_attrs(DelayBlock)
             if a.defining_class is DelayBlock}
    assert kinds["step"] == kinds["__reduce_cython__"] == "method"


def test_help_shows_signatures_and_documentation(block, capsys):
    help(DelayBlock)
    text = capsys.readouterr().out
    assert "step(self, u, dt)" in text
    assert "Advance the delay block by dt [days]." in text
    help(block.step)
    text = capsys.readouterr().out
    assert "step(u, dt) method of velmorad.delay.DelayBlock instance" in text
    assert "Delayed outlet vector." in text
    rendered = pydoc.render_doc(delay.__pyx_unpickle_DelayBlock, renderer=pydoc.plaintext)
    assert "__pyx_unpickle_DelayBlock(__pyx_type, __pyx_checksum, __pyx_state)" in rendered


def test_class_dictionary_after_import():
    ns = vars(DelayBlock)
    ftype = type(function("step"))
    for name in ("step", "__reduce_cython__", "__setstate_cython__"):
        assert type(ns[name]) is ftype and ns[name].__name__ == name
    # What the pickling set-up moved: the plain method entries of the type.
    for name, moved in (("__reduce__", "__reduce_cython__"),
                        ("__setstate__", "__setstate_cython__")):
        assert type(ns[name]).__name__ == "method_descriptor"
        assert ns[name].__name__ == moved


def test_pickling_methods_as_function_objects(x0, block, inlet):
    f, args, state = function("__reduce_cython__")(block)
    assert f is function("__pyx_unpickle_DelayBlock")
    restored = f(*args)
    assert function("__setstate_cython__")(restored, state) is None
    # The restored block holds the very state array, as a shallow copy would.
    expected = DelayBlock(x0, 0.25).step(inlet, 0.5).tobytes()
    assert restored.step(inlet, 0.5).tobytes() == expected


def test_bound_method_pickles_with_its_block(block, inlet):
    step = pickle.loads(pickle.dumps(block.step))
    assert type(step) is types.MethodType and step.__func__ is DelayBlock.step
    assert step(inlet, 0.5).tobytes() == block.step(inlet, 0.5).tobytes()


def test_generic_call_path_releases_what_it_takes(block, inlet):
    f = function("step")
    call = type(f).__call__
    dt = 12345.5  # a float object of its own, so its count is ours to watch
    key = "".join(["d", "t"])
    before = sys.getrefcount(inlet), sys.getrefcount(dt)
    for _ in range(100):
        call(f, block, **{"u": inlet, "dt": dt})
        with pytest.raises(TypeError):
            call(f, block, **{"u": inlet, 1: dt})
        with pytest.raises(TypeError):
            call(f, block, **{"u": inlet, key: dt, "extra": dt})
    assert (sys.getrefcount(inlet), sys.getrefcount(dt)) == before
