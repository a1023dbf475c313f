"""The module's face: attributes, Error and errc, the enumerations, the
version check at import."""
import enum
import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import _vor
from _vor import Backend, Error, Level, VecLib, Want, errc

ERRC = [
    ("short_point", "the point supplies fewer values than the expression has symbols"),
    ("wrong_arity", "the point supplies one value per symbol, and this one does not"),
    ("wrong_direction", "the direction supplies one value per symbol, and this one does not"),
    ("unknown_symbol", "no symbol of that name"),
    ("index_out_of_range", "the index does not name a symbol of this expression"),
    ("wrong_column_count", "wrong number of output columns"),
    ("no_arena", "no arena is current -- name symbols inside vor::rt::equation()"),
    ("no_graph", "the expression has no graph (a bare literal names none)"),
    ("sealed_arena", "the arena already backs an equation, so its symbols are final"),
    ("not_univariate", "needs exactly one symbol"),
    ("unsupported_scalar", "an operation the sweep's scalar type does not define"),
    ("archive_io", "the file could not be read or written"),
    ("bad_archive", "not a vor graph file, or a format this build does not read"),
    ("archive_corrupt", "the file's checksum or its structure does not hold"),
    ("archive_mismatch", "the file loads, but does not describe this equation"),
    ("jit_target", "the JIT could not bring up a target for this host"),
    ("jit_module", "the JIT could not take the emitted module"),
    ("jit_object", "the JIT could not link an object compiled earlier"),
    ("jit_verify", "the emitted module failed verification"),
    ("jit_lookup", "the compiled kernel has no such symbol"),
    ("bad_syntax", "not an expression this grammar accepts"),
    ("unknown_function", "no function of that name"),
    ("wrong_argument_count", "the function takes a different number of arguments"),
    ("no_device", "no OpenCL device with double precision answers the selector"),
    ("device_compile", "the device's compiler refused the emitted kernel"),
    ("device_launch", "the device could not run the kernel or move its columns"),
]


def test_attributes():
    assert _vor.__version__ == "1.3.6"
    assert _vor.__doc__ == "vor's runtime expression graph, LLVM JIT and OpenCL device"
    assert isinstance(_vor.has_jit, bool)  # True in builds with LLVM (tests/py/test_jit.py)
    assert _vor.has_opencl is False


def test_errc_members_values_and_docs():
    assert issubclass(errc, enum.IntEnum)
    assert errc.__doc__ == "Why vor refused; Error.code carries one."
    assert [(m.name, m.value, m.__doc__) for m in errc] == [
        (name, value, doc) for value, (name, doc) in enumerate(ERRC)
    ]


def test_error_class():
    assert Error.__bases__ == (RuntimeError,)
    assert Error.__name__ == "Error"
    assert Error.__module__ == "_vor"
    assert Error.__qualname__ == "Error"
    assert Error.__doc__ is None
    user_made = Error("x")
    assert not hasattr(user_made, "code")
    assert str(user_made) == "x"


ENUMS = [
    (Backend, "Whether an equation compiles its graph.",
     [("INTERPRET", 0), ("COMPILE", 1), ("ADAPT", 2), ("DEVICE", 3)]),
    (VecLib, "Which vector math library a lane may call.",
     [("NONE", 0), ("AUTO", 1), ("LIBMVEC", 2)]),
    (Level, "LLVM's -O0 to -O3, for the IR pipeline and for codegen.",
     [("O0", 0), ("O1", 1), ("O2", 2), ("O3", 3)]),
    (Want, "Which blocks a bound call fills.",
     [("VALUE", 0), ("JACOBIAN", 1), ("HESSIAN", 2), ("HVP", 3), ("VJP", 4), ("JVP", 5),
      ("GRADIENT", 6)]),
]


@pytest.mark.parametrize("cls,doc,members", ENUMS, ids=lambda p: getattr(p, "__name__", ""))
def test_enumerations(cls, doc, members):
    assert issubclass(cls, enum.IntEnum)
    assert cls.__doc__ == doc
    assert [(m.name, m.value) for m in cls] == members
    assert all(isinstance(m, int) for m in cls)


def test_want_members():
    assert Want.JACOBIAN == 1
    assert Want(6).name == "GRADIENT"


def test_registration_order_of_module_objects():
    names = [n for n in vars(_vor) if not n.startswith("__")]
    order = [n for n in ["has_jit", "has_opencl", "Error", "errc", "Expression", "equation", "load",
                         "var", "neg", "select", "Backend", "VecLib", "Level", "Want", "Call",
                         "_Options", "Equation"] if n in names]
    assert [n for n in names if n in order] == order


def _run_isolated(code):
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True,
                          text=True, env=dict(os.environ), timeout=60)


def test_foreign_interpreter_version_is_refused():
    # Rewrites the interpreter's version text in memory, then runs the module's
    # entry point by hand, as an import by another interpreter version would.
    result = _run_isolated("""
        import ctypes, importlib.util
        spec = importlib.util.find_spec("_vor")
        api = ctypes.pythonapi
        api.Py_GetVersion.restype = ctypes.c_void_p
        for fake in (b"3.140 (fake)", b"3.13.1 (fake)"):
            ctypes.memmove(api.Py_GetVersion(), fake + b"\\0", len(fake) + 1)
            init = ctypes.PyDLL(spec.origin).PyInit__vor
            init.restype = ctypes.py_object
            try:
                init()
            except ImportError as e:
                print(e)
    """)
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == [
        "Python version mismatch: module was compiled for Python 3.14, but the interpreter "
        "version is incompatible: 3.140 (fake).",
        "Python version mismatch: module was compiled for Python 3.14, but the interpreter "
        "version is incompatible: 3.13.1 (fake).",
    ]


def test_multi_phase_definition():
    # The entry point hands back a module definition (not a module): its
    # slots are create, exec and "multiple interpreters: not supported".
    result = _run_isolated("""
        import ctypes, importlib.util
        spec = importlib.util.find_spec("_vor")
        init = ctypes.PyDLL(spec.origin).PyInit__vor
        init.restype = ctypes.py_object
        print(type(init()).__name__)
    """)
    assert result.stdout.strip() == "moduledef", result.stderr


def test_subinterpreters_are_refused():
    interpreters = pytest.importorskip("concurrent.interpreters")
    sub = interpreters.create()
    try:
        with pytest.raises(interpreters.ExecutionFailed) as caught:
            sub.exec("import _vor")
        assert caught.value.excinfo.type.__name__ == "ImportError"
    finally:
        sub.close()


def test_star_import_leaves_the_builtins_alone():
    namespace = {}
    exec("from _vor import *", namespace)
    assert not {"abs", "max", "min", "pow"} & set(namespace)
    assert {"var", "equation", "load", "sin", "select", "Error", "errc", "Want"} <= set(namespace)
    assert _vor.max is not max and callable(_vor.pow)


def _bindings():
    """Every public callable of the module and every method of its classes."""
    eq = _vor.equation(lambda: _vor.var("x") * _vor.var("y"))
    instances = {_vor.Equation: eq, _vor.Call: eq.buffer([1.0, 2.0]),
                 _vor._Options: _vor._Options(), _vor.Expression: _vor.Expression(1.0)}
    found = []
    for name in dir(_vor):
        value = getattr(_vor, name)
        if isinstance(value, type) and value in instances:
            for member in dir(value):
                if member.startswith("__") and member not in ("__call__", "__eq__", "__add__"):
                    continue
                if callable(getattr(value, member, None)):
                    found.append((f"{name}.{member}", getattr(instances[value], member)))
        elif callable(value) and not isinstance(value, type):
            found.append((name, value))
    return found


WRONG = [(object(),), (None, None), ("x", b"y", 1j), (lambda: 0,), ([object()],), ({1: 2},)]


def test_every_binding_refuses_wrongly_typed_arguments(tmp_path, monkeypatch):
    # None of these calls makes sense; each must raise a Python exception
    # (or, where the arguments happen to be accepted, return), never crash.
    # A binding that takes a path accepts b"y" and writes there: in a
    # scratch folder, not wherever the tests run.
    monkeypatch.chdir(tmp_path)
    bindings = _bindings()
    assert len(bindings) > 50
    for name, binding in bindings:
        for arguments in WRONG:
            try:
                binding(*arguments)
            except (TypeError, ValueError, RuntimeError, AttributeError, OverflowError):
                pass


UNCONSTRUCTED = "never constructed|binds nothing"
# Arguments tried, in order, on a working instance; the first the binding
# layer takes (whatever the call then does) is used on an unconstructed one.
TRIED = [(), ([1.0, 2.0],), ([1.0, 1.0], [1.0, 2.0]), ([1.0], [1.0, 2.0]), (2.0,), (4,), ({},),
         (_vor.Expression(2.0),), (_vor._Options(),), (Want.VALUE,),
         (np.maximum, "__call__", _vor.Expression(1.0), 0.0),
         (np.where, (_vor.Expression,), (True, _vor.Expression(1.0), 0.0), {})]


def _members(cls):
    """(name, kind, member) for every method and property the class defines
    itself, but the constructors (__init__, and __setstate__, which unpickling
    runs on an unconstructed instance) and the binding layer's own hook."""
    for name, member in vars(cls).items():
        if name in ("__init__", "__new__", "__setstate__", "_pybind11_conduit_v1_"):
            continue
        if isinstance(member, property):
            yield name, "property", member
        elif callable(member):
            yield name, "method", getattr(cls, name)


def test_unconstructed_instances_are_refused_by_every_member(tmp_path, monkeypatch):
    # T.__new__(T) makes an instance with no C++ object behind it: every
    # method, property getter and setter refuses it with TypeError instead
    # of reading unconstructed memory (the direct entries of the evaluation
    # methods and of Call included).
    monkeypatch.chdir(tmp_path)
    eq = _vor.equation(lambda: _vor.var("x") * _vor.var("y"))
    working = {_vor.Equation: eq, _vor.Call: eq.buffer([1.0, 2.0]),
               _vor._Options: _vor._Options(), _vor.Expression: _vor.Expression(1.0)}
    checked = 0
    for cls, instance in working.items():
        empty = cls.__new__(cls)
        for name, kind, member in _members(cls):
            if kind == "property":
                attempts = [lambda m=member, e=empty: m.fget(e)]
                if member.fset is not None:
                    value = member.fget(instance)
                    attempts.append(lambda m=member, e=empty, v=value: m.fset(e, v))
            else:
                for arguments in TRIED:
                    try:
                        if member(instance, *arguments) is NotImplemented:  # an operator's
                            continue
                    except TypeError as error:
                        if "incompatible function arguments" in str(error):
                            continue
                    except Exception:
                        pass
                    break
                else:
                    pytest.fail(f"no arguments found for {cls.__name__}.{name}")
                attempts = [lambda m=member, e=empty, a=arguments: m(e, *a)]
            for attempt in attempts:
                with pytest.raises(TypeError, match=UNCONSTRUCTED):
                    attempt()
                checked += 1
    assert checked > 100


def test_unconstructed_instances_are_refused_as_arguments_and_operands():
    import copy
    import pickle
    import numpy as np
    eq = _vor.equation(lambda: _vor.var("x") * _vor.var("y"))
    e = _vor.Expression.__new__(_vor.Expression)
    unbuilt = _vor.Equation.__new__(_vor.Equation)
    attempts = [
        lambda: e + 1, lambda: 1 + e, lambda: -e, lambda: _vor.Expression(1.0) * e,
        lambda: _vor.sin(e), lambda: _vor.select(e, 1.0, 2.0), lambda: np.sin(e),
        lambda: _vor.equation(lambda: e), lambda: _vor.equation(lambda: [_vor.var("x"), e]),
        lambda: setattr(eq, "_options", _vor._Options.__new__(_vor._Options)),
        lambda: _vor._Options() == _vor._Options.__new__(_vor._Options),
        lambda: unbuilt([1.0, 2.0]), lambda: unbuilt.jacobian([1.0, 2.0]),
        lambda: unbuilt.hessian([1.0, 2.0], sparse=True), lambda: unbuilt.hvp([1.0], [1.0]),
        lambda: repr(unbuilt), lambda: pickle.dumps(unbuilt), lambda: copy.deepcopy(unbuilt),
        lambda: _vor.Call.__new__(_vor.Call)(),
    ]
    for attempt in attempts:
        with pytest.raises(TypeError, match=UNCONSTRUCTED):
            attempt()
    # The options record of a working equation is untouched.
    assert eq._options == _vor._Options() and eq([2.0, 3.0]) == 6.0
