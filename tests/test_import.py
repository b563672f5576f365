"""Import-time behaviour of velmorad.delay, each scenario in a fresh process.

The module keeps its import state for the life of the process (which
interpreter owns it, which module object is complete), so every scenario runs
in a child interpreter that has not imported it yet.  The child prints one
JSON line that the test asserts on; see helpers_import for its helpers.
"""

import re
import sys

import pytest

from helpers_import import (
    BINDING_PREFIX,
    INTERPRETER_CHANGE,
    REINIT,
    child_report,
    fake_api_module,
    import_entry,
    module_entries,
    write_fake_numpy,
)

BINDING_MESSAGE = re.compile(re.escape(BINDING_PREFIX) + r" \(.+\)$")


# builtins.type's size in the headers of each Python: the heap type object,
# as the module's import compares it with type.__basicsize__.
TYPE_SIZE = {(3, 12): 920, (3, 13): 928}[sys.version_info[:2]]


def test_the_size_of_type_is_this_pythons():
    assert type.__basicsize__ == TYPE_SIZE


def size_text(qualname, expected, got):
    return (f"{qualname} size changed, may indicate binary incompatibility. "
            f"Expected {expected} from C header, got {got} from PyObject")


def assert_binding_refused(outcome):
    """The ImportError of the NumPy C-API binding, with nothing chained."""
    assert outcome["type"] == "ImportError"
    assert BINDING_MESSAGE.match(outcome["message"]), outcome["message"]
    assert outcome["cause"] is None and outcome["context"] is None
    assert module_entries(outcome) == [import_entry(1)]


# --- the module object -----------------------------------------------------

def test_namespace_after_import(tmp_path):
    got = child_report("""
        import numpy
        module = importlib.import_module("velmorad.delay")
        ns = vars(module)
        standard = set(vars(types.ModuleType("probe")))
        report(
            extra=sorted(set(ns) - standard),
            missing=sorted(standard - set(ns)),
            name=ns["__name__"],
            package=ns["__package__"],
            doc=ns["__doc__"],
            file_is_origin=ns["__file__"] == module.__spec__.origin,
            loader_is_spec_loader=ns["__loader__"] is module.__spec__.loader,
            builtins_is_module=ns["__builtins__"] is builtins,
            np_is_numpy=ns["np"] is numpy,
            test=ns["__test__"],
            test_is_dict=type(ns["__test__"]) is dict,
            class_name=ns["DelayBlock"].__qualname__,
            class_module=ns["DelayBlock"].__module__,
        )
    """, cwd=tmp_path)
    assert got == {
        "extra": ["DelayBlock", "__builtins__", "__file__", "__pyx_unpickle_DelayBlock",
                  "__test__", "np"],
        "missing": [],
        "name": "velmorad.delay",
        "package": "velmorad",
        "doc": None,
        "file_is_origin": True,
        "loader_is_spec_loader": True,
        "builtins_is_module": True,
        "np_is_numpy": True,
        "test": {},
        "test_is_dict": True,
        "class_name": "DelayBlock",
        "class_module": "velmorad.delay",
    }


def test_reimport_and_reload_give_the_same_untouched_module(tmp_path):
    got = child_report("""
        module = importlib.import_module("velmorad.delay")
        cls, test_dict, np_binding = module.DelayBlock, module.__test__, module.np
        def held():
            # Every object the import made and placed, by its place.
            return [vars(module.DelayBlock)[n] for n in
                    ("step", "__reduce_cython__", "__setstate_cython__")] + [
                    module.__pyx_unpickle_DelayBlock, module.DelayBlock]
        before = held()
        del sys.modules["velmorad.delay"]
        again = importlib.import_module("velmorad.delay")
        # A reload that re-ran the import sequence would bind np afresh and
        # store a new __test__ dict.
        module.np = "left alone"
        reloaded = importlib.reload(module)
        untouched = module.np == "left alone" and module.__test__ is test_dict
        module.np = np_binding
        objects_same = all(a is b for a, b in zip(held(), before))
        report(
            same_after_removal=again is module,
            reload_same=reloaded is module,
            registered=sys.modules["velmorad.delay"] is module,
            class_same=module.DelayBlock is cls,
            untouched=untouched,
            objects_same=objects_same,
            works=works(),
        )
    """, cwd=tmp_path)
    assert got == dict.fromkeys(
        ["same_after_removal", "reload_same", "registered", "class_same",
         "untouched", "objects_same", "works"], True)


@pytest.mark.parametrize("key_taken", [False, True], ids=["key-free", "key-taken"])
def test_loading_under_another_name_registers_the_package_name(tmp_path, key_taken):
    got = child_report(f"""
        import importlib.util
        import velmorad
        path = importlib.util.find_spec("velmorad.delay").origin
        placeholder = types.ModuleType("placeholder")
        if {key_taken}:
            sys.modules["velmorad.delay"] = placeholder
        spec = importlib.util.spec_from_file_location("delay", path)
        module = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(module)
        entry = sys.modules.get("velmorad.delay")
        report(name=module.__name__, registered=entry is module,
               placeholder_kept=entry is placeholder, works=works() if entry is module
               else hasattr(module, "DelayBlock"))
    """, cwd=tmp_path)
    assert got == {"name": "delay", "registered": not key_taken,
                   "placeholder_kept": key_taken, "works": True}


def test_create_copies_the_import_spec_attributes(tmp_path):
    got = child_report("""
        import _imp, importlib.util
        real = importlib.util.find_spec("velmorad.delay")
        standard = set(vars(types.ModuleType("probe")))

        class Spec:
            # _imp reads name and origin to find the file before the module's
            # create function runs; create reads loader first, so from then
            # on origin can be made to vanish or to fail.
            name = real.name

            def __init__(self, origin="present", locations=None):
                self.origin_mode = origin
                self.parent = "velmorad"
                self.submodule_search_locations = locations
                self.creating = False

            @property
            def loader(self):
                self.creating = True
                return real.loader

            @property
            def origin(self):
                if self.creating and self.origin_mode == "absent":
                    raise AttributeError("origin")
                if self.creating and self.origin_mode == "failing":
                    raise LookupError("origin unreadable")
                return real.origin

        def created(spec):
            # Only create runs here: nothing is held yet, so every call makes
            # a fresh module from its spec.
            try:
                module = _imp.create_dynamic(spec)
            except Exception as exc:
                return {"error": [type(exc).__name__, str(exc)]}
            ns = vars(module)
            return {"extra": sorted(set(ns) - standard),
                    "file_is_origin": ns.get("__file__") == real.origin,
                    "package": ns["__package__"],
                    "loader_is_spec_loader": ns["__loader__"] is real.loader,
                    "path": ns.get("__path__")}

        results = {
            "importlib spec": created(real),
            "no origin": created(Spec(origin="absent")),
            "search locations": created(Spec(locations=["somewhere"])),
            "origin fails": created(Spec(origin="failing")),
        }
        module = _imp.create_dynamic(Spec(origin="absent"))
        _imp.exec_dynamic(module)
        report(results=results, without_file_executes=(
            "__file__" not in vars(module)
            and sys.modules["velmorad.delay"] is module and works()))
    """, cwd=tmp_path)
    from_spec = {"package": "velmorad", "loader_is_spec_loader": True}
    assert got["results"] == {
        "importlib spec": {"extra": ["__file__"], "file_is_origin": True,
                           "path": None, **from_spec},
        "no origin": {"extra": [], "file_is_origin": False, "path": None,
                      **from_spec},
        "search locations": {"extra": ["__file__", "__path__"],
                             "file_is_origin": True, "path": ["somewhere"],
                             **from_spec},
        "origin fails": {"error": ["LookupError", "origin unreadable"]},
    }
    assert got["without_file_executes"] is True


def test_exec_on_another_module_object_is_refused(tmp_path):
    got = child_report("""
        import _imp, importlib.util
        spec = importlib.util.find_spec("velmorad.delay")
        standard = set(vars(types.ModuleType("probe")))
        a = _imp.create_dynamic(spec)
        b = _imp.create_dynamic(spec)
        distinct = a is not b
        first = _imp.exec_dynamic(a)
        try:
            _imp.exec_dynamic(b)
        except BaseException as exc:
            refused = describe(exc)
        else:
            refused = None
        test_dict = a.__test__
        again = _imp.exec_dynamic(a)
        report(
            distinct=distinct, first=first, refused=refused,
            b_extra=sorted(set(vars(b)) - standard),
            again=again, unchanged=a.__test__ is test_dict,
            created_again_is_a=_imp.create_dynamic(spec) is a,
            registered=sys.modules["velmorad.delay"] is a,
            works=works(),
        )
    """, cwd=tmp_path)
    refused = got.pop("refused")
    assert refused is not None
    assert (refused["type"], refused["message"]) == ("RuntimeError", REINIT)
    assert module_entries(refused) == []
    assert got == {
        "distinct": True, "first": 0,
        "b_extra": ["__file__"],  # the refused exec stored nothing in b
        "again": 0, "unchanged": True, "created_again_is_a": True,
        "registered": True, "works": True,
    }


# --- one interpreter per process ---------------------------------------------

SUBINTERPRETER = """
    def in_subinterpreter(code="import velmorad.delay"):
        # A legacy sub-interpreter (shared lock, no isolation checks), so
        # that the module's own guard is what decides.  3.12's module
        # raises the failure, 3.13's returns it; either is reported as
        # "<class 'Type'>: message".
        if sys.version_info < (3, 13):
            import _xxsubinterpreters as interpreters
            interp = interpreters.create(isolated=False)
            try:
                interpreters.run_string(interp, code)
            except interpreters.RunFailedError as exc:
                return str(exc)
            finally:
                interpreters.destroy(interp)
            return None
        import _interpreters as interpreters
        interp = interpreters.create("legacy")
        try:
            failure = interpreters.run_string(interp, code)
        finally:
            interpreters.destroy(interp)
        if failure is None:
            return None
        return f"<class '{failure.type.__qualname__}'>: {failure.msg}"

"""


def check_main_import(outcome, expected):
    if expected is None:
        assert outcome is None
    elif expected == "ok":
        assert outcome["type"] is None
    elif expected == "numpy refused":
        assert_binding_refused(outcome)
    else:  # the interpreter guard of create: no entry of the module
        assert (outcome["type"], outcome["message"]) == ("ImportError", INTERPRETER_CHANGE)
        assert module_entries(outcome) == []


def numpy_loads_in_a_subinterpreter(tmp_path):
    got = child_report([SUBINTERPRETER, """
        report(failure=in_subinterpreter("import numpy"))
    """], cwd=tmp_path)
    return got["failure"] is None


# Rows: what the child does, then the outcomes of the main interpreter's
# first import, the sub-interpreter's import and a later main import.
@pytest.mark.parametrize("body, first, sub_refused, later", [
    pytest.param("""
        first = attempt()
        sub = in_subinterpreter()
        later = None
     """, "ok", True, None, id="main-imported-first"),
    pytest.param("""
        sys.modules["numpy"] = None
        first = attempt()
        del sys.modules["numpy"]
        sub = in_subinterpreter()
        later = attempt()
     """, "numpy refused", True, "ok", id="main-import-failed-first"),
    pytest.param("""
        first = None
        sub = in_subinterpreter()
        later = attempt()
     """, None, False, "refused", id="subinterpreter-first"),
])
def test_only_the_first_interpreter_may_import(tmp_path, body, first, sub_refused, later):
    if first is None and not numpy_loads_in_a_subinterpreter(tmp_path):
        pytest.skip("this NumPy does not load in a sub-interpreter (NumPy 2.1 on 3.13), so no "
                    "module built on it can be imported there first")
    got = child_report([SUBINTERPRETER, body, """
        report(first=first, sub=sub, later=later)
    """], cwd=tmp_path)
    check_main_import(got["first"], first)
    if sub_refused:
        assert got["sub"] == "<class 'ImportError'>: " + INTERPRETER_CHANGE
    else:
        assert got["sub"] is None
    check_main_import(got["later"], later)


# --- NumPy C-API binding -----------------------------------------------------

@pytest.mark.parametrize("multiarray_source, passes", [
    pytest.param(None, False, id="empty-numpy-package"),
    pytest.param(fake_api_module(), True, id="built-against-versions"),
    pytest.param(fake_api_module(abi=0x01000009), True, id="older-abi"),
    pytest.param(fake_api_module(feature=0x7FFFFFFF), True, id="newer-feature-level"),
    pytest.param(fake_api_module(abi=0x02000001), False, id="newer-abi"),
    pytest.param(fake_api_module(abi=0xFFFFFFFF), False, id="abi-compared-unsigned"),
    pytest.param(fake_api_module(feature=0x0F), False, id="older-feature-level"),
    pytest.param(fake_api_module(feature=0xFFFFFFFF), False, id="feature-compared-signed"),
    pytest.param(fake_api_module(endian=0), False, id="byte-order-unknown"),
    pytest.param(fake_api_module(endian=2), False, id="byte-order-big"),
    pytest.param("_ARRAY_API = 5\n", False, id="api-not-a-capsule"),
    pytest.param("", False, id="api-missing"),
])
def test_numpy_binding_against_a_stand_in_numpy(tmp_path, multiarray_source, passes):
    root = write_fake_numpy(tmp_path / "fake", multiarray_source)
    got = child_report("report(outcome=attempt())\n", cwd=tmp_path, pythonpath=root)
    outcome = got["outcome"]
    if passes:
        # Past the binding the import stops at the type imports: the stand-in
        # has no dtype.
        assert outcome["type"] == "AttributeError"
        assert "dtype" in outcome["message"]
        assert module_entries(outcome) == [import_entry(1)]
    else:
        assert_binding_refused(outcome)


# The fallback module is a stand-in that serves the real C-API capsule and
# records which of its attributes the import read.
SPY_FALLBACK = """
    import numpy
    # NumPy 2 keeps its C core in numpy._core, NumPy 1 in numpy.core.
    real = (sys.modules.get("numpy._core._multiarray_umath")
            or sys.modules["numpy.core._multiarray_umath"])
    seen = []

    def spy_getattr(name):
        seen.append(name)
        return getattr(real, name)

    spy = types.ModuleType("numpy.core._multiarray_umath")
    spy.__getattr__ = spy_getattr
    sys.modules["numpy.core._multiarray_umath"] = spy
"""


@pytest.mark.parametrize("setup, falls_back", [
    pytest.param("""
        sys.modules["numpy._core._multiarray_umath"] = None
     """, True, id="module-not-found"),
    pytest.param("""
        class Refuse:
            def find_spec(self, name, path=None, target=None):
                if name == "numpy._core._multiarray_umath":
                    raise ImportError("refused by the finder")

        sys.modules.pop("numpy._core._multiarray_umath", None)
        sys.meta_path.insert(0, Refuse())
     """, False, id="plain-import-error"),
])
def test_numpy_binding_falls_back_only_when_module_not_found(tmp_path, setup, falls_back):
    got = child_report([SPY_FALLBACK, setup, """
        outcome = attempt()
        report(outcome=outcome, seen=seen,
               works=outcome["type"] is None and works())
    """], cwd=tmp_path)
    assert ("_ARRAY_API" in got["seen"]) is falls_back
    if falls_back:
        assert got["outcome"]["type"] is None
        assert got["works"] is True
    else:
        assert_binding_refused(got["outcome"])


# --- type imports with size checks, and importing again after a failure ----

TYPE_PATCHING = """
    import numpy
    TYPE_NAMES = ["dtype", "flatiter", "broadcast", "ndarray", "generic",
                  "number", "integer", "signedinteger", "unsignedinteger",
                  "inexact", "floating", "complexfloating", "flexible",
                  "character", "ufunc"]
    saved = {name: getattr(numpy, name) for name in TYPE_NAMES}
    real_import, meta_path = builtins.__import__, list(sys.meta_path)

    class LargerGeneric(numpy.generic):
        __slots__ = ("a", "b")

    class LargerArray(numpy.ndarray):
        __slots__ = ("a",)

    def swap_builtins_type(replacement):
        # The import of builtins by the type imports goes through __import__;
        # it leaves a stand-in in sys.modules that hands out the replacement
        # for `type` once and puts the real builtins back.  The interpreter's
        # own `type` is never touched.
        def hooked(name, *args, **kwargs):
            module = real_import(name, *args, **kwargs)
            if name == "builtins":
                builtins.__import__ = real_import
                stand_in = types.ModuleType("builtins")

                def stand_in_getattr(attr):
                    sys.modules["builtins"] = builtins
                    return replacement if attr == "type" else getattr(builtins, attr)

                stand_in.__getattr__ = stand_in_getattr
                sys.modules["builtins"] = stand_in
            return module
        builtins.__import__ = hooked

    def refuse_numpy_after_types():
        # numpy is a stand-in while its types are read; reading the last one
        # takes it out of sys.modules and makes importing it fail, so only the
        # binding of np that follows meets the failure.
        class Refuse:
            def find_spec(self, name, path=None, target=None):
                if name == "numpy":
                    raise ImportError("numpy refused by the finder")

        stand_in = types.ModuleType("numpy")

        def stand_in_getattr(name):
            if name == "ufunc":
                del sys.modules["numpy"]
                sys.meta_path.insert(0, Refuse())
            return getattr(numpy, name)

        stand_in.__getattr__ = stand_in_getattr
        sys.modules["numpy"] = stand_in

    def restore():
        builtins.__import__ = real_import
        sys.modules["builtins"] = builtins
        sys.meta_path[:] = meta_path
        sys.modules["numpy"] = numpy
        for name, value in saved.items():
            setattr(numpy, name, value)

"""

GENERIC_LARGER = size_text("numpy.generic", 16, 32)


ARRAY_CHECK_WITH_LARGER = (
    "Argument 'XINITTIME' has incorrect type (expected LargerArray, got numpy.ndarray)")


def failed(exc_type, message, line=1, inner=()):
    """An expected import failure: exception, entry line and the names of
    the frames of called Python code inside the module's entry."""
    return exc_type, message, line, list(inner)


# Rows: the patch run before the import, interpreter arguments, the expected
# failure (None: the import succeeds), the warnings issued, and what a block
# of the module makes of plain arrays afterwards (True: it steps).
@pytest.mark.parametrize("patch, args, failure, warned, works", [
    pytest.param("del numpy.ufunc", (),
                 failed("AttributeError", "module 'numpy' has no attribute 'ufunc'",
                        inner=["__getattr__"]),
                 [], True, id="type-missing"),
    pytest.param("swap_builtins_type(3)", (),
                 failed("TypeError", "builtins.type is not a type object"),
                 [], True, id="builtins-type-not-a-type"),
    pytest.param("swap_builtins_type(object)", (),
                 failed("ValueError", size_text("builtins.type", TYPE_SIZE, 16)),
                 [], True, id="builtins-type-smaller"),
    pytest.param("numpy.dtype = 3", (),
                 failed("TypeError", "numpy.dtype is not a type object"),
                 [], True, id="numpy-type-not-a-type"),
    pytest.param("numpy.ndarray = object", (),
                 failed("ValueError", size_text("numpy.ndarray", 96, 16)),
                 [], True, id="ndarray-smaller"),
    pytest.param("numpy.flatiter = object; numpy.character = 3", (),
                 failed("ValueError", size_text("numpy.flatiter", 2632, 16)),
                 [], True, id="first-failure-ends-the-imports"),
    # int: 24 bytes plus items of 4, counted as 8 (the alignment): not smaller
    pytest.param("numpy.dtype = int", (), None, [], True,
                 id="item-size-raised-to-alignment"),
    pytest.param("numpy.generic = LargerGeneric", (), None,
                 [["RuntimeWarning", GENERIC_LARGER]], True, id="generic-larger-warns"),
    pytest.param("numpy.generic = LargerGeneric", ("-W", "error"),
                 failed("RuntimeWarning", GENERIC_LARGER),
                 [], True, id="generic-larger-warning-as-error"),
    # The module's array checks then use the type it imported.
    pytest.param("numpy.ndarray = LargerArray", (), None, [], ARRAY_CHECK_WITH_LARGER,
                 id="ndarray-larger-silent"),
    pytest.param("refuse_numpy_after_types()", (),
                 failed("ImportError", "numpy refused by the finder", line=2,
                        inner=["find_spec"]),
                 [], True, id="np-binding-fails"),
])
def test_type_imports_and_import_after_failure(tmp_path, patch, args, failure, warned, works):
    action = "None" if args else '"always"'
    got = child_report([TYPE_PATCHING, patch + "\n", f"""
        first = attempt({action})
        restore()
        second = attempt() if first["type"] is not None else None
        try:
            usable = works()
        except TypeError as exc:
            usable = str(exc)
        report(first=first, second=second, works=usable)
    """], *args, cwd=tmp_path)
    first = got["first"]
    assert first["warnings"] == warned
    if failure is None:
        assert first["type"] is None
        assert got["second"] is None
    else:
        exc_type, message, line, inner = failure
        assert (first["type"], first["message"]) == (exc_type, message)
        entries = module_entries(first)
        assert entries[:1] == [import_entry(line)]
        assert [name for _, _, name in entries[1:]] == inner
        # The whole sequence runs again once the cause is gone.
        assert got["second"] == {"type": None, "warnings": []}
    assert got["works"] == works


# --- the string table and the shared function types --------------------------

STRINGS_UNAVAILABLE = ("velmorad.delay: importing zlib.decompress failed, so the "
                       "module's strings cannot be initialised")

ZLIB_PATCHING = """
    import zlib as real_zlib
    seen = []

    def fake_zlib(decompress=None):
        fake = types.ModuleType("zlib")
        if decompress is not None:
            fake.decompress = decompress
        sys.modules["zlib"] = fake

    def recording(data):
        seen.append([type(data).__name__, data.readonly, data.obj is None])
        return real_zlib.decompress(data)

    def raising(data):
        raise ValueError("refused")

"""


# Rows: the patch, then the expected failure (None: the import succeeds).
@pytest.mark.parametrize("patch, failure", [
    pytest.param('sys.modules["zlib"] = None', ("ImportError", STRINGS_UNAVAILABLE),
                 id="zlib-missing"),
    pytest.param("fake_zlib()", ("ImportError", STRINGS_UNAVAILABLE),
                 id="decompress-missing"),
    pytest.param("fake_zlib(raising)", ("ValueError", "refused"), id="decompress-fails"),
    pytest.param("fake_zlib(lambda data: b'short')",
                 ("ValueError", "zlib.decompress gave 5 bytes for the module strings, "
                                "expected 537"), id="decompress-short"),
    pytest.param("fake_zlib(lambda data: 'text')",
                 ("TypeError", "zlib.decompress returned str for the module strings, "
                               "not bytes"), id="decompress-not-bytes"),
    pytest.param("fake_zlib(recording)", None, id="decompress-sees-a-read-only-view"),
])
def test_string_table_needs_zlib_decompress(tmp_path, patch, failure):
    got = child_report([ZLIB_PATCHING, patch + "\n", """
        first = attempt()
        sys.modules["zlib"] = real_zlib
        second = attempt() if first["type"] is not None else None
        report(first=first, second=second, seen=seen, works=works())
    """], cwd=tmp_path)
    first = got["first"]
    if failure is None:
        assert first["type"] is None
        # The packed table, wrapped without a copy: a view of memory, not of
        # an object.
        assert got["seen"] == [["memoryview", True, True]]
    else:
        assert (first["type"], first["message"]) == failure
        # The table does not exist yet: no entry of the module, nothing chained.
        assert module_entries(first) == []
        assert first["cause"] is None and first["context"] is None
        assert got["second"] == {"type": None, "warnings": []}
    assert got["works"] is True


REGISTRY_NAME = "_velmorad_runtime_v1"


def registry_failure(message):
    return "TypeError", f"shared type {message}"


def same_size_class():
    """A class made in Python whose instances are as large as function objects."""
    from velmorad.delay import DelayBlock
    size = type(DelayBlock.step).__basicsize__
    slots = (size - object.__basicsize__) // 8
    return (f"type('velmorad_function', (), "
            f"{{'__slots__': tuple('s%d' % i for i in range({slots}))}})")


# Rows: what the registry holds before the import, then the expected failure
# (None: the import succeeds and uses what it found).
@pytest.mark.parametrize("seed, failure", [
    pytest.param("velmorad_function_meta = 3",
                 registry_failure("velmorad_function_meta in _velmorad_runtime_v1 is not a "
                                  "type object (it is int)"), id="metaclass-not-a-type"),
    pytest.param("velmorad_function = 'f'",
                 registry_failure("velmorad_function in _velmorad_runtime_v1 is not a type "
                                  "object (it is str)"), id="function-type-not-a-type"),
    pytest.param("velmorad_function = int",
                 registry_failure("velmorad_function in _velmorad_runtime_v1 has the wrong "
                                  f"size ({int.__basicsize__} bytes, expected "
                                  "{size}): rebuild velmorad.delay"), id="wrong-size"),
    pytest.param(f"velmorad_function = {same_size_class()}",
                 registry_failure("velmorad_function in _velmorad_runtime_v1 is not laid out "
                                  "as this runtime's function type: rebuild velmorad.delay"),
                 id="same-size-other-layout"),
    pytest.param("velmorad_function_meta = type", None, id="plain-type-as-metaclass"),
])
def test_shared_type_registry_checks_what_it_finds(tmp_path, seed, failure):
    from velmorad.delay import DelayBlock
    size = type(DelayBlock.step).__basicsize__
    got = child_report(f"""
        registry = types.ModuleType("{REGISTRY_NAME}")
        exec({seed!r}, vars(registry))
        seeded = dict(vars(registry))
        sys.modules["{REGISTRY_NAME}"] = registry
        first = attempt()
        second = None
        if first["type"] is not None:
            del sys.modules["{REGISTRY_NAME}"]
            second = attempt()
        module = sys.modules["velmorad.delay"]
        shared = sys.modules["{REGISTRY_NAME}"]
        function_type = type(module.DelayBlock.step)
        report(first=first, second=second, works=works(),
               from_registry=function_type is shared.velmorad_function,
               metaclass_is_seed=type(function_type) is seeded.get("velmorad_function_meta"))
    """, cwd=tmp_path)
    first = got["first"]
    if failure is None:
        assert first["type"] is None
        assert got["metaclass_is_seed"] is True
    else:
        exc_type, message = failure
        assert (first["type"], first["message"]) == (exc_type, message.format(size=size))
        assert module_entries(first) == [import_entry(1)]
        assert got["second"] == {"type": None, "warnings": []}
    assert got["from_registry"] is True
    assert got["works"] is True


def test_import_after_a_failure_reuses_the_registered_types(tmp_path):
    got = child_report(f"""
        import numpy
        ufunc = numpy.ufunc
        del numpy.ufunc
        first = attempt()
        shared = dict(vars(sys.modules["{REGISTRY_NAME}"]))
        numpy.ufunc = ufunc
        second = attempt()
        function_type = type(sys.modules["velmorad.delay"].DelayBlock.step)
        report(first=first["type"], second=second["type"],
               reused=function_type is shared["velmorad_function"]
               and type(function_type) is shared["velmorad_function_meta"],
               works=works())
    """, cwd=tmp_path)
    assert got == {"first": "AttributeError", "second": None, "reused": True, "works": True}
