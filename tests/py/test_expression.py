"""Expressions: literal folding without an arena, the Python operator
protocol, truth refusal and repr formatting."""
import math

import pytest

import _vor
from _vor import Error, Expression, errc, var


@pytest.mark.parametrize("value,text", [
    (2.0, "2"), (0.1, "0.1"), (1e16, "1e+16"), (100000.0, "1e+05"), (float("nan"), "nan"),
    (float("inf"), "inf"), (-0.0, "-0"), (-2.5, "-2.5"), (123456.0, "123456"),
])
def test_repr_of_literals_is_the_shortest_round_trip(value, text):
    assert repr(Expression(value)) == f"Expression({text})"


def test_literal_arithmetic_folds_without_an_arena():
    assert repr(Expression(2.0) + 3) == "Expression(5)"
    assert repr(3 - Expression(2.0)) == "Expression(1)"
    assert repr(Expression(2.0) ** 10) == "Expression(1024)"
    assert repr(2 ** Expression(3.0)) == "Expression(8)"
    assert repr(_vor.sin(0.5)) == f"Expression({math.sin(0.5)!r})"
    assert repr(_vor.select(0.0, 2.0, 3.0)) == "Expression(3)"
    assert repr(_vor.select(float("nan"), 2.0, 3.0)) == "Expression(2)"
    assert repr(_vor.max(0.0, -0.0)) == "Expression(0)"
    assert repr(_vor.min(0.0, -0.0)) == "Expression(-0)"
    assert repr(Expression(1.0) < 2) == "Expression(1)"
    assert repr(Expression(1.0) > 2) == "Expression(0)"
    assert repr(Expression(float("nan")) != Expression(float("nan"))) == "Expression(1)"
    assert repr(abs(Expression(-3.0))) == "Expression(3)"
    assert repr(-Expression(0.0)) == "Expression(-0)"


def test_operators_return_not_implemented_for_other_types():
    e = Expression(1.0)
    with pytest.raises(TypeError):
        e + "a"
    with pytest.raises(TypeError):
        "a" * e
    assert (e == None) is False  # noqa: E711 -- falls back to identity
    assert (e != None) is True  # noqa: E711


def test_truth_value_is_refused():
    with pytest.raises(TypeError, match=r"^the truth value of an Expression is ambiguous; "
                                        r"use select\(cond, if_true, if_false\)$"):
        bool(Expression(1.0))
    with pytest.raises(TypeError):
        Expression(1.0) in [Expression(2.0)]


def test_unhashable_and_closed():
    e = Expression(1.0)
    with pytest.raises(TypeError):
        hash(e)
    with pytest.raises(AttributeError):
        e.note = 1


def test_numbers_convert_implicitly_but_huge_ints_do_not():
    assert repr(_vor.add(True, 2)) == "Expression(3)"
    with pytest.raises(TypeError):
        _vor.add(10 ** 400, 1.0)


def test_var_outside_a_model_refuses_with_no_arena():
    with pytest.raises(Error) as caught:
        var("x")
    assert caught.value.code is errc.no_arena
    assert isinstance(caught.value, RuntimeError)
    assert caught.value.code == 6
    assert str(caught.value) == "no arena is current -- name symbols inside vor::rt::equation()"
    assert caught.value.args == (str(caught.value),)


def test_module_functions_follow_the_operation_table():
    unary = ["neg", "abs", "sign", "sin", "cos", "exp", "tan", "log", "log10", "sqrt", "cbrt",
             "asin", "acos", "atan", "sinh", "cosh", "tanh", "asinh", "acosh", "atanh", "erf"]
    binary = ["add", "mul", "div", "pow", "atan2", "hypot", "max", "min"]
    for name in unary + binary + ["select", "var"]:
        assert callable(getattr(_vor, name)), name
    for name in ["lt", "le", "constant", "seed", "sub", "gt"]:
        assert not hasattr(_vor, name), name
    assert _vor.atan2.__doc__.startswith("atan2(x: _vor.Expression, y: _vor.Expression)")
    assert _vor.select.__doc__.startswith("select(cond: _vor.Expression, if_true")
