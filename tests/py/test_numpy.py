"""numpy interop: ufuncs on Expressions and object arrays of them, models
returning arrays, and vector symbols in index order."""
import numpy as np
import pytest

import _vor
from _vor import Error, equation, errc, var

# numpy ufunc -> the module function it must build, and a point inside its domain.
UFUNCS = [
    (np.sin, _vor.sin, 0.3), (np.cos, _vor.cos, 0.3), (np.tan, _vor.tan, 0.3),
    (np.exp, _vor.exp, 0.3), (np.log, _vor.log, 0.3), (np.log10, _vor.log10, 0.3),
    (np.sqrt, _vor.sqrt, 0.3), (np.cbrt, _vor.cbrt, 0.3), (np.arcsin, _vor.asin, 0.3),
    (np.arccos, _vor.acos, 0.3), (np.arctan, _vor.atan, 0.3), (np.sinh, _vor.sinh, 0.3),
    (np.cosh, _vor.cosh, 0.3), (np.tanh, _vor.tanh, 0.3), (np.arcsinh, _vor.asinh, 0.3),
    (np.arccosh, _vor.acosh, 1.3), (np.arctanh, _vor.atanh, 0.3), (np.negative, _vor.neg, 0.3),
    (np.absolute, _vor.abs, -0.3),
]


@pytest.mark.parametrize("ufunc, function, at", UFUNCS, ids=lambda v: getattr(v, "__name__", ""))
def test_unary_ufuncs_build_the_same_nodes(ufunc, function, at):
    def model():
        x = var("x")
        return ufunc(x), function(x), ufunc(np.array([x, 2 * x]))[1]
    eq = equation(model)
    got = eq.jacobian([at])
    assert got[0][0] == got[0][1] and got[1][0] == got[1][1]
    # Same node: evaluation at any point agrees bit for bit, and the ufunc
    # over an object array built the element's node too.
    two = equation(lambda: (function(2 * var("x")),))
    assert got[0][2] == two([at])


def test_binary_ufuncs_and_array_models_in_c_order():
    weights = np.arange(6.0).reshape(2, 3)

    def model():
        xs = np.array(var("x", 3))
        return np.exp(weights @ xs).reshape(2, 1) + np.arctan2(xs[0], xs[1:]) + np.hypot(xs[2], 1.0)

    eq = equation(model)
    assert eq.outputs == 4 and eq.symbols == ["x0", "x1", "x2"]
    p = np.array([0.1, 0.2, 0.3])
    expected = (np.exp(weights @ p).reshape(2, 1) + np.arctan2(p[0], p[1:]) + np.hypot(p[2], 1.0))
    np.testing.assert_allclose(eq(p), expected.ravel(), rtol=1e-15)


def test_comparison_ufuncs_on_object_arrays_alone_refuse_clearly():
    # No argument is an Expression, so numpy's own object loop compares the
    # elements, and bool() of an Expression refuses, pointing to select.
    with pytest.raises(TypeError, match="select"):
        equation(lambda: np.maximum(np.array([var("x")]), 0.0))


@pytest.mark.parametrize("result, outputs", [
    (lambda x: np.array(x), 1),                      # zero-dimensional object array
    (lambda x: np.array([[x, 1.0], [2.0, x]]), 4),
    (lambda x: np.linspace(0.0, 1.0, 3), 3),         # numbers only: constants
    (lambda x: np.arange(3), 3),                     # numpy integers too
])
def test_array_results_have_one_output_per_element(result, outputs):
    eq = equation(lambda: result(var("x")))
    assert eq.outputs == outputs


def test_an_empty_array_result_has_no_outputs():
    with pytest.raises(Error) as caught:
        equation(lambda: np.array([var("x")])[:0])
    assert caught.value.code is errc.no_graph


@pytest.mark.parametrize("n, names", [
    (0, []), (1, ["w0"]), (3, ["w0", "w1", "w2"]),
    (12, [f"w{i:02d}" for i in range(12)]), (101, [f"w{i:03d}" for i in range(101)]),
])
def test_vector_symbols_sort_in_index_order(n, names):
    eq = equation(lambda: sum((float(i + 1) * w for i, w in enumerate(var("w", n))), start=var("z")))
    assert eq.symbols == names + ["z"]
    # The gradient is in list order: d/dw_i = i + 1.
    np.testing.assert_array_equal(eq.gradient(np.zeros(n + 1))[:n], np.arange(1.0, n + 1))


def test_vector_symbols_refusals():
    with pytest.raises(ValueError):
        equation(lambda: var("w", -1))
    with pytest.raises(Error) as caught:
        var("w", 3)
    assert caught.value.code is errc.no_arena
    # Declaring the same vector twice gives the same symbols.
    eq = equation(lambda: var("w", 3) + var("w", 3))
    assert eq.symbols == ["w0", "w1", "w2"]
    assert eq([1.0, 2.0, 3.0]).tolist() == [1.0, 2.0, 3.0] * 2


# numpy's comparisons and selects, handed to Expression.__array_ufunc__ and
# __array_function__ when one of their arguments is an Expression.
SELECTS = [
    ("maximum x, 0.5", lambda x, y: np.maximum(x, 0.5), lambda x, y: np.maximum(x, 0.5)),
    ("maximum 0.5, x", lambda x, y: np.maximum(0.5, x), lambda x, y: np.maximum(0.5, x)),
    ("minimum x, y", lambda x, y: np.minimum(x, y), lambda x, y: np.minimum(x, y)),
    ("fmax x, y", lambda x, y: np.fmax(x, y), lambda x, y: np.fmax(x, y)),
    ("fmin y, 0.25", lambda x, y: np.fmin(y, 0.25), lambda x, y: np.fmin(y, 0.25)),
    ("sign", lambda x, y: np.sign(x), lambda x, y: np.sign(x)),
    ("clip", lambda x, y: np.clip(x, -0.5, 0.5), lambda x, y: np.clip(x, -0.5, 0.5)),
    ("clip keywords", lambda x, y: np.clip(x, max=0.5), lambda x, y: np.minimum(x, 0.5)),
    ("clip by y", lambda x, y: np.clip(x, y, 1.0), lambda x, y: np.clip(x, y, 1.0)),
    ("where", lambda x, y: np.where(x < y, x, y), lambda x, y: np.where(x < y, x, y)),
    # arrays beside an Expression broadcast, element by element
    ("maximum array", lambda x, y: np.maximum(np.array([x, 2 * y, 0.5]), y),
     lambda x, y: np.maximum(np.array([x, 2 * y, 0.5]), y)),
    ("fmax array", lambda x, y: np.fmax(x, np.array([[0.0], [y]])),
     lambda x, y: np.fmax(x, np.array([[0.0], [y]]))),
    ("where array", lambda x, y: np.where(np.array([1.0, 0.0, np.nan]), x, np.array([1, 2, 3])),
     lambda x, y: np.where(np.array([True, False, True]), x, np.array([1, 2, 3]))),
    ("clip array", lambda x, y: np.clip(np.array([x, y]), -0.5, x),
     lambda x, y: np.clip(np.array([x, y]), -0.5, x)),
]
SELECT_POINTS = [(0.75, -0.3), (-1.0, 0.2), (0.1, 0.1), (np.nan, 0.3), (0.3, np.nan), (-0.0, 0.0)]


@pytest.mark.parametrize("name, build, reference", SELECTS, ids=[s[0] for s in SELECTS])
def test_numpy_selects_build_nodes_with_numpys_values(name, build, reference):
    eq = equation(lambda: np.asarray(build(var("x"), var("y")), dtype=object))
    for x, y in SELECT_POINTS:
        expected = np.asarray(reference(x, y), dtype=float).ravel()
        np.testing.assert_array_equal(np.atleast_1d(eq([x, y])), expected, err_msg=f"{x}, {y}")


def test_numpy_selects_differentiate_along_the_branch_taken():
    eq = equation(lambda: [np.fmax(var("x"), 0.0) * var("y"), np.where(var("x") < 0, var("y"), 3.0)])
    _, J = eq.jacobian([2.0, 5.0])
    np.testing.assert_array_equal(J, [[5.0, 2.0], [0.0, 0.0]])
    _, J = eq.jacobian([-2.0, 5.0])
    np.testing.assert_array_equal(J, [[0.0, 0.0], [0.0, 1.0]])


def test_other_numpy_calls_on_expressions_behave_as_before():
    def model():
        x = var("x")
        with pytest.raises(TypeError, match="select"):
            bool(np.maximum(x, 0.0) > 1)  # bool() stays refused
        return [np.sin(x), *(np.array([1.0, 2.0]) * x), np.sum(x), *np.add(x, [1.0, 2.0])]

    np.testing.assert_allclose(equation(model)([0.5]),
                               [np.sin(0.5), 0.5, 1.0, 0.5, 1.5, 2.5], rtol=1e-15)
