"""A parameter sweep: one problem re-solved for 50 values of a parameter.

The COPS hanging chain of examples/hanging_chain.py, with its length L a
parameter (`param("L")`) of the constraint equation instead of a number: the
equations, their derivative plans and programs and IPOPT's structure are
built once, and each of the 50 solves, from L = 2.5 to L = 5 and started at
the previous shape, binds the new L and runs IPOPT alone. A longer chain
hangs lower: its lowest point falls with L.

    python examples/parameter_sweep.py [nh]
"""

import sys
import time

import numpy as np
from numpy.typing import NDArray
from scipy.optimize import NonlinearConstraint, OptimizeResult

import _vor
from hanging_chain import A, B, start, trapezoid


def problem(nh: int) -> tuple[_vor.Equation, _vor.Equation]:
    """The chain's energy and its constraints, the length L a parameter."""
    h = 1.0 / nh

    def energy() -> _vor.Expression:
        u, x = _vor.var("u", nh + 1), _vor.var("x", nh + 1)
        return trapezoid([x[j] * _vor.sqrt(1 + u[j] ** 2) for j in range(nh + 1)], h)

    def constraints() -> list[_vor.Expression]:
        u, x = _vor.var("u", nh + 1), _vor.var("x", nh + 1)
        length = _vor.param("L")
        slopes = [x[j + 1] - x[j] - 0.5 * h * (u[j] + u[j + 1]) for j in range(nh)]
        arc = trapezoid([_vor.sqrt(1 + u[j] ** 2) for j in range(nh + 1)], h)
        return slopes + [arc - length]

    return _vor.equation(energy), _vor.equation(constraints)


def sweep(f: _vor.Equation, g: _vor.Equation, lengths: NDArray[np.float64],
          method: str = "ipopt") -> list[OptimizeResult]:
    """Solves the chain of problem(nh) for each length, each solve started at
    the last shape."""
    nh = len(f.symbols) // 2 - 1
    bounds: list[tuple[float | None, float | None]] = [(None, None)] * (2 * (nh + 1))
    bounds[nh + 1] = (A, A)  # x(0)
    bounds[-1] = (B, B)  # x(1)
    chain = [NonlinearConstraint(g, 0.0, 0.0)]
    x0 = start(nh)
    results = []
    for length in lengths:
        # The objective has no parameters: p by name serves the constraints.
        res = _vor.minimize(f, x0, p={"L": float(length)}, bounds=bounds,
                            constraints=chain, method=method)
        results.append(res)
        if res.success:
            x0 = res.x
    return results


def main() -> None:
    nh = int(sys.argv[1]) if len(sys.argv) > 1 else 400
    lengths = np.linspace(2.5, 5.0, 50)
    f, g = problem(nh)
    sweep(f, g, lengths[:1])  # the first solve builds the derivatives, loads IPOPT
    begin = time.perf_counter()
    results = sweep(f, g, lengths)
    seconds = time.perf_counter() - begin
    for length, res in list(zip(lengths, results))[::7]:
        print(f"L = {length:.3f}: energy {res.fun:.6f}, lowest point "
              f"{res.x[nh + 1:].min():.4f}, {res.nit} iterations")
    solved = sum(bool(res.success) for res in results)
    print(f"{solved} of {len(results)} solved in {seconds:.3f} s, "
          f"{1e3 * seconds / len(results):.2f} ms a solve, nothing rebuilt")


if __name__ == "__main__":
    main()
