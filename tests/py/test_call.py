"""Bound calls: the held point, blocks refreshed in place, and refusals."""
import gc
import threading

import numpy as np
import pytest

from _vor import Error, Want, equation, errc, var


@pytest.fixture
def eq():
    return equation(lambda: var("x") ** 2 * var("y"))


def test_held_array_is_the_callers_and_changes_apply(eq):
    points = np.array([[1.0, 2.0, 3.0], [1.0, 1.0, 1.0]])
    call = eq.buffer(points)
    assert call.x is points
    assert repr(call) == "<vor.Call jacobian at 3 points>"
    call()
    assert call.value.tolist() == [1.0, 4.0, 9.0]
    assert call.jacobian.tolist() == [[2.0, 4.0, 6.0], [1.0, 4.0, 9.0]]
    value_block, jacobian_block = call.value, call.jacobian
    points[:] = [[2.0, 2.0, 2.0], [3.0, 3.0, 3.0]]
    call()
    assert value_block.tolist() == [12.0, 12.0, 12.0]
    assert call.value is value_block and call.jacobian is jacobian_block
    assert jacobian_block[:, 0].tolist() == [12.0, 4.0]


def test_a_list_is_copied(eq):
    point = [3.0, 2.0]
    call = eq.buffer(point, Want.VALUE)
    point[0] = 100.0
    call()
    assert call.value == 18.0 and repr(call) == "<vor.Call value at 1 point>"
    with pytest.raises(Error) as caught:
        call.jacobian
    assert caught.value.code is errc.wrong_column_count


def test_blocks_by_want(eq):
    gradient = eq.buffer([3.0, 2.0], Want.GRADIENT)
    gradient()
    assert gradient.jacobian.tolist() == [12.0, 9.0]
    with pytest.raises(Error) as caught:
        gradient.value
    assert caught.value.code is errc.wrong_column_count
    hessian = eq.buffer([3.0, 2.0], Want.HESSIAN)
    hessian()
    assert hessian.jacobian.shape == (2,) and hessian.hessian.tolist() == [[4.0, 6.0], [6.0, 0.0]]
    batch = eq.buffer(np.ones((2, 9)), Want.HESSIAN)
    batch()
    assert batch.hessian.shape == (2, 2, 9)


@pytest.mark.parametrize("want", [Want.HVP, Want.VJP, Want.JVP])
def test_directional_calls_bind_but_refuse_to_run(eq, want):
    call = eq.buffer([1.0, 2.0], want)
    with pytest.raises(Error) as caught:
        call()
    assert caught.value.code is errc.wrong_column_count


def test_binding_refusals(eq):
    with pytest.raises((TypeError, ValueError)):
        eq.buffer({"x": 1.0, "y": 2.0})
    with pytest.raises(Error) as caught:
        eq.buffer([1.0, 2.0, 3.0])
    assert caught.value.code is errc.wrong_arity
    two = equation(lambda: (var("x"), var("y")))
    with pytest.raises(Error) as caught:
        two.buffer([1.0, 2.0], Want.HESSIAN)
    assert caught.value.code is errc.wrong_column_count


def test_call_keeps_its_equation_alive():
    eq = equation(lambda: var("x") * 3)
    call = eq.buffer([2.0], Want.VALUE)
    del eq
    gc.collect()
    call()
    assert call.value == 6.0
    with pytest.raises(AttributeError):
        call.note = 1


def test_calls_follow_new_options(eq):
    from _vor import _Options
    call = eq.buffer([3.0, 2.0])
    call()
    options = _Options()
    options.contract = False
    eq._options = options
    call()
    assert call.jacobian.tolist() == [12.0, 9.0]


@pytest.mark.parametrize("points", [np.array([3.0, 2.0]), np.array([[3.0, 1.0], [2.0, 5.0]])])
def test_every_jacobian_cell_is_rewritten_structural_zeros_included(points):
    # d(x)/dy is no stored entry: the sweep never writes it, yet a call
    # leaves the whole block as the result, whatever was written into it.
    eq = equation(lambda: (var("x") * var("y"), var("x")))
    call = eq.buffer(points, Want.JACOBIAN)
    call.jacobian[...] = np.nan
    call()
    np.testing.assert_array_equal(call.jacobian, eq.jacobian(points)[1])
    assert call.jacobian[1, 1].tolist() in (0.0, [0.0, 0.0])


def test_calls_follow_options_changed_in_place():
    # x*y + z with a product that rounds: fused, the rounding error survives;
    # unfused, the sum is exactly 0. A call reusing its program must notice
    # a field changed in the live record, and a change back.
    eq = equation(lambda: var("x") * var("y") + var("z"))
    call = eq.buffer([0.1, 10.0, -1.0], Want.VALUE)
    fused = eq([0.1, 10.0, -1.0])
    call()
    assert call.value == fused != 0.0
    eq._options.contract = False
    call()
    assert call.value == 0.0 == eq([0.1, 10.0, -1.0])
    eq._options.contract = True
    call()
    assert call.value == fused


def test_calls_with_arguments_or_without_a_binding_refuse(eq):
    # The first call goes through the call slot, later ones through the
    # vectorcall entry the slot installs: both refuse arguments as the
    # method does. A Call made by __new__ binds nothing and refuses, by any
    # route, instead of running.
    from _vor import Call
    call = eq.buffer([3.0, 2.0], Want.VALUE)
    for _ in range(2):
        for bad in (lambda: call(1), lambda: call(x=1), lambda: call(1, x=1)):
            with pytest.raises(TypeError):
                bad()
        call()
    call.__call__()
    assert call.value == 18.0
    assert "overwriting the blocks in place" in type(call).__call__.__doc__
    empty = Call.__new__(Call)
    for bad in (empty, lambda: Call.__call__(empty), lambda: Call.__call__(5)):
        with pytest.raises(TypeError, match="binds nothing"):
            bad()


@pytest.mark.parametrize("want", [Want.VALUE, Want.JACOBIAN, Want.HESSIAN, Want.GRADIENT])
def test_blocks_read_as_zeros_before_the_first_call(want):
    # Large blocks come from fresh pages or reused memory alike: never shown.
    eq = equation(lambda: var("x") ** 2 * var("y"))
    call = eq.buffer(np.full((2, 4096), 3.0), want)
    blocks = [getattr(call, name) for name in ("value", "jacobian", "hessian")
              if name == "jacobian" and want != Want.VALUE or name == "value" and want != Want.GRADIENT
              or name == "hessian" and want == Want.HESSIAN]
    assert blocks and all(not np.any(block) for block in blocks)


@pytest.mark.parametrize("call", [
    lambda eq: eq.buffer(np.ones((2, 4)), 1),
    lambda eq: eq.buffer(np.ones(2), "jacobian"),
    lambda eq: eq.buffer(np.ones(2), None),
    lambda eq: type(eq).buffer(1, np.ones(2)),
    lambda eq: type(eq).buffer(None, np.ones(2), Want.VALUE),
    lambda eq: eq.buffer(),
], ids=["int want", "str want", "None want", "int self", "None self", "no point"])
def test_wrongly_typed_arguments_are_type_errors(eq, call):
    with pytest.raises(TypeError):
        call(eq)


def test_an_array_resized_or_reshaped_in_place_is_refused(eq):
    points = np.ones((2, 4))
    call = eq.buffer(points, Want.VALUE)
    call()
    points.shape = (4, 2)  # the same memory, another layout
    with pytest.raises(Error) as caught:
        call()
    assert caught.value.code is errc.wrong_arity
    points.shape = (2, 4)
    call()  # the bound layout again
    # Resizing would move the data and free the old block: numpy refuses it
    # while the call lives, even unchecked.
    with pytest.raises(ValueError):
        points.resize((2, 4000), refcheck=False)
    call()
    assert call.value.tolist() == [1.0] * 4


@pytest.mark.parametrize("sparse", [False, True])
@pytest.mark.parametrize("points", [1, 5])
def test_blocks_do_not_own_their_memory_so_resizing_them_is_refused(points, sparse):
    # A resized block would leave the call writing freed memory: the blocks
    # are views that numpy refuses to resize, as one-shot views are.
    eq = equation(lambda: var("x") ** 2 * var("y"))
    x = np.full((2, points), 1.5) if points > 1 else np.array([1.5, 2.0])
    calls = [eq.buffer(x, Want.HESSIAN, sparse=sparse), eq.buffer(x, Want.GRADIENT)]
    for call in calls:
        call()
        blocks = [getattr(call, name) for name in ("value", "jacobian", "hessian")
                  if call is calls[0] or name == "jacobian"]
        blocks = [b if isinstance(b, np.ndarray) else b.data for b in blocks
                  if not isinstance(b, float)]
        assert blocks
        for block in blocks:
            assert not block.flags.owndata
            with pytest.raises(ValueError, match="does not own its data"):
                block.resize((8 * block.size,), refcheck=False)
        expected = [np.array(b) for b in blocks]
        call()
        for block, before in zip(blocks, expected):
            np.testing.assert_array_equal(block, before)


def test_the_memory_of_the_point_is_pinned_while_the_call_lives(eq):
    # The held array, or the array owning the memory it views, cannot be
    # resized (which frees the memory runs read, with the interpreter lock
    # released or not) until the call is gone.
    owner = np.zeros(10)
    view = owner[2:4]
    view[:] = [3.0, 2.0]
    held = np.array([3.0, 2.0])
    calls = [eq.buffer(view, Want.VALUE), eq.buffer(held, Want.VALUE)]
    for array in (owner, held):
        with pytest.raises(ValueError):
            array.resize((10_000,), refcheck=False)
    for call in calls:
        call()
        assert call.value == 18.0
    del calls, call
    gc.collect()
    owner.resize((10_000,), refcheck=False)
    held.resize((10_000,), refcheck=False)


@pytest.mark.parametrize("dtype", [np.int64, np.uint64, np.complex64, ">f8"])
def test_a_point_whose_dtype_was_changed_in_place_is_refused(eq, dtype):
    # The same bytes read as another type: refused like a resized array.
    call = eq.buffer(np.array([3.0, 2.0]), Want.VALUE)
    call.x.dtype = dtype
    with pytest.raises(Error) as caught:
        call()
    assert caught.value.code is errc.wrong_arity
    call.x.dtype = np.float64
    call()
    assert call.value == 18.0


def test_calls_of_one_call_from_several_threads_run_one_at_a_time():
    # Each thread moves the point and calls; runs of one Call never overlap
    # (with the interpreter lock released, they could write its blocks at
    # once). The call that runs last started after the last move, so the
    # blocks end as that point's results, every column of them.
    eq = equation(lambda: (var("x") * var("y"), var("x") + var("y") ** 2))
    n = 4096
    call = eq.buffer(np.ones((2, n)))
    start = threading.Barrier(8)
    failures = []

    def work(k):
        start.wait()
        try:
            for round_ in range(40):
                call.x[0] = k + round_ / 64.0
                call.x[1] = 2.0 * k
                call()
        except Exception as error:  # noqa: BLE001 (reported below)
            failures.append(error)

    threads = [threading.Thread(target=work, args=(k,)) for k in range(8)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert not failures
    x, y = call.x[0, 0], call.x[1, 0]
    assert np.all(call.x[0] == x) and np.all(call.x[1] == y)
    np.testing.assert_array_equal(call.value, [[x * y] * n, [x + y * y] * n])
    np.testing.assert_array_equal(call.jacobian, [[[y] * n, [x] * n], [[1.0] * n, [2.0 * y] * n]])


def _thirty_ops():
    # sin, cos, exp, log, sqrt and pow of three symbols, and derivatives with
    # selects: most kinds the one-point loop dispatches.
    from _vor import cos, exp, log, sin, sqrt
    x, y, z = var("x"), var("y"), var("z")
    a = sin(x) * y + cos(z)
    b = exp(-x * x) + log(1 + y * y)
    c = sqrt(1 + z * z) * a - b / (1 + x * x)
    d = (1 + a * a) ** (0.25 * y) * cos(c)
    return a * b + c * d + sin(d) - exp(-c * c)


def _repeated_terms():
    # 300 terms of one shape: a program whose repeating rows run transposed.
    xs = [var(f"x{i}") for i in range(301)]
    return sum((xs[i + 1] - xs[i] ** 2) ** 2 + (1 - xs[i]) ** 2 for i in range(300))


@pytest.mark.parametrize("model", [_thirty_ops, _repeated_terms])
@pytest.mark.parametrize("want", [Want.VALUE, Want.JACOBIAN, Want.HESSIAN])
def test_one_point_calls_equal_the_evaluations_bit_for_bit_as_the_point_moves(model, want):
    eq = equation(model)
    rng = np.random.default_rng(5)
    point = rng.uniform(0.2, 1.8, eq.arity)
    call = eq.buffer(point, want)
    for _ in range(3):
        point[:] = rng.uniform(0.2, 1.8, eq.arity)
        call()
        if want is Want.VALUE:
            assert np.array_equal(call.value, eq(point))
            continue
        value, gradient = eq.jacobian(point)
        assert np.array_equal(call.value, value) and np.array_equal(call.jacobian, gradient)
        if want is Want.HESSIAN:
            assert np.array_equal(call.hessian, eq.hessian(point)[-1])
