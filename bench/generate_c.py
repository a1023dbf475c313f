"""Generated C beside CasADi's generated C, in one run, compiled with the same
compiler and flags (gcc -O2 -ffp-contract=off -shared -fPIC, -lm):

  30-op model   bench/end_to_end.py's small model: value and gradient per
                point over POINTS points (ours: one call of NAME_jacobian
                over every point; CasADi: its generated function called once
                per point from a C loop compiled with it);
  LUKVLE1       the chained Rosenbrock objective with the n - 2 chained
                constraints of CUTEst's LUKVLE1, at N variables: ours
                generate_c of the objective (values, jacobian, hessian) and
                of the constraints (values, jacobian); CasADi
                Function.generate of [f, grad f, hess f] and [c, jac c] (SX).
                Source size, gcc -O2 compile time and one evaluation of
                every function at one point.

The timing loops for CasADi's code are C (bench_driver below), so neither
side pays Python per point. Best of REPS repetitions.

    tools/toolchain sh -c 'PYTHONPATH=build/release/python python3 bench/generate_c.py'
    N=100000 ... (LUKVLE1 at N variables; default 10000), POINTS=..., REPS=...,
    EXTRA="-march=native" (more flags for both sides; contraction stays off)
"""
import ctypes
import os
import subprocess
import sys
import tempfile
import time

import numpy as np

import _vor
from _vor import equation, var

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from end_to_end import CA, VOR, small_model  # noqa: E402
import timing  # noqa: E402

import casadi as ca  # noqa: E402

N = int(os.environ.get("N", "10000"))
POINTS = int(os.environ.get("POINTS", "1000000"))
REPS = int(os.environ.get("REPS", "5"))
CC = os.environ.get("CC", "gcc")
FLAGS = ["-O2", "-ffp-contract=off", *os.environ.get("EXTRA", "").split(), "-shared", "-fPIC"]

# A C loop over points for CasADi's generated function NAME, and one that
# evaluates it `times` times at one point.
DRIVER = r"""
#include <stdlib.h>
#include <string.h>
typedef long long casadi_int;
int NAME(const double **arg, double **res, casadi_int *iw, double *w, int mem);
int NAME_work(casadi_int *sz_arg, casadi_int *sz_res, casadi_int *sz_iw, casadi_int *sz_w);
int NAME_n_in(void);
int NAME_n_out(void);
/* in: the inputs of one point side by side (width doubles), out: each
   point's outputs side by side (out_width). */
void bench_NAME(const double *in, long width, double *out, long out_width, long points,
                long times, double *const *res_one)
{
    casadi_int a, r, i, w;
    const double **arg;
    double **res;
    casadi_int *iw;
    double *work;
    long k;
    NAME_work(&a, &r, &i, &w);
    arg = malloc(sizeof *arg * (size_t)(a + 1));
    res = malloc(sizeof *res * (size_t)(r + 1));
    iw = malloc(sizeof *iw * (size_t)(i + 1));
    work = malloc(sizeof *work * (size_t)(w + 1));
    memset(arg, 0, sizeof *arg * (size_t)(a + 1));
    memset(res, 0, sizeof *res * (size_t)(r + 1));
    if (res_one) {
        for (k = 0; k < NAME_n_out(); ++k) res[k] = res_one[k];
        arg[0] = in;
        for (k = 0; k < times; ++k) NAME(arg, res, iw, work, 0);
    } else {
        for (k = 0; k < points; ++k) {
            arg[0] = in + k * width;
            res[0] = out + k * out_width;
            res[1] = out + k * out_width + 1;
            NAME(arg, res, iw, work, 0);
        }
    }
    free(arg); free(res); free(iw); free(work);
}
"""

ENTRY = ctypes.CFUNCTYPE(None, ctypes.POINTER(ctypes.POINTER(ctypes.c_double)), ctypes.c_long,
                         ctypes.POINTER(ctypes.POINTER(ctypes.c_double)), ctypes.c_long,
                         ctypes.c_long, ctypes.POINTER(ctypes.c_double))


def compile_so(sources, out):
    start = time.perf_counter()
    subprocess.run([CC, *FLAGS, *sources, "-o", out, "-lm"], check=True)
    return time.perf_counter() - start


def best(run, repeat=REPS):
    return timing.best(run, repeat)


def pointers(columns):
    array = (ctypes.POINTER(ctypes.c_double) * max(len(columns), 1))()
    for i, c in enumerate(columns):
        array[i] = c.ctypes.data_as(ctypes.POINTER(ctypes.c_double))
    return array


def ours_entry(so, name, kind):
    lib = ctypes.CDLL(so)
    return lib, ENTRY((name + "_" + kind, lib))


def work_size(header, key):
    for line in open(header):
        if line.startswith(f"#define {key} "):
            return int(line.split()[2])
    raise KeyError(key)


def casadi_pair(folder, name, function):
    """CasADi's generated C for `function` (named `name`) with our driver."""
    cwd = os.getcwd()
    os.chdir(folder)
    try:
        function.generate(f"{name}.c", {"with_header": True})
    finally:
        os.chdir(cwd)
    driver = os.path.join(folder, f"{name}_driver.c")
    with open(driver, "w") as out:
        out.write(DRIVER.replace("NAME", name))
    return os.path.join(folder, f"{name}.c"), driver


def small(folder):
    eq = equation(lambda: small_model(VOR, var("x"), var("y")))
    eq.generate_c(folder, "small", wants=["jacobian"])
    so = os.path.join(folder, "small.so")
    compile_so([os.path.join(folder, "small.c")], so)
    lib, entry = ours_entry(so, "small", "jacobian")
    work = np.zeros(work_size(os.path.join(folder, "small.h"), "small_WORK"))
    rng = np.random.default_rng(0)
    x = rng.uniform(0.5, 2.0, size=(2, POINTS))
    out = np.zeros((3, POINTS))
    ins, outs = pointers(list(x)), pointers(list(out))
    wp = work.ctypes.data_as(ctypes.POINTER(ctypes.c_double))
    ours = best(lambda: entry(ins, 1, outs, 1, POINTS, wp)) / POINTS * 1e9

    xs, ys = ca.SX.sym("x"), ca.SX.sym("y")
    point = ca.vertcat(xs, ys)
    f = small_model(CA, xs, ys)
    function = ca.Function("smallca", [point], [f, ca.jacobian(f, point)])
    sources = casadi_pair(folder, "smallca", function)
    so_ca = os.path.join(folder, "smallca.so")
    compile_so(list(sources), so_ca)
    lib_ca = ctypes.CDLL(so_ca)
    xt = np.ascontiguousarray(x.T)
    out_ca = np.zeros((POINTS, 3))
    bench = lib_ca.bench_smallca
    bench.argtypes = [ctypes.c_void_p, ctypes.c_long, ctypes.c_void_p, ctypes.c_long, ctypes.c_long,
                      ctypes.c_long, ctypes.c_void_p]
    theirs = best(lambda: bench(xt.ctypes.data, 2, out_ca.ctypes.data, 3, POINTS, 0, None)) / POINTS * 1e9
    # The same numbers, as a check of the harness (not of the bits: CasADi
    # rounds some operations differently).
    assert np.allclose(out, out_ca.T, rtol=1e-12, atol=1e-12)
    return ours, theirs


def lukvle1(m, x):
    """Objective and constraints of LUKVLE1 over the variables x (0-based)."""
    n = len(x)
    f = sum(100 * (x[i] ** 2 - x[i + 1]) ** 2 + (x[i] - 1) ** 2 for i in range(n - 1))
    c = [3 * x[k + 1] ** 3 + 2 * x[k + 2] - 5 + m.sin(x[k + 1] - x[k + 2]) * m.sin(x[k + 1] + x[k + 2])
         + 4 * x[k + 1] - x[k] * m.exp(x[k] - x[k + 1]) - 3 for k in range(n - 2)]
    return f, c


def one_point(run, times=20):
    return best(lambda: [run() for _ in range(times)]) / times * 1e6


def lukvle(folder):
    """Rows (name, ours, CasADi's); CasADi's are NaN with OURS_ONLY=1."""
    start = time.perf_counter()
    objective = equation(lambda: lukvle1(VOR, var("x", N))[0])
    constraints = equation(lambda: lukvle1(VOR, var("x", N))[1])
    objective.generate_c(folder, "lukf", wants=["values", "jacobian", "hessian"])
    constraints.generate_c(folder, "lukc", wants=["values", "jacobian"])
    ours = {"generate": time.perf_counter() - start}
    ours["size"] = sum(os.path.getsize(os.path.join(folder, f)) for f in
                       ("lukf.c", "lukf.h", "lukc.c", "lukc.h"))
    ours["compile"] = sum(compile_so([os.path.join(folder, f"{n}.c")], os.path.join(folder, f"{n}.so"))
                          for n in ("lukf", "lukc"))
    x0 = np.random.default_rng(1).uniform(-1, 1, N)
    held = []
    # One point: NAME_hessian (value, gradient, Hessian) of the objective
    # and NAME_jacobian (values, Jacobian) of the constraints, the results
    # of CasADi's two Functions below.
    for name, kind in (("lukf", "hessian"), ("lukc", "jacobian")):
        header = os.path.join(folder, f"{name}.h")
        lib, entry = ours_entry(os.path.join(folder, f"{name}.so"), name, kind)
        # The output columns side by side in one array, as CasADi's results.
        results = np.zeros(work_size(header, f"{name}_{kind}_OUTPUTS"))
        outs = [results[j:j + 1] for j in range(len(results))]
        work = np.zeros(work_size(header, f"{name}_{kind}_WORK"))
        ins, op = pointers([x0[i:i + 1] for i in range(N)]), pointers(outs)
        wp = work.ctypes.data_as(ctypes.POINTER(ctypes.c_double))
        held.append((lib, outs, work, ins, op))
        ours[name] = one_point(lambda: entry(ins, 1, op, 1, 1, wp))
    theirs = dict.fromkeys(ours, float("nan"))
    if os.environ.get("OURS_ONLY") != "1":
        start = time.perf_counter()
        xs = ca.SX.sym("x", N)
        f, c = lukvle1(CA, [xs[i] for i in range(N)])
        c = ca.vertcat(*c)
        hessian, gradient = ca.hessian(f, xs)
        functions = {"lukf": ca.Function("cakf", [xs], [f, gradient, hessian]),
                     "lukc": ca.Function("cakc", [xs], [c, ca.jacobian(c, xs)])}
        paths = {name: casadi_pair(folder, fn.name(), fn) for name, fn in functions.items()}
        theirs["generate"] = time.perf_counter() - start
        theirs["size"] = sum(os.path.getsize(os.path.join(folder, f"{fn.name()}{ext}"))
                             for fn in functions.values() for ext in (".c", ".h"))
        theirs["compile"] = sum(compile_so(list(paths[name]), os.path.join(folder, f"{fn.name()}.so"))
                                for name, fn in functions.items())
        xc = np.ascontiguousarray(x0)
        for name, fn in functions.items():
            lib = ctypes.CDLL(os.path.join(folder, f"{fn.name()}.so"))
            bench = getattr(lib, f"bench_{fn.name()}")
            bench.argtypes = [ctypes.c_void_p, ctypes.c_long, ctypes.c_void_p, ctypes.c_long,
                              ctypes.c_long, ctypes.c_long, ctypes.c_void_p]
            res = [np.zeros(max(fn.nnz_out(k), 1)) for k in range(fn.n_out())]
            rp = pointers(res)
            held.append((lib, res, rp))
            times = 20
            theirs[name] = best(lambda: bench(xc.ctypes.data, N, None, 0, 1, times,
                                              ctypes.cast(rp, ctypes.c_void_p))) / times * 1e6
    labels = [("size", "source size (.c + .h), MB", 1e-6), ("compile", f"{CC} compile, s", 1),
              ("generate", "generate (equation or Function, then C), s", 1),
              ("lukf", "objective: value, gradient, Hessian at one point, us", 1),
              ("lukc", "constraints: values, Jacobian at one point, us", 1)]
    return [(label, ours[key] * scale, theirs[key] * scale) for key, label, scale in labels]


def main():
    with tempfile.TemporaryDirectory() as folder:
        ours, theirs = small(folder)
        print(f"{CC} {' '.join(FLAGS)}; CasADi {ca.__version__}; best of {REPS}")
        print(f"{'':52} {'generate_c':>12} {'CasADi':>12}")
        print(f"{'30-op model, value + gradient, ns/point':52} {ours:12.2f} {theirs:12.2f}")
        for name, a, b in lukvle(folder):
            print(f"{f'LUKVLE1 N={N}: ' + name:52} {a:12.3f} {b:12.3f}")


if __name__ == "__main__":
    main()
