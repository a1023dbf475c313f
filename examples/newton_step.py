"""A damped Newton step for minimising a function, written inside a model and
differentiated through.

The model returns x - alpha * H(x)^-1 g(x), with the gradient g and Hessian H
of f built by gradient and hessian and the linear solve written out as
Gaussian elimination on Expressions. Iterating the step (evaluating the
equation at its own result) converges to the minimiser, and the step's
Jacobian there, which involves third derivatives of f, is (1 - alpha) I.
"""
from typing import Any

import numpy as np
from numpy.typing import NDArray

import _vor
from _vor import Equation, Expression, equation, var

ALPHA = 0.5


def rosenbrock(x: list[Expression]) -> Any:
    return _vor.sum(100.0 * (x[i + 1] - x[i] ** 2) ** 2 + (1.0 - x[i]) ** 2
                    for i in range(len(x) - 1))


def solve(a: list[list[Any]], b: list[Any]) -> list[Any]:
    """a^-1 b by Gaussian elimination without pivoting (a is the Hessian)."""
    n = len(b)
    a = [row[:] for row in a]
    b = b[:]
    for k in range(n):
        for i in range(k + 1, n):
            factor = a[i][k] / a[k][k]
            a[i] = [a[i][j] - factor * a[k][j] for j in range(n)]
            b[i] = b[i] - factor * b[k]
    x: list[Any] = [0.0] * n
    for i in reversed(range(n)):
        x[i] = (b[i] - _vor.sum(a[i][j] * x[j] for j in range(i + 1, n))) / a[i][i]
    return x


def newton_step(n: int, alpha: float = ALPHA) -> Equation:
    def model() -> list[Any]:
        x = var("x", n)
        f = rosenbrock(x)
        step = solve(_vor.hessian(f, x), _vor.gradient(f, x))
        return [x[i] - alpha * step[i] for i in range(n)]

    return equation(model)


def iterate(step: Equation, x: NDArray[np.float64], count: int) -> NDArray[np.float64]:
    for _ in range(count):
        x = np.asarray(step(x))
    return x


if __name__ == "__main__":
    step = newton_step(3)
    x = iterate(step, np.array([-1.2, 1.0, 0.8]), 100)
    print("after 100 damped steps:", x)
    print("Jacobian of the step there:\n", step.jacobian(x)[1])
