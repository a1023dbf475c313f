"""What a refit costs: fitting the residuals of examples/refit_parameters.py
(80 samples, 4 coefficients) to a new data set, three ways side by side in
one run:

  parameters  one equation whose sample times and values are parameters
              (param("t", 80), param("y", 80)); a refit is a new p;
  constants   the data baked into the model as numbers: every refit builds
              the equation and its Jacobian plan again (what a refit cost
              before parameters existed);
  CasADi      Function(theta, p) for the residuals and their Jacobian
              (jacobian(r, theta)), SX, built once; a refit is a new p.

Rows: a refit (scipy least_squares, method "lm", from the same start, with
the residual and Jacobian functions of each way; the solves take the same
steps), the build alone, and one residual plus one Jacobian evaluation at one
point (one-shot calls, and the bound call of the parameters way). Best of
REPS repetitions over DATA data sets, in milliseconds or microseconds.

    python3 bench/refit_parameters.py          # the module on PYTHONPATH
"""
import importlib.util
import os

import numpy as np
import scipy.optimize

from _vor import Want, cos, equation, exp, var

import timing

# The example's model and data sets (a file of the same name as this one).
_spec = importlib.util.spec_from_file_location(
    "refit_example",
    os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "examples", "refit_parameters.py"))
example = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(example)

REPS = int(os.environ.get("REPS", "5"))
DATA = 5
SAMPLES = example.SAMPLES
START = np.array([1.5, 0.3, 3.2, 0.3])


def constant_residuals(p):
    """The same residuals with this data set's times and values as numbers."""
    t, y = p[:SAMPLES], p[SAMPLES:]

    def model():
        a, decay, frequency, phase = var("theta", 4)
        return [a * exp(-decay * t[i]) * cos(frequency * t[i] + phase) - y[i]
                for i in range(SAMPLES)]
    return equation(model)


def casadi_functions():
    import casadi as ca
    theta = ca.SX.sym("theta", 4)
    p = ca.SX.sym("p", 2 * SAMPLES)
    t, y = p[:SAMPLES], p[SAMPLES:]
    r = theta[0] * ca.exp(-theta[1] * t) * ca.cos(theta[2] * t + theta[3]) - y
    return ca.Function("r", [theta, p], [r]), ca.Function("J", [theta, p], [ca.jacobian(r, theta)])


def best(run, repeat=REPS):
    return timing.best(run, repeat)


def solve(fun, jac):
    return scipy.optimize.least_squares(fun, START, jac=jac, method="lm")


def main():
    import casadi as ca
    data_sets = [example.data_set(seed) for seed in range(DATA)]
    eq = example.residuals()
    eq.jacobian(START, p=data_sets[0])  # the one build of the parameters way
    r, J = casadi_functions()

    def refit_parameters():
        for p in data_sets:
            solve(lambda th: eq(th, p=p), lambda th: eq.jacobian(th, p=p)[1])

    def refit_constants():
        for p in data_sets:
            fixed = constant_residuals(p)
            solve(fixed, lambda th: fixed.jacobian(th)[1])

    def refit_casadi():
        for p in data_sets:
            pd = ca.DM(p)
            solve(lambda th: r(th, pd).full().ravel(), lambda th: J(th, pd).full())

    steps = {name: [solve(*fj).nfev for fj in make()] for name, make in {
        "parameters": lambda: [(lambda th, p=p: eq(th, p=p),
                                lambda th, p=p: eq.jacobian(th, p=p)[1]) for p in data_sets],
        "CasADi": lambda: [(lambda th, p=ca.DM(p): r(th, p).full().ravel(),
                            lambda th, p=ca.DM(p): J(th, p).full()) for p in data_sets],
    }.items()}

    def build_constants():
        constant_residuals(data_sets[0]).jacobian(START)

    def build_parameters():
        example.residuals().jacobian(START, p=data_sets[0])

    def build_casadi():
        casadi_functions()

    p0, theta = data_sets[0], example.TRUTH.copy()
    fixed = constant_residuals(p0)
    fixed.jacobian(theta)
    pd = ca.DM(p0)
    call = eq.buffer(theta.copy(), Want.JACOBIAN, p=p0.copy())
    rows = [
        ("refit (least_squares), ms", 1e3 / DATA,
         refit_parameters, refit_constants, refit_casadi),
        ("build (equation and Jacobian plan), ms", 1e3,
         build_parameters, build_constants, build_casadi),
        ("residual + Jacobian, one point, us", 1e6 / 200,
         lambda: [(eq(theta, p=p0), eq.jacobian(theta, p=p0)) for _ in range(200)],
         lambda: [(fixed(theta), fixed.jacobian(theta)) for _ in range(200)],
         lambda: [(r(theta, pd), J(theta, pd)) for _ in range(200)]),
        ("bound Jacobian call (value and Jacobian), us", 1e6 / 200,
         lambda: [call() for _ in range(200)], None, None),
    ]
    print(f"refit of {SAMPLES} residuals over 4 coefficients, {DATA} data sets; "
          f"least_squares evaluations per fit: parameters {steps['parameters']}, "
          f"CasADi {steps['CasADi']}")
    print(f"{'':48} {'parameters':>12} {'constants':>12} {'CasADi':>12}")
    for name, scale, *runs in rows:
        cells = [f"{best(run) * scale:12.3f}" if run else f"{'':>12}" for run in runs]
        print(f"{name:48} {' '.join(cells)}")


if __name__ == "__main__":
    main()
