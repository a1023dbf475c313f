"""A dask.array of points evaluated on a local multi-process cluster: the
equation is shipped to each worker once and the results equal local
evaluation bit for bit."""
import sys

import numpy as np
import pytest

from _vor import equation, sin, var

da = pytest.importorskip("dask.array")
distributed = pytest.importorskip("distributed")
cloudpickle = pytest.importorskip("cloudpickle")


def model():
    x, y, z = var("x"), var("y"), var("z")
    return x * y + sin(z), x / (y * y + 1.0)


def seen(eq):
    """Keeps every equation object a worker received, so that their ids stay distinct."""
    worker = distributed.get_worker()
    if not hasattr(worker, "vor_equations"):
        worker.vor_equations = []
    if not any(e is eq for e in worker.vor_equations):
        worker.vor_equations.append(eq)


def block_values(block, eq):
    seen(eq)
    return eq(block).reshape(eq.outputs, -1)


def block_jacobian(block, eq):
    seen(eq)
    return eq.jacobian(block)[1].reshape(eq.outputs, eq.arity, -1)


@pytest.fixture(scope="module")
def client():
    # Workers import this file by value: the test folder is not on their path.
    cloudpickle.register_pickle_by_value(sys.modules[__name__])
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                  host="127.0.0.1", dashboard_address=None) as cluster:
        with distributed.Client(cluster, timeout=60) as client:
            yield client


def test_map_blocks_on_a_cluster_equals_local_evaluation(client):
    eq = equation(model)
    points = np.random.default_rng(3).uniform(0.5, 2.0, (3, 1001))
    chunked = da.from_array(points, chunks=(3, 125))  # 9 blocks, the last one short
    shipped = client.scatter(eq, broadcast=True)
    values = da.map_blocks(block_values, chunked, shipped, dtype=np.float64,
                           chunks=((eq.outputs,), chunked.chunks[1]))
    jacobian = da.map_blocks(block_jacobian, chunked, shipped, dtype=np.float64,
                             chunks=((eq.outputs,), (eq.arity,), chunked.chunks[1]), new_axis=1)
    got_values, got_jacobian = client.compute([values, jacobian], sync=True)
    np.testing.assert_array_equal(got_values, eq(points))
    np.testing.assert_array_equal(got_jacobian, eq.jacobian(points)[1])
    # One equation object per worker served all of its blocks.
    received = client.run(lambda dask_worker: len(dask_worker.vor_equations))
    assert sorted(received.values()) in ([1, 1], [1])


def block_with_parameters(block, values, eq):
    return eq.jacobian(block, p=values)[1].reshape(eq.outputs, eq.arity, -1)


def test_parameters_travel_with_the_equation_and_chunk_beside_the_points(client):
    from _vor import param
    eq = equation(lambda: (param("k") * var("x") * var("y") + sin(param("c") * var("z")),
                           var("x") / (var("y") * var("y") + param("k"))))
    rng = np.random.default_rng(5)
    points, values = rng.uniform(0.5, 2.0, (3, 301)), rng.uniform(0.5, 2.0, (2, 301))
    shipped = client.scatter(eq, broadcast=True)
    jacobian = da.map_blocks(block_with_parameters, da.from_array(points, chunks=(3, 50)),
                             da.from_array(values, chunks=(2, 50)), shipped, dtype=np.float64,
                             chunks=((eq.outputs,), (eq.arity,), ((50,) * 6 + (1,))), new_axis=1)
    np.testing.assert_array_equal(client.compute(jacobian, sync=True),
                                  eq.jacobian(points, p=values)[1])
