"""The COPS hanging chain, solved with IPOPT in process.

A chain of length L = 4 hangs between heights a = 1 at t = 0 and b = 3 at
t = 1. Its shape x(t) minimises the potential energy, the integral of
x sqrt(1 + u^2) with u = x', among curves of that length. On nh intervals
of the trapezoidal rule the symbols are the slopes u000.. and the heights
x000.. (2 (nh + 1) of them, slopes first in bytewise order), with nh
equations x[j+1] - x[j] = h (u[j] + u[j+1]) / 2 and one for the length; the
end heights are bounds.

    python examples/hanging_chain.py [nh]
"""

import sys

import numpy as np
from numpy.typing import NDArray
from scipy.optimize import NonlinearConstraint, OptimizeResult

import _vor

A, B, LENGTH = 1.0, 3.0, 4.0


def trapezoid(values: list[_vor.Expression], h: float) -> _vor.Expression:
    inner = values[1]
    for value in values[2:-1]:
        inner = inner + value
    return h * (inner + 0.5 * (values[0] + values[-1]))


def problem(nh: int) -> tuple[_vor.Equation, _vor.Equation]:
    h = 1.0 / nh

    def energy() -> _vor.Expression:
        u, x = _vor.var("u", nh + 1), _vor.var("x", nh + 1)
        return trapezoid([x[j] * _vor.sqrt(1 + u[j] ** 2) for j in range(nh + 1)], h)

    def constraints() -> list[_vor.Expression]:
        u, x = _vor.var("u", nh + 1), _vor.var("x", nh + 1)
        slopes = [x[j + 1] - x[j] - 0.5 * h * (u[j] + u[j + 1]) for j in range(nh)]
        length = trapezoid([_vor.sqrt(1 + u[j] ** 2) for j in range(nh + 1)], h) - LENGTH
        return slopes + [length]

    return _vor.equation(energy), _vor.equation(constraints)


def start(nh: int) -> NDArray[np.float64]:
    t = np.linspace(0.0, 1.0, nh + 1)
    x = 4 * abs(B - A) * t * (0.5 * t - 0.25) + A
    u = 4 * abs(B - A) * (t - 0.25)
    return np.concatenate([u, x])


def solve(nh: int, method: str = "ipopt") -> OptimizeResult:
    f, g = problem(nh)
    bounds: list[tuple[float | None, float | None]] = [(None, None)] * (2 * (nh + 1))
    bounds[nh + 1] = (A, A)  # x(0)
    bounds[-1] = (B, B)  # x(1)
    return _vor.minimize(f, start(nh), bounds=bounds,
                         constraints=[NonlinearConstraint(g, 0.0, 0.0)], method=method)


def main() -> None:
    nh = int(sys.argv[1]) if len(sys.argv) > 1 else 800
    res = solve(nh)
    x = res.x[nh + 1:]
    print(f"nh = {nh}: energy {res.fun:.7f} in {res.nit} iterations ({res.message}); "
          f"lowest point {x.min():.4f} at t = {np.argmin(x) / nh:.3f}")


if __name__ == "__main__":
    main()
