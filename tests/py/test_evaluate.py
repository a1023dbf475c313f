"""Evaluation entry points: point forms, result shapes, refusals, the scalar
and 8-lane paths, contraction, threads."""
import datetime
import decimal
import fractions
import math
import threading

import numpy as np
import pytest

from _vor import Error, Want, _Options, equation, errc, select, sin, var


@pytest.fixture(scope="module")
def one():
    return equation(lambda: var("x") * var("y") + sin(var("x")))


@pytest.fixture(scope="module")
def two():
    return equation(lambda: (var("x") * var("y"), var("x") / var("y")))


def f1(x, y):
    return x * y + math.sin(x)


def test_point_forms_agree(one):
    expected = f1(1.5, -2.0)
    for point in ({"x": 1.5, "y": -2.0}, {"x": 1.5, "y": -2}, [1.5, -2.0], np.array([1.5, -2.0]),
                  {"x": np.float64(1.5), "y": -2.0}, {"x": np.array(1.5), "y": [-2.0]}):
        got = one(point)
        assert np.allclose(got, expected), point
    assert isinstance(one({"x": 1.5, "y": -2.0}), float)
    assert one.evaluate([1.5, -2.0]) == one([1.5, -2.0])


@pytest.mark.parametrize("point,shape", [
    ({"x": 1.0, "y": 2.0}, None), ({"x": [1.0], "y": 2.0}, (1,)), ([[1.0, 2.0], [3.0, 4.0]], (2,)),
    ({"x": [1.0, 2.0, 3.0, 4.0], "y": 0.5}, (4,)), (np.zeros((2, 0)), (0,)),
])
def test_value_shapes_of_one_output(one, point, shape):
    got = one(point)
    assert (None if isinstance(got, float) else got.shape) == shape


def test_value_shapes_of_two_outputs(two):
    assert two([1.0, 2.0]).shape == (2,)
    assert two(np.ones((2, 3))).shape == (2, 3)
    assert np.allclose(two({"x": [1.0, 2.0, 3.0], "y": 2.0}), [[2, 4, 6], [0.5, 1, 1.5]])


def test_derivative_shapes(one, two):
    assert one.gradient([1.0, 2.0]).shape == (2,)
    v, j = one.jacobian([1.0, 2.0])
    assert isinstance(v, float) and j.shape == (2,)
    assert two.jacobian(np.ones((2, 5)))[1].shape == (2, 2, 5)
    v, g, h = one.hessian([1.0, 2.0])
    assert (g.shape, h.shape) == ((2,), (2, 2))
    v, g, h = one.hessian(np.ones((2, 9)))
    assert (v.shape, g.shape, h.shape) == ((9,), (2, 9), (2, 2, 9))
    v, jv = one.jvp([1.0, 0.0], [1.0, 2.0])
    assert isinstance(v, float) and jv.shape == () and isinstance(jv, np.ndarray)
    assert two.jvp(np.ones((2, 3)), np.ones((2, 3)))[1].shape == (2, 3)
    assert two.vjp([1.0, 1.0], [1.0, 2.0])[1].shape == (2,)
    assert two.vjp(np.ones((2, 4)), np.ones((2, 4)))[1].shape == (2, 4)
    v, g, hv = one.hvp([1.0, 0.0], [1.0, 2.0])
    assert (g.shape, hv.shape) == ((2,), (2,))


def test_derivative_values(one, two):
    x, y = 0.7, -1.3
    assert np.allclose(one.gradient([x, y]), [y + math.cos(x), x])
    assert np.array_equal(one.gradient([x, y]), one.jacobian([x, y])[1])
    _, g, h = one.hessian([x, y])
    assert np.allclose(h, [[-math.sin(x), 1.0], [1.0, 0.0]])
    assert np.allclose(one.jvp([2.0, 3.0], [x, y])[1], 2 * (y + math.cos(x)) + 3 * x)
    assert np.allclose(one.hvp([2.0, 3.0], [x, y])[2], h @ [2.0, 3.0])
    _, wj = two.vjp([1.0, 2.0], [x, y])
    assert np.allclose(wj, [y + 2 / y, x - 2 * x / y ** 2])


def test_hessian_of_several_outputs(two):
    values, gradients, hessians = two.hessian([2.0, 4.0])
    assert values.shape == (2,) and gradients.shape == (2, 2) and hessians.shape == (2, 2, 2)
    assert np.allclose(hessians[0], [[0, 1], [1, 0]])
    assert np.allclose(hessians[1], [[0, -1 / 16], [-1 / 16, 2 * 2 / 4 ** 3]])
    values, gradients, hessians = two.hessian(np.array([[2.0], [4.0]]))
    assert (values.shape, gradients.shape, hessians.shape) == ((2, 1), (2, 2, 1), (2, 2, 2, 1))
    with pytest.raises(Error) as caught:
        two.hessian(np.ones((2, 2)))
    assert caught.value.code is errc.wrong_column_count


REFUSALS = [
    ("call", {"x": 1.0, "y": 2.0, "z": 3.0}, errc.unknown_symbol),
    ("call", {"x": 1.0}, errc.wrong_arity),
    ("call", {"x": 1.0, "q": 2.0}, errc.unknown_symbol),
    ("call", {"x": [[1.0]], "y": 2.0}, errc.wrong_arity),
    ("call", {"x": [1.0, 2.0], "y": [1.0, 2.0, 3.0]}, errc.wrong_arity),
    ("call", 2.0, errc.wrong_arity),
    ("call", [1.0, 2.0, 3.0], errc.wrong_arity),
    ("call", np.ones((3, 2)), errc.wrong_arity),
    ("call", np.ones((2, 2, 2)), errc.wrong_arity),
    ("jvp", ([1.0, 0.0], np.ones((2, 3))), errc.wrong_direction),
    ("jvp", (np.ones((2, 3)), np.ones((2, 2))), errc.wrong_direction),
    ("vjp", ([1.0, 2.0], [1.0, 2.0]), errc.wrong_arity),
    ("hvp_two", ([1.0, 0.0], [1.0, 2.0]), errc.not_univariate),
]


@pytest.mark.parametrize("method,argument,code", REFUSALS)
def test_refusals(one, two, method, argument, code):
    with pytest.raises(Error) as caught:
        if method == "call":
            one(argument)
        elif method == "hvp_two":
            two.hvp(*argument)
        else:
            getattr(one, method)(*argument)
    assert caught.value.code is code


def test_numpy_errors_propagate(one):
    with pytest.raises((TypeError, ValueError)):
        one.vjp({"x": 1.0}, [1.0, 2.0])
    with pytest.raises((TypeError, ValueError)):
        one({"x": "a", "y": 1.0})


STRUCTURED = np.zeros(1, dtype=[("a", "f8")])[0]
NOT_NUMBERS = [
    None, "1.5", b"1", np.str_("2"), np.datetime64("2020-01-01"), np.timedelta64(3, "s"),
    datetime.datetime(2020, 1, 1), datetime.timedelta(seconds=1), STRUCTURED, 1 + 2j,
    np.complex64(1 - 1j), np.array([1.0, None], dtype=object), np.array([2.0, 1 + 1e-300j]),
    np.array(["1", "2"]), [1.0, "x"],
]


@pytest.mark.parametrize("bad", NOT_NUMBERS, ids=[type(v).__name__ for v in NOT_NUMBERS])
def test_values_that_are_not_numbers_are_type_errors_naming_the_symbol(one, bad):
    with pytest.raises(TypeError, match="symbol 'y'"):
        one({"x": 1.0, "y": bad})
    rows = [bad, 2.0] if np.ndim(bad) == 0 else [bad, [1.0, 2.0]]
    with pytest.raises(TypeError, match="symbol 'x'"):
        one.buffer(np.array(rows, dtype=object))
    if np.ndim(bad) == 0:
        with pytest.raises(TypeError, match="symbol 'x'"):
            one(rows)
        with pytest.raises(TypeError, match="weight 1"):
            equation(lambda: (var("x"), var("y"))).vjp([2.0, bad], [1.0, 2.0])


NUMBERS = [2, True, np.float32(2.5), np.int64(3), np.uint8(4), 2.5 + 0j, np.complex128(1.5),
           fractions.Fraction(1, 4), decimal.Decimal("0.5"), np.array([1, 2], dtype=np.int16),
           np.array([0.5, 1.5], dtype=object), np.array([1 + 0j, 2 + 0j])]


@pytest.mark.parametrize("good", NUMBERS, ids=[type(v).__name__ for v in NUMBERS])
def test_every_numeric_type_still_converts(one, good):
    expected = np.asarray(good).real.astype(float)
    assert np.array_equal(one({"x": 1.5, "y": good}), f1(1.5, expected))
    if np.ndim(good) == 0:
        assert one([1.5, good]) == f1(1.5, float(expected))


def test_transposed_batch_is_refused_unless_square():
    eq = equation(lambda: var("a") + 2 * var("b"))
    assert np.allclose(eq([[1.0, 2.0, 3.0], [10.0, 20.0, 30.0]]), [21.0, 42.0, 63.0])
    with pytest.raises(Error):
        eq([[1.0, 10.0], [2.0, 20.0], [3.0, 30.0]])


def test_no_symbols_accepts_empty_points():
    eq = equation(lambda: 2.5)
    assert eq({}) == 2.5 and eq([]) == 2.5
    assert eq(np.zeros((0, 3))).tolist() == [2.5, 2.5, 2.5]


def test_seed_columns_of_unused_directions_are_fine():
    assert equation(lambda: _sign(var("x"))).jvp([1.0], [2.0])[1] == 0.0
    eq = equation(lambda: var("x") * var("y") + var("z"))
    assert np.allclose(eq.hvp([1.0, 2.0, 3.0], [1.0, 1.0, 1.0])[2], [2.0, 1.0, 0.0])
    v, wj = equation(lambda: (var("x") * 2, 5.0)).vjp([1.0, 7.0], [3.0])
    assert np.allclose(wj, [2.0])


def _sign(e):
    from _vor import sign
    return sign(e)


EDGE_POINTS = np.array([0.0, -0.0, 1.0, -1.0, np.nan, np.inf, -np.inf, 2.5, -3.5, 1e-300, 0.5])


def _edge_model():
    x, y, c = var("x"), var("y"), var("c")
    from _vor import max as vmax, min as vmin, sign
    return (vmax(x, y), vmin(x, y), sign(x), select(c, x, y), x < y, x <= y, x * y + c,
            x - y * c, x != y)


@pytest.mark.parametrize("contract", [True, False])
def test_scalar_and_lane_paths_agree_bitwise(contract):
    eq = equation(_edge_model)
    options = _Options()
    options.contract = contract
    eq._options = options
    rng = np.random.default_rng(7)
    batch = rng.choice(EDGE_POINTS, size=(3, 30))
    lanes = eq(batch)
    for n in (3, 7):
        _assert_same_bits(eq(batch[:, :n]), lanes[:, :n])
    singles = np.stack([eq({"c": c, "x": x, "y": y}) for c, x, y in batch.T], axis=1)
    _assert_same_bits(singles, lanes)


def _assert_same_bits(a, b):
    """Same values and signs; a NaN matches any NaN (which NaN an instruction
    propagates among several is the processor's choice)."""
    assert np.array_equal(a, b, equal_nan=True)
    numbers = ~np.isnan(a)
    assert np.array_equal(np.signbit(a[numbers]), np.signbit(b[numbers]))


def test_contraction_rounds_once():
    # x*y + z with a product that is not exactly representable.
    x, y, z = 1.0 + 2.0 ** -30, 1.0 - 2.0 ** -30, -1.0
    eq = equation(lambda: var("x") * var("y") + var("z"))
    fused = eq([x, y, z])
    options = _Options()
    options.contract = False
    eq._options = options
    separate = eq([x, y, z])
    assert fused == -(2.0 ** -60)
    assert separate == 0.0


def _contracting_outputs():
    x, y, z = var("x"), var("y"), var("z")
    return [x * y * z + x * x * y, sin(x * y) * z + y * z * z]


@pytest.mark.parametrize("in_place", [False, True])
def test_hessians_of_several_outputs_follow_contract(in_place):
    # Several outputs share one single-point Hessian program; it fuses
    # multiply-adds as the options say, so each output's Hessian has the bits
    # of the one-output equation of that output under the same options (whose
    # program honours them), and contract off differs from contract on.
    def with_contract(eq, contract):
        if in_place:
            eq._options.contract = contract
        else:
            options = _Options()
            options.contract = contract
            eq._options = options
        return eq
    points = np.random.default_rng(3).uniform(-2.0, 2.0, (40, 3)).tolist()
    eq = equation(_contracting_outputs)
    singles = [equation(lambda k=k: _contracting_outputs()[k]) for k in range(2)]
    differ = 0
    for contract in (True, False, True):
        with_contract(eq, contract)
        for single in singles:
            with_contract(single, contract)
        for p in points:
            hessians = eq.hessian(p)[2]
            sparse = eq.hessian(p, sparse=True)[2]
            for k, single in enumerate(singles):
                _assert_same_bits(hessians[k], single.hessian(p)[2])
                _assert_same_bits(sparse[k].toarray(), hessians[k])
            if not contract:
                with_contract(eq, True)
                differ += not np.array_equal(eq.hessian(p)[2], hessians)
                with_contract(eq, False)
    assert differ > 0


def test_max_min_signed_zero_and_nan_in_both_paths():
    from _vor import max as vmax, min as vmin
    eq = equation(lambda: (vmax(var("x"), var("y")), vmin(var("x"), var("y")), select(var("x"), 1.0, 2.0)))
    for n in (3, 30):
        x = np.array([0.0, -0.0, np.nan] * n)[:n]
        y = np.array([-0.0, 0.0, 1.0] * n)[:n]
        hi, lo, sel = eq([x, y])
        assert not np.signbit(hi[:2]).any() and np.signbit(lo[:2]).all()
        assert np.isnan(hi[2]) and np.isnan(lo[2]) and sel[2] == 1.0 and sel[1] == 2.0


def test_threads_evaluate_one_equation_at_once():
    eq = equation(lambda: sin(var("x")) * var("y") + var("x") ** 3)
    rng = np.random.default_rng(3)
    batches = [rng.normal(size=(2, 1000)) for _ in range(8)]
    serial = [eq.jacobian(b) for b in batches]
    results = [None] * 8

    def work(i):
        for _ in range(20):
            results[i] = eq.jacobian(batches[i])

    threads = [threading.Thread(target=work, args=(i,)) for i in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for (v, j), (v2, j2) in zip(serial, results):
        assert np.array_equal(v, v2) and np.array_equal(j, j2)


def test_programs_are_prepared_once_per_options():
    eq = equation(lambda: var("x") * var("x"))
    first = eq.gradient([3.0])
    assert eq.gradient([3.0]).tolist() == first.tolist() == [6.0]


def test_remembering_equations_give_fresh_results():
    model = lambda: (sin(var("x")) * var("y") + 1 / var("z"), var("x") ** 3)  # noqa: E731
    plain, remembering = equation(model), equation(model, remember=True)
    rng = np.random.default_rng(5)
    point = {"x": 0.3, "y": -1.0, "z": 2.0}
    for step in range(60):
        point[("x", "y", "z")[step % 3]] = float(rng.normal())
        assert np.array_equal(remembering(point), plain(point))
        assert np.array_equal(remembering.jacobian(point)[1], plain.jacobian(point)[1])
        assert np.array_equal(remembering.jvp([1.0, 2.0, 3.0], point)[1],
                              plain.jvp([1.0, 2.0, 3.0], point)[1])
        for mine, theirs in zip(remembering.hessian(point), plain.hessian(point)):
            assert np.array_equal(mine, theirs)
    batch = np.ones((3, 1))
    assert np.array_equal(remembering(batch), plain(batch))
    options = _Options()
    options.contract = False
    remembering._options = options
    plain._options = options
    assert np.array_equal(remembering(point), plain(point))


def test_remembering_equation_from_threads():
    eq = equation(lambda: sin(var("x")) * var("y"), remember=True)
    errors = []

    def work(seed):
        rng = np.random.default_rng(seed)
        for _ in range(300):
            x, y = rng.normal(size=2)
            if eq([x, y]) != math.sin(x) * y:
                errors.append((x, y))

    threads = [threading.Thread(target=work, args=(i,)) for i in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []


def test_unaligned_point_arrays_are_read_through_an_aligned_copy():
    # Arrays unpickled from a byte stream may start at an odd offset.
    eq = equation(lambda: var("x") * var("y"))
    raw = np.zeros(6 * 8 + 1, dtype=np.uint8)
    points = np.frombuffer(raw.data, dtype=np.float64, count=6, offset=1).reshape(2, 3)
    points[...] = [[1.0, 2.0, 3.0], [4.0, 5.0, 6.0]]
    assert not points.flags.aligned
    assert eq(points).tolist() == [4.0, 10.0, 18.0]
    call = eq.buffer(points, Want.VALUE)
    call()
    assert call.value.tolist() == [4.0, 10.0, 18.0]


DENSE_RESULTS = [
    ("values", lambda eq, x, v: eq(x)),
    ("gradient", lambda eq, x, v: eq.gradient(x)),
    ("jacobian", lambda eq, x, v: eq.jacobian(x)),
    ("hessian", lambda eq, x, v: eq.hessian(x)),
    ("jvp", lambda eq, x, v: eq.jvp(v, x)),
    ("vjp", lambda eq, x, v: eq.vjp(np.ones(eq.outputs), x)),
    ("hvp", lambda eq, x, v: eq.hvp(v, x)),
]


@pytest.mark.parametrize("name,method", DENSE_RESULTS, ids=[name for name, _ in DENSE_RESULTS])
def test_dense_results_at_one_point_are_never_overwritten(one, two, name, method):
    # At one point a dense result may be the very cells the equation
    # evaluated into. Kept (more of them than the equation keeps cells for)
    # or dropped at once, each result holds its own numbers: those of the
    # batch path, which shares nothing.
    eq = one if name in ("hessian", "hvp") else two
    points = np.random.default_rng(3).uniform(0.5, 2.0, size=(6, 2))
    direction = np.array([0.5, -1.5])

    def at_batch(x):
        result = method(eq, x[:, None], direction[:, None])
        parts = result if isinstance(result, tuple) else (result,)
        return [np.asarray(part)[..., 0] for part in parts]

    expected = [at_batch(x) for x in points]
    kept = [method(eq, x, direction) for x in points]
    for x, want in zip(points, expected):  # dropped at once, the last kept
        last = method(eq, x, direction)
    for result, want in zip(kept + [last], expected + expected[-1:]):
        parts = result if isinstance(result, tuple) else (result,)
        for part, wanted in zip(parts, want):
            assert np.array_equal(np.asarray(part), wanted)
    arrays = [part for result in kept for part in
              (result if isinstance(result, tuple) else (result,)) if isinstance(part, np.ndarray)]
    for i, a in enumerate(arrays):
        assert not any(np.shares_memory(a, b) for b in arrays[i + 1:])


def test_call_forms_agree_and_refuse_as_before(one):
    # The common forms of a call take a direct path; every other form, and
    # every wrong one, the binding layer's dispatcher, with its messages.
    x = np.array([0.5, 2.0])
    expected = one.hessian(x, sparse=False)
    for result in (one.hessian(x), one.hessian(x, False), one.hessian(x=x),
                   one.hessian(x=x, sparse=False), type(one).hessian(one, x)):
        assert all(np.array_equal(a, b) for a, b in zip(result, expected))
    assert one(x) == one.evaluate(x) == one.evaluate(x=x) == type(one).__call__(one, x)
    for call in (lambda: one.hessian(), lambda: one.hessian(x, False, 1),
                 lambda: one.hessian(x, sparse=False, other=1), lambda: one.gradient(x, False),
                 lambda: type(one).hessian(1.0, x), lambda: one(), lambda: one(x, x),
                 lambda: one(x=x, y=x), lambda: one.jvp(x)):
        with pytest.raises(TypeError, match="incompatible function arguments"):
            call()
    with pytest.raises(TypeError, match="sparse must be a bool, not int"):
        one.hessian(x, sparse=1)
