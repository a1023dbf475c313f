"""Equations as bytes: to_bytes/from_bytes, file objects, pickle, deepcopy and
process pools; bound calls refuse to travel."""
import concurrent.futures
import copy
import io
import pickle

import numpy as np
import pytest

from _vor import Equation, Error, Level, Want, equation, errc, from_bytes, load, sin, var


def model():
    """Two outputs over three symbols."""
    x, y, z = var("x"), var("y"), var("z")
    return x * y + sin(z), x / (y * y + 1.0)


POINTS = np.random.default_rng(7).uniform(-2.0, 2.0, (3, 11))


def same_results(a, b):
    assert a.symbols == b.symbols and a.outputs == b.outputs
    np.testing.assert_array_equal(a(POINTS), b(POINTS))
    np.testing.assert_array_equal(a.jacobian(POINTS)[1], b.jacobian(POINTS)[1])
    for got, want in zip(a.hessian(POINTS[:, :1]), b.hessian(POINTS[:, :1])):
        np.testing.assert_array_equal(got, want)


@pytest.mark.parametrize("remember", [False, True])
def test_pickle_and_deepcopy_keep_bits_attributes_remember_and_options(remember):
    eq = equation(model, remember=remember)
    eq.note = {"units": "m"}
    options = eq._options
    options.opt_level = Level.O3
    options.cache_dir = "/tmp/kernels"
    options.device = "gpu:1"
    eq._options = options
    for again in (pickle.loads(pickle.dumps(eq)), copy.deepcopy(eq), copy.copy(eq)):
        same_results(again, eq)
        assert again.loaded
        assert (again.__name__, again.__doc__, again.note) == ("model", model.__doc__, {"units": "m"})
        assert again._options == eq._options
        assert again.__getstate__()[1] is remember  # the state says whether runs are remembered


def test_bytes_and_file_objects_are_the_archive():
    eq = equation(model)
    data = eq.to_bytes()
    for rebuilt in (from_bytes(data), from_bytes(bytearray(data)), from_bytes(memoryview(data)),
                    load(io.BytesIO(data))):
        same_results(rebuilt, eq)
    # The archive holds the plans built so far (here the Hessians as well).
    data = eq.to_bytes()
    sink = io.BytesIO()
    eq.save(sink)
    assert sink.getvalue() == data
    eq.verify(io.BytesIO(data))
    other = equation(lambda: var("x") * 2.0)
    with pytest.raises(Error) as caught:
        other.verify(io.BytesIO(data))
    assert caught.value.code is errc.archive_mismatch


@pytest.mark.parametrize("damage, code", [
    (lambda d: d[:-1], errc.archive_corrupt),
    (lambda d: d[:20], errc.archive_corrupt),
    (lambda d: d[:40] + bytes([d[40] ^ 1]) + d[41:], errc.archive_corrupt),
    (lambda d: b"notgraph" + d[8:], errc.bad_archive),
    (lambda d: b"", errc.archive_corrupt),
])
def test_damaged_bytes_refuse_like_damaged_files(damage, code):
    data = damage(equation(model).to_bytes())
    unpickled = Equation.__new__(Equation)  # what unpickling does before __setstate__
    for attempt in (lambda: from_bytes(data), lambda: load(io.BytesIO(data)),
                    lambda: unpickled.__setstate__((data, False, {}, "", ""))):
        with pytest.raises(Error) as caught:
            attempt()
        assert caught.value.code is code


def test_what_is_not_bytes_or_a_binary_file_is_a_type_error(tmp_path):
    eq = equation(model)
    text = tmp_path / "f.txt"
    text.write_text("not binary")
    with open(text) as opened, pytest.raises(TypeError, match="binary mode"):
        load(opened)
    for attempt in (lambda: from_bytes("text"), lambda: from_bytes(3), lambda: eq.save(object()),
                    lambda: load(object())):
        with pytest.raises(TypeError):
            attempt()


def evaluate_in_worker(eq, points):
    return eq.jacobian(points)


def test_a_process_pool_evaluates_to_the_same_bits():
    eq = equation(model)
    with concurrent.futures.ProcessPoolExecutor(max_workers=2) as pool:
        futures = [pool.submit(evaluate_in_worker, eq, POINTS[:, i::2]) for i in range(2)]
        for i, future in enumerate(futures):
            values, jacobian = future.result(timeout=60)
            np.testing.assert_array_equal(values, eq(POINTS[:, i::2]))
            np.testing.assert_array_equal(jacobian, eq.jacobian(POINTS[:, i::2])[1])


def test_a_call_refuses_to_be_pickled_or_copied():
    call = equation(model).buffer(POINTS, Want.VALUE)
    for attempt in (lambda: pickle.dumps(call), lambda: copy.copy(call), lambda: copy.deepcopy(call)):
        with pytest.raises(TypeError, match="Call"):
            attempt()
