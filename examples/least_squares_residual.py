"""Solve the discretised boundary value problem u'' + exp(u) = 0 on (0, 1), u = 0
at both ends, with scipy.optimize.least_squares and the sparse Jacobian.

The residual r_i = (u_{i-1} - 2 u_i + u_{i+1}) / h^2 + exp(u_i) has N outputs over
N symbols and a tridiagonal Jacobian (3N - 2 entries): at N = 10^4 a dense one
would take 800 MB, the sparse one 360 kB. Two ways to hand it to scipy:

  * jac=...: the exact sparse Jacobian at every iterate;
  * jac_sparsity=eq.jacobian_sparsity: scipy's finite differences, grouped by
    the pattern (three residual evaluations per Jacobian here).

Cost: the Jacobian itself takes well under a millisecond at N = 10^4; the
time goes into least_squares' LSMR solves of the N^2-conditioned steps. On a
shared 2-core machine N = 60 converges in well under a second, while N = 1000
did not finish within 100 s: pass a smaller N to try it quickly.

Run: python examples/least_squares_residual.py [N]
"""
import sys
import time
from typing import Any

import numpy as np
from scipy.optimize import least_squares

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


def solve(n: int, use_pattern: bool = False) -> Any:  # an OptimizeResult (scipy is untyped)
    eq = residual(n)
    u0 = np.zeros(n)
    # A sparse Jacobian makes least_squares solve its steps with LSMR. The
    # discrete Laplacian's condition number grows like N^2, so those solves
    # need tight tolerances and up to a few N iterations to give Newton-like
    # steps; with the defaults the steps stall.
    options: dict[str, Any] = dict(method="trf", tr_solver="lsmr",
                                   tr_options={"atol": 1e-14, "btol": 1e-14, "maxiter": 4 * n})
    if use_pattern:
        return least_squares(eq, u0, jac_sparsity=eq.jacobian_sparsity, **options)
    # eq(u) is the residual vector; eq.jacobian(u, sparse=True) is (values, csr_array).
    return least_squares(eq, u0, jac=lambda u: eq.jacobian(u, sparse=True)[1], **options)


def main() -> None:
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 10_000
    for use_pattern in (False, True):
        start = time.perf_counter()
        result = solve(n, use_pattern)
        how = "jac_sparsity (finite differences)" if use_pattern else "sparse jac"
        print(f"N={n}, {how}: {result.message} max|r| = {np.max(np.abs(result.fun)):.2e}, "
              f"max u = {result.x.max():.6f}, {result.njev} Jacobians, "
              f"{time.perf_counter() - start:.2f} s")


if __name__ == "__main__":
    main()
