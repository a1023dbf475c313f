"""Derivatives inside models (gradient, jacobian, hessian, jvp, vjp): against
the equation's own derivatives bit for bit on the seeded random graphs, any
order; against SymPy to rounding up to third order; shapes of arrays in and
out; refusals naming the argument."""
import math

import numpy as np
import pytest

import _vor
from _vor import Error, Expression, equation, errc, var

import random_graph
from random_graph import NAMES, WIDE_NAMES, VorAlgebra

POINTS = 11  # a full chunk of 8 lanes and a partial one


def random_outputs(seed, names=NAMES, operations=28):
    return random_graph.build(seed, VorAlgebra(_vor), names, operations)


def symbols(names=NAMES):
    return [var(name) for name in sorted(names)]


def points(seed, names=NAMES, count=POINTS):
    return np.random.default_rng(seed).uniform(-2.0, 2.0, size=(len(names), count))


def same_bits(actual, expected):
    actual, expected = np.asarray(actual, dtype=float), np.asarray(expected, dtype=float)
    assert actual.shape == expected.shape
    assert actual.tobytes() == expected.tobytes(), np.max(np.abs(actual - expected))


CASES = [(seed, NAMES) for seed in range(12)] + [(seed, WIDE_NAMES) for seed in (100, 101)]
IDS = [f"seed={seed},symbols={len(names)}" for seed, names in CASES]


@pytest.mark.parametrize("seed, names", CASES, ids=IDS)
def test_first_order_in_a_model_is_the_equations_own_to_the_bit(seed, names):
    x = points(seed, names)
    n, m = len(names), 3  # symbols, outputs
    v = np.random.default_rng(seed + 1).uniform(-1.0, 1.0, size=n)
    w = np.random.default_rng(seed + 2).uniform(-1.0, 1.0, size=m)
    V, W = np.repeat(v[:, None], POINTS, axis=1), np.repeat(w[:, None], POINTS, axis=1)
    whole = equation(lambda: random_outputs(seed, names))

    jacobian = equation(lambda: np.array(_vor.jacobian(random_outputs(seed, names), symbols(names))))
    same_bits(jacobian(x).reshape(m, n, POINTS), whole.jacobian(x)[1])
    jvp = equation(lambda: _vor.jvp(random_outputs(seed, names), symbols(names), list(v)))
    same_bits(jvp(x), whole.jvp(V, x)[1])
    vjp = equation(lambda: _vor.vjp(random_outputs(seed, names), symbols(names), np.array(w)))
    same_bits(vjp(x), whole.vjp(W, x)[1])
    for o in range(m):
        one = equation(lambda: random_outputs(seed, names)[o])
        gradient = equation(lambda: _vor.gradient(random_outputs(seed, names)[o], symbols(names)))
        same_bits(gradient(x), one.gradient(x))


@pytest.mark.parametrize("seed", range(6))
def test_hessian_in_a_model_is_the_equations_own_to_the_bit(seed):
    x = points(seed)
    n = len(NAMES)
    for o in range(3):
        one = equation(lambda: random_outputs(seed)[o])
        hessian = equation(lambda: np.array(_vor.hessian(random_outputs(seed)[o], symbols())))
        same_bits(hessian(x).reshape(n, n, POINTS), one.hessian(x)[2])


@pytest.mark.parametrize("seed", range(4))
def test_derivatives_of_derivatives_are_the_equations_own_to_the_bit(seed):
    # A model holding derivatives is a model like any: differentiating it in
    # another model gives its equation's derivatives, at every order.
    x = points(seed)

    def second():  # d2 f / d x d y of output 0, as a model
        return np.array(_vor.hessian(random_outputs(seed)[0], symbols()))[1, 3]

    def third():
        return _vor.gradient(second(), symbols())

    def fourth():
        return np.array(_vor.hessian(second(), symbols())).ravel()

    same_bits(equation(third)(x), equation(second).gradient(x))
    same_bits(equation(fourth)(x), equation(second).hessian(x)[2].reshape(-1, POINTS))


def test_any_order_subset_and_repeats_of_xs_pick_the_same_entries():
    seed = 3
    x = points(seed)
    order = [3, 0, 3, 1]  # a subset of the sorted symbols, out of order, one twice

    def picked(function):
        def model():
            xs = symbols()
            return np.array(function(random_outputs(seed)[0], [xs[i] for i in order])).ravel()
        return equation(model)(x)

    full_gradient = equation(lambda: _vor.gradient(random_outputs(seed)[0], symbols()))(x)
    same_bits(picked(_vor.gradient), full_gradient[order])
    full_hessian = equation(lambda: np.array(_vor.hessian(random_outputs(seed)[0], symbols())))(x)
    full_hessian = full_hessian.reshape(5, 5, POINTS)
    same_bits(picked(_vor.hessian), full_hessian[np.ix_(order, order)].reshape(-1, POINTS))


# --- with respect to parameters ----------------------------------------------

class ParamAlgebra(VorAlgebra):
    """The module's expressions with the names of `params` made by param."""

    def __init__(self, params):
        super().__init__(_vor)
        self.params = set(params)

    def var(self, name):
        return _vor.param(name) if name in self.params else _vor.var(name)


def leaves(params, names=NAMES):
    """Every name's Expression in sorted order, those of `params` parameters."""
    return [_vor.param(name) if name in params else var(name) for name in sorted(names)]


def split(point, params, names=NAMES):
    """The rows of a point over sorted `names`: (symbols', parameters')."""
    is_param = np.array([name in params for name in sorted(names)])
    return point[~is_param], point[is_param]


PARAM_CASES = [(0, ("x",)), (1, ("a9", "b")), (2, ("y", "a10", "x")), (3, ("a10",)),
               (100, WIDE_NAMES[3:17:2]), (101, WIDE_NAMES[:19])]
PARAM_IDS = [f"seed={seed},parameters={len(params)}" for seed, params in PARAM_CASES]


@pytest.mark.parametrize("seed, params", PARAM_CASES, ids=PARAM_IDS)
def test_first_order_along_parameters_is_the_var_models(seed, params):
    # The model with some names made parameters, differentiated along every
    # name, gives the derivatives of the model with all of them vars, which
    # builds the same nodes with var leaves: gradient, jvp, vjp.
    names = NAMES if seed < 100 else WIDE_NAMES
    point = points(seed, names)
    x, p = split(point, params, names)
    n, m = len(names), 3
    v = np.random.default_rng(seed + 1).uniform(-1.0, 1.0, size=n)
    w = np.random.default_rng(seed + 2).uniform(-1.0, 1.0, size=m)
    V, W = np.repeat(v[:, None], POINTS, axis=1), np.repeat(w[:, None], POINTS, axis=1)
    whole = equation(lambda: random_outputs(seed, names))  # every name a var
    outputs = lambda: random_graph.build(seed, ParamAlgebra(params), names, 28)  # noqa: E731
    xs = lambda: leaves(params, names)  # noqa: E731

    jacobian = equation(lambda: np.array(_vor.jacobian(outputs(), xs())))
    assert jacobian.parameters == sorted(params)
    # The Jacobian of several outputs may take forward passes in the var
    # model, which counts the parameters among its columns: to rounding.
    want = whole.jacobian(point)[1]
    np.testing.assert_allclose(jacobian(x, p=p).reshape(m, n, POINTS), want, rtol=1e-12,
                               atol=1e-13 * max(1.0, np.max(np.abs(want))))
    jvp = equation(lambda: _vor.jvp(outputs(), xs(), list(v)))
    same_bits(jvp(x, p=p), whole.jvp(V, point)[1])
    vjp = equation(lambda: _vor.vjp(outputs(), xs(), np.array(w)))
    same_bits(vjp(x, p=p), whole.vjp(W, point)[1])
    gradient = equation(lambda: _vor.gradient(outputs()[1], xs()))
    same_bits(gradient(x, p=p), equation(lambda: random_outputs(seed, names)[1]).gradient(point))


@pytest.mark.parametrize("seed, params", PARAM_CASES[:4], ids=PARAM_IDS[:4])
def test_hessian_along_parameters_is_the_var_models_and_keeps_the_symbols_block(seed, params):
    point = points(seed)
    x, p = split(point, params)
    is_param = np.array([name in params for name in sorted(NAMES)])
    for o in range(3):
        f = lambda: random_graph.build(seed, ParamAlgebra(params), NAMES, 28)[o]  # noqa: E731
        hessian = equation(lambda: np.array(_vor.hessian(f(), leaves(params))))
        got = hessian(x, p=p).reshape(5, 5, POINTS)
        # Entries with a parameter on either side, against the equation of
        # the model with every name a var, to rounding.
        want = equation(lambda: random_outputs(seed)[o]).hessian(point)[2]
        scale = max(1.0, np.max(np.abs(want)))
        np.testing.assert_allclose(got, want, rtol=1e-12, atol=1e-13 * scale)
        # Between symbols, the bits of the parameter model's own Hessian.
        own = equation(f).hessian(x, p=p)[2]
        same_bits(got[np.ix_(~is_param, ~is_param)], own)


def test_mixed_xs_in_any_order_with_repeats_pick_the_same_entries():
    seed, params = 2, ("y", "a10", "x")
    point = points(seed)
    x, p = split(point, params)
    order = [4, 0, 4, 2, 3]  # y (a parameter) twice, a10 (one), b, x (one)
    f = lambda: random_graph.build(seed, ParamAlgebra(params), NAMES, 28)[0]  # noqa: E731

    def picked(function):
        def model():
            xs = leaves(params)
            return np.array(function(f(), [xs[i] for i in order])).ravel()
        return equation(model)(x, p=p)

    full_gradient = equation(lambda: _vor.gradient(f(), leaves(params)))(x, p=p)
    same_bits(picked(_vor.gradient), full_gradient[order])
    full_hessian = equation(lambda: np.array(_vor.hessian(f(), leaves(params))))(x, p=p)
    full_hessian = full_hessian.reshape(5, 5, POINTS)
    same_bits(picked(_vor.hessian), full_hessian[np.ix_(order, order)].reshape(-1, POINTS))


def test_sensitivities_are_expressions_the_equation_does_not_differentiate_along_p():
    # s = d f / d k for the parameters k: outputs of an equation over the
    # symbols alone, whose Jacobian is the mixed block of the var model's
    # Hessian. A name made a parameter by equation(..., parameters=) and
    # read with var is a parameter too.
    def f(x, k):
        return _vor.sin(k[0] * x[0]) * x[1] + k[1] * _vor.exp(x[0] * k[0]) + k[1] ** 3

    def sensitivities():
        x, k = var("x", 2), var("k", 2)
        return _vor.gradient(f(x, k), k)

    eq = equation(sensitivities, parameters=["k0", "k1"])
    assert eq.symbols == ["x0", "x1"] and eq.parameters == ["k0", "k1"]
    x, k = np.array([0.4, -1.3]), np.array([1.7, 0.6])
    values, jacobian = eq.jacobian(x, p=k)
    assert jacobian.shape == (2, 2)
    every = equation(lambda: f(var("x", 2), var("k", 2)))  # symbols k0, k1, x0, x1
    point = np.concatenate([k, x])
    np.testing.assert_array_equal(values, every.gradient(point)[:2])
    np.testing.assert_allclose(jacobian, every.hessian(point)[2][:2, 2:], rtol=1e-14)
    # and its derivatives along p in turn, to third order, against
    # differences of the second order in p
    def third():
        x, k = var("x", 2), var("k", 2)
        h = np.array(_vor.hessian(f(x, k), k))
        return np.array(_vor.jacobian(h.ravel(), [*k, *x])).ravel()

    t = equation(third, parameters=["k0", "k1"])(x, p=k).reshape(2, 2, 4)
    second = equation(lambda: np.array(_vor.hessian(f(var("x", 2), var("k", 2)), var("k", 2))),
                      parameters=["k0", "k1"])
    h = 1e-5
    for j in range(2):
        step = np.eye(2)[j] * h
        difference = (second(x, p=k + step) - second(x, p=k - step)).reshape(2, 2) / (2 * h)
        np.testing.assert_allclose(t[:, :, j], difference, rtol=1e-8, atol=1e-8)


def test_a_parameter_of_another_model_is_refused_with_no_graph():
    stray = {}
    equation(lambda: var("x") * stray.setdefault("k", _vor.param("k")))
    for make, argument in [(lambda x: _vor.gradient(x, [x, stray["k"]]), "xs[1]"),
                           (lambda x: _vor.hessian(x * x, stray["k"]), "xs"),
                           (lambda x: _vor.jvp([x], [stray["k"]], [1.0]), "xs[0]")]:
        error = refusal(lambda: make(var("x")))
        assert isinstance(error, Error) and error.code is errc.no_graph
        assert error.argument == argument


# --- SymPy, to rounding, up to third order -----------------------------------

sympy = pytest.importorskip("sympy")


class SympyAlgebra:
    """SymPy expressions with the module's scalar meaning."""

    def __init__(self, names):
        self.symbols = {name: sympy.Symbol(name, real=True) for name in names}
        flag = lambda condition: sympy.Piecewise((1, condition), (0, True))  # noqa: E731
        self.functions = {
            "neg": lambda x: -x, "abs": sympy.Abs, "add": lambda x, y: x + y,
            "mul": lambda x, y: x * y, "div": lambda x, y: x / y, "pow": lambda x, y: x ** y,
            "max": sympy.Max, "min": sympy.Min, "sign": sympy.sign, "hypot": lambda x, y:
            sympy.sqrt(x * x + y * y), "atan2": sympy.atan2, "log10": lambda x: sympy.log(x, 10),
            "cbrt": lambda x: sympy.sign(x) * sympy.Abs(x) ** sympy.Rational(1, 3),
            "select": lambda c, t, e: sympy.Piecewise((e, sympy.Eq(c, 0)), (t, True)),
            "lt": lambda x, y: flag(x < y),
        }
        self.flag = flag

    def var(self, name):
        return SympyVar(self, self.symbols[name])

    def fn(self, name, *args):
        args = [a.e if isinstance(a, SympyVar) else a for a in args]
        function = self.functions.get(name) or getattr(sympy, name)
        return SympyVar(self, function(*args))


class SympyVar:
    """The Python operators of random_graph, comparisons giving 0 or 1."""

    def __init__(self, algebra, e):
        self.alg, self.e = algebra, e

    @staticmethod
    def of(value):
        return value.e if isinstance(value, SympyVar) else sympy.Float(value)

    def _new(self, e):
        return SympyVar(self.alg, e)

    def __add__(self, o): return self._new(self.e + self.of(o))
    def __radd__(self, o): return self._new(self.of(o) + self.e)
    def __sub__(self, o): return self._new(self.e - self.of(o))
    def __rsub__(self, o): return self._new(self.of(o) - self.e)
    def __mul__(self, o): return self._new(self.e * self.of(o))
    def __rmul__(self, o): return self._new(self.of(o) * self.e)
    def __truediv__(self, o): return self._new(self.e / self.of(o))
    def __rtruediv__(self, o): return self._new(self.of(o) / self.e)
    def __pow__(self, o): return self._new(self.e ** (o if isinstance(o, int) else self.of(o)))
    def __rpow__(self, o): return self._new(self.of(o) ** self.e)
    def __neg__(self): return self._new(-self.e)
    def __abs__(self): return self._new(sympy.Abs(self.e))
    def __lt__(self, o): return self._new(self.alg.flag(self.e < self.of(o)))
    def __le__(self, o): return self._new(self.alg.flag(self.e <= self.of(o)))
    def __gt__(self, o): return self._new(self.alg.flag(self.e > self.of(o)))
    def __ge__(self, o): return self._new(self.alg.flag(self.e >= self.of(o)))
    def __eq__(self, o): return self._new(self.alg.flag(sympy.Eq(self.e, self.of(o))))
    def __ne__(self, o): return self._new(self.alg.flag(sympy.Ne(self.e, self.of(o))))
    __hash__ = None


def sympy_value(e, symbols, point):
    """e at the point, with kinks' derivatives (DiracDelta) zero off the kink."""
    e = e.subs({sympy.DiracDelta(a): 0 for a in e.atoms(sympy.DiracDelta)})
    value = e.subs(dict(zip(symbols, point)))
    value = value.replace(lambda a: isinstance(a, sympy.Heaviside),
                          lambda a: sympy.Heaviside(a.args[0], sympy.Rational(1, 2)))
    return float(sympy.N(value, 30))


SYMPY_NAMES = ("y", "x", "b")


# Parameters among xs: the same derivatives, the parameters' values given as p.
SYMPY_CASES = [(seed, ()) for seed in (0, 1, 2, 3, 5, 8)] + \
    [(0, ("x",)), (2, ("b", "y")), (5, ("y",)), (8, SYMPY_NAMES)]


@pytest.mark.parametrize("seed, params", SYMPY_CASES,
                         ids=[f"seed={seed},parameters={len(params)}" for seed, params in SYMPY_CASES])
def test_derivatives_agree_with_sympy_up_to_third_order(seed, params):
    names = SYMPY_NAMES
    operations = 9
    algebra = SympyAlgebra(names)
    f = random_graph.build(seed, algebra, names, operations, outputs=1)[0].e
    s = [algebra.symbols[name] for name in sorted(names)]
    n = len(s)

    def model():
        xs = leaves(params, names)
        # One output: every node no later node uses is summed into it.
        out = random_graph.build(seed, ParamAlgebra(params), names, operations, outputs=1)[0]
        g = _vor.gradient(out, xs)
        h = np.array(_vor.hessian(out, xs))
        t = np.array(_vor.jacobian(h.ravel(), xs))  # d3 f / dxi dxj dxk
        return [*g, *h.ravel(), *t.ravel()]

    eq = equation(model)
    point = np.random.default_rng(seed).uniform(-1.5, 1.5, size=n)
    x, p = split(point, params, names)
    got = eq(x, p=p)
    expected = [sympy.diff(f, a) for a in s]
    expected += [sympy.diff(f, a, b) for a in s for b in s]
    expected += [sympy.diff(f, a, b, c) for a in s for b in s for c in s]
    want = np.array([sympy_value(e, s, point) for e in expected])
    np.testing.assert_allclose(got, want, rtol=1e-9, atol=1e-9 * max(1.0, np.max(np.abs(want))))


# --- arrays in and out --------------------------------------------------------

def test_results_take_the_shapes_of_their_arguments():
    shapes = {}

    def model():
        x = var("x", 6)
        f = x[0] * x[1] + _vor.sin(x[2])
        grid = np.array(x).reshape(2, 3)
        fs = np.array([f, x[0] ** 2])
        shapes["gradient one"] = type(_vor.gradient(f, x[0]))
        shapes["gradient list"] = len(_vor.gradient(f, x))
        shapes["gradient array"] = _vor.gradient(f, grid).shape
        shapes["jacobian lists"] = (len(_vor.jacobian([f, f], x[:2])), len(_vor.jacobian([f, f], x[:2])[0]))
        shapes["jacobian arrays"] = _vor.jacobian(fs, grid).shape
        shapes["jacobian one row"] = len(_vor.jacobian(f, x[:4]))
        shapes["hessian array"] = _vor.hessian(f, grid).shape
        shapes["jvp"] = _vor.jvp(fs, grid, np.ones((2, 3))).shape
        shapes["vjp"] = _vor.vjp(fs, grid, [1.0, 2.0]).shape
        shapes["dtype"] = _vor.gradient(f, grid).dtype
        return f

    equation(model)
    assert shapes == {
        "gradient one": Expression, "gradient list": 6, "gradient array": (2, 3),
        "jacobian lists": (2, 2), "jacobian arrays": (2, 2, 3), "jacobian one row": 4,
        "hessian array": (2, 3, 2, 3), "jvp": (2,), "vjp": (2, 3), "dtype": np.dtype(object),
    }


def test_constants_and_unreached_symbols_give_the_constant_zero():
    def model():
        x, y = var("x"), var("y")
        assert repr(_vor.gradient(2.5, [x, y])) == "[Expression(0), Expression(0)]"
        assert repr(_vor.gradient(x * 3, y)) == "Expression(0)"
        assert repr(_vor.hessian(x * y, [x, y])) == \
            "[[Expression(0), Expression(1)], [Expression(1), Expression(0)]]"
        return x

    equation(model)


def test_symbols_named_after_a_derivative_are_still_symbols():
    def model():
        x = var("x")
        g = _vor.gradient(x * x, x)
        z = var("z")  # the arena stays open while the model runs
        return g * z, _vor.gradient(g * z, z)

    eq = equation(model)
    assert eq.symbols == ["x", "z"]
    np.testing.assert_array_equal(eq([3.0, 5.0]), [30.0, 6.0])


def test_directions_may_be_expressions_and_derivatives_differentiate_through_them():
    def model():
        x, y, t = var("x"), var("y"), var("t")
        f = [x * x * y, _vor.sin(y)]
        return [*_vor.jvp(f, [x, y], [t, 2 * t]), *_vor.vjp(f, [x, y], [t, 1.0])]

    eq = equation(model)
    t, x, y = 0.5, 1.5, 0.25
    np.testing.assert_allclose(eq([t, x, y]), [2 * x * y * t + x * x * 2 * t, math.cos(y) * 2 * t,
                                               2 * x * y * t, x * x * t + math.cos(y)], rtol=1e-15)


# --- refusals -----------------------------------------------------------------

def refusal(make):
    caught = {}

    def model():
        with pytest.raises(Exception) as error:
            make()
        caught["error"] = error.value
        return var("x")

    equation(model)
    return caught["error"]


def test_derivatives_outside_a_model_refuse_with_no_arena():
    with pytest.raises(Error) as caught:
        _vor.gradient(1.0, [])
    assert caught.value.code is errc.no_arena


@pytest.mark.parametrize("make, kind, text", [
    (lambda x, y, other: _vor.gradient(x * y, [x, x + 1]), ValueError, r"xs\[1\] is not a symbol"),
    (lambda x, y, other: _vor.gradient(x, 2.0), ValueError, "xs is not a symbol"),
    (lambda x, y, other: _vor.gradient(x, [x, "y"]), TypeError, r"xs\[1\] is a str"),
    (lambda x, y, other: _vor.jacobian([x, None], x), TypeError, r"fs\[1\] is a NoneType"),
    (lambda x, y, other: _vor.gradient([x, y], x), TypeError, "use jacobian|with jacobian"),
    (lambda x, y, other: _vor.jvp(x, [x, x], [1.0, 2.0]), ValueError, r"xs\[1\] repeats"),
    (lambda x, y, other: _vor.gradient(x, np.array([x, "a"], dtype=object)), TypeError,
     r"xs\[1\] is a str"),
])
def test_bad_arguments_are_refused_naming_them(make, kind, text):
    error = refusal(lambda: make(var("x"), var("y"), None))
    assert isinstance(error, kind) and not isinstance(error, Error)
    assert error.args and __import__("re").search(text, str(error))


def test_expressions_of_another_model_are_refused_with_no_graph():
    stray = {}
    equation(lambda: stray.setdefault("x", var("x")))
    for make, argument in [(lambda x: _vor.gradient(x, [stray["x"]]), "xs[0]"),
                           (lambda x: _vor.jacobian([x, stray["x"] * 2], x), "fs[1]"),
                           (lambda x: _vor.jvp([x], [x], stray["x"]), "v")]:
        error = refusal(lambda: make(var("x")))
        assert isinstance(error, Error) and error.code is errc.no_graph
        assert error.argument == argument


@pytest.mark.parametrize("make", [
    lambda x, y: _vor.jvp([x * y], [x, y], [1.0]),
    lambda x, y: _vor.vjp([x * y, x], [x, y], [1.0, 2.0, 3.0]),
])
def test_directions_of_the_wrong_length_refuse_with_wrong_direction(make):
    error = refusal(lambda: make(var("x"), var("y")))
    assert isinstance(error, Error) and error.code is errc.wrong_direction


def test_models_with_derivatives_round_trip_through_archives():
    # The Hessian's replayed plans leave seed nodes in the model's arena;
    # archives keep and validate every node.
    def model():
        x = np.array(var("x", 3))
        f = _vor.sin(x[0] * x[1]) + x[2] ** 3
        return [*_vor.gradient(f, x), *_vor.hessian(f, x).ravel(), *_vor.jvp([f], x, [1.0, 2.0, 3.0])]

    eq = equation(model)
    p = np.array([0.3, 0.4, 0.5])
    copy = _vor.from_bytes(eq.to_bytes())
    same_bits(copy(p), eq(p))
    same_bits(copy.jacobian(p)[1], eq.jacobian(p)[1])
