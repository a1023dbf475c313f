"""The options record: defaults, equality, the lanes rules, typed fields."""
import pytest

from _vor import Backend, Level, VecLib, _Options

DEFAULTS = {
    "backend": Backend.INTERPRET, "points": 1, "lanes": None, "warm_points": 65536,
    "hot_points": 1048576, "time_passes": False, "retain_object": True, "cache_dir": "",
    "device": "", "opt_level": Level.O2, "codegen_level": Level.O1, "slp": False,
    "loop_vectorize": False, "veclib": VecLib.NONE, "contract": True,
}

CHANGES = {
    "backend": Backend.DEVICE, "points": 8, "lanes": 4, "warm_points": 1, "hot_points": 2,
    "time_passes": True, "retain_object": False, "cache_dir": "/nonexistent/kernels", "device": "gpu",
    "opt_level": Level.O3, "codegen_level": Level.O0, "slp": True, "loop_vectorize": True,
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
    ("points", -1), ("warm_points", "7"), ("cache_dir", 5), ("lanes", -2),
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
                     "time_passes", "retain_object", "cache_dir", "device", "__eq__",
                     "opt_level", "codegen_level", "slp", "loop_vectorize", "veclib", "contract"]
