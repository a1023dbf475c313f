"""The derivative of a select follows the branch it takes: where the branch not
taken has NaN or infinite partials (sqrt, log, pow outside their domains),
every first- and second-order result stays the taken branch's, as CasADi's
if_else gives it, in every entry point, at one point and in batches, on the
interpreter and on compiled kernels."""
import numpy as np
import pytest

import _vor
from _vor import Backend, _Options, equation

from random_graph import CasadiAlgebra, VorAlgebra

ca = pytest.importorskip("casadi")

NAMES = ("x", "y")


# Each model is written once against an algebra (the module's or CasADi's).
# Points: some take a branch whose sibling is NaN there, some the other way.
def plain_guard(alg, x, y):
    return alg.fn("select", x > 0, alg.fn("sqrt", x), 0.0) + y


def else_branch(alg, x, y):
    return alg.fn("select", x > 0, alg.fn("sqrt", x), alg.fn("log", -x)) * y


def shared_under_two_conditions(alg, x, y):
    root = alg.fn("sqrt", x - y)
    return alg.fn("select", x > y, root, 0.0) + alg.fn("select", y > 3, y * root, 0.0)


def nested(alg, x, y):
    inner = alg.fn("select", y > 0, alg.fn("sqrt", x * y), alg.fn("log", x))
    return alg.fn("select", x > 0, inner, alg.fn("sqrt", -x) * y)


def power_and_negation(alg, x, y):
    # The exponent's partial is log(x) * f: NaN for x < 0 with a fractional y.
    shared = alg.fn("pow", x, y)
    return alg.fn("select", x > 0, alg.fn("select", y > 1, shared, 2.0 * shared), 0.0)


MODELS = {
    "plain_guard": (plain_guard, [(-1.0, 0.5), (4.0, 0.5)]),
    "else_branch": (else_branch, [(-2.0, 3.0), (4.0, 3.0)]),
    "shared_under_two_conditions": (shared_under_two_conditions, [(-1.0, 0.0), (5.0, 4.0),
                                                                   (5.0, 1.0)]),
    "nested": (nested, [(-4.0, -1.0), (1.0, 4.0), (-0.5, 2.0)]),
    "power_and_negation": (power_and_negation, [(-2.0, 0.5), (4.0, 0.5), (3.0, 2.5)]),
}


# Where CasADi's own Hessian is NaN: a node shared by two selects, neither of
# which is taken (sqrt(x - y) under two conditions, pow(x, y) under the two
# sides of one inside an untaken branch). Nothing is taken there, so every
# derivative is 0.
UNTAKEN_EVERYWHERE = {(shared_under_two_conditions, (-1.0, 0.0)),
                      (power_and_negation, (-2.0, 0.5))}


def casadi_reference(model, point):
    if (model, tuple(point)) in UNTAKEN_EVERYWHERE:
        return 0.0, np.zeros(2), np.zeros((2, 2))
    alg = CasadiAlgebra(ca, NAMES)
    x, y = (alg.var(name) for name in NAMES)
    f = model(alg, x, y)
    z = ca.vertcat(x, y)
    hessian, gradient = ca.hessian(f, z)
    function = ca.Function("f", [z], [f, gradient, hessian])
    value, g, h = function(np.array(point))
    return float(value), np.array(g).ravel(), np.array(h)


def backends():
    yield "interpret", None
    if _vor.has_jit:
        yield "compile", Backend.COMPILE


def build(model, backend, remember=False):
    eq = equation(lambda: model(VorAlgebra(_vor), _vor.var("x"), _vor.var("y")), remember=remember)
    if backend is not None:
        options = _Options()
        options.backend = backend
        eq._options = options
    return eq


def close(actual, expected):
    actual = np.asarray(actual, dtype=float)
    assert np.all(np.isfinite(actual)), actual
    np.testing.assert_allclose(actual, expected, rtol=1e-13, atol=1e-15)


@pytest.mark.parametrize("backend", [b for _, b in backends()],
                         ids=[name for name, _ in backends()])
@pytest.mark.parametrize("remember", [False, True], ids=["fresh", "remembered"])
@pytest.mark.parametrize("name", list(MODELS))
def test_every_product_follows_the_taken_branch_at_one_point(name, remember, backend):
    model, points = MODELS[name]
    eq = build(model, backend, remember)
    for point in points:
        value, gradient, hessian = casadi_reference(model, point)
        assert np.isfinite(value) and np.all(np.isfinite(hessian))
        close(eq.gradient(point), gradient)
        close(eq.jacobian(point)[1], gradient)
        close(eq.jacobian(point, sparse=True)[1].toarray().ravel(), gradient)
        _, g, h = eq.hessian(point)
        close(g, gradient)
        close(h, hessian)
        close(eq.hessian(point, sparse=True)[2].toarray(), hessian)
        for i, v in enumerate(np.eye(2)):
            _, jv = eq.jvp(v, point)
            close(jv, gradient[i])
            _, g, hv = eq.hvp(v, point)
            close(g, gradient)
            close(hv, hessian[:, i])
        close(eq.vjp([2.5], point)[1], 2.5 * gradient)


@pytest.mark.parametrize("backend", [b for _, b in backends()],
                         ids=[name for name, _ in backends()])
@pytest.mark.parametrize("name", list(MODELS))
def test_every_product_follows_the_taken_branch_in_batches(name, backend):
    model, points = MODELS[name]
    eq = build(model, backend)
    # Eleven columns: a full block of eight lanes and a remainder, the
    # points interleaved so taken and untaken branches share a block.
    columns = [points[k % len(points)] for k in range(11)]
    x = np.array(columns).T.copy()
    reference = [casadi_reference(model, point) for point in columns]
    gradients = np.array([g for _, g, _ in reference]).T  # (2, 11)
    hessians = np.moveaxis(np.array([h for _, _, h in reference]), 0, -1)  # (2, 2, 11)
    close(eq.gradient(x), gradients)
    close(eq.jacobian(x)[1], gradients)
    _, g, h = eq.hessian(x)
    close(g, gradients)
    close(h, hessians)
    directions = np.tile(np.array([[1.0], [0.0]]), (1, 11))
    close(eq.jvp(directions, x)[1], gradients[0])
    close(eq.hvp(directions, x)[2], hessians[:, 0])
    close(eq.vjp(np.full((1, 11), 2.0), x)[1], 2.0 * gradients)


def test_several_outputs_follow_the_taken_branch():
    """The one-point path for the Hessians of several outputs, and a Jacobian
    whose rows differ in their guards."""
    models = [plain_guard, else_branch, nested]

    def model():
        alg, x, y = VorAlgebra(_vor), _vor.var("x"), _vor.var("y")
        return [m(alg, x, y) for m in models]

    eq = equation(model)
    for point in [(-1.0, 0.5), (-4.0, -1.0)]:
        reference = [casadi_reference(m, point) for m in models]
        _, jacobian, hessians = eq.hessian(point)
        close(jacobian, np.array([g for _, g, _ in reference]))
        close(hessians, np.array([h for _, _, h in reference]))
        close(eq.jacobian(point)[1], np.array([g for _, g, _ in reference]))
        close(eq.vjp([1.0, -2.0, 0.5], point)[1],
              reference[0][1] - 2.0 * reference[1][1] + 0.5 * reference[2][1])
