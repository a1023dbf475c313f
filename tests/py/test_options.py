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
    "time_passes": True, "retain_object": False, "cache_dir": "/tmp", "device": "gpu",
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
