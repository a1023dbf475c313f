"""Refitting one model to many data sets with parameters: nothing is rebuilt.

The residuals r_i = m(theta, t_i) - y_i of a damped oscillation fitted to
samples (t_i, y_i). Only the four model coefficients theta are symbols; the
sample times and values are parameters, declared with param(name, n): inputs
of every evaluation (the keyword p) that no derivative runs along. So the
Jacobian is (samples, 4), exactly what scipy's least_squares takes, and a new
data set is a new p, not a new equation: the derivative plans and programs
built for the first fit serve every later one.

Baking the data into the model as constants instead would rebuild the
equation and its Jacobian plan for every data set (bench/refit_parameters.py
measures both, beside CasADi's Function(theta, p)).

    python3 examples/refit_parameters.py
"""
from typing import Any

import numpy as np
import scipy.optimize
from numpy.typing import NDArray

from _vor import Equation, Expression, cos, equation, exp, param, var

SAMPLES = 80
TRUTH = np.array([2.0, 0.35, 3.0, 0.4])  # amplitude, decay, frequency, phase


def oscillation(theta: NDArray[Any], t: NDArray[Any]) -> NDArray[Any]:
    """theta0 exp(-theta1 t) cos(theta2 t + theta3), for numbers or Expressions."""
    return theta[0] * np.exp(-theta[1] * t) * np.cos(theta[2] * t + theta[3])  # type: ignore[no-any-return]


def residuals(samples: int = SAMPLES) -> Equation:
    """One residual per sample, over theta (symbols) and t, y (parameters)."""
    def model() -> list[Expression]:
        a, decay, frequency, phase = var("theta", 4)
        t, y = param("t", samples), param("y", samples)
        return [a * exp(-decay * t[i]) * cos(frequency * t[i] + phase) - y[i]
                for i in range(samples)]
    return equation(model)


def data_set(seed: int, samples: int = SAMPLES) -> NDArray[np.float64]:
    """p for one data set: the times t_i, then the noisy values y_i (the order
    of Equation.parameters: t00 ... t79 sort before y00 ... y79)."""
    rng = np.random.default_rng(seed)
    t = np.sort(rng.uniform(0.0, 8.0, samples))
    theta = TRUTH * rng.uniform(0.8, 1.2, 4)
    y = oscillation(theta, t) + rng.normal(0.0, 0.01, samples)
    return np.concatenate([t, y])


def fit(eq: Equation, p: NDArray[np.float64], start: NDArray[np.float64]) -> Any:
    """One least-squares fit at the parameters p (an OptimizeResult)."""
    return scipy.optimize.least_squares(
        lambda theta: eq(theta, p=p),
        start,
        jac=lambda theta: eq.jacobian(theta, p=p)[1],
        method="lm",
    )


def refit(eq: Equation, data_sets: list[NDArray[np.float64]]) -> list[Any]:
    """Fits every data set with the one equation; each starts from the last
    fit, as a tracking loop would."""
    start = np.array([1.5, 0.3, 3.2, 0.3])
    fits = []
    for p in data_sets:
        result = fit(eq, p, start)
        fits.append(result)
        start = result.x
    return fits


def main() -> None:
    eq = residuals()
    print(eq.symbols, f"{len(eq.parameters)} parameters: {eq.parameters[0]} ... {eq.parameters[-1]}")
    data_sets = [data_set(seed) for seed in range(5)]
    for k, result in enumerate(refit(eq, data_sets)):
        cost = 2 * result.cost / SAMPLES
        print(f"data set {k}: theta = {np.round(result.x, 4)}, mean square residual {cost:.2e}, "
              f"{result.nfev} evaluations")
    # The Jacobian has one column per symbol, none for the 160 parameters.
    print("Jacobian shape:", eq.jacobian(TRUTH, p=data_sets[0])[1].shape)


if __name__ == "__main__":
    main()
