"""End-to-end timings of _vor through its Python surface, side by side with
CasADi (SX graphs, its virtual machine, one thread) where CasADi has an
equivalent. Prints one table: case, _vor, CasADi and their ratio (CasADi time
divided by _vor time, so above 1 means _vor is faster).

Run it with the module on PYTHONPATH (tools/dev bench does); name cases
(rosenbrock, sparse_jacobian, ...) to run only those. Every timing is
the best of a few repetitions measured with time.perf_counter, with the
garbage collector off; build timings start from nothing each repetition.
See docs/benchmarks.md for what each case measures.
"""
import gc
import math
import os
import platform
import sys
import time
from types import SimpleNamespace

import numpy as np

import _vor
from _vor import equation, var

try:
    import casadi as ca
except ImportError:  # the table then has no CasADi column values
    ca = None

POINTS = 1_000_000
ROSENBROCK_SYMBOLS = 1000
RESIDUAL_SIZE = 10_000


def best_seconds(run, repeat=3, number=1, clock=time.perf_counter):
    """The best over `repeat` runs of the time per call of `number` calls,
    by `clock` (time.thread_time: this thread's CPU time, which leaves out
    the time other processes hold the core)."""
    enabled = gc.isenabled()
    gc.disable()
    try:
        best = math.inf
        for _ in range(repeat):
            start = clock()
            for _ in range(number):
                run()
            best = min(best, (clock() - start) / number)
        return best
    finally:
        if enabled:
            gc.enable()


# --- models, written once for both libraries ---------------------------------

VOR = SimpleNamespace(sin=_vor.sin, cos=_vor.cos, exp=_vor.exp, log=_vor.log, sqrt=_vor.sqrt,
                      atan2=_vor.atan2, tanh=_vor.tanh, hypot=_vor.hypot, cosh=_vor.cosh,
                      max=_vor.max, min=_vor.min)
if ca is not None:
    CA = SimpleNamespace(sin=ca.sin, cos=ca.cos, exp=ca.exp, log=ca.log, sqrt=ca.sqrt,
                         atan2=ca.atan2, tanh=ca.tanh, hypot=ca.hypot, cosh=ca.cosh,
                         max=ca.fmax, min=ca.fmin)


def small_model(m, x, y):
    """About 30 operations of two symbols."""
    a = m.sin(x) * m.cos(y)
    b = m.exp(-(x * x + y * y) / 4)
    c = m.log(1 + x * x) + m.sqrt(1 + y * y)
    d = m.atan2(y, x) * m.tanh(x - y)
    e = m.hypot(x, y) / (2 + m.cosh(y / 3))
    g = m.max(a, b) - m.min(c, d)
    return a + b + c + d + e + g


def arithmetic_model(x, y):
    """45 additions and multiplications (the same in both libraries)."""
    s = x
    for k in range(15):
        s = s * y + (x + 0.5 * k)
    return s


def vor_small():
    return equation(lambda: small_model(VOR, var("x"), var("y")))


def casadi_small_with_gradient():
    """A Function of one 2-vector giving the value and its 1 x 2 Jacobian."""
    x, y = ca.SX.sym("x"), ca.SX.sym("y")
    point = ca.vertcat(x, y)
    f = small_model(CA, x, y)
    return ca.Function("f", [point], [f, ca.jacobian(f, point)])


def rosenbrock_names(n):
    return [f"x{i:04d}" for i in range(n)]  # zero-padded: bytewise order is index order


def vor_rosenbrock(n):
    def model():
        x = [var(name) for name in rosenbrock_names(n)]
        return sum(100 * (x[i + 1] - x[i] ** 2) ** 2 + (1 - x[i]) ** 2 for i in range(n - 1))
    return equation(model)


def casadi_rosenbrock(n):
    x = ca.SX.sym("x", n)
    f = ca.sum1(100 * (x[1:] - x[:-1] ** 2) ** 2 + (1 - x[:-1]) ** 2)
    hessian, gradient = ca.hessian(f, x)
    return ca.Function("g", [x], [f, gradient]), ca.Function("h", [x], [hessian])


def casadi_rosenbrock_hvp(n):
    x, v = ca.SX.sym("x", n), ca.SX.sym("v", n)
    f = ca.sum1(100 * (x[1:] - x[:-1] ** 2) ** 2 + (1 - x[:-1]) ** 2)
    gradient = ca.gradient(f, x)
    return ca.Function("hvp", [v, x], [f, gradient, ca.jtimes(gradient, x, v)])


def vor_residual(n):
    """r_i = (u_{i-1} - 2 u_i + u_{i+1}) / h^2 + exp(u_i), u = 0 beyond both ends."""
    h2 = 1.0 / (n + 1) ** 2

    def model():
        u = [var(f"u{i:05d}") for i in range(n)]
        left, right = [0.0] + u[:-1], u[1:] + [0.0]
        return [(left[i] - 2 * u[i] + right[i]) / h2 + _vor.exp(u[i]) for i in range(n)]
    return equation(model)


def casadi_residual(n):
    h2 = 1.0 / (n + 1) ** 2
    u = ca.SX.sym("u", n)
    padded = ca.vertcat(0, u, 0)
    r = (padded[:-2] - 2 * u + padded[2:]) / h2 + ca.exp(u)
    return ca.Function("J", [u], [r, ca.jacobian(r, u)])  # the Jacobian stays sparse


def casadi_residual_jvp(n):
    h2 = 1.0 / (n + 1) ** 2
    u, v = ca.SX.sym("u", n), ca.SX.sym("v", n)
    padded = ca.vertcat(0, u, 0)
    r = (padded[:-2] - 2 * u + padded[2:]) / h2 + ca.exp(u)
    return ca.Function("jvp", [v, u], [r, ca.jtimes(r, u, v)])


# --- cases: each returns (case, unit, _vor, CasADi or None, note) ------------

def value_throughput():
    x = np.random.default_rng(0).uniform(-2.0, 2.0, size=(2, POINTS))
    rows = []
    for name, model in [("30-op model", small_model),
                        ("45-op arithmetic model", lambda m, a, b: arithmetic_model(a, b))]:
        eq = equation(lambda: model(VOR, var("x"), var("y")))
        eq(x[:, :8])  # prepare the program outside the timing
        ours = best_seconds(lambda: eq(x)) / POINTS * 1e9
        theirs = None
        if ca is not None:
            a, b = ca.SX.sym("x"), ca.SX.sym("y")
            f = ca.Function("f", [ca.vertcat(a, b)], [model(CA, a, b)])
            mapped = f.map(POINTS, "serial")
            points = ca.DM(x)  # converted once, outside the timing
            theirs = best_seconds(lambda: mapped(points)) / POINTS * 1e9
        rows.append((f"value, {name}, 10^6 points", "ns/point", ours, theirs,
                     "CasADi: f.map(n, 'serial') on a DM made beforehand"))
    return rows


def single_point_latency():
    rows = []
    point = {"x": 1.0, "y": 2.0}
    tiny = equation(lambda: var("x") + var("y"))
    for name, eq, model in [("30-op model", vor_small(), small_model),
                            ("x + y", tiny, lambda m, x, y: x + y)]:
        eq(point)
        ours = best_seconds(lambda: eq(point), repeat=5, number=100_000) * 1e9
        theirs = None
        if ca is not None:
            x, y = ca.SX.sym("x"), ca.SX.sym("y")
            f = ca.Function("f", [x, y], [model(CA, x, y)])
            theirs = best_seconds(lambda: f(1.0, 2.0), repeat=5, number=20_000) * 1e9
        rows.append((f"single point, {name}", "ns/call", ours, theirs,
                     "_vor: eq({'x': 1.0, 'y': 2.0}) -> float; CasADi: f(1.0, 2.0) -> DM"))
    return rows


def side_by_side(runs, repeat=25, number=50):
    """The best time per call of each run, the runs taking turns within every
    repetition, so that a change in the machine's load reaches all of them."""
    best = [math.inf] * len(runs)
    for _ in range(repeat):
        for k, run in enumerate(runs):
            best[k] = min(best[k], best_seconds(run, repeat=1, number=number))
    return best


def compiled_equation(eq, first_use=None):
    """`eq` switched to Backend.COMPILE at default levels, and the seconds its
    kernels took to compile: setting the options compiles the Jacobian
    program; `first_use(eq)` compiles any other program the case runs."""
    options = _vor._Options()
    options.backend = _vor.Backend.COMPILE
    start = time.perf_counter()
    eq._options = options
    if first_use is not None:
        first_use(eq)
    return eq, time.perf_counter() - start


def rosenbrock():
    n = ROSENBROCK_SYMBOLS
    x = np.random.default_rng(1).uniform(-1.0, 1.0, size=n)
    colors = []

    def build_ours():
        eq = vor_rosenbrock(n)
        eq.hessian(x)
        colors.append(eq.hessian_colors)
        return eq

    ours_build = best_seconds(build_ours) * 1e3
    eq = build_ours()
    eq.hessian(x, sparse=True)
    bound = eq.buffer(x.copy(), _vor.Want.HESSIAN, sparse=True)
    v = np.random.default_rng(4).uniform(-1.0, 1.0, size=n)
    eq.hvp(v, x)
    # The same Hessian program as a compiled kernel (docs/jit.md), default levels.
    kernel_runs, compile_seconds = [], None
    if _vor.has_jit:
        compiled, compile_seconds = compiled_equation(
            vor_rosenbrock(n), lambda eq: eq.hessian(x, sparse=True))
        kernel_runs = [lambda: compiled.hessian(x, sparse=True),
                       compiled.buffer(x.copy(), _vor.Want.HESSIAN, sparse=True)]
    ours_runs = [lambda: eq.hessian(x), lambda: eq.hessian(x, sparse=True), bound] + kernel_runs
    theirs_runs = []
    theirs_build = theirs_hvp = None
    if ca is not None:
        theirs_build = best_seconds(lambda: casadi_rosenbrock(n)) * 1e3
        _, hessian = casadi_rosenbrock(n)
        point = ca.DM(x)  # CasADi's best call: its own matrix type, made beforehand
        theirs_runs = [lambda: hessian(x), lambda: hessian(point)]
        hvp = casadi_rosenbrock_hvp(n)
        theirs_hvp = best_seconds(lambda: hvp(v, x), repeat=5, number=20) * 1e6
    times = [t * 1e6 for t in side_by_side(ours_runs + theirs_runs)]
    ours_eval, ours_sparse, ours_bound = times[:3]
    kernel_sparse, kernel_bound = times[3:3 + len(kernel_runs)] or (None, None)
    theirs_numpy, theirs_best = times[3 + len(kernel_runs):] or (None, None)
    ours_hvp = best_seconds(lambda: eq.hvp(v, x), repeat=5, number=20) * 1e6
    note = f"hessian_colors = {colors[-1]}"
    from_numpy = (f"; CasADi from the numpy array: {theirs_numpy:.3g} us"
                  if theirs_numpy is not None else "")
    kernel_rows = []
    if kernel_runs:
        kernel_rows = [
            (f"Rosenbrock n={n}: sparse Hessian, COMPILE kernel", "us/call", kernel_sparse,
             theirs_best, f"as above, Backend.COMPILE; compiling the Jacobian and Hessian "
             f"programs took {compile_seconds:.1f} s"),
            (f"Rosenbrock n={n}: bound sparse Hessian, COMPILE kernel", "us/call",
             kernel_bound, theirs_best, "as above, Backend.COMPILE"),
        ]
    return [
        (f"Rosenbrock n={n}: build gradient + Hessian", "ms", ours_build, theirs_build,
         f"_vor: equation() + first hessian(); CasADi: hessian() + Functions; {note}"),
        (f"Rosenbrock n={n}: Hessian at one point", "us/call", ours_eval, theirs_numpy,
         "_vor returns (V, G, dense H) from a numpy x; CasADi returns a sparse DM from "
         "the numpy x"),
        (f"Rosenbrock n={n}: sparse Hessian at one point", "us/call", ours_sparse, theirs_best,
         "_vor: hessian(x, sparse=True) -> (V, G, csr_array) from a numpy x; CasADi: H alone, "
         f"a sparse DM, from a DM x{from_numpy}"),
        (f"Rosenbrock n={n}: bound sparse Hessian", "us/call", ours_bound, theirs_best,
         "_vor: call() of buffer(x, HESSIAN, sparse=True), refreshed in place"),
        (f"Rosenbrock n={n}: hvp at one point", "us/call", ours_hvp, theirs_hvp,
         "one second-order product, no dense block; CasADi: jtimes of the gradient"),
    ] + kernel_rows


def sparse_jacobian():
    n = RESIDUAL_SIZE
    u = np.random.default_rng(2).uniform(0.0, 1.0, size=n)

    def build_ours():
        eq = vor_residual(n)
        eq.jacobian(u, sparse=True)
        return eq

    ours_build = best_seconds(build_ours) * 1e3
    eq = build_ours()
    bound = eq.buffer(u.copy(), sparse=True)
    runs = [lambda: eq.jacobian(u, sparse=True), bound]
    # The same Jacobian program as a compiled kernel (docs/jit.md), default levels.
    kernel_runs, compile_seconds = [], None
    if _vor.has_jit:
        compiled, compile_seconds = compiled_equation(vor_residual(n))
        kernel_runs = [lambda: compiled.jacobian(u, sparse=True),
                       compiled.buffer(u.copy(), sparse=True)]
    runs += kernel_runs
    v = np.random.default_rng(5).uniform(-1.0, 1.0, size=n)
    eq.jvp(v, u)
    theirs_build = theirs_jvp = None
    if ca is not None:
        theirs_build = best_seconds(lambda: casadi_residual(n)(u)) * 1e3
        jacobian = casadi_residual(n)
        point = ca.DM(u)  # CasADi's best call: its own matrix type, made beforehand
        runs += [lambda: jacobian(u), lambda: jacobian(point)]
        jvp = casadi_residual_jvp(n)
        theirs_jvp = best_seconds(lambda: jvp(v, u), repeat=5, number=10) * 1e3
    times = [t * 1e3 for t in side_by_side(runs, repeat=25, number=10)]
    ours_eval, ours_bound = times[:2]
    kernel_eval, kernel_bound = times[2:2 + len(kernel_runs)] or (None, None)
    theirs_numpy, theirs_best = times[2 + len(kernel_runs):] or (None, None)
    ours_jvp = best_seconds(lambda: eq.jvp(v, u), repeat=5, number=10) * 1e3
    from_numpy = (f"; CasADi from the numpy array: {theirs_numpy:.3g} ms"
                  if theirs_numpy is not None else "")
    return [
        (f"1-D residual N={n}: build + first Jacobian", "ms", ours_build, theirs_build,
         "_vor: equation() + jacobian(sparse=True); CasADi: jacobian() + Function + first call"),
        (f"1-D residual N={n}: sparse Jacobian at one point", "ms/call", ours_eval, theirs_best,
         "_vor: jacobian(u, sparse=True) -> (V, csr_array) from a numpy u; CasADi: (V, sparse "
         f"DM), 3N-2 entries, from a DM u{from_numpy}"),
        (f"1-D residual N={n}: bound sparse Jacobian", "ms/call", ours_bound, theirs_best,
         "_vor: call() of buffer(u, sparse=True), refreshed in place"),
        (f"1-D residual N={n}: jvp at one point", "ms/call", ours_jvp, theirs_jvp,
         "a first-order sweep without a dense block; CasADi: jtimes"),
    ] + ([
        (f"1-D residual N={n}: sparse Jacobian, COMPILE kernel", "ms/call", kernel_eval,
         theirs_best, f"as above, Backend.COMPILE; compiling the Jacobian program took "
         f"{compile_seconds:.1f} s"),
        (f"1-D residual N={n}: bound sparse Jacobian, COMPILE kernel", "ms/call", kernel_bound,
         theirs_best, "as above, Backend.COMPILE"),
    ] if kernel_runs else [])


def value_and_gradient_throughput():
    x = np.random.default_rng(3).uniform(-2.0, 2.0, size=(2, POINTS))
    eq = vor_small()
    eq.jacobian(x[:, :8])
    ours = best_seconds(lambda: eq.jacobian(x)) / POINTS * 1e9
    theirs = None
    if ca is not None:
        mapped = casadi_small_with_gradient().map(POINTS, "serial")
        points = ca.DM(x)
        theirs = best_seconds(lambda: mapped(points)) / POINTS * 1e9
    return ("value + gradient, 30-op model, 10^6 points", "ns/point", ours, theirs,
            "_vor: eq.jacobian(X); CasADi: [f, jacobian] mapped, 'serial', DM input")


# --- report -------------------------------------------------------------------

def format_number(value):
    if value is None:
        return "-"
    return f"{value:.3g}" if value < 100 else f"{value:.0f}"


def print_rows(rows):
    """The (name, unit, ours, theirs, note) rows as a table, then the notes."""
    header = ("case", "unit", "_vor", "CasADi", "CasADi/_vor")
    table = [header]
    for name, unit, ours, theirs, _ in rows:
        ratio = f"{theirs / ours:.3g}" if theirs is not None else "-"
        table.append((name, unit, format_number(ours), format_number(theirs), ratio))
    widths = [max(len(row[i]) for row in table) for i in range(len(header))]
    for k, row in enumerate(table):
        cells = [row[0].ljust(widths[0]), row[1].ljust(widths[1])]
        cells += [cell.rjust(width) for cell, width in zip(row[2:], widths[2:])]
        print("  ".join(cells))
        if k == 0:
            print("  ".join("-" * width for width in widths))
    print()
    for name, _, _, _, note in rows:
        print(f"{name}: {note}")


def main():
    print(f"_vor {_vor.__version__}, numpy {np.__version__}, "
          f"CasADi {ca.__version__ if ca else 'absent'}, Python {platform.python_version()}")
    print(f"{platform.machine()}, {os.cpu_count()} cores, {platform.platform()}")
    print()
    cases = (value_throughput, single_point_latency, rosenbrock, sparse_jacobian,
             value_and_gradient_throughput)
    # Case names on the command line run only those (end_to_end.py rosenbrock).
    chosen = [case for case in cases if not sys.argv[1:] or case.__name__ in sys.argv[1:]]
    rows = []
    for case in chosen:
        result = case()
        rows.extend(result if isinstance(result, list) else [result])
        sys.stdout.flush()

    print_rows(rows)


if __name__ == "__main__":
    main()
