"""CUTEst LUKVLE1 (Luksan-Vlcek 5.1) solved by plain scipy
minimize(method="trust-constr"), every derivative from the equations.

    minimise   sum_i 100 (x_i^2 - x_{i+1})^2 + (x_i - 1)^2
    subject to 3 x_{k+1}^3 + 2 x_{k+2} - 5 + sin(x_{k+1} - x_{k+2}) sin(x_{k+1} + x_{k+2})
               + 4 x_{k+1} - x_k exp(x_k - x_{k+1}) - 3 = 0,   k = 0 .. n - 3

from x_i = -1.2 (even i), 2 (odd i). n variables, n - 2 equality
constraints: a Jacobian of 3n - 6 entries and a Lagrangian Hessian of
2n - 1 entries in one triangle.

scipy's trust-constr takes the constraints' Hessian as hess(x, v), the one
sparse matrix sum_k v_k Hess c_k. That is the constraint equation's weighted
Hessian, g.hessian(x, weights=v, sparse=True)[2], with both triangles (scipy
wants the full symmetric matrix). Here bound calls serve the sparse requests:
each binds its point (and the multipliers) once, so a request writes x and v
into the held arrays and runs the program again; their blocks are live
arrays, overwritten by the next call(), so what scipy keeps is a copy.

    python examples/trust_constr_lagrangian.py [n]
"""

import sys
import time
from typing import Any

import numpy as np
from numpy.typing import ArrayLike, NDArray
from scipy.optimize import NonlinearConstraint, OptimizeResult, minimize

import _vor
from _vor import Equation, Want, equation, var

Sparse = Any  # scipy.sparse.csr_array (scipy has no type stubs)


def lukvle1(n: int) -> tuple[Equation, Equation]:
    """(objective, constraints) over x0 ... x{n-1}, zero-padded: bytewise order is index order."""

    def objective() -> _vor.Expression:
        x = var("x", n)
        return _vor.sum(100 * (x[i] ** 2 - x[i + 1]) ** 2 + (x[i] - 1) ** 2 for i in range(n - 1))

    def constraints() -> list[_vor.Expression]:
        x = var("x", n)
        return [3 * x[k + 1] ** 3 + 2 * x[k + 2] - 5
                + _vor.sin(x[k + 1] - x[k + 2]) * _vor.sin(x[k + 1] + x[k + 2]) + 4 * x[k + 1]
                - x[k] * _vor.exp(x[k] - x[k + 1]) - 3 for k in range(n - 2)]

    return equation(objective), equation(constraints)


def start(n: int) -> NDArray[np.float64]:
    return np.where(np.arange(n) % 2 == 0, -1.2, 2.0)


class BoundDerivatives:
    """The sparse derivatives trust-constr asks for, as bound calls of f and g."""

    def __init__(self, f: Equation, g: Equation) -> None:
        n = len(f.symbols)
        self.x_hess = np.zeros(n)  # the held arrays: a request writes into them
        self.x_jac = np.zeros(n)
        self.x_lagr = np.zeros(n)
        self.v = np.zeros(g.outputs)
        self.f_hess = f.buffer(self.x_hess, Want.HESSIAN, sparse=True)
        self.g_jac = g.buffer(self.x_jac, Want.JACOBIAN, sparse=True)
        self.g_hess = g.buffer(self.x_lagr, Want.HESSIAN, sparse=True, weights=self.v)

    def objective_hessian(self, x: NDArray[np.float64]) -> Sparse:
        self.x_hess[:] = x
        self.f_hess()
        return self.f_hess.hessian.copy()  # live block: scipy keeps a copy

    def constraint_jacobian(self, x: NDArray[np.float64]) -> Sparse:
        self.x_jac[:] = x
        self.g_jac()
        return self.g_jac.jacobian.copy()

    def constraint_hessian(self, x: NDArray[np.float64], v: ArrayLike) -> Sparse:
        self.x_lagr[:] = x
        self.v[:] = v
        self.g_hess()
        return self.g_hess.hessian.copy()


def solve(n: int, bound: bool = True, gtol: float = 1e-9) -> OptimizeResult:
    """trust-constr on LUKVLE1 with bound calls, or (bound=False) with one-shot
    results, which own their memory and need no copy."""
    f, g = lukvle1(n)
    if bound:
        d = BoundDerivatives(f, g)
        hess, jac, chess = d.objective_hessian, d.constraint_jacobian, d.constraint_hessian
    else:
        hess = lambda x: f.hessian(x, sparse=True)[2]  # noqa: E731
        jac = lambda x: g.jacobian(x, sparse=True)[1]  # noqa: E731
        chess = lambda x, v: g.hessian(x, weights=v, sparse=True)[2]  # noqa: E731
    con = NonlinearConstraint(g, 0.0, 0.0, jac=jac, hess=chess)
    return minimize(f.jacobian, start(n), jac=True, hess=hess, constraints=[con],
                    method="trust-constr", options={"gtol": gtol, "xtol": 1e-12,
                                                    "maxiter": 2000})


def reference(n: int) -> OptimizeResult | None:
    """IPOPT's solution from the same start, when this build has IPOPT."""
    if not _vor.has_ipopt:
        return None
    f, g = lukvle1(n)
    return _vor.minimize(f, start(n), constraints=[NonlinearConstraint(g, 0.0, 0.0)],
                         options={"tol": 1e-10})


def main() -> None:
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 200
    begin = time.perf_counter()
    res = solve(n)
    seconds = time.perf_counter() - begin
    print(f"n = {n}, trust-constr: f = {res.fun:.10f}, max|c| = {res.constr_violation:.1e}, "
          f"{res.nit} iterations, {res.njev} Jacobians, {res.nhev} Hessians, {seconds:.2f} s "
          f"({res.message})")
    ref = reference(n)
    if ref is not None:
        print(f"n = {n}, IPOPT:        f = {ref.fun:.10f}, max|x - x_trust-constr| = "
              f"{np.max(np.abs(ref.x - res.x)):.1e}")


if __name__ == "__main__":
    main()
