"""sum, dot and matvec: the nodes (ids included) and values of the Python loops
they replace, built in one call."""
import numpy as np
import pytest

import _vor
from _vor import Expression, equation, var

POINT = np.random.default_rng(7).uniform(-2.0, 2.0, size=6)


def terms(x):
    """Expressions and numbers of every kind the loops meet, with signed zeros."""
    return [x[0], 2.5, x[1] * x[2], -0.0, 3, x[0], np.float64(0.1), True, _vor.sin(x[3]),
            0.0, x[4] / x[5], -7.25]


def built(model):
    """The repr of every result (node ids included) and the values at POINT."""
    shown = []

    def recorded():
        results = [np.asarray(r, dtype=object).ravel() for r in model(var("x", 6))]
        # A loop over numbers only gives a number, the function a literal.
        flat = [e if isinstance(e, Expression) else Expression(float(e)) for r in results for e in r]
        shown.extend(repr(e) for e in flat)
        return flat

    values = equation(recorded)(POINT)
    return shown, np.asarray(values).tobytes()


def loop_sum(items):
    if isinstance(items, np.ndarray):
        items = items.ravel()  # an array is read in C order
    s = 0
    for item in items:
        s = s + item
    return s


def loop_dot(a, b):
    s = 0
    for u, v in zip(a, b):
        s = s + u * v
    return s


def loop_matvec(A, x):
    rows = []
    for i in range(A.shape[0]):
        s = 0
        for j in range(A.shape[1]):
            if A[i, j] != 0:
                s = s + A[i, j] * x[j]
        rows.append(s)
    return rows


@pytest.mark.parametrize("pick", [
    lambda x: terms(x),
    lambda x: np.array(terms(x), dtype=object).reshape(3, 4),  # read in C order
    lambda x: (t for t in terms(x)),                           # any iterable
    lambda x: [1.5, -0.0, 2],                                  # numbers only: a literal
    lambda x: [],
    lambda x: np.linspace(-1.0, 1.0, 7),
], ids=["list", "array", "generator", "numbers", "empty", "floats"])
def test_sum_is_the_loop(pick):
    assert built(lambda x: [_vor.sum(pick(x))]) == built(lambda x: [loop_sum(pick(x))])


def test_dot_is_the_loop():
    coefficients = np.array([0.5, -0.0, 0.0, 2.0, np.nan, 1.0, -3.0, 1e300, 0.25, 7.0, -1.0, 2.0])
    cases = [lambda x: (coefficients, terms(x)), lambda x: (terms(x), terms(x)[::-1]),
             lambda x: (list(x), np.array(x))]
    for case in cases:
        assert built(lambda x: [_vor.dot(*case(x))]) == built(lambda x: [loop_dot(*case(x))])


def matrix(rows, columns, seed):
    rng = np.random.default_rng(seed)
    A = rng.uniform(-1.0, 1.0, size=(rows, columns))
    A[rng.uniform(size=A.shape) < 0.4] = 0.0
    A[0, 0] = -0.0
    return A


def test_matvec_is_the_loop_for_dense_matrices():
    A = matrix(5, 6, 1)
    got = built(lambda x: [_vor.matvec(A, x)])
    assert got == built(lambda x: [loop_matvec(A, x)])
    # numpy's object matmul gives the same values (it multiplies by the zeros too)
    assert got[1] == built(lambda x: [A @ np.array(x)])[1]


def test_matvec_of_a_sparse_matrix_is_the_loop_over_its_dense_form():
    sparse = pytest.importorskip("scipy.sparse")
    A = matrix(5, 6, 2)
    # duplicates (summed first) and a stored zero (skipped)
    coo = sparse.coo_array(A)
    rows = np.concatenate([coo.row, [1, 1]])
    cols = np.concatenate([coo.col, [2, 2]])
    data = np.concatenate([coo.data, [0.25, -0.5]])
    with_duplicates = sparse.coo_array((data, (rows, cols)), shape=A.shape)
    dense = with_duplicates.toarray()
    for form in (sparse.csr_array(A), sparse.csc_matrix(A), with_duplicates):
        expected = form.toarray() if form is not with_duplicates else dense
        assert built(lambda x: [_vor.matvec(form, x)]) == built(lambda x: [loop_matvec(expected, x)])
    stored_zero = sparse.csr_array((np.array([0.0, 2.0]), np.array([0, 1]), np.array([0, 2])),
                                   shape=(1, 6))
    assert built(lambda x: [_vor.matvec(stored_zero, x)]) == built(lambda x: [2.0 * x[1]])


def test_matvec_returns_an_object_array_with_one_expression_per_row():
    def model():
        x = var("x", 3)
        y = _vor.matvec(np.arange(6.0).reshape(2, 3), x)
        assert isinstance(y, np.ndarray) and y.dtype == object and y.shape == (2,)
        return y

    np.testing.assert_array_equal(equation(model)([1.0, 2.0, 3.0]), [8.0, 26.0])


@pytest.mark.parametrize("call, kind, text", [
    (lambda x: _vor.sum([x[0], "a"]), TypeError, r"sum: xs\[1\] is a str"),
    (lambda x: _vor.sum(x[0]), TypeError, "not a sequence"),
    (lambda x: _vor.dot([1.0, 2.0], x), ValueError, "a has 2 elements and b has 6"),
    (lambda x: _vor.matvec(np.ones((2, 5)), x), ValueError, "A has 5 columns and x 6"),
    (lambda x: _vor.matvec(np.ones(6), x), ValueError, "1 axes"),
    (lambda x: _vor.matvec([[1.0] * 6], x), TypeError, "not a float ndarray"),
    (lambda x: _vor.matvec(np.ones((1, 6), dtype=complex), x), TypeError, "real numbers"),
])
def test_bad_arguments_are_refused_naming_them(call, kind, text):
    def model():
        x = var("x", 6)
        with pytest.raises(kind, match=text):
            call(x)
        return x[0]

    equation(model)
