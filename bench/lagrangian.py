"""Weighted (Lagrangian) Hessians and archives of large constraint sets, side
by side with CasADi (SX Functions, its virtual machine, one thread) in one
run. Prints two tables; see docs/benchmarks.md for what each row measures.

1. LUKVLE1 (the Luksan-Vlcek problem 5.1 of the CUTEst set): n variables,
   the objective and n - 2 equality constraints as one equation of n - 1
   outputs; the lower triangle of H = sigma * Hf + sum_k lambda_k Hc_k,
   sparse, per call: `eq.hessian(x, weights=w, sparse=True, triangle="lower")`
   (one-shot) and a bound call refreshed in place, against a CasADi Function
   of tril(hessian(sigma f + lambda^T g, x)) called with DMs; the build
   (recording and the first weighted Hessian, against making the Function)
   is the best of three, one at n > 10^4, after a small problem on each
   side has paid for first uses. Also the
   colourings' product counts on the union pattern: distance-2 (greedy,
   natural order) and star (greedy, largest degree first, as the plan
   colours; the plan keeps the smaller) and a greedy acyclic colouring,
   which would need substitution to recover entries.
2. A 6,002 x 9,003 constraint set (the trapezoidal discretisation of a
   periodic 3-state system over 3,001 steps): the time to save and to load
   the equation's archive after its sparse Jacobian was evaluated and the
   archive's size, against CasADi's Function of (g, jacobian(g, z)) saved
   with Function.save and read with Function.load.

Run with the module on PYTHONPATH:
    tools/toolchain sh -c 'PYTHONPATH=build/release/python python3 bench/lagrangian.py [n ...]'
"""
import gc
import math
import os
import sys
import tempfile
import time

import numpy as np

import _vor
from _vor import equation, var

try:
    import casadi as ca
except ImportError:
    ca = None


def best_seconds(run, repeat=5, number=1):
    enabled = gc.isenabled()
    gc.disable()
    try:
        best = math.inf
        for _ in range(repeat):
            start = time.perf_counter()
            for _ in range(number):
                run()
            best = min(best, (time.perf_counter() - start) / number)
        return best
    finally:
        if enabled:
            gc.enable()


def calls_for(seconds):
    """Enough calls per repetition for about 20 ms."""
    return max(1, int(0.02 / max(seconds, 1e-9)))


# --- LUKVLE1 --------------------------------------------------------------

def lukvle1(m, x):
    """(objective, constraints) of Luksan-Vlcek 5.1 in the algebra `m`."""
    n = len(x)
    f = sum(100 * (x[i] ** 2 - x[i + 1]) ** 2 + (x[i] - 1) ** 2 for i in range(n - 1))
    g = [3 * x[k + 1] ** 3 + 2 * x[k + 2] - 5
         + m.sin(x[k + 1] - x[k + 2]) * m.sin(x[k + 1] + x[k + 2]) + 4 * x[k + 1]
         - x[k] * m.exp(x[k] - x[k + 1]) - 3 for k in range(n - 2)]
    return f, g


def vor_lukvle1(n):
    def model():
        x = var("x", n)
        f, g = lukvle1(_vor, x)
        return [f, *g]
    return equation(model)


def casadi_lukvle1(n):
    x = ca.SX.sym("x", n)
    w = ca.SX.sym("w", n - 1)  # sigma, then the multipliers
    f, g = lukvle1(ca, [x[i] for i in range(n)])
    lagrangian = w[0] * f + ca.dot(w[1:], ca.vertcat(*g))
    return ca.Function("h", [x, w], [ca.tril(ca.hessian(lagrangian, x)[0])])


def greedy_distance2(rows):
    n = len(rows)
    color = [-1] * n
    for v in range(n):
        taken = {color[u] for w in rows[v] for u in rows[w] if u != v and color[u] >= 0}
        c = 0
        while c in taken:
            c += 1
        color[v] = c
    return max(color) + 1 if n else 0


def greedy_star(rows):
    """The plan's star colouring rule (derive/weighted_hessian.cpp), largest
    degree first."""
    n = len(rows)
    adj = [[u for u in r if u != v] for v, r in enumerate(rows)]
    color = [-1] * n
    for v in sorted(range(n), key=lambda v: -len(adj[v])):
        forbidden = {color[w] for w in adj[v] if color[w] >= 0}
        for w in adj[v]:
            for x in adj[w]:
                if x == v or color[x] < 0:
                    continue
                if color[w] < 0 or any(y != w and color[y] == color[w] for y in adj[x]):
                    forbidden.add(color[x])
        c = 0
        while c in forbidden:
            c += 1
        color[v] = c
    return max(color) + 1 if n else 0


def greedy_acyclic(rows):
    """Greedy acyclic colouring: proper, and no cycle in two colours (each
    candidate checked by a search over the vertices of the two colours)."""
    n = len(rows)
    adj = [[u for u in r if u != v] for v, r in enumerate(rows)]
    color = [-1] * n
    for v in range(n):
        c = 0
        while True:
            if any(color[w] == c for w in adj[v]):
                c += 1
                continue
            by_color = {}
            for w in adj[v]:
                by_color.setdefault(color[w], []).append(w)
            cycle = False
            for d, same in by_color.items():
                if d < 0 or len(same) < 2:
                    continue
                # a path between two of them over colours c and d closes a cycle
                seen, stack = {same[0]}, [same[0]]
                while stack and not cycle:
                    a = stack.pop()
                    for b in adj[a]:
                        if b != v and b not in seen and color[b] in (c, d):
                            if b in same:
                                cycle = True
                                break
                            seen.add(b)
                            stack.append(b)
                if cycle:
                    break
            if not cycle:
                break
            c += 1
        color[v] = c
    return max(color) + 1 if n else 0


def build_repeats(n):
    """Builds timed per size (best taken): three up to 10^4, one above."""
    return 3 if n <= 10_000 else 1


def lagrangian_rows(sizes):
    # One small problem first on each side, so that no row pays for the
    # first use of anything (imports, first allocations).
    small = np.linspace(-0.5, 0.5, 10)
    vor_lukvle1(10).hessian(small, weights=small[1:], sparse=True, triangle="lower")
    if ca is not None:
        casadi_lukvle1(10)(small, small[1:])
    rows = []
    for n in sizes:
        rng = np.random.default_rng(n)
        x = rng.uniform(-1.0, 1.0, n)
        w = rng.uniform(-1.0, 1.0, n - 1)
        built = math.inf
        for _ in range(build_repeats(n)):
            gc.collect()
            start = time.perf_counter()
            eq = vor_lukvle1(n)
            h = eq.hessian(x, weights=w, sparse=True, triangle="lower")[2]
            built = min(built, time.perf_counter() - start)
        one_shot = lambda: eq.hessian(x, weights=w, sparse=True, triangle="lower")
        bound = eq.buffer(x.copy(), _vor.Want.HESSIAN, sparse=True, weights=w.copy(),
                          triangle="lower")
        bound()
        ours = best_seconds(one_shot, number=calls_for(best_seconds(one_shot, 1)))
        ours_bound = best_seconds(bound, number=calls_for(best_seconds(bound, 1)))
        theirs = theirs_build = None
        if ca is not None:
            theirs_build = math.inf
            for _ in range(build_repeats(n)):
                gc.collect()
                start = time.perf_counter()
                function = casadi_lukvle1(n)
                theirs_build = min(theirs_build, time.perf_counter() - start)
            xd, wd = ca.DM(x), ca.DM(w)
            difference = abs(function(xd, wd).sparse() - h)
            assert difference.max() <= 1e-9 * max(1.0, abs(h).max())
            call = lambda: function(xd, wd)
            theirs = best_seconds(call, number=calls_for(best_seconds(call, 1)))
        rows.append((n, h.nnz, ours, ours_bound, theirs, built, theirs_build))
    return rows


def coloring_rows(n=1000):
    eq = vor_lukvle1(n)
    pattern = eq.hessian_sparsity(None)
    rows = [list(pattern.indices[pattern.indptr[i]:pattern.indptr[i + 1]]) for i in range(n)]
    return greedy_distance2(rows), greedy_star(rows), greedy_acyclic(rows)


# --- the constraint set ---------------------------------------------------

STEPS = 3001


def constraints(m, x, y, u, h=0.01):
    n = len(x)
    g = []
    for i in range(n):
        j = (i + 1) % n
        g.append(x[j] - x[i] - h * (y[i] * m.cos(u[i]) + y[j] * m.cos(u[j])) / 2)
        g.append(y[j] - y[i] - h * (m.sin(x[i]) * u[i] + m.sin(x[j]) * u[j]) / 2)
    return g


def vor_constraints(n=STEPS):
    def model():
        x, y, u = var("x", n), var("y", n), var("z", n)
        return constraints(_vor, x, y, u)
    return equation(model)


def casadi_constraints(n=STEPS):
    z = ca.SX.sym("z", 3 * n)
    x, y, u = ([z[k * n + i] for i in range(n)] for k in range(3))
    g = ca.vertcat(*constraints(ca, x, y, u))
    return ca.Function("J", [z], [g, ca.jacobian(g, z)])


def archive_rows():
    folder = tempfile.mkdtemp()
    rows = []
    start = time.perf_counter()
    eq = vor_constraints()
    point = np.random.default_rng(2).uniform(-1, 1, eq.arity)
    jacobian = eq.jacobian(point, sparse=True)[1]
    build = time.perf_counter() - start
    path = os.path.join(folder, "g.vorgraph")
    save = best_seconds(lambda: eq.save(path), repeat=3)
    load = best_seconds(lambda: _vor.load(path), repeat=3)
    size = os.path.getsize(path)
    assert np.array_equal(_vor.load(path).jacobian(point, sparse=True)[1].data, jacobian.data)
    theirs = None
    if ca is not None:
        start = time.perf_counter()
        function = casadi_constraints()
        their_build = time.perf_counter() - start
        their_path = os.path.join(folder, "g.casadi")
        their_save = best_seconds(lambda: function.save(their_path), repeat=3)
        their_load = best_seconds(lambda: ca.Function.load(their_path), repeat=3)
        theirs = (their_save, their_load, os.path.getsize(their_path), their_build)
    rows.append((f"{eq.outputs} x {eq.arity}, Jacobian {jacobian.nnz} entries",
                 (save, load, size, build), theirs))
    # The same archive once every output's Hessian plan exists as well.
    start = time.perf_counter()
    eq.hessian_sparsity(0)
    plans = time.perf_counter() - start
    save = best_seconds(lambda: eq.save(path), repeat=3)
    load = best_seconds(lambda: _vor.load(path), repeat=3)
    rows.append((f"the same with its {eq.outputs} Hessian plans ({plans:.2f} s to build)",
                 (save, load, os.path.getsize(path), None), None))
    return rows


def ms(seconds):
    return "-" if seconds is None else f"{seconds * 1e3:.3f}"


def us(seconds):
    return "-" if seconds is None else f"{seconds * 1e6:.1f}"


def main(argv):
    sizes = [int(a) for a in argv] or [1000, 10_000, 100_000]
    print(f"_vor {_vor.__version__}, CasADi {ca.__version__ if ca else 'missing'}, "
          f"Python {sys.version.split()[0]}")
    print("\nLUKVLE1 weighted Hessian, lower triangle, sparse, per call (us)")
    print(f"{'n':>7} {'nnz':>7} {'one-shot':>10} {'bound':>10} {'CasADi':>10} "
          f"{'ratio':>7} {'build ms':>10} {'CasADi build ms':>16}")
    for n, nnz, ours, bound, theirs, build, their_build in lagrangian_rows(sizes):
        ratio = "-" if theirs is None else f"{bound / theirs:.3f}"
        print(f"{n:>7} {nnz:>7} {us(ours):>10} {us(bound):>10} {us(theirs):>10} {ratio:>7} "
              f"{ms(build):>10} {ms(their_build):>16}")
    d2, star, acyclic = coloring_rows()
    print(f"\nproducts (colours) on the union pattern, n = 1000: distance-2 {d2}, star {star}, "
          f"acyclic {acyclic} (needs substitution)")
    print("\nconstraint set archive: save ms, load ms, bytes (build s)")
    for what, ours, theirs in archive_rows():
        save, load, size, build = ours
        line = f"{what}: _vor {ms(save)} / {ms(load)} / {size}"
        if build is not None:
            line += f" (build {build:.2f} s)"
        if theirs is not None:
            line += (f"; CasADi {ms(theirs[0])} / {ms(theirs[1])} / {theirs[2]} "
                     f"(build {theirs[3]:.2f} s); size ratio {size / theirs[2]:.2f}")
        print(line)


if __name__ == "__main__":
    main(sys.argv[1:])
