"""Fitting with scipy: a vector of symbols declared with var(name, n), a model
written with numpy ufuncs over an object array of Expressions, and exact
gradients and Hessians handed to scipy.optimize.minimize.

Symbols are ordered bytewise by name. var("w", 12) names them w00 ... w11, so
their order in Equation.symbols (and in every gradient) is the list's order.
Twelve separately named w0 ... w11 would sort w0, w1, w10, w11, w2, ... and a
gradient handed to scipy would be silently permuted.
"""
import numpy as np
import scipy.optimize
from numpy.typing import NDArray

from _vor import Expression, Want, equation, var

rng = np.random.default_rng(0)
features = rng.normal(size=(40, 12))
truth = np.linspace(-1.0, 1.0, 12)
targets = np.tanh(features @ truth)


def loss() -> Expression:
    """Mean squared error of a one-layer model with a tanh output."""
    w = np.array(var("w", 12))                 # an object array of 12 Expressions
    residual = np.tanh(features @ w) - targets  # numpy ufuncs build nodes
    total: Expression = (residual * residual).sum() / len(targets)
    return total


eq = equation(loss)
print(eq, "symbols in index order:", eq.symbols[:3], "...", eq.symbols[-1])


def value(w: NDArray[np.float64]) -> float:
    return float(eq(w))


def gradient(w: NDArray[np.float64]) -> NDArray[np.float64]:
    return eq.gradient(w)


def hessian(w: NDArray[np.float64]) -> NDArray[np.float64]:
    return eq.hessian(w)[2]


result = scipy.optimize.minimize(value, np.zeros(12), jac=gradient, hess=hessian,
                                 method="trust-exact")
print("converged:", result.success, "max error vs truth:", np.abs(result.x - truth).max())

# A bound call refreshes its blocks in place: they are live arrays, so hand
# an optimiser a copy, never the block itself.
point = np.zeros(12)
call = eq.buffer(point, Want.GRADIENT)


def gradient_in_place(w: NDArray[np.float64]) -> NDArray[np.float64]:
    point[:] = w
    call()
    return call.jacobian.copy()


again = scipy.optimize.minimize(value, np.zeros(12), jac=gradient_in_place, method="BFGS")
print("BFGS with a bound call:", again.success, np.abs(again.x - truth).max() < 1e-4)
