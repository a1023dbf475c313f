"""A tour of _vor: build an equation from a Python model or from text,
evaluate it at one point or a batch, and take its derivatives."""
import os
import tempfile

import numpy as np

import _vor
from _vor import Error, Expression, equation, exp, select, sin, var

print(f"_vor {_vor.__version__}: {_vor.__doc__}\n")


def model() -> tuple[Expression, Expression]:
    """A small model with two outputs."""
    x, y = var("x"), var("y")
    return x * y + sin(x), exp(-x * x) / y


eq = equation(model)
print(eq, "symbols:", eq.symbols)
point = {"x": 0.5, "y": 2.0}
print("value at", point, "=", eq(point))
print("values at 5 points:\n", eq({"x": np.linspace(0.0, 1.0, 5), "y": 2.0}))

values, jacobian = eq.jacobian(point)
print("\nJacobian (outputs x symbols):\n", jacobian)

rosen = equation(lambda: 100 * (var("y") - var("x") ** 2) ** 2 + (1 - var("x")) ** 2)
value, gradient, hessian = rosen.hessian([1.2, 1.0])
print("\nRosenbrock at (1.2, 1.0): value", value, "gradient", gradient)
print("Hessian:\n", hessian, "\ncolours per Hessian:", rosen.hessian_colors)
print("Hessian-vector product with (1, 0):", rosen.hvp([1.0, 0.0], [1.2, 1.0])[2])
print("Jacobian-vector product with (1, 1):", rosen.jvp([1.0, 1.0], [1.2, 1.0])[1])

text = equation(["x*y + sin(z)", "max(x, y) - select(z < 0, 1, 2)"])
print("\nFrom text:", text, "values", text({"x": 1.0, "y": 2.0, "z": -0.5}))

# 8 points and more run eight at a time; a kink follows the documented rule.
ramp = equation(lambda: select(var("x") < 0, 0.0, var("x")))
xs = np.linspace(-1.0, 1.0, 9)
print("\nramp", ramp([xs]), "\nslope", ramp.gradient([xs])[0])

# Save and load: the equation comes back with its derivative plans, no model.
with tempfile.TemporaryDirectory() as folder:
    path = os.path.join(folder, "rosen.vor")
    rosen.save(path)
    again = _vor.load(path)
    print("\nloaded", again, "loaded =", again.loaded, "same Hessian:",
          bool((again.hessian([1.2, 1.0])[2] == hessian).all()))

print("\nRefusals carry a code:")
for attempt in (lambda: eq({"x": 1.0}), lambda: eq({"x": 1.0, "y": 2.0, "q": 3.0}),
                lambda: equation("sin(x, y)"), lambda: var("x")):
    try:
        attempt()
    except Error as error:
        print(f"  {error.code.name:22} {error}")
