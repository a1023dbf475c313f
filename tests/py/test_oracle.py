"""Independent oracles. CasADi: the same seeded random DAG is built with the
module's expressions and with CasADi SX symbols, and values, Jacobians,
Hessians and the directional products are compared at random points, in
batches (the 8-lane path) and at single points (the scalar path). The C
library (through ctypes) and the written rules: every operation's value at
special points on every path. Also: the derivative conventions at kinks and
guards, the scalar and 8-lane paths agreeing bit for bit on the random graphs,
and text sources building the same graph as models."""
import ctypes
import ctypes.util
import itertools
import math

import numpy as np
import pytest

import _vor
from _vor import Expression, equation, var

import random_graph
from random_graph import NAMES, WIDE_NAMES, CasadiAlgebra, TextAlgebra, VorAlgebra

ca = pytest.importorskip("casadi")

POINTS = 11  # one full chunk of 8 lanes and a partial one


class Case:
    """One random graph: its seed and symbol names."""

    def __init__(self, seed, names=NAMES):
        self.seed, self.names = seed, names
        self.symbols = sorted(names)  # bytewise order, as the equation lists them

    def __repr__(self):
        return f"seed={self.seed}" + ("" if self.names is NAMES else f",symbols={len(self.names)}")

    def outputs(self, algebra):
        return random_graph.build(self.seed, algebra, self.names)

    def equation(self, output=None):
        def model():
            results = self.outputs(VorAlgebra(_vor))
            return results if output is None else results[output]
        return equation(model)

    def points(self, count, offset=0):
        rng = np.random.default_rng(self.seed + offset)
        return rng.uniform(-2.0, 2.0, size=(len(self.names), count))


CASES = [Case(seed) for seed in range(12)] + [Case(seed, WIDE_NAMES) for seed in (100, 101)]


class Oracle:
    """CasADi values, Jacobian and per-output Hessians of one random graph."""

    def __init__(self, case):
        algebra = CasadiAlgebra(ca, case.names)
        outputs = case.outputs(algebra)
        x = ca.vertcat(*(algebra.symbols[name] for name in case.symbols))
        f = ca.vertcat(*outputs)
        hessians = [ca.hessian(out, x)[0] for out in outputs]
        self.function = ca.Function("f", [x], [f, ca.jacobian(f, x), *hessians])

    def at(self, point):
        """(values (m,), Jacobian (m, S), Hessians (m, S, S)) at one point."""
        value, jacobian, *hessians = (np.array(r, dtype=float) for r in self.function(point))
        return value[:, 0], jacobian, np.stack(hessians)

    def over(self, points):
        """The same blocks for the columns of points (S, n), points axis last."""
        blocks = [self.at(points[:, i]) for i in range(points.shape[1])]
        return [np.stack(block, axis=-1) for block in zip(*blocks)]


def assert_close(actual, expected, rtol, what, case):
    actual, expected = np.asarray(actual, dtype=float), np.asarray(expected, dtype=float)
    assert np.all(np.isfinite(expected)), f"{case}: the oracle's {what} is not finite"
    scale = max(1.0, float(np.max(np.abs(expected), initial=0.0)))
    np.testing.assert_allclose(actual, expected, rtol=rtol, atol=rtol * scale,
                               err_msg=f"{case}: {what}")


@pytest.mark.parametrize("case", CASES, ids=repr)
def test_batch_matches_casadi(case):
    eq, one = case.equation(), case.equation(0)
    assert eq.symbols == case.symbols and eq.outputs == 3
    x, v, w = case.points(POINTS), case.points(POINTS, 1000), case.points(POINTS, 2000)[:3]
    value, jacobian, hessians = Oracle(case).over(x)

    assert_close(eq(x), value, 1e-9, "values", case)
    got_value, got_jacobian = eq.jacobian(x)
    assert_close(got_value, value, 1e-9, "jacobian values", case)
    assert_close(got_jacobian, jacobian, 1e-8, "jacobian", case)
    assert_close(eq.gradient(x), jacobian, 1e-8, "gradient of several outputs", case)
    got_value, jv = eq.jvp(v, x)
    assert_close(got_value, value, 1e-9, "jvp values", case)
    assert_close(jv, np.einsum("osn,sn->on", jacobian, v), 1e-8, "jvp", case)
    got_value, wj = eq.vjp(w, x)
    assert_close(got_value, value, 1e-9, "vjp values", case)
    assert_close(wj, np.einsum("on,osn->sn", w, jacobian), 1e-8, "vjp", case)

    got_value, gradient, hessian = one.hessian(x)
    assert_close(got_value, value[0], 1e-9, "hessian value", case)
    assert_close(gradient, jacobian[0], 1e-8, "hessian gradient", case)
    assert_close(hessian, hessians[0], 1e-7, "hessian", case)
    assert_close(one.gradient(x), jacobian[0], 1e-8, "gradient", case)
    got_value, gradient, hv = one.hvp(v, x)
    assert_close(gradient, jacobian[0], 1e-8, "hvp gradient", case)
    assert_close(hv, np.einsum("ijn,jn->in", hessians[0], v), 1e-7, "hvp", case)


@pytest.mark.parametrize("case", CASES, ids=repr)
def test_single_point_matches_casadi(case):
    eq, one = case.equation(), case.equation(0)
    x, v = case.points(1)[:, 0], case.points(1, 1000)[:, 0]
    point = dict(zip(case.symbols, map(float, x)))  # the scalar fast path
    direction = dict(zip(case.symbols, map(float, v)))
    w = [0.5, -1.25, 2.0]
    value, jacobian, hessians = Oracle(case).at(x)

    assert_close(eq(point), value, 1e-9, "values", case)
    assert_same_bits(eq(list(x)), eq(point), "values at a point given as a list", case)
    got_value, got_jacobian = eq.jacobian(point)
    assert_close(got_jacobian, jacobian, 1e-8, "jacobian", case)
    got_value, gradients, got_hessians = eq.hessian(point)
    assert_close(got_value, value, 1e-9, "hessian values of several outputs", case)
    assert_close(gradients, jacobian, 1e-8, "gradients of several outputs", case)
    assert_close(got_hessians, hessians, 1e-7, "hessians of several outputs", case)
    assert_close(eq.jvp(direction, point)[1], jacobian @ v, 1e-8, "jvp", case)
    assert_close(eq.vjp(w, point)[1], np.array(w) @ jacobian, 1e-8, "vjp", case)

    got_value = one(point)
    assert isinstance(got_value, float)
    assert_close(got_value, value[0], 1e-9, "value", case)
    got_value, gradient, hessian = one.hessian(point)
    assert_close(hessian, hessians[0], 1e-7, "hessian", case)
    got_value, jv = one.jvp(direction, point)
    assert jv.shape == ()
    assert_close(jv, jacobian[0] @ v, 1e-8, "jvp of one output", case)
    assert_close(one.hvp(direction, point)[2], hessians[0] @ v, 1e-7, "hvp", case)


# Points where the kinks, guards and non-finite paths of the graph are met.
SPECIAL = [0.0, -0.0, 1.0, -1.0, 0.5, -2.5, 1e300, -1e-300, 5e-324, math.inf, -math.inf, math.nan]


def wild_points(case, count):
    rng = np.random.default_rng(case.seed)
    points = rng.normal(0.0, 2.0, size=(len(case.names), count))
    special = rng.random(points.shape) < 0.4
    points[special] = rng.choice(SPECIAL, size=int(special.sum()))
    points[:, 0] = 0.0
    points[:, 1] = -0.0
    return points


def assert_same_bits(lanes, single, what, case):
    lanes, single = np.asarray(lanes), np.asarray(single)
    assert np.array_equal(lanes, single, equal_nan=True), f"{case}: {what}"
    numbers = ~np.isnan(lanes)
    assert np.array_equal(np.signbit(lanes[numbers]), np.signbit(single[numbers])), \
        f"{case}: signed zeros of {what}"


@pytest.mark.parametrize("case", CASES, ids=repr)
def test_lanes_and_single_points_agree_bitwise(case):
    eq, one = case.equation(), case.equation(0)
    x, v, w = wild_points(case, 13), case.points(13, 1000), case.points(13, 2000)[:3]
    values = eq(x)
    _, jacobian = eq.jacobian(x)
    _, wj = eq.vjp(w, x)  # direction inputs go through the lanes too
    _, gradient, hessian = one.hessian(x)
    _, _, hv = one.hvp(v, x)
    short = eq(x[:, :7])  # fewer than 8 points: the scalar path, batched
    for i in range(x.shape[1]):
        column = x[:, i]
        assert_same_bits(values[:, i], eq(column), f"values at point {i}", case)
        assert_same_bits(jacobian[..., i], eq.jacobian(column)[1], f"jacobian at point {i}", case)
        assert_same_bits(wj[:, i], eq.vjp(w[:, i], column)[1], f"vjp at point {i}", case)
        _, single_gradient, single_hessian = one.hessian(column)
        assert_same_bits(gradient[:, i], single_gradient, f"gradient at point {i}", case)
        assert_same_bits(hessian[..., i], single_hessian, f"hessian at point {i}", case)
        assert_same_bits(hv[:, i], one.hvp(v[:, i], column)[2], f"hvp at point {i}", case)
    assert_same_bits(values[:, :7], short, "values of a batch of 7", case)


@pytest.mark.parametrize("case", CASES, ids=repr)
def test_text_sources_build_the_same_graph_as_the_model(case):
    # Node order differs between a model and the walk of its text, so fused
    # multiply-adds may pair differently: compare to rounding, not bits.
    texts = [str(text) for text in case.outputs(TextAlgebra())]
    x = case.points(POINTS)
    value, jacobian = case.equation().jacobian(x)
    # A text names only the symbols it uses; the model names all of them.
    for text, outputs in [(texts, slice(None)), (texts[-1], -1)]:
        from_text = equation(text)
        rows = [case.symbols.index(name) for name in from_text.symbols]
        point = {name: x[row] for name, row in zip(from_text.symbols, rows)}
        got_value, got_jacobian = from_text.jacobian(point)
        assert_close(got_value, value[outputs], 1e-12, "text values", case)
        assert_close(got_jacobian, jacobian[outputs][..., rows, :], 1e-12, "text jacobian", case)


# --- scalar meaning of every operation, against the C library and the rules ---

LIBM = ctypes.CDLL(ctypes.util.find_library("m"))


def c_function(name, arity):
    function = getattr(LIBM, name)
    function.restype, function.argtypes = ctypes.c_double, [ctypes.c_double] * arity
    return function


def maximum(x, y):  # IEEE 754-2019: NaN wins; +0 beats -0
    if math.isnan(x) or math.isnan(y):
        return math.nan
    return x + y if x == y == 0 else (x if x > y else y)


def minimum(x, y):  # NaN wins; -0 beats +0
    if math.isnan(x) or math.isnan(y):
        return math.nan
    return -(-y - x) if x == y == 0 else (x if x < y else y)


def ieee(operation):
    def apply(x, y):
        with np.errstate(all="ignore"):
            return float(operation(np.float64(x), np.float64(y)))
    return apply


LIBM_UNARY = ["sin", "cos", "exp", "tan", "log", "log10", "sqrt", "cbrt", "asin", "acos", "atan",
              "sinh", "cosh", "tanh", "asinh", "acosh", "atanh", "erf"]
SCALAR_RULES = [(name, 1, getattr(_vor, name), c_function(name, 1)) for name in LIBM_UNARY] + [
    ("neg", 1, _vor.neg, lambda x: -x),
    ("abs", 1, _vor.abs, math.fabs),
    ("sign", 1, _vor.sign, lambda x: 1.0 if x > 0 else -1.0 if x < 0 else x - x),
    ("add", 2, _vor.add, ieee(np.add)),
    ("mul", 2, _vor.mul, ieee(np.multiply)),
    ("div", 2, _vor.div, ieee(np.divide)),
    ("pow", 2, _vor.pow, c_function("pow", 2)),
    ("atan2", 2, _vor.atan2, c_function("atan2", 2)),
    ("hypot", 2, _vor.hypot, c_function("hypot", 2)),
    ("max", 2, _vor.max, maximum),
    ("min", 2, _vor.min, minimum),
    ("lt", 2, lambda x, y: x < y, lambda x, y: 1.0 if x < y else 0.0),
    ("le", 2, lambda x, y: x <= y, lambda x, y: 1.0 if x <= y else 0.0),
    ("select", 3, _vor.select, lambda c, t, e: t if c != 0 else e),  # NaN != 0 holds
]


@pytest.mark.parametrize("name,arity,operation,rule", SCALAR_RULES,
                         ids=[rule[0] for rule in SCALAR_RULES])
def test_every_path_applies_the_scalar_rule(name, arity, operation, rule):
    """8 lanes, the scalar path, literal folding and arena folding all give
    the bits of the C library function or the rule, special values included."""
    values = SPECIAL if arity < 3 else [0.0, -0.0, math.nan, -1.0, 2.0]
    points = np.array(list(itertools.product(values, repeat=arity))).T
    names = ["a", "b", "c"][:arity]
    expected = np.array([rule(*map(float, p)) for p in points.T])
    eq = equation(lambda: operation(*map(var, names)))
    scalar = np.concatenate([eq(points[:, i:i + 7]) for i in range(0, points.shape[1], 7)])
    assert_same_bits(eq(points), expected, "8 lanes", name)
    assert_same_bits(scalar, expected, "scalar path", name)
    for point, want in zip(points.T, expected):
        folded = equation(lambda: operation(*map(Expression, point)))({})
        # v - a * 0 is v's constant node (v + -0.0 keeps v's bits), so the
        # operation meets constant nodes and the arena folds it.
        in_arena = equation(lambda: operation(*(v - var("a") * 0 for v in point)))({"a": 1.0})
        assert_same_bits(folded, want, f"literal folding at {point}", name)
        assert_same_bits(in_arena, want, f"arena folding at {point}", name)


def test_the_random_graphs_use_every_operation():
    texts = " ".join(str(text) for case in CASES for text in case.outputs(TextAlgebra()))
    names = ["neg", "abs", "sign", "sin", "cos", "exp", "tan", "log", "log10", "sqrt", "cbrt",
             "asin", "acos", "atan", "sinh", "cosh", "tanh", "asinh", "acosh", "atanh", "erf",
             "add", "mul", "div", "pow", "atan2", "hypot", "max", "min", "select"]
    operators = [" + ", " - ", " * ", " / ", " ** ", "(-", " < ", " <= ", " > ", " >= ", " == ",
                 " != "]
    missing = [n for n in names if f"{n}(" not in texts] + [o for o in operators if o not in texts]
    assert not missing


# Derivative conventions at kinks and guards: (source, point, expected gradient
# in symbol order). Each row runs at a single point and at a batch of 9 copies.
LN2 = math.log(2.0)
EDGE_CASES = [
    ("abs(x)", {"x": 0.0}, [0.0]),                          # d|x| at 0 is sign(0) = 0
    ("abs(x)", {"x": -0.0}, [0.0]),
    ("max(x, y)", {"x": 1.5, "y": 1.5}, [0.5, 0.5]),        # ties split the adjoint
    ("min(x, y)", {"x": -2.0, "y": -2.0}, [0.5, 0.5]),
    ("max(x, y)", {"x": 2.0, "y": 1.0}, [1.0, 0.0]),
    ("sqrt(x)", {"x": 0.0}, [math.inf]),                     # 1 / (2 * 0)
    ("log(x)", {"x": 0.0}, [math.inf]),
    ("sign(x)", {"x": 0.5}, [0.0]),
    ("x < y", {"x": 1.0, "y": 2.0}, [0.0, 0.0]),             # comparisons carry nothing
    ("x * (x <= y)", {"x": 1.0, "y": 2.0}, [1.0, 0.0]),
    ("select(x, y, z)", {"x": 1.0, "y": 2.0, "z": 3.0}, [0.0, 1.0, 0.0]),
    ("select(x, y, z)", {"x": 0.0, "y": 2.0, "z": 3.0}, [0.0, 0.0, 1.0]),
    ("select(x, y, z)", {"x": math.nan, "y": 2.0, "z": 3.0}, [0.0, 1.0, 0.0]),
    ("select(x < y, x * x, 3 * y)", {"x": 1.5, "y": 2.0}, [3.0, 0.0]),
    ("select(x < y, x * x, 3 * y)", {"x": 2.5, "y": 2.0}, [0.0, 3.0]),
    ("pow(x, y)", {"x": 2.0, "y": 3.0}, [12.0, 8.0 * LN2]),
    ("pow(x, y)", {"x": 0.0, "y": 2.0}, [0.0, 0.0]),
    ("pow(x, y)", {"x": 0.0, "y": 0.0}, [0.0, -math.inf]),   # the guarded formula's own value
]


@pytest.mark.parametrize("source,point,expected", EDGE_CASES)
def test_derivative_conventions(source, point, expected):
    eq = equation(source)
    batch = {name: np.full(9, value) for name, value in point.items()}
    np.testing.assert_array_equal(eq.gradient(point), expected)
    np.testing.assert_array_equal(eq.gradient(batch), np.tile(np.array(expected)[:, None], 9))
    model = equation(lambda: eval(source, vars(_vor), {name: var(name) for name in point}))
    np.testing.assert_array_equal(model.gradient(point), expected)
