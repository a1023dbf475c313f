"""Solve the discretised boundary value problem u'' + exp(u) = 0 on (0, 1), u = 0
at both ends, with scipy.optimize.least_squares and the sparse Jacobian.

The residual r_i = (u_{i-1} - 2 u_i + u_{i+1}) / h^2 + exp(u_i) has N outputs over
N symbols and a tridiagonal Jacobian (3N - 2 entries): at N = 10^4 a dense one
would take 800 MB, the sparse one 360 kB. Two ways to hand it to scipy:

  * jac=...: the exact sparse Jacobian at every iterate;
  * jac_sparsity=eq.jacobian_sparsity: scipy's finite differences, grouped by
    the pattern (three residual evaluations per Jacobian here).

With a sparse Jacobian least_squares solves each step with LSMR, which has no
preconditioner. The discrete Laplacian's condition number grows like N^2, and
the smooth components of a step are the ones LSMR resolves last: at N = 1000
an accurate step takes about 12,000 LSMR iterations (about 0.1 ms each), and
from u = 0 at N = 10^4 the solver crawls for minutes. So, as one does for
boundary value problems, the example solves on a grid ten times coarser first
(recursively; a grid of at most 100 points starts from u = 0) and starts from
that solution, interpolated by a cubic spline (grid sequencing). Up to
N = 1000 LSMR can afford to resolve every component of a step (maxiter 15 N);
above, the fine solve only removes what the coarse grid could not represent,
which LSMR resolves in few iterations (maxiter N).

Measured on a shared, busy 2-core machine at N = 10^4: 4 to 7 s in all for
either way (most of it the N = 1000 solve), final cost 4.2e-11 (max |r_i|
1.1e-7, where the terms of r_i are about 10^8 times u), max u = 0.14053923,
within 1.4e-8 of the discrete solution Newton's method with a direct sparse
solve gives (main() prints that check).

Run: python examples/least_squares_residual.py [N]
"""
import sys
import time
from typing import Any

import numpy as np
from numpy.typing import NDArray
from scipy.interpolate import CubicSpline
from scipy.optimize import least_squares
from scipy.sparse.linalg import spsolve

from _vor import Equation, Expression, equation, exp, var


def residual(n: int) -> Equation:
    h2 = 1.0 / (n + 1) ** 2

    def model() -> list[Expression]:
        # Zero-padded names: bytewise order, the order of eq.symbols and of
        # the vector u, is then index order.
        u = [var(f"u{i:06d}") for i in range(n)]
        left, right = [0.0] + u[:-1], u[1:] + [0.0]
        return [(left[i] - 2 * u[i] + right[i]) / h2 + exp(u[i]) for i in range(n)]
    return equation(model)


def grid(n: int) -> NDArray[np.float64]:
    """The interior points of the uniform grid with n of them."""
    return np.arange(1, n + 1) / (n + 1)


def solve(n: int, use_pattern: bool = False) -> Any:  # an OptimizeResult (scipy is untyped)
    eq = residual(n)
    if n <= 100:
        u0 = np.zeros(n)
    else:  # grid sequencing: start from the solution on a grid ten times coarser
        coarse = solve(n // 10, use_pattern).x
        u0 = CubicSpline(np.r_[0.0, grid(coarse.size), 1.0], np.r_[0.0, coarse, 0.0])(grid(n))
    # Up to N = 1000 LSMR can afford to resolve every component of a step; above,
    # the smooth ones are right already and only what the coarse grid lacks is left.
    maxiter = 15 * n if n <= 1000 else n
    # regularize=False: the plain Gauss-Newton step from LSMR (the default
    # damps it, which here only slows the smooth components further).
    options: dict[str, Any] = dict(method="trf", tr_solver="lsmr",
                                   tr_options={"atol": 1e-12, "btol": 1e-12, "maxiter": maxiter,
                                               "regularize": False})
    if use_pattern:
        return least_squares(eq, u0, jac_sparsity=eq.jacobian_sparsity, **options)
    # eq(u) is the residual vector; eq.jacobian(u, sparse=True) is (values, csr_array).
    return least_squares(eq, u0, jac=lambda u: eq.jacobian(u, sparse=True)[1], **options)


def newton(n: int) -> NDArray[np.float64]:
    """The same discrete solution by Newton's method with a direct sparse
    solve (the sparse Jacobian as it is), to check the answer against."""
    eq, u = residual(n), np.zeros(n)
    for _ in range(20):
        values, jacobian = eq.jacobian(u, sparse=True)
        step = spsolve(jacobian.tocsc(), values)
        u = u - step
        if np.max(np.abs(step)) < 1e-14:
            break
    return u


def main() -> None:
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 10_000
    reference = newton(n)
    for use_pattern in (False, True):
        start = time.perf_counter()
        result = solve(n, use_pattern)
        how = "jac_sparsity (finite differences)" if use_pattern else "sparse jac"
        print(f"N={n}, {how}: {result.message} cost = {result.cost:.2e}, "
              f"max|r| = {np.max(np.abs(result.fun)):.2e}, max u = {result.x.max():.8f}, "
              f"{result.njev} Jacobians at N, {time.perf_counter() - start:.2f} s in all; "
              f"max |u - Newton's u| = {np.max(np.abs(result.x - reference)):.1e}")


if __name__ == "__main__":
    main()
