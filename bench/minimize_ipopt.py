"""minimize(method="ipopt") side by side with CasADi's nlpsol("ipopt"), in one run.

Both sides hand the same problem, the same start and the same IPOPT options
(linear solver MUMPS, tol 1e-8, print_level 0, no banner) to the same IPOPT
library; what differs is who evaluates the functions IPOPT calls. Per problem:

  iterations     IPOPT's iteration count on each side
  eval ms        wall-clock time in the function evaluations IPOPT called
                 for: the solver's timer around its callbacks on our side
                 (res.eval_seconds), the sum of CasADi's timers of nlp_f,
                 nlp_g, nlp_grad_f, nlp_jac_g and nlp_hess_l on the other
  solve ms       the solve alone (the solver object built)
  total ms       from building the model to the result: equation() and
                 minimize() here, SX expressions, nlpsol() and the call there
  resolve ms     a second solve from a new start (nothing rebuilt on either side)

A second table re-solves the chain with its length L a parameter on both
sides (param("L") in the constraint equation, minimize(p={"L": ...}); an SX
parameter of nlpsol, solver(p=...)): each re-solve binds a new L (4 -> 4.04)
and starts from the same x0; nothing is rebuilt on either side.

Problems: CUTEst LUKVLE1 (Luksan-Vlcek 5.1: chained Rosenbrock with N - 2
cubic equality constraints) at N = 10^3 and 10^4, and the COPS hanging chain
(nh intervals: heights x and slopes u, the potential energy as objective,
x' = u by the trapezoidal rule, a fixed length) at nh = 10^3 and 10^4.

  tools/toolchain sh -c 'PYTHONPATH=build/release/python python3 bench/minimize_ipopt.py'

Best of --repeat runs (default 3) for every time.
"""

import argparse
import time

import numpy as np
from scipy.optimize import NonlinearConstraint

import _vor

OPTIONS = {"linear_solver": "mumps", "tol": 1e-8, "print_level": 0, "sb": "yes"}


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
    opts = {"print_time": False, **{"ipopt." + k: v for k, v in OPTIONS.items()}}
    for nh in sizes:
        x0, (lower, upper) = chain_start(nh), chain_bounds(nh)
        f, g, lb, ub = chain_vor_p(nh)
        con, bnd = [NonlinearConstraint(g, lb, ub)], list(zip(lower, upper))
        _vor.minimize(f, x0, p={"L": LENGTH}, bounds=bnd, constraints=con, options=OPTIONS)
        nodes = f.nodes(), g.nodes()
        t, res = best(repeat, lambda: _vor.minimize(
            f, x0, p={"L": 1.01 * LENGTH}, bounds=bnd, constraints=con, options=OPTIONS))
        assert (f.nodes(), g.nodes()) == nodes  # nothing rebuilt
        xs, fs, gs, ps, glb, gub = chain_casadi_p(ca, nh)
        solver = ca.nlpsol("s", "ipopt", {"x": xs, "f": fs, "g": gs, "p": ps}, opts)
        solver(x0=x0, p=LENGTH, lbx=lower, ubx=upper, lbg=glb, ubg=gub)
        c, sol = best(repeat, lambda: solver(
            x0=x0, p=1.01 * LENGTH, lbx=lower, ubx=upper, lbg=glb, ubg=gub))
        stats = solver.stats()
        c_eval = sum(stats.get(f"t_wall_{k}", 0.0)
                     for k in ("nlp_f", "nlp_g", "nlp_grad_f", "nlp_jac_g", "nlp_hess_l"))
        gap = float(np.max(np.abs(np.asarray(sol["x"]).ravel() - res.x)))
        rows.append((f"chain nh={nh}, new L", res.nit, stats["iter_count"],
                     res.eval_seconds * 1e3, c_eval * 1e3, t * 1e3, c * 1e3, t / c, gap))
    print("problem | iter vor | iter ca | eval ms vor | eval ms ca | re-solve ms vor | "
          "re-solve ms ca | ratio | max |dx|")
    for r in rows:
        print(" | ".join([r[0], str(r[1]), str(r[2])] + [f"{v:.2f}" for v in r[3:8]]
                         + [f"{r[8]:.1e}"]))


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


# --- the two sides -----------------------------------------------------------


def best(repeat, run):
    times, out = [], None
    for _ in range(repeat):
        start = time.perf_counter()
        out = run()
        times.append(time.perf_counter() - start)
    return min(times), out


def run_vor(make, size, x0, bounds):
    lower, upper = bounds

    def total():
        f, g, lb, ub = make(size)
        res = _vor.minimize(f, x0, bounds=list(zip(lower, upper)),
                            constraints=[NonlinearConstraint(g, lb, ub)], options=OPTIONS)
        return f, g, lb, ub, res

    return total


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--sizes", default="1000,10000")
    parser.add_argument("--only-parameters", action="store_true",
                        help="only the re-solves with a new parameter")
    args = parser.parse_args()
    import casadi as ca

    if args.only_parameters:
        parameter_resolves(ca, [int(s) for s in args.sizes.split(",")], args.repeat)
        return

    sizes = [int(s) for s in args.sizes.split(",")]
    rows = []
    for name, make_vor, make_ca, start, bounds_of in [
        ("LUKVLE1 N", lukvle1_vor, lukvle1_casadi, lukvle1_start,
         lambda n: (np.full(n, -np.inf), np.full(n, np.inf))),
        ("chain nh", chain_vor, chain_casadi, chain_start, chain_bounds),
    ]:
        for size in sizes:
            x0 = start(size)
            lower, upper = bounds_of(size)
            moved = x0 * 1.01

            # ours: from the model to the result
            t_total, (f, g, lb, ub, res) = best(args.repeat, run_vor(make_vor, size, x0, (lower, upper)))
            con = [NonlinearConstraint(g, lb, ub)]
            bnd = list(zip(lower, upper))
            t_solve, res = best(args.repeat, lambda: _vor.minimize(
                f, x0, bounds=bnd, constraints=con, options=OPTIONS))
            t_resolve, res2 = best(args.repeat, lambda: _vor.minimize(
                f, moved, bounds=bnd, constraints=con, options=OPTIONS))

            # CasADi: from the model to the result
            opts = {"print_time": False, **{"ipopt." + k: v for k, v in OPTIONS.items()}}

            def casadi_total():
                xs, fs, gs, glb, gub = make_ca(ca, size)
                solver = ca.nlpsol("s", "ipopt", {"x": xs, "f": fs, "g": gs}, opts)
                sol = solver(x0=x0, lbx=lower, ubx=upper, lbg=glb, ubg=gub)
                return solver, glb, gub, sol

            c_total, (solver, glb, gub, sol) = best(args.repeat, casadi_total)
            c_solve, sol = best(args.repeat, lambda: solver(
                x0=x0, lbx=lower, ubx=upper, lbg=glb, ubg=gub))
            stats = solver.stats()
            c_eval = sum(stats.get(f"t_wall_{k}", 0.0)
                         for k in ("nlp_f", "nlp_g", "nlp_grad_f", "nlp_jac_g", "nlp_hess_l"))
            c_resolve, _ = best(args.repeat, lambda: solver(
                x0=moved, lbx=lower, ubx=upper, lbg=glb, ubg=gub))

            # the same solution
            gap = float(np.max(np.abs(np.asarray(sol["x"]).ravel() - res.x)))
            rows.append((f"{name}={size}", res.nit, stats["iter_count"],
                         res.eval_seconds * 1e3, c_eval * 1e3,
                         t_solve * 1e3, c_solve * 1e3, t_total * 1e3, c_total * 1e3,
                         t_resolve * 1e3, c_resolve * 1e3, gap, res.success, stats["success"]))

    head = ("problem", "iter vor", "iter ca", "eval ms vor", "eval ms ca", "solve ms vor",
            "solve ms ca", "total ms vor", "total ms ca", "resolve ms vor", "resolve ms ca",
            "max |dx|", "ok vor", "ok ca")
    print(" | ".join(head))
    for r in rows:
        print(" | ".join([r[0], str(r[1]), str(r[2])] + [f"{v:.1f}" for v in r[3:11]]
                         + [f"{r[11]:.1e}", str(r[12]), str(r[13])]))
    print()
    parameter_resolves(ca, sizes, args.repeat)


if __name__ == "__main__":
    main()
