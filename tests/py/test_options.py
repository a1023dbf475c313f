"""The options record: defaults, equality, the lanes rules, typed fields."""
import struct

import pytest

from _vor import Backend, Level, VecLib, _Options

DEFAULTS = {
    "backend": Backend.INTERPRET, "points": 1, "lanes": None, "warm_points": 65536,
    "hot_points": 1048576, "time_passes": False, "retain_object": True, "cache_dir": "",
    "device": "", "threads": 1, "opt_level": Level.O2, "codegen_level": Level.O1, "slp": False,
    "loop_vectorize": False, "veclib": VecLib.NONE, "contract": True,
}

CHANGES = {
    "backend": Backend.DEVICE, "points": 8, "lanes": 4, "warm_points": 1, "hot_points": 2,
    "time_passes": True, "retain_object": False, "cache_dir": "/nonexistent/kernels", "device": "gpu",
    "threads": 0, "opt_level": Level.O3, "codegen_level": Level.O0, "slp": True, "loop_vectorize": True,
    "veclib": VecLib.LIBMVEC, "contract": False,
}


def test_defaults():
    o = _Options()
    for name, value in DEFAULTS.items():
        got = getattr(o, name)
        assert got == value and type(got) is type(value), name


@pytest.mark.parametrize("name", list(CHANGES))
def test_every_field_counts_for_equality(name):
    a, b = _Options(), _Options()
    assert a == b
    setattr(b, name, CHANGES[name])
    assert getattr(b, name) == CHANGES[name]
    assert a != b
    assert not (a == b)


def test_lanes_rules():
    o = _Options()
    o.lanes = 4
    assert o.lanes == 4
    o.lanes = None
    assert o.lanes is None
    o.lanes = 3
    with pytest.raises(ValueError, match="^lanes: a stated width is at least 1$"):
        o.lanes = 0
    assert o.lanes == 3


@pytest.mark.parametrize("name,bad", [
    ("opt_level", 3), ("codegen_level", 1), ("veclib", 0), ("backend", 1),
    ("warm_points", "7"), ("points", 2.0), ("threads", "2"), ("cache_dir", 5), ("lanes", -2),
])
def test_wrong_types_are_refused_and_change_nothing(name, bad):
    o = _Options()
    with pytest.raises(TypeError):
        setattr(o, name, bad)
    assert o == _Options()


def test_unhashable_and_closed():
    o = _Options()
    with pytest.raises(TypeError):
        hash(o)
    with pytest.raises(AttributeError):
        o.extra = 1


def test_registration_order():
    names = [n for n in vars(_Options) if not n.startswith("_") or n in ("__init__", "__eq__")]
    assert names == ["__init__", "backend", "points", "lanes", "warm_points", "hot_points",
                     "time_passes", "retain_object", "cache_dir", "device", "threads", "__eq__",
                     "opt_level", "codegen_level", "slp", "loop_vectorize", "veclib", "contract"]


def test_options_is_the_record_class():
    import _vor
    assert _vor.Options is _Options and "Options" in _vor.__all__


def fused():
    # x*y + z with a product that rounds: 0 exactly unless fused.
    from _vor import var
    return var("x") * var("y") + var("z")


POINT = [0.1, 10.0, -1.0]


@pytest.mark.parametrize("source", [fused, "x*y + z", ["x*y + z"], b"x*y + z"],
                         ids=["model", "text", "texts", "bytes"])
def test_equation_takes_a_record_at_construction(source, tmp_path):
    import _vor
    from _vor import equation
    o = _vor.Options()
    o.contract = False
    o.backend = Backend.COMPILE
    eq = equation(source, options=o)
    assert eq._options == o and eq._options is not o   # copied, as the setter copies
    assert eq(POINT) == 0.0 != equation(source)(POINT)
    assert eq.uses_kernel is _vor.has_jit              # the setter's eager Jacobian prepare
    o.contract = True
    assert eq._options.contract is False
    # With a cache: a matching file is adopted with the options it stored, then
    # the record is applied over them.
    path = tmp_path / "cache.vor"
    equation(source, cache=path)
    cached = equation(source, cache=path, options=o)
    assert cached.loaded and cached._options == o


@pytest.mark.parametrize("bad", [1, "fast", Backend.COMPILE, object()])
def test_a_record_that_is_not_one_is_refused_before_the_model_runs(bad):
    from _vor import equation
    ran = []

    def model():
        ran.append(True)
        return fused()
    with pytest.raises(TypeError, match="^options: an Options record or None, not "):
        equation(model, options=bad)
    with pytest.raises(TypeError, match="^options: "):
        equation("x + 1", options=bad)
    assert not ran
    assert equation(model, options=None)._options == _Options()


def test_an_unconstructed_record_is_refused_before_the_model_runs():
    from _vor import equation
    ran = []

    def model():
        ran.append(True)
        return fused()
    with pytest.raises(TypeError, match="never constructed"):
        equation(model, options=_Options.__new__(_Options))
    assert not ran


@pytest.mark.parametrize("points", [1, 3, 64])
def test_options_and_parameters_together(points):
    # A record and parameters in one call; evaluations of a few and of many
    # points (a batch variant under the lane rule) read p as the interpreter does.
    import numpy as np
    from _vor import equation, param, sin, var
    o = _Options()
    o.backend = Backend.COMPILE
    eq = equation(lambda: sin(var("x")) * param("k") + var("x"), parameters=["k"], options=o)
    assert eq.parameters == ["k"] and eq._options == o
    x = np.linspace(0.1, 2.0, points)
    value = eq(x.reshape(1, points), p=[3.0])
    expected = np.sin(x) * 3.0 + x
    np.testing.assert_allclose(np.ravel(value), expected, rtol=1e-13)
    reference = equation(lambda: sin(var("x")) * param("k") + var("x"), parameters=["k"])
    np.testing.assert_allclose(eq.gradient(x.reshape(1, points), p=[3.0]),
                               reference.gradient(x.reshape(1, points), p=[3.0]), rtol=1e-13)


# Bounds (eval/options.hpp): 1 lanes, 2 counts (negative ones too), 4 text,
# 5 threads. Each row: a field,
# values at its bounds that hold, and values past them that are refused.
BOUNDS = [
    ("lanes", [None, 1, 3, 64], [65, 65536, 10**6, 2**40]),
    ("points", [0, 1, 2**53], [2**53 + 1, 2**63, 2**64 - 1, 2**64, -1]),
    ("warm_points", [0, 2**53], [2**53 + 1, 2**64 - 1, -(2**64)]),
    ("hot_points", [0, 2**53], [2**53 + 1, 2**64 - 1]),
    ("cache_dir", ["", "/tmp/kernels", "ü"], ["a\0b", "\0", "/tmp/\0"]),
    ("device", ["", "gpu:0"], ["gpu\0"]),
    ("threads", [0, 1, 4096], [4097, 2**32, -1]),
]


@pytest.mark.parametrize("name,held,refused", BOUNDS, ids=[row[0] for row in BOUNDS])
def test_values_past_the_bounds_are_refused_and_change_nothing(name, held, refused):
    o = _Options()
    for value in held:
        setattr(o, name, value)
        assert getattr(o, name) == value
    before = _Options()
    setattr(before, name, held[-1])
    for value in refused:
        with pytest.raises(ValueError, match=f"^{name}: "):
            setattr(o, name, value)
        assert o == before


def test_docstrings_state_type_default_and_bounds():
    doc = {name: getattr(_Options, name).__doc__ for name in DEFAULTS}
    assert doc["lanes"].endswith("(None or an int from 1 to 64; default None).")
    assert doc["points"].endswith("(an int from 0 to 9007199254740992; default 1).")
    assert doc["backend"].endswith("(a Backend member; default Backend.INTERPRET).")
    assert doc["cache_dir"].endswith("(a str without NUL characters; default empty). Not archived.")


def test_the_record_table_in_the_docs_matches_the_class():
    # docs/jit.md lists every field with its docstring, in the class's order.
    import pathlib
    import re
    text = (pathlib.Path(__file__).resolve().parents[2] / "docs" / "jit.md").read_text()
    section = text.split("### The record\n", 1)[1].split("\n#", 1)[0]
    rows = re.findall(r"^\| `(\w+)` \| (.*) \|$", section, re.M)
    expected = [(name, getattr(_Options, name).__doc__) for name in vars(_Options)
                if isinstance(vars(_Options)[name], property)]
    assert rows == expected, "\n".join(f"| `{n}` | {d} |" for n, d in expected)


OPTIONS_LAYOUT = "<BQIBBBBBBQQBB"  # the archived fields in the file's order: 37 bytes


def _layout(o):
    return struct.pack(OPTIONS_LAYOUT, o.backend, o.points, o.lanes or 0, o.opt_level,
                       o.codegen_level, o.slp, o.loop_vectorize, o.veclib, o.contract,
                       o.warm_points, o.hot_points, o.time_passes, o.retain_object)


def _with_options_bytes(data, o, **raw):
    """The archive `data` (whose options are `o`) with archived fields set to
    raw values the setter would refuse, and a fresh checksum."""
    import zlib
    old = _layout(o)
    fields = dict(zip(["backend", "points", "lanes", "opt_level", "codegen_level", "slp",
                       "loop_vectorize", "veclib", "contract", "warm_points", "hot_points",
                       "time_passes", "retain_object"], struct.unpack(OPTIONS_LAYOUT, old)))
    fields.update(raw)
    new = struct.pack(OPTIONS_LAYOUT, *fields.values())
    payload = data[42:]
    assert payload.count(old) == 1
    payload = payload.replace(old, new)
    return data[:30] + struct.pack("<IQ", zlib.crc32(payload), len(payload)) + payload


def _compile_options():
    o = _Options()
    o.backend, o.points, o.warm_points, o.hot_points = Backend.COMPILE, 12345, 777, 888
    return o


@pytest.mark.parametrize("raw,loads", [
    ({"lanes": 64}, True), ({"points": 2**53}, True), ({"hot_points": 0}, True),
    ({"lanes": 65}, False), ({"lanes": 65536}, False), ({"lanes": 2**32 - 1}, False),
    ({"points": 2**53 + 1}, False), ({"warm_points": 2**64 - 1}, False),
    ({"hot_points": 2**60}, False), ({"backend": 4}, False), ({"opt_level": 4}, False),
])
def test_archives_carry_only_options_within_bounds(raw, loads):
    from _vor import Error, errc, equation, from_bytes
    eq = equation("x * y + 1")
    eq._options = _compile_options()
    data = _with_options_bytes(eq.to_bytes(), eq._options, **raw)
    if loads:
        assert getattr(from_bytes(data)._options, *raw) == next(iter(raw.values()))
        return
    with pytest.raises(Error) as caught:
        from_bytes(data)
    assert caught.value.code is errc.archive_corrupt


# What used to abort the process inside the code generator: a lane width of
# 65,536 set through the setter, or carried by an archive.
ABORTING = """
import struct, sys, zlib
import _vor
from _vor import Backend, Error, equation, from_bytes
sys.path.insert(0, sys.argv[2])
import test_options as t
eq = equation("x * y + 1")
if sys.argv[1] == "setter":
    o = _vor.Options()
    o.backend = Backend.COMPILE
    try:
        o.lanes = 65536
    except ValueError as e:
        print("refused:", e)
    eq._options = o
    print(eq.jacobian([1.0, 2.0])[1].tolist())
else:
    eq._options = t._compile_options()
    data = t._with_options_bytes(eq.to_bytes(), eq._options, lanes=65536)
    try:
        print(from_bytes(data).jacobian([1.0, 2.0])[1].tolist())
    except Error as e:
        print("refused:", e.code.name)
"""


@pytest.mark.parametrize("how,refusal", [("setter", "lanes: a stated width is at most 64"),
                                         ("archive", "archive_corrupt")])
def test_a_huge_lane_width_is_refused_instead_of_aborting(how, refusal):
    import os
    import subprocess
    import sys
    here = os.path.dirname(os.path.abspath(__file__))
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    done = subprocess.run([sys.executable, "-c", ABORTING, how, here], env=env,
                          capture_output=True, text=True, timeout=240)
    assert done.returncode == 0, done.stderr[-2000:]
    assert done.stdout.splitlines()[0] == f"refused: {refusal}"
