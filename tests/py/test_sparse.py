"""Sparse Jacobians and Hessians: csr_arrays at one point, (entries, P) data on a
batch, the sparsity patterns, sparse bound calls, and agreement with the dense
results bit for bit at every stored position."""
import subprocess
import sys
import textwrap
import threading
import tracemalloc

import numpy as np
import pytest

import _vor
from _vor import Error, Want, _Options, equation, errc, load, var

import random_graph
from random_graph import NAMES, VorAlgebra

scipy_sparse = pytest.importorskip("scipy.sparse")

from examples import load as example_module  # noqa: E402

SEEDS = range(12)  # the oracle's seeds, which together use every operation


def random_equation(seed, output=None, **options):
    def model():
        outputs = random_graph.build(seed, VorAlgebra(_vor), NAMES)
        return outputs if output is None else outputs[output]
    return equation(model, **options)


def random_points(seed, count):
    return np.random.default_rng(seed).uniform(-2.0, 2.0, size=(len(NAMES), count))


def bits(a):
    return np.ascontiguousarray(a, dtype=np.float64).view(np.uint64)


def assert_canonical(matrix, shape):
    assert isinstance(matrix, scipy_sparse.csr_array)
    assert matrix.shape == shape and matrix.dtype == np.float64
    assert matrix.has_canonical_format
    for row in range(shape[0]):
        columns = matrix.indices[matrix.indptr[row]:matrix.indptr[row + 1]]
        assert np.all(np.diff(columns) > 0)
    # Made without scipy's constructor, the matrix must still be what the
    # constructor makes of its arrays: scipy's full check passes and the
    # instance has the same attributes.
    reference = scipy_sparse.csr_array((matrix.data, matrix.indices, matrix.indptr), shape=shape)
    reference.has_canonical_format = True
    assert vars(matrix).keys() == vars(reference).keys()
    matrix.check_format(full_check=True)


def stored(pattern):
    """Row and column of every stored entry, in data order."""
    rows = np.repeat(np.arange(pattern.shape[0]), np.diff(pattern.indptr))
    return rows, pattern.indices


def assert_matches_dense(data, pattern, dense):
    """data (entries,) or (entries, P) equals dense (R, S[, P]) at the
    pattern's positions bit for bit, and dense is +0.0 everywhere else."""
    rows, columns = stored(pattern)
    assert np.array_equal(bits(data), bits(dense[rows, columns]))
    rest = np.ones(dense.shape[:2], dtype=bool)
    rest[rows, columns] = False
    assert np.array_equal(bits(dense[rest]), np.zeros_like(bits(dense[rest])))


def assert_same_sparse(a, b):
    assert np.array_equal(a.indptr, b.indptr) and np.array_equal(a.indices, b.indices)
    assert np.array_equal(bits(a.data), bits(b.data))


# --- agreement with the dense results ------------------------------------------

@pytest.mark.parametrize("seed", SEEDS)
def test_random_jacobians_match_dense(seed):
    eq = random_equation(seed)
    shape = (eq.outputs, eq.arity)
    pattern = eq.jacobian_sparsity
    assert_canonical(pattern, shape)
    point = random_points(seed, 1)[:, 0]
    value, matrix = eq.jacobian(point, sparse=True)
    dense_value, dense = eq.jacobian(point)
    assert_canonical(matrix, shape)
    assert np.array_equal(bits(value), bits(dense_value))
    assert np.array_equal(matrix.indices, pattern.indices)
    assert_matches_dense(matrix.data, pattern, dense)
    batch = random_points(seed, 11)  # one chunk of 8 lanes and a partial one
    value, data = eq.jacobian(batch, sparse=True)
    assert data.shape == (pattern.nnz, 11)
    assert_matches_dense(data, pattern, eq.jacobian(batch)[1])


@pytest.mark.parametrize("seed", SEEDS)
def test_random_hessians_match_dense(seed):
    many = random_equation(seed)
    point = random_points(seed, 1)[:, 0]
    values, gradients, matrices = many.hessian(point, sparse=True)
    dense_values, dense_gradients, dense = many.hessian(point)
    assert np.array_equal(bits(values), bits(dense_values))
    assert np.array_equal(bits(gradients), bits(dense_gradients))
    assert len(matrices) == many.outputs
    for output, matrix in enumerate(matrices):
        pattern = many.hessian_sparsity(output)
        assert_canonical(matrix, (many.arity, many.arity))
        assert np.array_equal(matrix.indices, pattern.indices)
        assert (pattern != pattern.T).nnz == 0  # both triangles
        assert_matches_dense(matrix.data, pattern, dense[output])
    # A batch of one point: (entries, 1) data per output.
    _, _, data = many.hessian(point[:, None], sparse=True)
    assert [d.shape for d in data] == [(m.nnz, 1) for m in matrices]
    assert all(np.array_equal(bits(d[:, 0]), bits(m.data)) for d, m in zip(data, matrices))

    one = random_equation(seed, output=0)
    batch = random_points(seed + 1, 11)
    for x in (point, batch):
        value, gradient, hessian = one.hessian(x, sparse=True)
        dense_value, dense_gradient, dense_hessian = one.hessian(x)
        assert np.array_equal(bits(value), bits(dense_value))
        assert np.array_equal(bits(gradient), bits(dense_gradient))
        data = hessian.data if x.ndim == 1 else hessian
        assert_matches_dense(data, one.hessian_sparsity(), dense_hessian)


# --- exact patterns -------------------------------------------------------------

# The examples' models (their solvers need scipy, which this file requires).
residual = example_module("least_squares_residual").residual
rosenbrock = example_module("minimize_rosenbrock").rosenbrock


def tridiagonal(n):
    return scipy_sparse.diags_array([np.ones(n - 1), np.ones(n), np.ones(n - 1)],
                                    offsets=[-1, 0, 1], format="csr")


@pytest.mark.parametrize("n", [2, 7, 50])
def test_tridiagonal_patterns_are_exact(n):
    eq, f = residual(n), rosenbrock(n)
    for pattern in (eq.jacobian_sparsity, f.hessian_sparsity(), f.hessian_sparsity(0)):
        assert pattern.nnz == 3 * n - 2
        assert_same_sparse(pattern, tridiagonal(n))
    u = np.linspace(0.1, 0.9, n)
    assert eq.jacobian(u, sparse=True)[1].nnz == 3 * n - 2
    hessian = f.hessian(u, sparse=True)[2]
    assert hessian.nnz == 3 * n - 2
    np.testing.assert_array_equal(hessian.toarray(), f.hessian(u)[2])


def test_stored_entries_are_the_structural_ones():
    # d(2x)/dx is the constant 2 (stored); the constant output 3 stores nothing;
    # d sign(x)/dx is structurally zero (not stored); x*y at 0 stores its zeros.
    eq = equation(lambda: [2 * var("x"), var("x") * 0 + 3.0, _vor.sign(var("x")) + var("y"),
                           var("x") * var("y")])
    _, matrix = eq.jacobian({"x": 0.0, "y": 0.0}, sparse=True)
    assert matrix.indptr.tolist() == [0, 1, 1, 2, 4]
    assert matrix.indices.tolist() == [0, 1, 0, 1]
    assert matrix.data.tolist() == [2.0, 1.0, 0.0, 0.0]
    product = equation(lambda: var("x") * var("y"))
    hessian = product.hessian({"x": 0.0, "y": 0.0}, sparse=True)[2]
    assert hessian.indices.tolist() == [1, 0] and hessian.data.tolist() == [1.0, 1.0]
    assert equation("x + y").hessian([1.0, 2.0], sparse=True)[2].nnz == 0


def test_results_share_no_arrays():
    # Each result owns its data and index arrays: a method that rewrites the
    # structure in place (eliminate_zeros) changes that matrix alone.
    eq = equation(lambda: [var("x") * var("y"), var("x") + var("y")])
    first = eq.jacobian([0.0, 2.0], sparse=True)[1]
    second = eq.jacobian([0.0, 2.0], sparse=True)[1]
    pattern = eq.jacobian_sparsity
    for a, b in ((first, second), (first, pattern)):
        for name in ("data", "indices", "indptr"):
            assert not np.shares_memory(getattr(a, name), getattr(b, name))
    first.eliminate_zeros()
    assert first.nnz == 3 and second.nnz == 4 and eq.jacobian_sparsity.nnz == 4
    assert second.indices.tolist() == [0, 1, 0, 1]


def _rewrite_structure(matrix, held):
    matrix.data[::2] = 0.0
    matrix.eliminate_zeros()


def _reshape(matrix, held):
    matrix.indices.shape = (1, -1)


def _retype(matrix, held):
    matrix.indptr.dtype = np.float32


def _freeze(matrix, held):
    matrix.indices.flags.writeable = False


def _hold_view(matrix, held):
    view = matrix.indices[1:]
    view[:] = -1
    held.append(view)


@pytest.mark.parametrize("change",
                         [_rewrite_structure, _reshape, _retype, _freeze, _hold_view])
@pytest.mark.parametrize("kind", ["jacobian", "hessian"])
def test_index_arrays_lent_again_come_back_whole(kind, change):
    # A one-shot result's index arrays are lent again to a later result once
    # the first is dropped. Whatever was done to them in place, later results
    # get the pattern's own arrays, and a view of them still held is never
    # written over.
    eq = residual(6) if kind == "jacobian" else rosenbrock(6)
    x = np.linspace(0.1, 0.9, 6)
    pattern = eq.jacobian_sparsity if kind == "jacobian" else eq.hessian_sparsity()
    result = lambda: getattr(eq, kind)(x, sparse=True)[-1]  # noqa: E731
    held = []
    for _ in range(4):  # more results than the equation keeps index arrays for
        change(result(), held)
    for _ in range(4):
        matrix = result()
        assert_canonical(matrix, pattern.shape)
        for index in (matrix.indices, matrix.indptr):
            assert index.dtype == np.int32 and index.flags.writeable
        assert np.array_equal(matrix.indptr, pattern.indptr)
        assert np.array_equal(matrix.indices, pattern.indices)
    assert all(np.all(view == -1) for view in held)


def test_kept_results_are_never_overwritten():
    # At one point, a sparse result's data, its values and a full gradient
    # are the cells the equation evaluated into, lent to the result. Whatever
    # part of a result is still held (all of it, the gradient or values
    # alone, a slice of the data), no later evaluation writes over it, with
    # more results held than the equation keeps cells for, across an options
    # change, and with the point array changed in place between calls.
    f, eq = rosenbrock(6), residual(5)
    xs = [np.linspace(-1.0, 1.0, 6) + 0.1 * k for k in range(8)]
    us = [np.linspace(0.1, 0.9, 5) + 0.1 * k for k in range(8)]
    options = _Options()
    options.contract = False
    # Dense results from equations of their own, with the options of each step.
    references = [(rosenbrock(6), residual(5)) for _ in range(2)]
    for reference in references[1]:
        reference._options = options
    rows, columns = stored(f.hessian_sparsity())
    expected_f, expected_eq = [], []
    for k, (x, u) in enumerate(zip(xs, us)):
        g, r = references[k >= 5]
        _, gradient, hessian = g.hessian(x)
        expected_f.append((gradient, hessian[rows, columns]))
        values, jacobian = r.jacobian(u)
        expected_eq.append((values, jacobian[stored(eq.jacobian_sparsity)]))
    keep = [lambda v, g, h: (g, h.data), lambda v, g, h: (g, None),
            lambda v, g, h: (None, h.data[1:]), lambda v, g, h: (None, h)]
    held_f, held_eq = [], []
    x, u = xs[0].copy(), us[0].copy()
    for k in range(8):
        if k == 5:
            f._options = eq._options = options
        x[:], u[:] = xs[k], us[k]  # the same arrays, read afresh
        held_f.append(keep[k % 4](*f.hessian(x, sparse=True)))
        values, matrix = eq.jacobian(u, sparse=True)
        held_eq.append((values, None) if k % 2 else (None, matrix))
    for k, ((gradient, data), (values, matrix)) in enumerate(zip(held_f, held_eq)):
        if gradient is not None:
            assert np.array_equal(bits(gradient), bits(expected_f[k][0]))
        if isinstance(data, np.ndarray):
            start = expected_f[k][1].size - data.size
            assert np.array_equal(bits(data), bits(expected_f[k][1][start:]))
        elif data is not None:
            assert_canonical(data, (6, 6))
            assert np.array_equal(bits(data.data), bits(expected_f[k][1]))
        if values is not None:
            assert np.array_equal(bits(values), bits(expected_eq[k][0]))
        if matrix is not None:
            assert np.array_equal(bits(matrix.data), bits(expected_eq[k][1]))
    # Dropped results free their cells: a loop keeping only the last result
    # still gets its own numbers at every step.
    del held_f, held_eq
    last = None
    for k in (5, 6, 5, 7):  # under the options of those steps
        result = f.hessian(xs[k], sparse=True)
        assert np.array_equal(bits(result[1]), bits(expected_f[k][0]))
        assert np.array_equal(bits(result[2].data), bits(expected_f[k][1]))
        if last is not None:
            assert not np.shares_memory(result[2].data, last[2].data)
        last = result


def test_large_residual_stays_sparse():
    # 10^5 outputs and symbols: the dense Jacobian would be 80 GB.
    n = 100_000
    eq = residual(n)
    tracemalloc.start()
    try:
        _, matrix = eq.jacobian(np.full(n, 0.5), sparse=True)
        _, peak = tracemalloc.get_traced_memory()
    finally:
        tracemalloc.stop()
    assert matrix.nnz == 3 * n - 2
    # 12 bytes per entry (data, indices) and 12 per row (values, indptr), with
    # room for scipy's own checks: a dense intermediate would be 80 GB.
    assert peak < 32 * 3 * n
    np.testing.assert_array_equal(matrix.diagonal(), -2 * (n + 1) ** 2 + np.exp(0.5))


# --- every path gives the same numbers ------------------------------------------

POINT_FORMS = [
    ("dict of floats", lambda p: {name: float(v) for name, v in zip(sorted(NAMES), p)}),
    ("list", lambda p: list(p)),
    ("array", lambda p: np.array(p)),
    ("column batch", lambda p: np.array(p)[:, None]),
    ("dict batch", lambda p: {name: [float(v)] for name, v in zip(sorted(NAMES), p)}),
]


@pytest.mark.parametrize("form", [f for _, f in POINT_FORMS], ids=[n for n, _ in POINT_FORMS])
def test_every_point_form(form):
    eq = random_equation(3, output=1)
    point = random_points(3, 1)[:, 0]
    _, reference = eq.jacobian(point, sparse=True)
    _, _, hessian_reference = eq.hessian(point, sparse=True)
    _, jacobian = eq.jacobian(form(point), sparse=True)
    _, _, hessian = eq.hessian(form(point), sparse=True)
    if isinstance(jacobian, np.ndarray):
        assert jacobian.shape == (reference.nnz, 1)
        jacobian, hessian = jacobian[:, 0], hessian[:, 0]
    else:
        jacobian, hessian = jacobian.data, hessian.data
    assert np.array_equal(bits(jacobian), bits(reference.data))
    assert np.array_equal(bits(hessian), bits(hessian_reference.data))


def test_remembered_loaded_and_new_options_agree(tmp_path):
    point = random_points(5, 2)
    plain = random_equation(5, output=2)
    reference = [plain.jacobian(point[:, 0], sparse=True)[1],
                 plain.hessian(point[:, 0], sparse=True)[2]]

    remembering = random_equation(5, output=2, remember=True)
    path = tmp_path / "f.vorgraph"
    plain.save(path)
    loaded = load(path)
    contracted = random_equation(5, output=2)
    options = _Options()
    options.contract = False
    contracted._options = options
    nearby = point[:, 0].copy()
    nearby[2] += 0.5
    for eq in (remembering, loaded, contracted):
        # A new point, one coordinate changed back, then the same point again.
        for x in (point[:, 1], nearby, point[:, 0], point[:, 0]):
            jacobian = eq.jacobian(x, sparse=True)[1]
            hessian = eq.hessian(x, sparse=True)[2]
            dense_jacobian, dense_hessian = eq.jacobian(x)[1], eq.hessian(x)[2]
            assert_matches_dense(jacobian.data, eq.jacobian_sparsity, dense_jacobian[None])
            assert_matches_dense(hessian.data, eq.hessian_sparsity(), dense_hessian)
        if eq is not contracted:  # no contraction may round differently
            assert_same_sparse(jacobian, reference[0])
            assert_same_sparse(hessian, reference[1])


# --- one point at a time ----------------------------------------------------------

def flat(result, batch):
    """A result's arrays in order, csr_arrays as their data, flattened; of a
    batch, the first point's."""
    if isinstance(result, (tuple, list)):
        return [array for part in result for array in flat(part, batch)]
    if scipy_sparse.issparse(result):
        return [result.data]
    array = np.asarray(result, dtype=np.float64)
    return [np.ravel(array[..., 0] if batch else array)]


def every_result(eq, x, v, w):
    """Every evaluation method at x (direction v, weights w), interleaved so
    that each runs right after another kind of result. For a batch, the first
    point's results; several outputs' Hessians (one point at a time only) are
    taken at that point as a batch of one."""
    batch = np.ndim(x) == 2
    one = x[:, :1] if batch and eq.outputs > 1 else x
    results = [eq(x), eq.hessian(one, sparse=True), eq.jacobian(x), eq.gradient(x),
               eq.jvp(v, x), eq.hessian(one), eq.jacobian(x, sparse=True), eq.vjp(w, x)]
    if eq.outputs == 1:
        results.append(eq.hvp(v, x))
    return [a for r in results for a in flat(r, batch)]


@pytest.mark.parametrize("output", [None, 1], ids=["3 outputs", "1 output"])
@pytest.mark.parametrize("remember", [False, True])
def test_one_point_results_match_a_batch(output, remember):
    # A single point takes its own path (kept columns, results copied out, a
    # float64 vector read in place); a batch of points takes the batch path.
    # Both must agree bit for bit, in every point form, before and after the
    # options change the programs.
    eq = random_equation(7, output=output, remember=remember)
    points = random_points(7, 3)
    w = np.random.default_rng(8).uniform(-1.0, 1.0, size=eq.outputs)
    for step in range(4):
        if step == 2:
            options = _Options()
            options.contract = False
            eq._options = options
        x, v = points[:, step % 2], points[:, 2]
        batch = np.stack([x, points[:, 2]], axis=1)
        reference = every_result(eq, batch, np.stack([v, x], axis=1), np.stack([w, w], axis=1))
        big_endian = x.astype(">f8")
        strided = np.repeat(x, 2)[::2]
        for form in (x, big_endian, strided, list(x), x[:, None]):
            if np.ndim(form) == 2:  # a batch of one point
                got = every_result(eq, form, v[:, None], w[:, None])
            else:
                got = every_result(eq, form, v, w)
            assert len(got) == len(reference)
            for a, b in zip(got, reference):
                assert np.array_equal(bits(a), bits(b))


def test_one_shot_results_from_threads_stay_independent():
    # Large results (their arrays recycled once freed) computed from several
    # threads at once, the interpreter lock released while each evaluates:
    # every kept result holds its own numbers, and a freed one's memory
    # comes back only to a new result.
    n = 20_000
    eq = residual(n)
    points = np.random.default_rng(9).uniform(0.0, 1.0, size=(4, 3, n))
    expected = [[eq.jacobian(u, sparse=True) for u in rows] for rows in points]
    kept = [[] for _ in points]

    def work(k):
        for _ in range(3):
            kept[k].extend(eq.jacobian(u, sparse=True) for u in points[k])
            kept[k].extend(eq.jacobian(u, sparse=True) for u in points[k][::-1])
            del kept[k][-3:]

    threads = [threading.Thread(target=work, args=(k,)) for k in range(len(points))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for k, results in enumerate(kept):
        assert len(results) == 9
        for values, matrix in results:
            j = next(i for i in range(3) if np.array_equal(values, expected[k][i][0]))
            assert_same_sparse(matrix, expected[k][j][1])
    every = [a for results in kept for r in results for a in (r[0], r[1].data, r[1].indices)]
    for i, a in enumerate(every):
        assert not any(np.shares_memory(a, b) for b in every[i + 1:i + 6])
    matrix = kept[0][0][1]
    matrix.data[::2] = 0.0
    matrix.eliminate_zeros()
    assert matrix.nnz == (3 * n - 2) // 2 and kept[0][1][1].nnz == 3 * n - 2


# --- bound calls ------------------------------------------------------------------

def test_bound_calls_refresh_in_place():
    eq = rosenbrock(6)
    x = np.linspace(-1.0, 1.0, 6)
    call = eq.buffer(x, Want.HESSIAN, sparse=True)
    hessian, data = call.hessian, call.hessian.data
    for shift in (0.0, 0.25):
        x += shift
        call()
        assert call.hessian is hessian and call.hessian.data is data
        _, gradient, expected = eq.hessian(x, sparse=True)
        assert_same_sparse(hessian, expected)
        assert np.array_equal(bits(call.jacobian), bits(gradient))  # the gradient stays dense

    residuals = residual(5)
    batch = np.random.default_rng(0).uniform(size=(5, 9))
    call = residuals.buffer(batch, sparse=True)
    block = call.jacobian
    call()
    assert block.shape == (13, 9) and call.jacobian is block
    assert np.array_equal(bits(block), bits(residuals.jacobian(batch, sparse=True)[1]))
    single = residuals.buffer(batch[:, 0], sparse=True)
    single()
    assert_same_sparse(single.jacobian, residuals.jacobian(batch[:, 0], sparse=True)[1])
    assert np.array_equal(bits(single.value), bits(residuals(batch[:, 0])))


def test_bound_sparse_calls_allocate_nothing():
    eq = residual(200)
    u = np.full(200, 0.5)
    calls = [eq.buffer(u, sparse=True), rosenbrock(50).buffer(np.ones(50), Want.HESSIAN, sparse=True)]
    for call in calls:
        call()
    tracemalloc.start()
    try:
        before = tracemalloc.take_snapshot()
        for _ in range(100):
            for call in calls:
                call()
        after = tracemalloc.take_snapshot()
    finally:
        tracemalloc.stop()
    grown = [s for s in after.compare_to(before, "filename") if s.size_diff > 0]
    assert sum(s.size_diff for s in grown) < 1024, grown


def test_bound_call_survives_a_replaced_data_array():
    eq = residual(4)
    call = eq.buffer(np.ones(4), sparse=True)
    call.jacobian.data = np.zeros(10)
    call()  # writes into the array the call holds, not into freed memory
    assert call.jacobian.data.tolist() == [0.0] * 10


# --- refusals and scipy -------------------------------------------------------------

BAD_POINTS = [
    ({"x": 1.0, "y": 2.0, "z": 3.0}, Error, errc.unknown_symbol),
    ({"x": 1.0}, Error, errc.wrong_arity),
    ({"x": [1.0, 2.0], "y": [1.0, 2.0, 3.0]}, Error, errc.wrong_arity),
    ([1.0, 2.0, 3.0], Error, errc.wrong_arity),
    (2.0, Error, errc.wrong_arity),
    (np.ones((2, 2, 2)), Error, errc.wrong_arity),
    (["a", "b"], TypeError, None),  # not numbers
]


@pytest.mark.parametrize("point,kind,code", BAD_POINTS)
@pytest.mark.parametrize("method", ["jacobian", "hessian"])
def test_bad_points_are_refused_as_by_dense_methods(method, point, kind, code):
    eq = equation(lambda: var("x") * var("y"))
    for sparse in (False, True):
        with pytest.raises(kind) as caught:
            getattr(eq, method)(point, sparse=sparse)
        if code is not None:
            assert caught.value.code is code


def test_sparse_refusals():
    eq = equation(lambda: [var("x") * var("y"), var("x") ** 2])
    for flag in (1, 0, None, "yes", np.float64(1.0)):
        with pytest.raises(TypeError):
            eq.jacobian([1.0, 2.0], sparse=flag)
        with pytest.raises(TypeError):
            eq.hessian([1.0, 2.0], sparse=flag)
        with pytest.raises(TypeError):
            eq.buffer([1.0, 2.0], sparse=flag)
    for sparse in (False, True):  # several outputs: one point only
        with pytest.raises(Error) as caught:
            eq.hessian(np.ones((2, 2)), sparse=sparse)
        assert caught.value.code is errc.wrong_column_count
        with pytest.raises(Error) as caught:
            eq.buffer([1.0, 2.0], Want.HESSIAN, sparse=sparse)
        assert caught.value.code is errc.wrong_column_count
    for want in (Want.VALUE, Want.GRADIENT, Want.HVP, Want.VJP, Want.JVP):
        with pytest.raises(ValueError):
            eq.buffer([1.0, 2.0], want, sparse=True)
    for output in (2, -1):
        with pytest.raises(IndexError):
            eq.hessian_sparsity(output)
    assert eq.hessian_sparsity(1).toarray().tolist() == [[1.0, 0.0], [0.0, 0.0]]


def run_python(code):
    result = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True,
                            text=True, timeout=120)
    assert result.returncode == 0, result.stderr
    return result.stdout


def test_dense_paths_never_import_scipy():
    run_python("""
        import sys
        import _vor
        eq = _vor.equation(lambda: [_vor.var("x") * _vor.var("y"), _vor.var("x")])
        eq.jacobian([1.0, 2.0]); eq.hessian([1.0, 2.0]); eq.buffer([1.0, 2.0])()
        assert not any(name.split(".")[0] == "scipy" for name in sys.modules)
        eq.jacobian([1.0, 2.0], sparse=True)
        assert "scipy.sparse" in sys.modules
    """)


def test_missing_scipy_is_refused_by_name():
    run_python("""
        import sys
        sys.modules["scipy"] = None  # every import of scipy now fails
        import _vor
        eq = _vor.equation("x * y")
        requests = [lambda: eq.jacobian([1.0, 2.0], sparse=True),
                    lambda: eq.jacobian([[1.0], [2.0]], sparse=True),
                    lambda: eq.hessian([1.0, 2.0], sparse=True),
                    lambda: eq.buffer([1.0, 2.0], sparse=True),
                    lambda: eq.jacobian_sparsity,
                    lambda: eq.hessian_sparsity()]
        for request in requests:
            try:
                request()
            except ImportError as error:
                assert "scipy" in str(error) and error.name == "scipy", error
            else:
                raise AssertionError("no ImportError")
        assert eq.jacobian([1.0, 2.0])[1].tolist() == [2.0, 1.0]
    """)


def test_unknown_scipy_layout_takes_the_constructor():
    # A scipy whose csr_array carries an attribute this module does not know:
    # results are made by the constructor (they carry it) and stay correct.
    run_python("""
        import numpy as np
        import scipy.sparse as sp
        plain_init = sp.csr_array.__init__
        def init(self, *args, **kwargs):
            plain_init(self, *args, **kwargs)
            self.made_for = self.shape  # a copied prototype would say (1, 1)
        sp.csr_array.__init__ = init
        import _vor
        eq = _vor.equation(["x * y", "x + y"])
        _, matrix = eq.jacobian([3.0, 2.0], sparse=True)
        assert matrix.made_for == (2, 2) and matrix.has_canonical_format
        assert matrix.toarray().tolist() == [[2.0, 3.0], [1.0, 1.0]]
        matrix.check_format(full_check=True)
    """)
