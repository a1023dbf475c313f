"""minimize(method="ipopt") side by side with CasADi's nlpsol("ipopt"), in one run.

Both sides hand the same problem, the same start and the same IPOPT options
(linear solver MUMPS, tol 1e-8, print_level 0, no banner, IPOPT's timers on)
to the same IPOPT library; what differs is who evaluates the functions IPOPT
calls. Per problem:

  iterations     IPOPT's iteration count on each side
  eval ms        wall-clock time in the function evaluations IPOPT called
                 for: IPOPT's own timer of them on our side (res.eval_seconds,
                 its "Total seconds in NLP function evaluations" in full
                 precision), the sum of CasADi's timers of nlp_f, nlp_g,
                 nlp_grad_f, nlp_jac_g and nlp_hess_l on the other (inside
                 IPOPT's brackets, so at most IPOPT's figure for that side)
  solve ms       the solve alone (the solver object built)
  total ms       from building the model to the result: equation() and
                 minimize() here, SX expressions, nlpsol() and the call there
  resolve ms     a second solve from a start moved by 1% (nothing rebuilt on
                 either side)

A second table re-solves the chain with its length L a parameter on both
sides (param("L") in the constraint equation, minimize(p={"L": ...}); an SX
parameter of nlpsol, solver(p=...)): each re-solve binds a new L (4 -> 4.04)
and starts from the same x0; nothing is rebuilt on either side.

Problems: CUTEst LUKVLE1 (Luksan-Vlcek 5.1: chained Rosenbrock with N - 2
cubic equality constraints; --lukvle1 sizes N), the COPS hanging chain (nh
intervals: heights x and slopes u, the potential energy as objective, x' = u
by the trapezoidal rule, a fixed length; --chain sizes nh) and COPS elec
(np electrons on the unit sphere: minimise the Coulomb potential
sum 1/|p_i - p_j| over the pairs subject to |p_i|^2 = 1; --elec sizes np,
from a seeded random start on the sphere).

  tools/toolchain sh -c 'PYTHONPATH=build/release/python python3 bench/minimize_ipopt.py'

Best of --repeat runs (default 3) for every time; LUKVLE1 at N = 10^5 and elec
at np = 200 run once (--repeat-large). --casadi-cap N leaves CasADi out of problems of more
than N variables (its SX build there can take minutes; the row says so).
"""

import argparse
import os
import platform
import time

import numpy as np
from scipy.optimize import NonlinearConstraint

import _vor

OPTIONS = {"linear_solver": "mumps", "tol": 1e-8, "print_level": 0, "sb": "yes",
           "timing_statistics": "yes"}


# --- LUKVLE1 -----------------------------------------------------------------


def lukvle1_vor(n):
    def objective():
        x = _vor.var("x", n)
        return sum(100 * (x[i] ** 2 - x[i + 1]) ** 2 + (x[i] - 1) ** 2 for i in range(n - 1))

    def constraints():
        x = _vor.var("x", n)
        return [
            3 * x[k + 1] ** 3 + 2 * x[k + 2] - 5
            + _vor.sin(x[k + 1] - x[k + 2]) * _vor.sin(x[k + 1] + x[k + 2])
            + 4 * x[k + 1] - x[k] * _vor.exp(x[k] - x[k + 1]) - 3
            for k in range(n - 2)
        ]

    return _vor.equation(objective), _vor.equation(constraints), np.zeros(n - 2), np.zeros(n - 2)


def lukvle1_casadi(ca, n):
    x = ca.SX.sym("x", n)
    f = ca.sum1(100 * (x[:-1] ** 2 - x[1:]) ** 2 + (x[:-1] - 1) ** 2)
    a, b, c = x[:-2], x[1:-1], x[2:]
    g = 3 * b**3 + 2 * c - 5 + ca.sin(b - c) * ca.sin(b + c) + 4 * b - a * ca.exp(a - b) - 3
    return x, f, g, np.zeros(n - 2), np.zeros(n - 2)


def lukvle1_start(n):
    return np.where(np.arange(n) % 2 == 0, -1.2, 2.0)


# --- COPS hanging chain ------------------------------------------------------

A, B, LENGTH = 1.0, 3.0, 4.0


def chain_vor(nh):
    h = 1.0 / nh

    def objective():
        u, x = _vor.var("u", nh + 1), _vor.var("x", nh + 1)
        energy = [x[j] * _vor.sqrt(1 + u[j] ** 2) for j in range(nh + 1)]
        return h * (sum(energy[1:-1]) + 0.5 * (energy[0] + energy[-1]))

    def constraints():
        u, x = _vor.var("u", nh + 1), _vor.var("x", nh + 1)
        arcs = [_vor.sqrt(1 + u[j] ** 2) for j in range(nh + 1)]
        slope = [x[j + 1] - x[j] - 0.5 * h * (u[j] + u[j + 1]) for j in range(nh)]
        return slope + [h * (sum(arcs[1:-1]) + 0.5 * (arcs[0] + arcs[-1])) - LENGTH]

    return _vor.equation(objective), _vor.equation(constraints), np.zeros(nh + 1), np.zeros(nh + 1)


def chain_vor_p(nh):
    """The chain with its length a parameter of the constraints."""
    h = 1.0 / nh
    f, _, lb, ub = chain_vor(nh)

    def constraints():
        u, x = _vor.var("u", nh + 1), _vor.var("x", nh + 1)
        arcs = [_vor.sqrt(1 + u[j] ** 2) for j in range(nh + 1)]
        slope = [x[j + 1] - x[j] - 0.5 * h * (u[j] + u[j + 1]) for j in range(nh)]
        return slope + [h * (sum(arcs[1:-1]) + 0.5 * (arcs[0] + arcs[-1])) - _vor.param("L")]

    return f, _vor.equation(constraints), lb, ub


def chain_casadi_p(ca, nh):
    h = 1.0 / nh
    xs, fs, gs, lb, ub = chain_casadi(ca, nh)
    length = ca.SX.sym("L")
    u = xs[: nh + 1]
    arcs = ca.sqrt(1 + u**2)
    last = h * (ca.sum1(arcs[1:-1]) + 0.5 * (arcs[0] + arcs[-1])) - length
    return xs, fs, ca.vertcat(gs[:-1], last), length, lb, ub


def parameter_resolves(ca, sizes, repeat):
    """Re-solves of the chain with a new length L, ours and CasADi's."""
    rows = []
    opts = casadi_options()
    for nh in sizes:
        x0, (lower, upper) = chain_start(nh), chain_bounds(nh)
        f, g, lb, ub = chain_vor_p(nh)
        con, bnd = [NonlinearConstraint(g, lb, ub)], list(zip(lower, upper))
        _vor.minimize(f, x0, p={"L": LENGTH}, bounds=bnd, constraints=con, options=OPTIONS)
        nodes = f.nodes(), g.nodes()
        t, res, ev = best(repeat, lambda: _vor.minimize(
            f, x0, p={"L": 1.01 * LENGTH}, bounds=bnd, constraints=con, options=OPTIONS), ours)
        assert (f.nodes(), g.nodes()) == nodes  # nothing rebuilt
        xs, fs, gs, ps, glb, gub = chain_casadi_p(ca, nh)
        solver = ca.nlpsol("s", "ipopt", {"x": xs, "f": fs, "g": gs, "p": ps}, opts)
        solver(x0=x0, p=LENGTH, lbx=lower, ubx=upper, lbg=glb, ubg=gub)
        c, sol, c_ev = best(repeat, lambda: solver(
            x0=x0, p=1.01 * LENGTH, lbx=lower, ubx=upper, lbg=glb, ubg=gub),
            lambda _: casadi_eval(solver))
        stats = solver.stats()
        gap = float(np.max(np.abs(np.asarray(sol["x"]).ravel() - res.x)))
        rows.append((f"chain nh={nh}, new L", res.nit, stats["iter_count"],
                     ev * 1e3, c_ev * 1e3, t * 1e3, c * 1e3, t / c, gap))
    print("problem | iter vor | iter ca | eval ms vor | eval ms ca | re-solve ms vor | "
          "re-solve ms ca | ratio | max |dx|")
    for r in rows:
        print(" | ".join([r[0], str(r[1]), str(r[2])] + [f"{v:.2f}" for v in r[3:8]]
                         + [f"{r[8]:.1e}"]), flush=True)


def chain_casadi(ca, nh):
    h = 1.0 / nh
    u, x = ca.SX.sym("u", nh + 1), ca.SX.sym("x", nh + 1)
    energy = x * ca.sqrt(1 + u**2)
    arcs = ca.sqrt(1 + u**2)
    trapezoid = lambda v: h * (ca.sum1(v[1:-1]) + 0.5 * (v[0] + v[-1]))  # noqa: E731
    g = ca.vertcat(x[1:] - x[:-1] - 0.5 * h * (u[:-1] + u[1:]), trapezoid(arcs) - LENGTH)
    return ca.vertcat(u, x), trapezoid(energy), g, np.zeros(nh + 1), np.zeros(nh + 1)


def chain_start(nh):
    t = np.linspace(0.0, 1.0, nh + 1)
    tmin = 0.25
    x = 4 * abs(B - A) * t * (0.5 * t - tmin) + A
    u = 4 * abs(B - A) * (t - tmin)
    return np.concatenate([u, x])  # symbols u000.. then x000..: bytewise order


def chain_bounds(nh):
    lower = np.full(2 * (nh + 1), -np.inf)
    upper = np.full(2 * (nh + 1), np.inf)
    lower[nh + 1] = upper[nh + 1] = A  # x(0)
    lower[-1] = upper[-1] = B  # x(1)
    return lower, upper


# --- COPS elec ----------------------------------------------------------------


def elec_vor(count):
    def objective():
        x, y, z = _vor.var("x", count), _vor.var("y", count), _vor.var("z", count)
        return sum(1 / _vor.sqrt((x[i] - x[j]) ** 2 + (y[i] - y[j]) ** 2 + (z[i] - z[j]) ** 2)
                   for i in range(count - 1) for j in range(i + 1, count))

    def constraints():
        x, y, z = _vor.var("x", count), _vor.var("y", count), _vor.var("z", count)
        return [x[i] ** 2 + y[i] ** 2 + z[i] ** 2 for i in range(count)]

    return _vor.equation(objective), _vor.equation(constraints), np.ones(count), np.ones(count)


def elec_casadi(ca, count):
    x, y, z = ca.SX.sym("x", count), ca.SX.sym("y", count), ca.SX.sym("z", count)
    f = 0
    for i in range(count - 1):
        f += ca.sum1(1 / ca.sqrt((x[i] - x[i + 1:]) ** 2 + (y[i] - y[i + 1:]) ** 2
                                 + (z[i] - z[i + 1:]) ** 2))
    g = x**2 + y**2 + z**2
    return ca.vertcat(x, y, z), f, g, np.ones(count), np.ones(count)


def elec_start(count):
    """Electrons spread at random over the sphere (seeded): x, then y, then z."""
    rng = np.random.default_rng(count)
    theta, phi = 2 * np.pi * rng.random(count), np.pi * rng.random(count)
    return np.concatenate([np.cos(theta) * np.sin(phi), np.sin(theta) * np.sin(phi), np.cos(phi)])


def free(size):
    return np.full(size, -np.inf), np.full(size, np.inf)


# --- the two sides -----------------------------------------------------------


def best(repeat, run, evaluation):
    """The best time of `repeat` runs, the last run's result and the least
    evaluation time (`evaluation(result)`) over the runs."""
    times, evals, out = [], [], None
    for _ in range(repeat):
        start = time.perf_counter()
        out = run()
        times.append(time.perf_counter() - start)
        evals.append(evaluation(out))
    return min(times), out, min(evals)


def ours(res):
    return res.eval_seconds


def casadi_eval(solver):
    stats = solver.stats()
    return sum(stats.get(f"t_wall_{k}", 0.0)
               for k in ("nlp_f", "nlp_g", "nlp_grad_f", "nlp_jac_g", "nlp_hess_l"))


def casadi_options():
    return {"print_time": False, **{"ipopt." + k: v for k, v in OPTIONS.items()}}


PROBLEMS = {
    # name: (ours, CasADi's, start, bounds)
    "LUKVLE1 N": (lukvle1_vor, lukvle1_casadi, lukvle1_start, free),
    "chain nh": (chain_vor, chain_casadi, chain_start, chain_bounds),
    "elec np": (elec_vor, elec_casadi, elec_start, lambda count: free(3 * count)),
}


# From these sizes on a problem runs --repeat-large times (CasADi's build of
# elec at np = 200 takes over a minute).
LARGE = {"LUKVLE1 N": 10**5, "chain nh": 10**5, "elec np": 200}


def side_by_side(ca, name, size, repeat, casadi_cap):
    make_vor, make_ca, start, bounds_of = PROBLEMS[name]
    x0 = start(size)
    lower, upper = bounds_of(size)
    moved = x0 * 1.01
    bnd = list(zip(lower, upper))

    # ours: from the model to the result
    def total():
        f, g, lb, ub = make_vor(size)
        res = _vor.minimize(f, x0, bounds=bnd, constraints=[NonlinearConstraint(g, lb, ub)],
                            options=OPTIONS)
        return f, g, lb, ub, res

    t_total, (f, g, lb, ub, res), _ = best(repeat, total, lambda out: out[4].eval_seconds)
    con = [NonlinearConstraint(g, lb, ub)]
    t_solve, res, ev = best(repeat, lambda: _vor.minimize(
        f, x0, bounds=bnd, constraints=con, options=OPTIONS), ours)
    t_resolve, _, _ = best(repeat, lambda: _vor.minimize(
        f, moved, bounds=bnd, constraints=con, options=OPTIONS), ours)
    mine = (res.nit, ev, t_solve, t_total, t_resolve, res.success)
    if x0.size > casadi_cap:
        return mine, None, float("nan")

    # CasADi: from the model to the result
    def casadi_total():
        xs, fs, gs, glb, gub = make_ca(ca, size)
        solver = ca.nlpsol("s", "ipopt", {"x": xs, "f": fs, "g": gs}, casadi_options())
        sol = solver(x0=x0, lbx=lower, ubx=upper, lbg=glb, ubg=gub)
        return solver, glb, gub, sol

    c_total, (solver, glb, gub, sol), _ = best(repeat, casadi_total, lambda out: 0.0)
    c_solve, sol, c_ev = best(repeat, lambda: solver(
        x0=x0, lbx=lower, ubx=upper, lbg=glb, ubg=gub), lambda _: casadi_eval(solver))
    stats = solver.stats()
    c_resolve, _, _ = best(repeat, lambda: solver(
        x0=moved, lbx=lower, ubx=upper, lbg=glb, ubg=gub), lambda _: 0.0)
    theirs = (stats["iter_count"], c_ev, c_solve, c_total, c_resolve, stats["success"])
    gap = float(np.max(np.abs(np.asarray(sol["x"]).ravel() - res.x)))
    return mine, theirs, gap


def sizes_of(text):
    return [int(float(s)) for s in text.split(",") if s]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--repeat-large", type=int, default=1,
                        help="runs for the largest sizes (LARGE)")
    parser.add_argument("--lukvle1", default="1000,10000,100000")
    parser.add_argument("--chain", default="1000,10000")
    parser.add_argument("--elec", default="50,200")
    parser.add_argument("--casadi-cap", type=int, default=10**9,
                        help="leave CasADi out above this many variables")
    parser.add_argument("--only-parameters", action="store_true",
                        help="only the re-solves with a new parameter")
    args = parser.parse_args()
    import casadi as ca

    print(f"_vor {_vor.__version__}, numpy {np.__version__}, CasADi {ca.__version__}, "
          f"Python {platform.python_version()}")
    print(f"{platform.machine()}, {os.cpu_count()} cores, {platform.platform()}")
    print(f"IPOPT options on both sides: {OPTIONS}", flush=True)

    # Load IPOPT on both sides first (its MPI runtime starts once per process).
    tiny = _vor.equation("(x - 1)**2")
    _vor.minimize(tiny, [0.0], options=OPTIONS)
    x = ca.SX.sym("x")
    ca.nlpsol("s", "ipopt", {"x": x, "f": (x - 1) ** 2}, casadi_options())(x0=0)

    if not args.only_parameters:
        head = ("problem", "iter vor", "iter ca", "eval ms vor", "eval ms ca", "solve ms vor",
                "solve ms ca", "total ms vor", "total ms ca", "resolve ms vor", "resolve ms ca",
                "max |dx|", "ok vor", "ok ca")
        print(" | ".join(head), flush=True)
        for name, sizes in (("LUKVLE1 N", args.lukvle1), ("chain nh", args.chain),
                            ("elec np", args.elec)):
            for size in sizes_of(sizes):
                repeat = args.repeat if size < LARGE[name] else args.repeat_large
                mine, theirs, gap = side_by_side(ca, name, size, repeat, args.casadi_cap)
                if theirs is None:
                    theirs = ("-",) * 6
                cells = [f"{name}={size}", str(mine[0]), str(theirs[0])]
                for k in range(1, 5):
                    for side in (mine, theirs):
                        cells.append(f"{side[k] * 1e3:.1f}" if side[k] != "-" else "-")
                cells += [f"{gap:.1e}", str(mine[5]), str(theirs[5])]
                print(" | ".join(cells), flush=True)
        print()
    parameter_resolves(ca, sizes_of(args.chain), args.repeat)


if __name__ == "__main__":
    main()
