"""One-shot sparse results at one point beside the bound call of the same
program, for one or several builds of the module taking turns, with CasADi's
call in a process of its own: what a one-shot call costs outside the
evaluation, measured side by side in one run.

Cases (the models of end_to_end.py): the Rosenbrock sparse Hessian
(n = 1000), `hessian(x, sparse=True)` with the result dropped at once, with
the previous result kept (a loop assigning each result to a variable), and
the bound `call()`; its gradient and its value, one-shot and bound; the
residual's sparse Jacobian (N = 10^4), one-shot and bound. Each for the interpreter and for a COMPILE kernel (compiled once into
a kernel cache folder shared by the builds). Every round runs each process in
turn, best of REPS repetitions of 50 calls (10 for the residual); the table
keeps the best over ROUNDS rounds, microseconds per call. With INTERLEAVE=1
a process runs one repetition of every case in turn instead of each case's
repetitions back to back, so that each repetition starts with caches the
other cases left (as end_to_end.py times them).

    python3 bench/one_shot.py                       # the module on PYTHONPATH
    python3 bench/one_shot.py before=build/base after=build/release/python
"""
import json
import math
import os
import subprocess
import sys
import tempfile

BENCH = os.path.dirname(os.path.abspath(__file__))

WORKER = r"""
import gc, json, math, sys, time
import numpy as np
sys.path.insert(0, sys.argv[2])
import end_to_end as e2e
import _vor

def compiled(eq):
    options = _vor._Options()
    options.backend = _vor.Backend.COMPILE
    options.cache_dir = sys.argv[3]
    eq._options = options
    return eq

runs = {}
if sys.argv[1] == "casadi":
    import casadi as ca
    _, hessian = e2e.casadi_rosenbrock(1000)
    x = ca.DM(np.random.default_rng(1).uniform(-1.0, 1.0, size=1000))
    runs["Rosenbrock sparse Hessian, CasADi"] = (lambda: hessian(x), 50)
    jacobian = e2e.casadi_residual(10_000)
    u = ca.DM(np.random.default_rng(2).uniform(0.0, 1.0, size=10_000))
    runs["residual sparse Jacobian, CasADi"] = (lambda: jacobian(u), 10)
else:
    x = np.random.default_rng(1).uniform(-1.0, 1.0, size=1000)
    u = np.random.default_rng(2).uniform(0.0, 1.0, size=10_000)
    kept = []
    for tag, make in (("interpreter", lambda eq: eq), ("COMPILE", compiled)):
        if tag == "COMPILE" and not _vor.has_jit:
            continue
        f = make(e2e.vor_rosenbrock(1000))
        kept.append(f.hessian(x, sparse=True))
        runs[f"Rosenbrock sparse Hessian, {tag}, one-shot"] = (
            lambda f=f: f.hessian(x, sparse=True), 50)
        runs[f"Rosenbrock sparse Hessian, {tag}, one-shot, last kept"] = (
            lambda f=f, k=len(kept) - 1: kept.__setitem__(k, f.hessian(x, sparse=True)), 50)
        runs[f"Rosenbrock sparse Hessian, {tag}, bound"] = (
            f.buffer(x.copy(), _vor.Want.HESSIAN, sparse=True), 50)
        f.gradient(x)
        runs[f"Rosenbrock gradient, {tag}, one-shot"] = (lambda f=f: f.gradient(x), 50)
        runs[f"Rosenbrock gradient, {tag}, bound"] = (f.buffer(x.copy(), _vor.Want.GRADIENT), 50)
        f(x)
        runs[f"Rosenbrock value, {tag}, one-shot"] = (lambda f=f: f(x), 50)
        runs[f"Rosenbrock value, {tag}, bound"] = (f.buffer(x.copy(), _vor.Want.VALUE), 50)
        r = make(e2e.vor_residual(10_000))
        r.jacobian(u, sparse=True)
        runs[f"residual sparse Jacobian, {tag}, one-shot"] = (
            lambda r=r: r.jacobian(u, sparse=True), 10)
        runs[f"residual sparse Jacobian, {tag}, bound"] = (r.buffer(u.copy(), sparse=True), 10)
print("ready", flush=True)
interleave = sys.argv[4] == "1"
for line in sys.stdin:
    best = dict.fromkeys(runs, math.inf)
    gc.disable()
    # Each case's repetitions back to back, or (interleaved) one repetition
    # of every case in turn, as end_to_end.py times them.
    order = ([case for _ in range(int(line)) for case in runs] if interleave else
             [case for case in runs for _ in range(int(line))])
    for case in order:
        run, number = runs[case]
        start = time.perf_counter()
        for _ in range(number):
            run()
        best[case] = min(best[case], (time.perf_counter() - start) / number)
    gc.enable()
    print(json.dumps(best), flush=True)
"""


def main():
    builds = dict(arg.split("=", 1) for arg in sys.argv[1:]) or {"_vor": ""}
    rounds = int(os.environ.get("ROUNDS", "20"))
    repeat = int(os.environ.get("REPS", "25"))
    try:
        import casadi  # noqa: F401
        builds["casadi"] = None
    except ImportError:
        pass
    with tempfile.TemporaryDirectory() as cache:
        workers = {}
        first = next(iter(builds.values()))  # end_to_end.py, which CasADi's worker reads, needs one
        for name, path in builds.items():
            env = dict(os.environ)
            kind = "casadi" if path is None else "vor"
            if path or first:
                env["PYTHONPATH"] = os.path.abspath(path or first)
            workers[name] = subprocess.Popen(
                [sys.executable, "-c", WORKER, kind, BENCH, cache,
                 os.environ.get("INTERLEAVE", "0")],
                stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, env=env)
            if workers[name].stdout.readline().strip() != "ready":
                sys.exit(f"{name}: the worker did not start")
        best = {name: {} for name in workers}
        for _ in range(rounds):
            for name, worker in workers.items():
                worker.stdin.write(f"{repeat}\n")
                worker.stdin.flush()
                for case, seconds in json.loads(worker.stdout.readline()).items():
                    best[name][case] = min(best[name].get(case, math.inf), seconds)
        for worker in workers.values():
            worker.stdin.close()
            worker.wait()
    print(f"load average {os.getloadavg()[0]:.1f}; best of {rounds} rounds x {repeat}, us/call")
    for name, cases in best.items():
        for case, seconds in cases.items():
            print(f"{name:8s} {case:58s} {seconds * 1e6:9.2f}")


if __name__ == "__main__":
    main()
