"""Memory of sparse derivatives: where the bytes of a first sparse result go.

For the 1-D residual r_i = (u_{i-1} - 2 u_i + u_{i+1}) / h^2 + exp(u_i) (the
sparse Jacobian) and the Rosenbrock function (the sparse Hessian), at a few
sizes, each in a fresh process with numpy and scipy.sparse already imported,
this prints per stage the growth of the peak resident size during the stage
(VmHWM, reset before each stage through /proc/self/clear_refs) and the
resident bytes still held afterwards (VmRSS, with freed heap memory handed
back to the system by glibc's malloc_trim before both readings, so memory
the allocator merely caches does not count; the arena's node list, which
lives in a mapping of its own, does):

  model      equation(model): the model's nodes (Python objects freed)
  plan       the derivative plans: derivative nodes in the arena, the plans
             (jacobian_sparsity / hessian_sparsity)
  program    the sealed graph and the step program (eq.nodes(want))
  result     the first evaluation at one point, sparse=True
  bound      what a sparse evaluation needs once the program exists: a bound
             sparse call (eq.buffer(x, want, sparse=True)), its buffers and
             its csr_array result, and one call()

and, from a second fresh process, the growth of the peak resident size over
the whole first sparse result (plan, program and result at once, after the
model), the figure docs/benchmarks.md records. From a third, the same two
figures for CasADi where it is installed: its SX model, then the Function of
the values and the sparse Jacobian (or the sparse Hessian) and its first call
from the numpy point.

Run (tools/dev bench runs it too):
  tools/toolchain bash -c 'PYTHONPATH=build/release/python python3 bench/sparse_memory.py'
"""
import argparse
import ctypes
import importlib.util
import json
import subprocess
import sys


TRIM = True


def trim():
    """Hands the heap's free pages back to the system (glibc), unless --no-trim."""
    if TRIM:
        ctypes.CDLL(None).malloc_trim(0)


def status_kib(field):
    """A size in KiB from /proc/self/status: VmHWM (peak resident) or VmRSS."""
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


def reset_peak():
    with open("/proc/self/clear_refs", "w") as refs:
        refs.write("5")  # VmHWM := VmRSS


def measure_casadi(kind, n, stage):
    """CasADi's stages for `kind` at size n: the peer rows."""
    import casadi as ca
    import numpy as np

    if kind == "jacobian":
        h2 = 1.0 / (n + 1) ** 2

        def model():
            u = ca.SX.sym("u", n)
            left, right = ca.vertcat(0, u[:-1]), ca.vertcat(u[1:], 0)
            return u, (left - 2 * u + right) / h2 + ca.exp(u)
        point = np.full(n, 0.1)
        function = lambda u, r: ca.Function("J", [u], [r, ca.jacobian(r, u)])
    else:
        def model():
            x = ca.SX.sym("x", n)
            return x, ca.sum1(100 * (x[1:] - x[:-1] ** 2) ** 2 + (1 - x[:-1]) ** 2)
        point = np.full(n, 0.5)
        function = lambda x, f: ca.Function("H", [x], [f, *reversed(ca.hessian(f, x))])
    symbols, expression = stage("model", model)
    def first():
        made = function(symbols, expression)
        return made, made(point)  # the Function held, as an equation holds its programs
    stage("first", first)


def measure(kind, n, staged):
    """Runs in a child process: one stage after another, one JSON line out."""
    import gc

    import numpy as np
    import scipy.sparse  # noqa: F401  (imported before any stage is measured)

    import _vor

    stages = []

    def stage(name, run):
        gc.collect()
        trim()
        reset_peak()
        start_rss = status_kib("VmRSS")
        keep = run()
        gc.collect()
        peak = status_kib("VmHWM") - start_rss
        trim()
        stages.append({"stage": name, "peak_growth_kib": peak,
                       "held_bytes": (status_kib("VmRSS") - start_rss) * 1024})
        return keep

    if staged == "casadi":
        measure_casadi(kind, n, stage)
        print(json.dumps({"kind": kind, "n": n, "stages": stages}))
        return
    if kind == "jacobian":
        h2 = 1.0 / (n + 1) ** 2

        def model():
            u = _vor.var("u", n)
            left, right = [0.0] + u[:-1], u[1:] + [0.0]
            return [(left[i] - 2 * u[i] + right[i]) / h2 + _vor.exp(u[i]) for i in range(n)]
        want = _vor.Want.JACOBIAN
        plan = lambda eq: eq.jacobian_sparsity.nnz
        evaluate = lambda eq: eq.jacobian(np.full(n, 0.1), sparse=True)
        start = 0.1
    else:
        def model():
            x = _vor.var("x", n)
            return sum(100 * (x[i + 1] - x[i] ** 2) ** 2 + (1 - x[i]) ** 2 for i in range(n - 1))
        want = _vor.Want.HESSIAN
        plan = lambda eq: eq.hessian_sparsity(0).nnz
        evaluate = lambda eq: eq.hessian(np.full(n, 0.5), sparse=True)
        start = 0.5

    def bound(eq):
        call = eq.buffer(np.full(n, start), want, sparse=True)
        call()
        return call

    eq = stage("model", lambda: _vor.equation(model))
    if staged == "staged":
        nnz = stage("plan", lambda: plan(eq))
        stage("program", lambda: eq.nodes(want))
        stage("result", lambda: evaluate(eq))
        stage("bound", lambda: bound(eq))
    else:
        stage("first", lambda: evaluate(eq))
        nnz = plan(eq)
    print(json.dumps({"kind": kind, "n": n, "nnz": nnz, "steps": eq.nodes(want),
                      "stages": stages}))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--sizes", type=int, nargs="*", default=[10_000, 100_000])
    parser.add_argument("--kinds", nargs="*", default=["jacobian", "hessian"])
    parser.add_argument("--child", nargs=3)
    parser.add_argument("--no-trim", action="store_true",
                        help="keep freed heap memory cached, as figures before 2026-12-15 17:30 did "
                             "(a stage may then reuse what the model's Python objects left)")
    args = parser.parse_args()
    if args.no_trim:
        global TRIM
        TRIM = False
    if args.child:
        measure(args.child[0], int(args.child[1]), args.child[2])
        return
    print(f"{'case':<20}{'stage':<13}{'peak growth':>9}{'per row':>9}{'held':>12}{'per row':>9}")
    for kind in args.kinds:
        for n in args.sizes:
            name = f"{kind} n={n}"
            rows = {}
            for mode in ("staged", "whole", "casadi"):
                if mode == "casadi" and importlib.util.find_spec("casadi") is None:
                    continue
                trim_flag = [] if TRIM else ["--no-trim"]
                out = subprocess.run([sys.executable, __file__, "--child", kind, str(n), mode,
                                      *trim_flag],
                                     check=True, capture_output=True, text=True).stdout
                rows[mode] = row = json.loads(out)
                for s in row["stages"][1:] if mode == "whole" else row["stages"]:
                    peak, held = s["peak_growth_kib"] * 1024, s["held_bytes"]
                    label = ("CasADi " if mode == "casadi" else "") + s["stage"]
                    print(f"{name:<20}{label:<13}{peak / 2**20:>6.1f} MB{peak / n:>7.0f} B"
                          f"{held / 2**20:>9.1f} MB{held / n:>7.0f} B")
            print(f"{name:<20}(nnz {rows['whole']['nnz']}, {rows['whole']['steps']} steps)")


if __name__ == "__main__":
    main()
