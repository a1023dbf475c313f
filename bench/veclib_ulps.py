"""Measures how far the vector library (veclib LIBMVEC) strays from the C
library the interpreter calls, in ulps, per elementary function, over a large
random sample in each function's domain plus special values. Prints a table
for docs/jit.md.

    tools/toolchain sh -c 'PYTHONPATH=build/release/python python3 bench/veclib_ulps.py'
"""
import numpy as np

import _vor
from _vor import Backend, VecLib, _Options, equation, var

# name, arity, sample range
FUNCTIONS = [
    ("sin", 1, (-1e3, 1e3)), ("cos", 1, (-1e3, 1e3)), ("tan", 1, (-1e3, 1e3)),
    ("exp", 1, (-745, 710)), ("log", 1, (0, 1e300)), ("log10", 1, (0, 1e300)),
    ("cbrt", 1, (-1e300, 1e300)), ("asin", 1, (-1, 1)), ("acos", 1, (-1, 1)),
    ("atan", 1, (-1e3, 1e3)), ("sinh", 1, (-710, 710)), ("cosh", 1, (-710, 710)),
    ("tanh", 1, (-20, 20)), ("asinh", 1, (-1e300, 1e300)), ("acosh", 1, (1, 1e300)),
    ("atanh", 1, (-1, 1)), ("pow", 2, (0, 30)), ("atan2", 2, (-1e3, 1e3)),
    ("hypot", 2, (-1e300, 1e300)),
]
SPECIALS = [0.0, -0.0, 1.0, -1.0, 0.5, 5e-324, 1e-310, 1e300, -1e300, np.inf, -np.inf, np.nan]


def ulps(a, b):
    same = (a == b) | (np.isnan(a) & np.isnan(b))
    ia = np.abs(a).view(np.int64)
    ib = np.abs(b).view(np.int64)
    d = np.abs(ia - ib).astype(np.float64)  # exact: the differences are small
    d = np.where(np.signbit(a) == np.signbit(b), d, np.inf)
    return np.where(same, 0.0, d)


def sample(rng, low, high, n):
    # Half uniform in the range, half log-uniform in magnitude within it.
    u = rng.uniform(low, high, n // 2)
    top = max(abs(low), abs(high))
    m = np.exp(rng.uniform(np.log(1e-300), np.log(top), n - n // 2))
    m = np.clip(m * np.where(rng.random(m.size) < 0.5, -1, 1), low, high)
    return np.concatenate([SPECIALS, u, m])


def main(n=1_000_000):
    rng = np.random.default_rng(1)
    print(f"| function | worst ulps, 4 lanes | worst ulps, 8 lanes | points |")
    print("|---|---|---|---|")
    for name, arity, (low, high) in FUNCTIONS:
        f = getattr(_vor, name)
        def model():
            return f(var("x")) if arity == 1 else f(var("x"), var("y"))
        x = [sample(rng, low, high, n) for _ in range(arity)]
        if arity == 2:
            x[1] = rng.permutation(x[1])
            if name == "pow":
                x[1] = rng.uniform(-30, 30, x[1].size)
                x[1][: len(SPECIALS)] = SPECIALS
        points = np.array(x)
        reference = equation(model)(points)
        worst = []
        for lanes in (4, 8):
            eq = equation(model)
            o = _Options()
            o.backend, o.points, o.veclib, o.lanes = Backend.COMPILE, points.shape[1], VecLib.LIBMVEC, lanes
            eq._options = o
            worst.append(ulps(reference, eq(points)).max())
        print(f"| {name} | {worst[0]:g} | {worst[1]:g} | {points.shape[1]} |")


if __name__ == "__main__":
    main()
