"""Derivatives an optimiser asks for, timed side by side with CasADi SX
Functions in one run (one thread, CasADi's virtual machine, its best call:
a DM point made beforehand).

Cases:
  ode_fit   the residuals of a 4-parameter fit of a 2-state ODE integrated
            by 40 RK4 steps: 80 residuals over 4 parameters, a tall Jacobian
            the plan builds by forward passes over 4 column colours;
  lukvle1   CUTEst LUKVLE1 (chained Rosenbrock objective, N - 2 equality
            constraints 3x_{k+1}^3 + 2x_{k+2} - 5 + sin(x_{k+1} - x_{k+2})
            sin(x_{k+1} + x_{k+2}) + 4x_{k+1} - x_k exp(x_k - x_{k+1}) - 3)
            at N = 10^3, 10^4, 10^5: the objective gradient and the sparse
            constraint Jacobian (3N - 6 entries) per call, and recording plus
            building both;
  lukvle1_compile
            LUKVLE1's kernels under Backend.COMPILE at N = 10^3 to 10^5 (no
            peer): the seconds setting the options takes (it compiles the
            Jacobian program), then the first value call and the first
            gradient or sparse Jacobian call (each compiles its program),
            checked bit for bit against the interpreter; the process's peak
            resident memory after each N.

    PYTHONPATH=build/release/python python3 bench/optimisation.py [ode_fit] [lukvle1] \
        [lukvle1_compile]

Every time is the best of several repetitions (bench/end_to_end.py's
helpers); building starts from nothing each time. The ratio column is
CasADi's time over _vor's: above 1, _vor is faster.
"""
import os
import platform
import resource
import sys
import time

import numpy as np

import _vor
from _vor import Want, equation, var

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from end_to_end import best_seconds, print_rows, side_by_side  # noqa: E402

try:
    import casadi as ca
except ImportError:
    ca = None

ODE_STEPS = 40
LUKVLE1_SIZES = (1_000, 10_000, 100_000)


# --- the ODE fit --------------------------------------------------------------

def ode_residuals(a, b, c, d, steps=ODE_STEPS, h=0.1):
    """Lotka-Volterra x' = a x - b x y, y' = c x y - d y from (1, 0.5), RK4,
    minus fixed data: 2 * steps residuals."""
    def rhs(x, y):
        return a * x - b * x * y, c * x * y - d * y

    data = np.linspace(0.5, 1.5, 2 * steps)
    x, y = 1.0, 0.5
    residuals = []
    for k in range(steps):
        k1 = rhs(x, y)
        k2 = rhs(x + h / 2 * k1[0], y + h / 2 * k1[1])
        k3 = rhs(x + h / 2 * k2[0], y + h / 2 * k2[1])
        k4 = rhs(x + h * k3[0], y + h * k3[1])
        x = x + h / 6 * (k1[0] + 2 * k2[0] + 2 * k3[0] + k4[0])
        y = y + h / 6 * (k1[1] + 2 * k2[1] + 2 * k3[1] + k4[1])
        residuals += [x - data[2 * k], y - data[2 * k + 1]]
    return residuals


def ode_fit():
    theta = np.array([1.1, 0.4, 0.3, 0.9])

    def build_ours():
        eq = equation(lambda: ode_residuals(*(var(name) for name in "abcd")))
        eq.jacobian(theta)
        return eq

    def build_theirs():
        p = ca.SX.sym("p", 4)
        r = ca.vertcat(*ode_residuals(p[0], p[1], p[2], p[3]))
        function = ca.Function("J", [p], [r, ca.jacobian(r, p)])
        function(theta)
        return function

    ours_build = best_seconds(build_ours, repeat=5) * 1e3
    eq = build_ours()
    bound = eq.buffer(theta.copy(), Want.JACOBIAN)
    runs = [lambda: eq.jacobian(theta), bound]
    # The same Jacobian program as a compiled kernel (docs/jit.md), default levels.
    if _vor.has_jit:
        compiled = build_ours()
        options = _vor._Options()
        options.backend = _vor.Backend.COMPILE
        compiled._options = options
        runs.append(compiled.buffer(theta.copy(), Want.JACOBIAN))
    theirs_build = theirs_steps = None
    if ca is not None:
        theirs_build = best_seconds(build_theirs, repeat=5) * 1e3
        function = build_theirs()
        point = ca.DM(theta)
        runs.append(lambda: function(point))
        theirs_steps = function.n_instructions()
        assert np.allclose(np.array(function(point)[1]), eq.jacobian(theta)[1], rtol=1e-12)
    times = [t * 1e6 for t in side_by_side(runs, repeat=25, number=200)]
    ours_call, ours_bound = times[:2]
    kernel_bound = times[2] if _vor.has_jit else None
    theirs_call = times[-1] if ca is not None else None
    steps = eq.nodes(Want.JACOBIAN)
    kernel_rows = [
        ("ODE fit 80x4: bound Jacobian, COMPILE kernel", "us/call", kernel_bound, theirs_call,
         "as above, Backend.COMPILE"),
    ] if _vor.has_jit else []
    return [
        ("ODE fit 80x4: build + first Jacobian", "ms", ours_build, theirs_build,
         "_vor: equation() + jacobian(theta); CasADi: jacobian() + Function + first call"),
        ("ODE fit 80x4: Jacobian at one point", "us/call", ours_call, theirs_call,
         "_vor: jacobian(theta) -> (V, dense J) from numpy; CasADi: (V, J) from a DM"),
        ("ODE fit 80x4: bound Jacobian", "us/call", ours_bound, theirs_call,
         "_vor: call() of buffer(theta, JACOBIAN), refreshed in place"),
    ] + kernel_rows + [
        ("ODE fit 80x4: steps of the Jacobian program", "steps", steps, theirs_steps,
         "_vor: nodes(Want.JACOBIAN); CasADi: n_instructions() of the Function"),
    ]


# --- LUKVLE1 ------------------------------------------------------------------

def lukvle1_objective(x):
    objective = 0.0
    for i in range(len(x) - 1):
        objective = objective + 100.0 * (x[i] * x[i] - x[i + 1]) ** 2 + (x[i] - 1.0) ** 2
    return objective


def lukvle1_constraints(x, m):
    """The N - 2 constraints over the sequence x (m: sin and exp)."""
    constraints = []
    for k in range(len(x) - 2):
        a, b, c = x[k], x[k + 1], x[k + 2]
        constraints.append(3.0 * b ** 3 + 2.0 * c - 5.0 + m.sin(b - c) * m.sin(b + c) + 4.0 * b
                           - a * m.exp(a - b) - 3.0)
    return constraints


class VorMath:
    sin, exp = staticmethod(_vor.sin), staticmethod(_vor.exp)


class CasadiMath:
    sin = staticmethod(lambda u: ca.sin(u))
    exp = staticmethod(lambda u: ca.exp(u))


def lukvle1_case(n):
    x0 = np.where(np.arange(n) % 2 == 0, -1.2, 1.0) + np.random.default_rng(n).uniform(
        -0.1, 0.1, n)

    def build_ours():
        f = equation(lambda: lukvle1_objective(var("x", n)))
        c = equation(lambda: lukvle1_constraints(var("x", n), VorMath))
        f.gradient(x0)
        c.jacobian(x0, sparse=True)
        return f, c

    def build_theirs():
        x = ca.SX.sym("x", n)
        elements = [x[i] for i in range(n)]
        objective = lukvle1_objective(elements)
        c = ca.vertcat(*lukvle1_constraints(elements, CasadiMath))
        gradient = ca.Function("g", [x], [ca.gradient(objective, x)])
        jacobian = ca.Function("J", [x], [ca.jacobian(c, x)])
        gradient(x0)
        jacobian(x0)
        return gradient, jacobian

    repeat = 3 if n <= 10_000 else 1
    ours_build = best_seconds(build_ours, repeat=repeat) * 1e3
    f, c = build_ours()
    gradient_call = f.buffer(x0.copy(), Want.GRADIENT)
    jacobian_call = c.buffer(x0.copy(), Want.JACOBIAN, sparse=True)
    runs = [gradient_call, jacobian_call]
    theirs_build = None
    theirs_steps = (None, None)
    if ca is not None:
        theirs_build = best_seconds(build_theirs, repeat=repeat) * 1e3
        gradient, jacobian = build_theirs()
        theirs_steps = (gradient.n_instructions(), jacobian.n_instructions())
        point = ca.DM(x0)
        runs += [lambda: gradient(point), lambda: jacobian(point)]
        gradient_call()
        jacobian_call()
        assert np.allclose(np.array(gradient(point)).ravel(), gradient_call.jacobian.ravel(),
                           rtol=1e-12)
        theirs_j = jacobian(point).sparse()
        assert abs(theirs_j - jacobian_call.jacobian).max() <= 1e-12 * abs(theirs_j).max()
    number = max(1, 200_000 // n)
    times = [t * 1e6 for t in side_by_side(runs, repeat=15, number=number)]
    ours_gradient, ours_jacobian = times[:2]
    theirs_gradient, theirs_jacobian = times[2:] or (None, None)
    nnz = c.jacobian_sparsity.nnz
    return [
        (f"LUKVLE1 N={n}: record + build gradient and Jacobian", "ms", ours_build, theirs_build,
         "_vor: model + equation() twice + first gradient and sparse Jacobian; CasADi: SX "
         "expressions + gradient() + jacobian() + two Functions + first calls"),
        (f"LUKVLE1 N={n}: objective gradient", "us/call", ours_gradient, theirs_gradient,
         "_vor: call() of buffer(x, GRADIENT); CasADi: gradient Function from a DM"),
        (f"LUKVLE1 N={n}: sparse constraint Jacobian", "us/call", ours_jacobian, theirs_jacobian,
         f"_vor: call() of buffer(x, JACOBIAN, sparse=True), {nnz} entries; CasADi: sparse DM "
         "from a DM"),
        (f"LUKVLE1 N={n}: steps of the gradient program", "steps", f.nodes(Want.GRADIENT),
         theirs_steps[0], "_vor: nodes(Want.GRADIENT); CasADi: n_instructions()"),
        (f"LUKVLE1 N={n}: steps of the Jacobian program", "steps", c.nodes(Want.JACOBIAN),
         theirs_steps[1], "_vor: nodes(Want.JACOBIAN) (values included); CasADi: "
         "n_instructions()"),
    ]


def lukvle1_all():
    rows = []
    for n in LUKVLE1_SIZES:
        rows += lukvle1_case(n)
        sys.stdout.flush()
    return rows


LUKVLE1_COMPILE_SIZES = (1_000, 3_000, 10_000, 30_000, 100_000)


def same_bits(a, b):
    """Whether two results (arrays, scipy sparse matrices or tuples of them) are equal."""
    if isinstance(a, tuple):
        return len(a) == len(b) and all(same_bits(x, y) for x, y in zip(a, b))
    if hasattr(a, "tocsr"):
        a, b = a.tocsr(), b.tocsr()
        return all(np.array_equal(getattr(a, part), getattr(b, part))
                   for part in ("indptr", "indices", "data"))
    return np.array_equal(np.asarray(a), np.asarray(b))


def lukvle1_compile_case(n):
    x0 = np.where(np.arange(n) % 2 == 0, -1.2, 1.0) + np.random.default_rng(n).uniform(
        -0.1, 0.1, n)
    options = _vor._Options()
    options.backend = _vor.Backend.COMPILE
    f = equation(lambda: lukvle1_objective(var("x", n)))
    c = equation(lambda: lukvle1_constraints(var("x", n), VorMath))
    rows = []
    for name, eq, derivative in (
            ("objective", f, lambda eq: eq.gradient(x0)),
            ("constraints", c, lambda eq: eq.jacobian(x0, sparse=True))):
        expected = (eq(x0), derivative(eq))
        start = time.perf_counter()
        eq._options = options
        setter = time.perf_counter() - start
        start = time.perf_counter()
        value = eq(x0)
        first_value = time.perf_counter() - start
        start = time.perf_counter()
        result = derivative(eq)
        first_derivative = time.perf_counter() - start
        assert eq.uses_kernel
        assert same_bits((value, result), expected)
        what = "gradient" if eq is f else "sparse Jacobian"
        rows += [
            (f"LUKVLE1 N={n}: {name}, options setter", "s", setter, None,
             "compiles the Jacobian program"),
            (f"LUKVLE1 N={n}: {name}, first value call", "s", first_value, None,
             "compiles the value program"),
            (f"LUKVLE1 N={n}: {name}, first {what} call", "s", first_derivative, None,
             f"compiles the {what} program (none when it is the Jacobian program)"),
        ]
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
    rows.append((f"LUKVLE1 N={n}: peak resident memory so far", "MiB", peak, None,
                 "ru_maxrss of the process"))
    return rows


def lukvle1_compile():
    rows = []
    for n in LUKVLE1_COMPILE_SIZES:
        rows += lukvle1_compile_case(n)
        sys.stdout.flush()
    return rows


CASES = {"ode_fit": ode_fit, "lukvle1": lukvle1_all, "lukvle1_compile": lukvle1_compile}


def main():
    print(f"_vor {_vor.__version__}, numpy {np.__version__}, "
          f"CasADi {ca.__version__ if ca else 'absent'}, Python {platform.python_version()}")
    print(f"{platform.machine()}, {os.cpu_count()} cores, {platform.platform()}")
    print()
    chosen = [name for name in CASES if not sys.argv[1:] or name in sys.argv[1:]]
    rows = []
    for name in chosen:
        rows += CASES[name]()
    print_rows(rows)


if __name__ == "__main__":
    main()
