"""Large structured models at one point, side by side in one run: the bound
sparse derivative call of _vor, interpreted and compiled (Backend.COMPILE
with `veclib` AUTO), against a hand-vectorised numpy formula of the same
derivative and against CasADi's Function on its own matrix type.

Cases: the 1-D residual of end_to_end.py (N = 10^4), values and sparse
Jacobian; the Rosenbrock function (n = 1000), value, gradient and sparse
Hessian. The numpy formula computes what the bound call refreshes (the same
numbers: the script checks them against _vor's) into arrays made
beforehand, with the entries that never change written once. Times are
microseconds per call, the best over repetitions in which the runs take
turns (end_to_end.side_by_side).

    PYTHONPATH=build/release/python python3 bench/one_point_numpy.py
"""
import numpy as np

import _vor
from end_to_end import ca, casadi_residual, casadi_rosenbrock, side_by_side, vor_residual, vor_rosenbrock


def compiled(eq):
    options = _vor._Options()
    options.backend = _vor.Backend.COMPILE
    options.veclib = _vor.VecLib.AUTO
    eq._options = options
    return eq


def residual_numpy(n):
    """r and the Jacobian's CSR data (3n - 2 entries: row i holds columns
    i - 1, i, i + 1), the diagonal at every third entry from 0."""
    h2 = 1.0 / (n + 1) ** 2
    r = np.empty(n)
    e = np.empty(n)
    data = np.full(3 * n - 2, 1.0 / h2)  # the off-diagonal entries, once
    diagonal = data[::3]
    lap = np.empty(n)

    def call(u):
        np.exp(u, out=e)
        np.multiply(u, -2.0, out=lap)
        lap[1:] += u[:-1]
        lap[:-1] += u[1:]
        np.multiply(lap, 1.0 / h2, out=r)
        np.add(r, e, out=r)
        np.add(e, -2.0 / h2, out=diagonal)
        return r, data
    return call


def rosenbrock_numpy(n):
    """f, its gradient and the Hessian's CSR data (both triangles: row i
    holds columns i - 1, i, i + 1), the diagonal at every third entry from 0."""
    g = np.empty(n)
    data = np.empty(3 * n - 2)
    diagonal = data[::3]
    upper = data[1::3]  # (i, i + 1), i < n - 1
    lower = data[2::3]  # (i + 1, i)
    t = np.empty(n - 1)
    s = np.empty(n - 1)

    def call(x):
        a, b = x[:-1], x[1:]
        np.multiply(a, a, out=t)
        np.subtract(b, t, out=t)  # x_{i+1} - x_i^2
        np.subtract(1.0, a, out=s)  # 1 - x_i
        f = 100.0 * np.dot(t, t) + np.dot(s, s)
        g[:-1] = -400.0 * a * t - 2.0 * s
        g[-1] = 0.0
        g[1:] += 200.0 * t
        diagonal[:-1] = 1200.0 * a * a - 400.0 * b + 2.0
        diagonal[-1] = 0.0
        diagonal[1:] += 200.0
        np.multiply(a, -400.0, out=upper)
        lower[:] = upper
        return f, g, data
    return call


def residual():
    n = 10_000
    u = np.random.default_rng(2).uniform(0.0, 1.0, size=n)
    interpreted = vor_residual(n).buffer(u.copy(), sparse=True)
    kernel = compiled(vor_residual(n)).buffer(u.copy(), sparse=True)
    formula = residual_numpy(n)
    r, data = formula(u)
    interpreted()
    assert np.allclose(interpreted.value, r, rtol=1e-12)
    assert np.allclose(interpreted.jacobian.data, data, rtol=1e-12)
    runs = [interpreted, kernel, lambda: formula(u)]
    if ca is not None:
        jacobian, point = casadi_residual(n), ca.DM(u)
        runs.append(lambda: jacobian(point))
    return "residual N=10^4, values + sparse Jacobian", side_by_side(runs, number=20)


def rosenbrock():
    n = 1000
    x = np.random.default_rng(1).uniform(-1.0, 1.0, size=n)
    want = _vor.Want.HESSIAN
    interpreted = vor_rosenbrock(n).buffer(x.copy(), want, sparse=True)
    kernel = compiled(vor_rosenbrock(n)).buffer(x.copy(), want, sparse=True)
    kernel()  # compiles the Hessian program
    formula = rosenbrock_numpy(n)
    f, g, data = formula(x)
    interpreted()
    assert np.isclose(float(interpreted.value), f, rtol=1e-12)
    assert np.allclose(interpreted.jacobian, g, rtol=1e-12, atol=1e-12)
    assert np.allclose(interpreted.hessian.data, data, rtol=1e-12)
    runs = [interpreted, kernel, lambda: formula(x)]
    if ca is not None:
        _, hessian = casadi_rosenbrock(n)
        point = ca.DM(x)
        runs.append(lambda: hessian(point))
    return "Rosenbrock n=1000, value + gradient + sparse Hessian", side_by_side(runs, number=50)


def main():
    print("| case | interpreter µs | COMPILE, veclib AUTO µs | numpy formula µs | CasADi µs "
          "| interpreter / CasADi | COMPILE / numpy |")
    print("|---|---|---|---|---|---|---|")
    for case in (residual, rosenbrock):
        name, seconds = case()
        us = [t * 1e6 for t in seconds]
        theirs = us[3] if len(us) > 3 else float("nan")
        print(f"| {name} | {us[0]:.3g} | {us[1]:.3g} | {us[2]:.3g} | {theirs:.3g} "
              f"| {us[0] / theirs:.2f} | {us[1] / us[2]:.2f} |", flush=True)


if __name__ == "__main__":
    main()
