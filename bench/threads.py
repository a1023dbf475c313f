"""Large batches on k pinned cores, in one run: _vor with `threads = 0` (every
core of its affinity) beside numba's `@njit(parallel=True)` loop and CasADi's
`map(N, "thread", k)`, for k = 1, 2, 3 (each k a child process pinned with
taskset to cores 0 .. k-1). 10^6 points of the 30-operation model of
bench/kernels.py, values and value + gradient, ns/point: the interpreter and
COMPILE kernels with veclib AUTO. Then batches of 64 points with threads 0
and 1, ns/point, which must be as fast (they run on one thread). Prints one
table (recorded in bench/results/threads-*.txt, docs/threads.md).

    PYTHONPATH=build/release/python python3 bench/threads.py [--cores 1,2,3] [--cpus 0,1,2]

(--cpus: the CPUs to pin to, k taking the first k; on a shared machine pick
the idle ones.)

Wall-clock time (the threads' work is the point), the best of several runs.
The machine may be shared: the parent prints the load average before and
after.
"""
import json
import os
import subprocess
import sys

import numpy as np

from _vor import Backend, VecLib
from end_to_end import best_seconds
from kernels import model, numba, numba_loops, vor_equation

try:
    import casadi as ca
except ImportError:
    ca = None

POINTS = 10**6
SMALL = 64


def vor_threaded(backend, threads):
    eq = vor_equation(backend, VecLib.AUTO if backend == Backend.COMPILE else VecLib.NONE)
    o = eq._options
    o.threads = threads
    eq._options = o
    return eq


def numba_parallel():
    return numba_loops(parallel=True)


def casadi_maps(k, n):
    X = ca.SX.sym("x", 3)
    f = model(ca, X[0], X[1], X[2])
    value = ca.Function("f", [X], [f])
    grad = ca.Function("g", [X], [f, ca.gradient(f, X)])
    return value.map(n, "thread", k), grad.map(n, "thread", k)


def child(k):
    """The cells of one k: {row: ns/point}."""
    cells = {}
    p = np.random.default_rng(0).uniform(0.1, 2.0, size=(3, POINTS))
    for name, backend in [("interpreter", Backend.INTERPRET), ("COMPILE AUTO", Backend.COMPILE)]:
        eq = vor_threaded(backend, 0)
        for what, run in [("values", lambda: eq(p)), ("value+gradient", lambda: eq.jacobian(p))]:
            run()
            cells[f"{what}: _vor {name}"] = best_seconds(run, repeat=5) / POINTS * 1e9
    if numba is not None:
        numba.set_num_threads(k)
        values, gradients = numba_parallel()
        out, out4 = np.empty(POINTS), np.empty((4, POINTS))
        for what, run in [("values", lambda: values(p, out)),
                          ("value+gradient", lambda: gradients(p, out4))]:
            run()
            cells[f"{what}: numba parallel"] = best_seconds(run, repeat=5) / POINTS * 1e9
    if ca is not None:
        value, grad = casadi_maps(k, POINTS)
        for what, F in [("values", value), ("value+gradient", grad)]:
            run = lambda: F(p)
            run()
            cells[f"{what}: CasADi map thread"] = best_seconds(run, repeat=3) / POINTS * 1e9
    small = p[:, :SMALL].copy()
    for name, backend in [("interpreter", Backend.INTERPRET), ("COMPILE AUTO", Backend.COMPILE)]:
        for threads in (1, 0):
            eq = vor_threaded(backend, threads)
            run = lambda: eq.jacobian(small)
            run()
            cells[f"64 points value+gradient: _vor {name} threads={threads}"] = (
                best_seconds(run, repeat=7, number=2000) / SMALL * 1e9)
    return cells


def load():
    return " ".join(f"{v:.2f}" for v in os.getloadavg())


def main():
    if len(sys.argv) == 3 and sys.argv[1] == "--child":
        print(json.dumps(child(int(sys.argv[2]))))
        return
    arguments = dict(zip(sys.argv[1::2], sys.argv[2::2]))
    cores = [int(c) for c in arguments.get("--cores", "1,2,3").split(",")]
    cpus = arguments.get("--cpus", ",".join(str(c) for c in range(max(cores)))).split(",")
    print(f"load average before: {load()} ({os.cpu_count()} CPUs); pinned to CPUs {cpus}")
    results = {}
    for k in cores:
        pinned = ["taskset", "-c", ",".join(cpus[:k]), sys.executable, __file__, "--child", str(k)]
        out = subprocess.run(pinned, check=True, capture_output=True, text=True).stdout
        results[k] = json.loads(out.splitlines()[-1])
    print(f"load average after: {load()}")
    rows = list(results[cores[0]])
    width = max(len(r) for r in rows)
    print(f"{'ns/point, 10^6 points unless stated':<{width}} " +
          " ".join(f"{f'k={k}':>9}" for k in cores) +
          (f" {f'k={cores[-1]}/k={cores[0]}':>11}" if len(cores) > 1 else ""))
    for row in rows:
        line = f"{row:<{width}} " + " ".join(f"{results[k][row]:9.2f}" for k in cores)
        if len(cores) > 1 and not row.startswith("64"):
            line += f" {results[cores[0]][row] / results[cores[-1]][row]:10.2f}x"
        print(line)
    # Kernels against numba's parallel loop at the same k.
    if numba is not None:
        for what in ("values", "value+gradient"):
            ratios = " ".join(
                f"{results[k][f'{what}: _vor COMPILE AUTO'] / results[k][f'{what}: numba parallel']:9.2f}"
                for k in cores)
            print(f"{f'{what}: COMPILE AUTO / numba parallel':<{width}} {ratios}")


if __name__ == "__main__":
    main()
