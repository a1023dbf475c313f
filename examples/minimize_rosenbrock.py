"""Minimise the n-dimensional Rosenbrock function with scipy.optimize.minimize,
using the sparse Hessian and Hessian-vector products, both with Newton-CG.

For an equation with one output, eq.jacobian(x) already returns (value,
gradient), the pair minimize takes with jac=True, so one sweep gives both.
The Hessian is tridiagonal: 3n - 2 entries, computed with three products.

Run: python examples/minimize_rosenbrock.py [n]
"""
import sys
import time
from typing import Any

import numpy as np
from numpy.typing import NDArray
from scipy.optimize import minimize

from _vor import Equation, Expression, equation, var


def rosenbrock(n: int) -> Equation:
    def model() -> Expression | int:  # sum() of no terms (n < 2) is 0
        x = [var(f"x{i:05d}") for i in range(n)]  # zero-padded: bytewise order is index order
        return sum(100 * (x[i + 1] - x[i] ** 2) ** 2 + (1 - x[i]) ** 2 for i in range(n - 1))
    return equation(model)


def start(n: int) -> NDArray[np.float64]:
    return np.where(np.arange(n) % 2 == 0, -1.2, 1.0)


def with_hessian(eq: Equation, x0: NDArray[np.float64]) -> Any:  # an OptimizeResult (untyped)
    # trust-constr takes a sparse Hessian the same way; trust-ncg, trust-krylov
    # and trust-exact need a dense one (eq.hessian(x)).
    return minimize(eq.jacobian, x0, jac=True, method="Newton-CG",
                    hess=lambda x: eq.hessian(x, sparse=True)[2], options={"xtol": 1e-10})


def with_hvp(eq: Equation, x0: NDArray[np.float64]) -> Any:  # an OptimizeResult
    return minimize(eq.jacobian, x0, jac=True, method="Newton-CG",
                    hessp=lambda x, p: eq.hvp(p, x)[2], options={"xtol": 1e-10})


def main() -> None:
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 1000
    eq = rosenbrock(n)
    for name, method in (("Newton-CG, sparse Hessian", with_hessian),
                         ("Newton-CG, hvp", with_hvp)):
        begin = time.perf_counter()
        result = method(eq, start(n))
        print(f"n={n}, {name}: f = {result.fun:.3e}, max|x - 1| = "
              f"{np.max(np.abs(result.x - 1)):.2e}, {result.nit} iterations, "
              f"{time.perf_counter() - begin:.2f} s")


if __name__ == "__main__":
    main()
