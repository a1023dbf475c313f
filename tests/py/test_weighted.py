"""Weighted Hessians H = sum_k w_k H_k: against the per-output Hessians and
CasADi's hessian(dot(w, g), x) on seeded random graphs using every
operation; triangles of sparse Hessians and of hessian_sparsity; batches;
hvp with weights; bound calls holding their weights; refusals. Also the
size of plans and archives of many small outputs (linear in entries)."""
import numpy as np
import pytest

import _vor
from _vor import Error, Want, equation, errc, var

import random_graph
from random_graph import NAMES, WIDE_NAMES, CasadiAlgebra, VorAlgebra

pytest.importorskip("scipy")

CASES = [(seed, NAMES) for seed in range(10)] + [(seed, WIDE_NAMES) for seed in (100, 101)]


def random_equation(seed, names, outputs=3):
    return equation(lambda: random_graph.build(seed, VorAlgebra(_vor), names, outputs=outputs))


def close(actual, expected, rtol=1e-12):
    scale = max(1.0, float(np.max(np.abs(expected), initial=0.0)))
    np.testing.assert_allclose(actual, expected, rtol=0, atol=rtol * scale)


def per_output(eq, x, w):
    """sum_k w_k H_k from the dense per-output Hessians, with the values and J."""
    values, jacobian, hessians = eq.hessian(x)
    return values, jacobian, np.einsum("k,kij->ij", w, hessians)


@pytest.mark.parametrize("seed,names", CASES, ids=lambda c: str(c) if isinstance(c, int) else "")
def test_weighted_hessian_is_the_weighted_sum_of_the_per_output_hessians(seed, names):
    eq = random_equation(seed, names)
    rng = np.random.default_rng(seed)
    x = rng.uniform(-2, 2, eq.arity)
    w = rng.uniform(-2, 2, eq.outputs)
    values, jacobian, expected = per_output(eq, x, w)
    got_values, got_jacobian, dense = eq.hessian(x, weights=w)
    assert np.array_equal(got_values, values) and np.array_equal(got_jacobian, jacobian)
    close(dense, expected)
    assert np.array_equal(dense, dense.T)  # one cell per entry of one triangle
    union = eq.hessian_sparsity(None)
    per = sum(abs(eq.hessian_sparsity(o).toarray()) for o in range(eq.outputs))
    assert np.array_equal(union.toarray() != 0, per != 0)
    for triangle, part in ((None, dense), ("lower", np.tril(dense)), ("upper", np.triu(dense))):
        _, sparse_jacobian, h = eq.hessian(x, weights=w, sparse=True, triangle=triangle)
        assert np.array_equal(sparse_jacobian.toarray(), jacobian)  # several outputs: sparse
        pattern = eq.hessian_sparsity(None, triangle=triangle)
        assert h.has_canonical_format and h.shape == (eq.arity, eq.arity)
        assert np.array_equal(h.indptr, pattern.indptr) and np.array_equal(h.indices, pattern.indices)
        assert np.array_equal(h.toarray(), part)
    # wJ and Hv with weights, for every direction.
    v = rng.uniform(-1, 1, eq.arity)
    hv_values, wj, hv = eq.hvp(v, x, weights=w)
    assert np.array_equal(hv_values, values)
    close(wj, w @ jacobian)
    close(hv, dense @ v)


@pytest.mark.parametrize("seed,names", CASES[:6] + CASES[-1:])
def test_weighted_hessian_matches_casadi(seed, names):
    ca = pytest.importorskip("casadi")
    algebra = CasadiAlgebra(ca, names)
    outputs = random_graph.build(seed, algebra, names, outputs=3)
    symbols = sorted(names)
    x_sym = ca.vertcat(*(algebra.symbols[name] for name in symbols))
    w_sym = ca.SX.sym("w", len(outputs))
    lagrangian = ca.dot(w_sym, ca.vertcat(*outputs))
    oracle = ca.Function("h", [x_sym, w_sym], [ca.hessian(lagrangian, x_sym)[0]])
    eq = random_equation(seed, names)
    rng = np.random.default_rng(seed + 50)
    for _ in range(3):
        x, w = rng.uniform(-2, 2, len(symbols)), rng.uniform(-2, 2, len(outputs))
        expected = np.array(oracle(x, w), dtype=float)
        close(eq.hessian(x, weights=w)[2], expected, 1e-9)
        close(eq.hessian(x, weights=w, sparse=True, triangle="lower")[2].toarray(),
              np.tril(expected), 1e-9)


def test_batches_broadcast_one_weight_vector_or_take_one_per_point():
    eq = random_equation(3, NAMES)
    rng = np.random.default_rng(0)
    points = rng.uniform(-2, 2, (eq.arity, 11))
    weights = rng.uniform(-1, 1, (eq.outputs, 11))
    values, jacobian, dense = eq.hessian(points, weights=weights)
    assert values.shape == (3, 11) and jacobian.shape == (3, 5, 11) and dense.shape == (5, 5, 11)
    data = eq.hessian(points, weights=weights, sparse=True, triangle="lower")[2]
    lower = eq.hessian_sparsity(None, triangle="lower").tocoo()
    assert data.shape == (lower.nnz, 11)
    shared = eq.hessian(points, weights=weights[:, 0])[2]
    for i in range(11):
        one = eq.hessian(points[:, i], weights=weights[:, i])[2]
        assert np.array_equal(dense[..., i], one)  # the same program at each point
        assert np.array_equal(data[:, i], one[lower.row, lower.col])
        assert np.array_equal(shared[..., i], eq.hessian(points[:, i], weights=weights[:, 0])[2])
    direction = rng.uniform(-1, 1, (eq.arity, 11))
    _, wj, hv = eq.hvp(direction, points, weights=weights)
    assert wj.shape == hv.shape == (5, 11)
    close(hv[:, 4], dense[..., 4] @ direction[:, 4])


def test_one_output_keeps_its_hessian_and_scales_with_its_weight():
    f = equation("100 * (y - x**2)**2 + (1 - x)**2")
    x = [1.2, 1.0]
    value, gradient, hessian = f.hessian(x)
    assert f.hessian(x)[2].tolist() == hessian.tolist()
    w_value, w_gradient, weighted = f.hessian(x, weights=[2.5])
    assert w_value == value and np.array_equal(w_gradient, gradient)
    close(weighted, 2.5 * hessian)
    _, g, hv = f.hvp([1.0, -1.0], x, weights=[2.0])
    close(g, 2.0 * gradient)
    close(hv, 2.0 * hessian @ [1.0, -1.0])


def test_triangles_of_per_output_sparse_hessians():
    eq = equation(["x * y + z * z * x", "exp(y) * z", "x"])
    x = np.array([0.5, -1.0, 2.0])
    dense = eq.hessian(x)[2]
    for triangle, keep in (("lower", np.tril), ("upper", np.triu)):
        hessians = eq.hessian(x, sparse=True, triangle=triangle)[2]
        for o in range(3):
            assert np.array_equal(hessians[o].toarray(), keep(dense[o]))
            pattern = eq.hessian_sparsity(o, triangle=triangle)
            assert np.array_equal(pattern.indices, hessians[o].indices)
    one = equation("x * y + sin(x)")
    h = one.hessian([0.3, 2.0], sparse=True, triangle="lower")[2]
    assert np.array_equal(h.toarray(), np.tril(one.hessian([0.3, 2.0])[2]))
    data = one.hessian([[0.3, 0.4], [2.0, 1.0]], sparse=True, triangle="upper")[2]
    assert data.shape == (one.hessian_sparsity(0, triangle="upper").nnz, 2)


@pytest.mark.parametrize("sparse,triangle", [(False, None), (True, None), (True, "lower"),
                                             (True, "upper")])
def test_bound_calls_hold_their_weights(sparse, triangle):
    eq = random_equation(4, NAMES)
    rng = np.random.default_rng(4)
    x = rng.uniform(-2, 2, eq.arity)
    w = rng.uniform(-1, 1, eq.outputs)
    call = eq.buffer(x, Want.HESSIAN, sparse=sparse, weights=w, triangle=triangle)
    assert call.x is x and call.weights is w and repr(call) == "<vor.Call hessian at 1 point>"
    for _ in range(3):
        call()
        values, jacobian, expected = eq.hessian(x, weights=w, sparse=sparse, triangle=triangle)
        dense = (lambda m: m.toarray()) if sparse else (lambda m: m)
        assert np.array_equal(call.value, values)
        assert np.array_equal(dense(call.jacobian), dense(jacobian))
        got = call.hessian.toarray() if sparse else call.hessian
        assert np.array_equal(got, expected.toarray() if sparse else expected)
        x[:] = rng.uniform(-2, 2, eq.arity)
        w[:] = rng.uniform(-1, 1, eq.outputs)  # read by the next call, in place
    points = rng.uniform(-2, 2, (eq.arity, 9))
    batch = eq.buffer(points, Want.HESSIAN, sparse=sparse, weights=w, triangle=triangle)
    batch()
    _, jacobian, hessian = eq.hessian(points, weights=w, sparse=sparse, triangle=triangle)
    assert np.array_equal(batch.hessian, hessian) and np.array_equal(batch.jacobian, jacobian)
    w[0] += 1.0  # one weight vector for every point, copied again by each call
    batch()
    assert np.array_equal(batch.hessian, eq.hessian(points, weights=w, sparse=sparse,
                                                    triangle=triangle)[2])
    assert equation("x * y").buffer([1.0, 2.0], Want.HESSIAN).weights is None


def test_remembered_runs_follow_the_weights():
    eq = equation(["x * y * z", "sin(x) * y"], remember=True)
    x = np.array([0.5, 1.5, -2.0])
    for w in ([1.0, 0.0], [1.0, 0.0], [0.0, 3.0], [2.0, -1.0]):
        expected = np.einsum("k,kij->ij", w, eq.hessian(x)[2])
        close(eq.hessian(x, weights=w)[2], expected)
        close(eq.hvp([1.0, 0.0, 0.0], x, weights=w)[2], expected[:, 0])


def test_refusals_change_nothing():
    eq = equation(["x * y", "x * x"])
    x = [1.0, 2.0]
    with pytest.raises(Error) as caught:
        eq.hessian(x, weights=[1.0, 2.0, 3.0])
    assert caught.value.code is errc.wrong_arity
    with pytest.raises(Error) as caught:
        eq.hessian([[1.0, 2.0], [3.0, 4.0]], weights=np.ones((2, 3)))
    assert caught.value.code is errc.wrong_direction
    with pytest.raises(Error) as caught:
        eq.hvp([[1.0], [2.0]], [[1.0, 2.0], [3.0, 4.0]], weights=[1.0, 1.0])
    assert caught.value.code is errc.wrong_direction
    with pytest.raises(Error) as caught:
        eq.hvp([1.0, 0.0], x)  # several outputs want weights
    assert caught.value.code is errc.not_univariate
    with pytest.raises(ValueError, match="triangle"):
        eq.hessian(x, weights=[1.0, 1.0], triangle="lower")  # dense
    with pytest.raises(ValueError, match="triangle"):
        eq.hessian(x, sparse=True, triangle="diagonal")
    with pytest.raises(ValueError, match="triangle"):
        eq.hessian_sparsity(None, triangle="both")
    with pytest.raises(ValueError, match="weights"):
        eq.buffer(np.array(x), Want.JACOBIAN, weights=[1.0, 1.0])
    with pytest.raises(TypeError):
        eq.hessian(x, False, [1.0, 1.0])  # the keywords are keyword-only
    with pytest.raises(IndexError):
        eq.hessian_sparsity(2)
    assert np.array_equal(eq.hessian(x, weights=[1.0, 2.0])[2], [[4.0, 1.0], [1.0, 0.0]])


def banded(rows, symbols):
    """rows constraints, each over three neighbouring symbols of `symbols`."""
    def model():
        x = var("x", symbols)
        return [x[i] * x[i + 1] ** 2 - _vor.sin(x[i + 2]) + x[i] for i in range(rows)]
    return equation(model)


def test_plans_and_archives_grow_with_entries_not_outputs_times_symbols():
    sizes = {}
    for rows in (500, 2000):
        eq = banded(rows, rows + 1000)
        x = np.linspace(-1, 1, eq.arity)
        plain = len(eq.to_bytes())  # saving builds the Jacobian plan alone
        eq.hessian(x, weights=np.ones(rows), sparse=True)
        eq.hessian_sparsity(rows - 1)  # builds every output's Hessian plan
        sizes[rows] = (plain, len(eq.to_bytes()))
        back = _vor.from_bytes(eq.to_bytes())
        assert np.array_equal(back.hessian(x, weights=np.ones(rows), sparse=True)[2].data,
                              eq.hessian(x, weights=np.ones(rows), sparse=True)[2].data)
        assert np.array_equal(back.jacobian(x, sparse=True)[1].data,
                              eq.jacobian(x, sparse=True)[1].data)
    # Four times the outputs (and twice the symbols): about four times the
    # bytes, far from the eightfold of outputs x symbols; and well below a
    # byte per cell of the dense Jacobian, with or without the Hessian plans.
    for before, after in zip(sizes[500], sizes[2000]):
        assert after < 4.5 * before
    assert sizes[2000][1] < 2000 * 3000


@pytest.mark.parametrize("outputs", [1, 3])
def test_the_same_bits_whatever_was_asked_before(outputs):
    """Plans are built in one fixed order, so a weighted Hessian has the same
    bits asked first, after the per-output Hessians, or from an archive."""
    rng = np.random.default_rng(7)
    x = rng.uniform(-2, 2, len(NAMES))
    w = rng.uniform(-1, 1, outputs)
    v = rng.uniform(-1, 1, len(NAMES))

    def weighted(eq):
        return [np.asarray(r) for r in (*eq.hessian(x, weights=w), *eq.hvp(v, x, weights=w))]

    first = random_equation(11, NAMES, outputs)
    reference = weighted(first)
    later = random_equation(11, NAMES, outputs)
    later.hessian(x), later.jacobian(x), later.vjp(np.ones(outputs), x)
    saved = random_equation(11, NAMES, outputs)
    saved.jacobian(x)
    for eq in (later, _vor.from_bytes(saved.to_bytes()), _vor.from_bytes(first.to_bytes())):
        for a, b in zip(weighted(eq), reference):
            assert a.tobytes() == b.tobytes()
