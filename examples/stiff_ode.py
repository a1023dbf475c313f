"""Stiff ODEs with scipy.integrate.solve_ivp (BDF) and the sparse Jacobian:
Robertson's chemical kinetics (3 states), a 1-D Brusselator
reaction-diffusion system (2 species on N grid points, 2N states), and a
non-autonomous system whose time t is a parameter.

The right-hand side is an equation whose outputs are dy/dt, one per state;
the states are its symbols, named so that bytewise order is the order of y.
The Brusselator interleaves the species (c0001a, c0001b, c0002a, ...), so its
Jacobian is banded (bandwidth 2) and BDF factorises it with a sparse LU.

Time enters a non-autonomous right-hand side as a parameter (`param("t")`):
it is an input of every evaluation (`p=[t]`) but never a column of the
Jacobian, so the Jacobian BDF factorises is (states, states) as it stands.

Run: python examples/stiff_ode.py [N]     (N grid points, default 500: 1000 states)
"""
import sys
import time
from typing import Any

import numpy as np
from numpy.typing import ArrayLike, NDArray
from scipy.integrate import solve_ivp

from _vor import Equation, Expression, cos, equation, param, sin, var


def robertson() -> Equation:
    def model() -> tuple[Expression, Expression, Expression]:
        y1, y2, y3 = var("y1"), var("y2"), var("y3")
        return (-0.04 * y1 + 1e4 * y2 * y3,
                0.04 * y1 - 1e4 * y2 * y3 - 3e7 * y2 ** 2,
                3e7 * y2 ** 2)
    return equation(model)


def brusselator(n: int, a: float = 1.0, b: float = 3.0, alpha: float = 1.0 / 50) -> Equation:
    """u' = a + u^2 v - (b + 1) u + alpha u_xx, v' = b u - u^2 v + alpha v_xx on
    (0, 1), u = a and v = b / a at both ends, n interior points."""
    k = alpha * (n + 1) ** 2

    def model() -> list[Expression]:
        u = [var(f"c{i:05d}a") for i in range(n)]
        v = [var(f"c{i:05d}b") for i in range(n)]
        u_ends, v_ends = [a] + u + [a], [b / a] + v + [b / a]
        rates: list[Expression] = []
        for i in range(n):
            reaction = u[i] ** 2 * v[i]
            rates.append(a + reaction - (b + 1) * u[i]
                         + k * (u_ends[i] - 2 * u[i] + u_ends[i + 2]))
            rates.append(b * u[i] - reaction + k * (v_ends[i] - 2 * v[i] + v_ends[i + 2]))
        return rates
    return equation(model)


def brusselator_start(n: int, a: float = 1.0, b: float = 3.0) -> NDArray[np.float64]:
    x = np.arange(1, n + 1) / (n + 1)
    return np.column_stack([a + np.sin(2 * np.pi * x), np.full(n, b / a)]).ravel()


def prothero_robinson(n: int, stiffness: float = 1e4) -> Equation:
    """y_i' = -lambda_i (y_i - sin(t + i)) + cos(t + i), lambda_i from 1 to
    `stiffness`, coupled weakly to the next state; y_i = sin(t + i) solves it
    (the coupling vanishes on that solution)."""
    def model() -> list[Expression]:
        y = var("y", n)
        t = param("t")
        rates: list[Expression] = []
        for i in range(n):
            lam = stiffness ** (i / max(n - 1, 1))
            target = sin(t + i)
            coupling = 0.1 * (y[(i + 1) % n] - sin(t + (i + 1) % n))
            rates.append(-lam * (y[i] - target) + cos(t + i) + coupling)
        return rates
    return equation(model)


def integrate_forced(eq: Equation, y0: ArrayLike, t_end: float, **options: Any) -> Any:
    # t is the equation's one parameter: p=[t] at every call, and the Jacobian
    # has one column per state only.
    return solve_ivp(lambda t, y: eq(y, p=[t]), (0.0, t_end), y0, method="BDF",
                     jac=lambda t, y: eq.jacobian(y, sparse=True, p=[t])[1], **options)


def integrate(eq: Equation, y0: ArrayLike, t_end: float, **options: Any) -> Any:
    # Autonomous systems: t is not a symbol. eq(y) is dy/dt; the Jacobian is a
    # csr_array of shape (states, states). The result is solve_ivp's OdeResult
    # (Any: scipy ships no type information).
    return solve_ivp(lambda t, y: eq(y), (0.0, t_end), y0, method="BDF",
                     jac=lambda t, y: eq.jacobian(y, sparse=True)[1], **options)


def main() -> None:
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 500
    begin = time.perf_counter()
    result = integrate(robertson(), [1.0, 0.0, 0.0], 4e5, rtol=1e-6, atol=1e-10)
    print(f"Robertson to t = 4e5: y = {result.y[:, -1]}, {result.nfev} evaluations, "
          f"{result.njev} Jacobians, {time.perf_counter() - begin:.2f} s")
    begin = time.perf_counter()
    eq = brusselator(n)
    result = integrate(eq, brusselator_start(n), 10.0, rtol=1e-6, atol=1e-8)
    u = result.y[0::2, -1]
    print(f"Brusselator, {2 * n} states, to t = 10: {result.message} u in "
          f"[{u.min():.4f}, {u.max():.4f}], {result.nfev} evaluations, {result.njev} Jacobians, "
          f"{eq.jacobian_sparsity.nnz} Jacobian entries, {time.perf_counter() - begin:.2f} s")
    begin = time.perf_counter()
    forced = prothero_robinson(50)
    result = integrate_forced(forced, np.sin(np.arange(50.0)), 10.0, rtol=1e-8, atol=1e-10)
    error = np.max(np.abs(result.y[:, -1] - np.sin(10.0 + np.arange(50.0))))
    print(f"Prothero-Robinson, 50 states, t a parameter, to t = 10: error {error:.1e}, "
          f"{result.nfev} evaluations, {result.njev} Jacobians, "
          f"{time.perf_counter() - begin:.2f} s")


if __name__ == "__main__":
    main()
