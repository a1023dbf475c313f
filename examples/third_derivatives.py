"""A third-derivative tensor: the Jacobian of the Hessian, both built inside
the model, evaluated in one sweep. T[i, j, k] = d3 f / dx_i dx_j dx_k is
symmetric in its three indices up to rounding, and matches central
differences of the equation's own Hessian.
"""
from typing import Any

import numpy as np
from numpy.typing import NDArray

import _vor
from _vor import Equation, equation, var


def log_sum_exp(x: Any) -> Any:
    return _vor.log(_vor.sum(_vor.exp(x[i] * (i + 1.0)) for i in range(len(x))))


def third_derivatives(n: int) -> Equation:
    def model() -> Any:
        x = np.array(var("x", n))
        hessian = _vor.hessian(log_sum_exp(x), x)    # an (n, n) object array
        return _vor.jacobian(hessian, x)             # (n, n, n): one output per entry

    return equation(model)


def tensor(eq: Equation, x: NDArray[np.float64]) -> NDArray[np.float64]:
    n = len(x)
    return np.asarray(eq(x)).reshape(n, n, n)


def by_differences(n: int, x: NDArray[np.float64], h: float = 1e-5) -> NDArray[np.float64]:
    f = equation(lambda: log_sum_exp(var("x", n)))
    columns = []
    for k in range(n):
        e = np.zeros(n)
        e[k] = h
        columns.append((f.hessian(x + e)[2] - f.hessian(x - e)[2]) / (2 * h))
    return np.stack(columns, axis=-1)


if __name__ == "__main__":
    n = 4
    x = np.linspace(-0.5, 0.5, n)
    T = tensor(third_derivatives(n), x)
    print("T[0, 1, 2], T[2, 0, 1]:", T[0, 1, 2], T[2, 0, 1])
    print("largest difference from central differences:", np.max(np.abs(T - by_differences(n, x))))
