"""Equations of motion of an n-link pendulum from its Lagrangian, derived inside
the model with gradient and jacobian, and checked against a SymPy derivation.

Link i (unit mass, unit length) hangs at angle q[i] from the vertical. With
L(q, dq) = T - V, the Euler-Lagrange equations read

    M(q) ddq + (d/dq dL/ddq) dq - dL/dq = 0,    M = d2L / ddq2,

and the model returns their left-hand side as a residual of q, dq and ddq.
Its Jacobian with respect to ddq is the mass matrix, so one linear solve gives
the accelerations.
"""
from typing import Any

import numpy as np
from numpy.typing import NDArray

import _vor
from _vor import Equation, Expression, equation, var

G = 9.81


def lagrangian(q: list[Any], dq: list[Any], cos: Any, sin: Any) -> Any:
    """T - V of the chain, written once for any algebra with cos and sin."""
    x_dot: Any = 0.0
    y_dot: Any = 0.0
    height: Any = 0.0
    kinetic: Any = 0.0
    potential: Any = 0.0
    for i in range(len(q)):
        x_dot = x_dot + cos(q[i]) * dq[i]
        y_dot = y_dot + sin(q[i]) * dq[i]
        height = height - cos(q[i])
        kinetic = kinetic + 0.5 * (x_dot * x_dot + y_dot * y_dot)
        potential = potential + G * height
    return kinetic - potential


def residual_model(n: int) -> list[Expression]:
    """The Euler-Lagrange residual, one Expression per link."""
    q, dq, ddq = var("q", n), var("v", n), var("a", n)
    L = lagrangian(q, dq, _vor.cos, _vor.sin)
    momentum = _vor.gradient(L, dq)           # dL/ddq, one per link
    force = _vor.gradient(L, q)               # dL/dq
    mass = _vor.jacobian(momentum, dq)        # d2L/ddq2
    coupling = _vor.jacobian(momentum, q)     # d/dq dL/ddq
    return [_vor.dot(mass[i], ddq) + _vor.dot(coupling[i], dq) - force[i] for i in range(n)]


def equations_of_motion(n: int) -> Equation:
    # Symbols a*, q*, v*: accelerations, angles, velocities, in that order.
    return equation(lambda: residual_model(n))


def accelerations(eq: Equation, q: NDArray[np.float64], dq: NDArray[np.float64]) -> Any:
    """ddq at (q, dq): the residual is linear in ddq with the mass matrix as slope."""
    n = len(q)
    point = np.concatenate([np.zeros(n), q, dq])
    value, jacobian = eq.jacobian(point)
    mass = np.atleast_2d(jacobian)[:, :n]  # one link: the Jacobian is one row
    return np.linalg.solve(mass, -np.atleast_1d(value))


def sympy_residual(n: int) -> Any:
    """The same residual derived by SymPy, as a function of (ddq, q, dq)."""
    import sympy  # type: ignore[import-untyped]

    q = sympy.symbols(f"q:{n}")
    dq = sympy.symbols(f"v:{n}")
    ddq = sympy.symbols(f"a:{n}")
    L = lagrangian(list(q), list(dq), sympy.cos, sympy.sin)
    rows = []
    for i in range(n):
        p = sympy.diff(L, dq[i])
        dt = sum(sympy.diff(p, dq[j]) * ddq[j] + sympy.diff(p, q[j]) * dq[j] for j in range(n))
        rows.append(dt - sympy.diff(L, q[i]))
    return sympy.lambdify([ddq, q, dq], rows, "numpy")


if __name__ == "__main__":
    n = 3
    eq = equations_of_motion(n)
    rng = np.random.default_rng(1)
    q, dq, ddq = rng.uniform(-1.0, 1.0, size=(3, n))
    ours = eq(np.concatenate([ddq, q, dq]))
    theirs = np.array(sympy_residual(n)(ddq, q, dq))
    print(eq, "residual vs SymPy, largest difference:", np.max(np.abs(ours - theirs)))
    print("accelerations at rest, hanging at an angle:", accelerations(eq, q, np.zeros(n)))
