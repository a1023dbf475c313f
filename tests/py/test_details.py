"""Refusals that say what was wrong: the fixed message stays, the specifics
travel as attributes and a note."""
import numpy as np
import pytest

from _vor import Error, equation, errc, sin, var


@pytest.fixture
def eq():
    return equation(lambda: (var("x") * var("y"), var("x") + var("y")))


@pytest.mark.parametrize("call, code, attributes", [
    (lambda eq: eq([1.0, 2.0, 3.0]), errc.wrong_arity, {"expected": 2, "supplied": 3}),
    (lambda eq: eq(np.ones((3, 4))), errc.wrong_arity, {"expected": 2, "supplied": 3}),
    (lambda eq: eq(2.0), errc.wrong_arity, {"expected": 2, "supplied": 1}),
    (lambda eq: eq({"x": 1.0}), errc.wrong_arity, {"expected": 2, "supplied": 1, "name": "y"}),
    (lambda eq: eq({"x": [1.0, 2.0], "y": [1.0, 2.0, 3.0]}), errc.wrong_arity,
     {"expected": 2, "supplied": 3, "name": "y"}),
    (lambda eq: eq({"x": np.ones((2, 2)), "y": 1.0}), errc.wrong_arity, {"name": "x"}),
    (lambda eq: eq({"x": 1.0, "y": 2.0, "q": 3.0}), errc.unknown_symbol, {"name": "q"}),
    (lambda eq: eq.jvp(np.ones((2, 3)), np.ones((2, 4))), errc.wrong_direction,
     {"expected": 4, "supplied": 3}),
    (lambda eq: eq.vjp([1.0, 2.0, 3.0], [1.0, 2.0]), errc.wrong_arity, {"expected": 2, "supplied": 3}),
    (lambda eq: eq.buffer([1.0]), errc.wrong_arity, {"expected": 2, "supplied": 1}),
])
def test_refusals_carry_their_specifics(eq, call, code, attributes):
    with pytest.raises(Error) as caught:
        call(eq)
    error = caught.value
    assert error.code is code
    assert str(error) == Error.__doc__ or str(error) == error.args[0]
    assert {name: getattr(error, name) for name in attributes} == attributes
    assert len(error.__notes__) == 1


def test_the_message_stays_the_codes(eq):
    with pytest.raises(Error) as caught:
        eq([1.0])
    assert str(caught.value) == "the point supplies one value per symbol, and this one does not"


@pytest.mark.parametrize("result, index, type_", [
    (lambda: None, 0, type(None)),
    (lambda: (var("x"), "y"), 1, str),
    (lambda: [var("x"), 1.0, object()], 2, object),
])
def test_outputs_that_are_not_expressions(result, index, type_):
    with pytest.raises(RuntimeError, match="^Unable to cast Python instance of type") as caught:
        equation(result)
    assert not isinstance(caught.value, Error)
    assert (caught.value.output, caught.value.type) == (index, type_)
    assert caught.value.__notes__


def test_expressions_of_another_model_say_so():
    leaked = []
    equation(lambda: leaked.append(var("x")) or leaked[0])
    with pytest.raises(Error) as caught:
        equation(lambda: (var("y"), leaked[0]))
    assert caught.value.code is errc.no_graph and caught.value.output == 1
    assert "another equation" in caught.value.__notes__[0]
    with pytest.raises(Error) as caught:
        equation(lambda: var("y") + sin(leaked[0]))
    assert caught.value.code is errc.no_arena and caught.value.output == 0
    assert "two different models" in caught.value.__notes__[0]
