"""Kernels of wide (split) programs side by side with the interpreter, in one
run: bound calls (eq.buffer), microseconds per call, best of a few
repetitions, and the compile time of each kernel (setting COMPILE options
compiles the Jacobian program; the first Hessian call compiles the Hessian
program).

Cases: the 1-D residual of end_to_end.py (N = 10^4) at one point, its value
and its sparse Jacobian; the Rosenbrock function (n = 1000), its sparse
Hessian at 1, 8 and 64 points with the default options (`points` 1), and at
64 points compiled for that batch size (`points` 64; compile time includes
the Jacobian and Hessian programs); the sparse Jacobian at one point of
bench/kernels.py's model whose 10^3 and 10^4 outputs all differ (no rows
repeat: straight segments only).

    PYTHONPATH=build/release/python python3 bench/split_kernels.py
"""
import time

import numpy as np

import _vor
from end_to_end import best_seconds, compiled_equation, vor_residual, vor_rosenbrock


def per_call_us(call, number):
    return best_seconds(call, repeat=7, number=number) * 1e6


def row(case, interpreted, compiled, seconds, number):
    ours = per_call_us(compiled, number)
    theirs = per_call_us(interpreted, number)
    print(f"| {case} | {ours:.3g} | {theirs:.3g} | {seconds:.2f} |", flush=True)


def residual():
    n = 10_000
    u = np.random.default_rng(2).uniform(0.0, 1.0, size=n)
    interpreted = vor_residual(n)
    compiled, seconds = compiled_equation(vor_residual(n))
    row("residual N=10^4, Jacobian, 1 point", interpreted.buffer(u.copy(), sparse=True),
        compiled.buffer(u.copy(), sparse=True), seconds, 20)
    start = time.perf_counter()
    value_call = compiled.buffer(u.copy(), _vor.Want.VALUE)
    value_call()
    seconds = time.perf_counter() - start
    row("residual N=10^4, value, 1 point", interpreted.buffer(u.copy(), _vor.Want.VALUE),
        value_call, seconds, 20)


def rosenbrock():
    n = 1000
    rng = np.random.default_rng(1)
    interpreted = vor_rosenbrock(n)
    compiled, seconds = compiled_equation(vor_rosenbrock(n))
    for points in (1, 8, 64):
        x = rng.uniform(-1.0, 1.0, size=(n, points) if points > 1 else n)
        call = compiled.buffer(x.copy(), _vor.Want.HESSIAN, sparse=True)
        start = time.perf_counter()
        call()
        first = time.perf_counter() - start if points == 1 else 0.0
        row(f"Rosenbrock n=1000, Hessian, {points} points",
            interpreted.buffer(x.copy(), _vor.Want.HESSIAN, sparse=True), call,
            seconds + first if points == 1 else 0.0, max(1, 64 // points))


def rosenbrock_with_points():
    """The kernel compiled for 64-point batches (`points` 64)."""
    n, points = 1000, 64
    x = np.random.default_rng(3).uniform(-1.0, 1.0, size=(n, points))
    eq = vor_rosenbrock(n)
    options = _vor._Options()
    options.backend, options.points = _vor.Backend.COMPILE, points
    start = time.perf_counter()
    eq._options = options
    call = eq.buffer(x.copy(), _vor.Want.HESSIAN, sparse=True)
    call()
    seconds = time.perf_counter() - start
    row("Rosenbrock n=1000, Hessian, 64 points, points=64",
        vor_rosenbrock(n).buffer(x.copy(), _vor.Want.HESSIAN, sparse=True), call, seconds, 1)


def distinct():
    from kernels import distinct_outputs
    for outputs in (1000, 10_000):
        make = distinct_outputs(outputs)
        x = np.random.default_rng(4).uniform(0.1, 2.0, size=100)
        compiled, seconds = compiled_equation(make())
        row(f"{outputs} distinct outputs, Jacobian, 1 point",
            make().buffer(x.copy(), sparse=True), compiled.buffer(x.copy(), sparse=True),
            seconds, 20)


def main():
    print("| case | kernel, us/call | interpreter, us/call | compile, s |")
    print("|---|---|---|---|", flush=True)
    residual()
    rosenbrock()
    rosenbrock_with_points()
    distinct()


if __name__ == "__main__":
    main()
