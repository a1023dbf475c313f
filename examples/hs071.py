"""Hock-Schittkowski problem 71, IPOPT's own example, solved in process.

    minimise   x1 x4 (x1 + x2 + x3) + x3
    subject to x1 x2 x3 x4 >= 25
               x1^2 + x2^2 + x3^2 + x4^2 = 40
               1 <= x1, x2, x3, x4 <= 5

from x0 = (1, 5, 5, 1). The optimum is f* = 17.0140173 at
x* = (1, 4.7430, 3.8211, 1.3794). Every value and derivative IPOPT asks for
comes from the equations' programs, with no Python per iteration.
"""

import numpy as np
from scipy.optimize import Bounds, NonlinearConstraint

import _vor
from _vor import equation, var


def objective() -> _vor.Expression:
    x1, x2, x3, x4 = var("x", 4)
    return x1 * x4 * (x1 + x2 + x3) + x3


def constraints() -> list[_vor.Expression]:
    x1, x2, x3, x4 = var("x", 4)
    return [x1 * x2 * x3 * x4, x1**2 + x2**2 + x3**2 + x4**2]


def main() -> None:
    f = equation(objective)
    g = equation(constraints)
    x0 = np.array([1.0, 5.0, 5.0, 1.0])
    bounds = Bounds(np.ones(4), np.full(4, 5.0))
    con = NonlinearConstraint(g, [25.0, 40.0], [np.inf, 40.0])
    methods = ["ipopt"] if _vor.has_ipopt else []
    for method in methods + ["trust-constr", "SLSQP"]:
        res = _vor.minimize(f, x0, bounds=bounds, constraints=[con], method=method)
        print(f"{method:>12}: f = {res.fun:.7f} at x = {np.round(res.x, 4)}, "
              f"{res.nit} iterations, {res.message}")


if __name__ == "__main__":
    main()
