"""Text sources: each accepted text against the equivalent Python model, and
the refusals."""
import math

import numpy as np
import pytest

import _vor
from _vor import Error, equation, errc, var

# text, the equivalent model (naming symbols in order of first appearance)
ACCEPTED = [
    ("x*y + sin(z)", lambda: var("x") * var("y") + _vor.sin(var("z"))),
    ("x - y", lambda: var("x") - var("y")),
    ("-x ** 2", lambda: -var("x") ** 2),
    ("2 ** -x", lambda: 2 ** -var("x")),
    ("x / (y + 1.5e-1)", lambda: var("x") / (var("y") + 0.15)),
    ("x < y", lambda: var("x") < var("y")),
    ("x >= y", lambda: var("x") >= var("y")),
    ("x == y", lambda: var("x") == var("y")),
    ("x != y", lambda: var("x") != var("y")),
    ("select(x < y, x, y * 2)", lambda: _vor.select(var("x") < var("y"), var("x"), var("y") * 2)),
    ("atan2(y, x) + hypot(x, y)", lambda: _vor.atan2(var("y"), var("x")) + _vor.hypot(var("x"), var("y"))),
    ("max(x, y) - min(x, 2)", lambda: _vor.max(var("x"), var("y")) - _vor.min(var("x"), 2)),
    ("pow(x, 3) + +y", lambda: _vor.pow(var("x"), 3) + var("y")),
    ("x * inf - nan", lambda: var("x") * math.inf - math.nan),
]


@pytest.mark.parametrize("text,model", ACCEPTED, ids=[t for t, _ in ACCEPTED])
def test_text_and_model_agree(text, model):
    from_text, from_model = equation(text), equation(model)
    assert from_text.symbols == from_model.symbols
    points = np.random.default_rng(1).normal(size=(from_text.arity, 11))
    assert np.array_equal(from_text(points), from_model(points), equal_nan=True)
    assert np.array_equal(from_text.jacobian(points)[1], from_model.jacobian(points)[1], equal_nan=True)


def test_sequences_share_one_arena():
    eq = equation(["x + y", "y * x"])
    assert eq.symbols == ["x", "y"] and eq.outputs == 2
    assert np.allclose(eq([2.0, 3.0]), [5.0, 6.0])
    assert equation(("y", "x")).symbols == ["x", "y"]
    assert equation(b"x * 2")([4.0]) == 8.0
    assert equation("1.5")({}) == 1.5
    assert equation("x * 0").symbols == ["x"]
    assert equation("inf")({}) == math.inf


def test_non_sequences_fall_through_to_the_model_overload():
    with pytest.raises(TypeError):
        equation({"x + y"})
    with pytest.raises(TypeError):
        equation(t for t in ["x"])


@pytest.mark.parametrize("text,code", [
    ("x +", errc.bad_syntax), ("", errc.bad_syntax), ("(x", errc.bad_syntax),
    ("1e400", errc.bad_syntax), ("x y", errc.bad_syntax), ("a < b < c", errc.bad_syntax),
    ("foo(x)", errc.unknown_function), ("var(x)", errc.unknown_function),
    ("sin(x, y)", errc.wrong_argument_count), ("select(x, y)", errc.wrong_argument_count),
    ("(" * 100000 + "x" + ")" * 100000, errc.bad_syntax), ("x\x00", errc.bad_syntax),
    ("caf\u00e9", errc.bad_syntax),
])
def test_refusals(text, code):
    with pytest.raises(Error) as caught:
        equation(text)
    assert caught.value.code is code
    with pytest.raises(Error) as caught:
        equation(["x", text])
    assert caught.value.code is code
