"""Evaluating an equation over more points than one process should hold, on a
Dask cluster: a dask.array of points (symbols x points, chunked along the
points) is evaluated block by block with map_blocks.

The equation travels to the workers by pickle (its archive bytes), once per
worker: client.scatter(eq, broadcast=True) ships it, and each block's task
refers to the scattered copy. Results equal local evaluation bit for bit.
"""
from typing import Any

import dask.array as da
import distributed
import numpy as np
from numpy.typing import NDArray

from _vor import Equation, Expression, equation, exp, sin, var


def model() -> tuple[Expression, Expression]:
    x, y, z = var("x"), var("y"), var("z")
    return x * y + sin(z), exp(-x * x) / (y * y + 1.0)


def block_values(block: NDArray[np.float64], eq: Equation) -> NDArray[np.float64]:
    """Values of one block of points, (outputs, points) even for one point."""
    return np.asarray(eq(block)).reshape(eq.outputs, -1)


def block_jacobian(block: NDArray[np.float64], eq: Equation) -> NDArray[np.float64]:
    """Jacobians of one block, (outputs, symbols, points)."""
    return eq.jacobian(block)[1].reshape(eq.outputs, eq.arity, -1)


def main() -> None:
    eq = equation(model)
    points = np.random.default_rng(1).uniform(0.5, 2.0, (eq.arity, 200_000))
    chunked = da.from_array(points, chunks=(eq.arity, 25_000))
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                  host="127.0.0.1", dashboard_address=None) as cluster, \
            distributed.Client(cluster) as client:
        shipped: Any = client.scatter(eq, broadcast=True)
        values = da.map_blocks(block_values, chunked, shipped, dtype=np.float64,
                               chunks=((eq.outputs,), chunked.chunks[1]))
        jacobian = da.map_blocks(block_jacobian, chunked, shipped, dtype=np.float64,
                                 chunks=((eq.outputs,), (eq.arity,), chunked.chunks[1]),
                                 new_axis=1)
        got_values, got_jacobian = client.compute([values, jacobian], sync=True)
    print("values", got_values.shape, "equal to local:", bool((got_values == eq(points)).all()))
    print("Jacobians", got_jacobian.shape, "equal to local:",
          bool((got_jacobian == eq.jacobian(points)[1]).all()))


if __name__ == "__main__":
    main()
