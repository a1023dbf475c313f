"""Jacobians built by forward passes over coloured columns (tall Jacobians:
many outputs sharing their nodes, few symbols) and by reverse passes per
output agree with each other and with CasADi, and which way an equation takes
is decided from the graph alone: the same bits whatever was asked first, and
after a round trip through bytes, while an archive written before keeps
the plan it was saved with."""
import hashlib
import pathlib

import numpy as np
import pytest

import _vor
from _vor import Want, equation, from_bytes, load

import random_graph
from random_graph import NAMES, CasadiAlgebra, VorAlgebra

ca = pytest.importorskip("casadi")

SORTED = sorted(NAMES)
TESTS = pathlib.Path(__file__).resolve().parent.parent


def tall(alg, seed, steps=12):
    """A random graph's three outputs driving a chain of 2 * steps states:
    every state depends on the chain below it, as the residuals of an
    integrated ODE do."""
    g = random_graph.build(seed, alg, outputs=3)
    u, v = alg.var("x") * 0.5, alg.var("y") * 0.5
    states = []
    for k in range(steps):
        du = alg.fn("sin", v * g[k % 3]) - 0.5 * u
        dv = alg.fn("tanh", u + g[(k + 1) % 3]) * v
        u, v = u + 0.1 * du, v + 0.1 * dv
        states += [u, v]
    return states


def wide(alg, seed):
    """A random graph with three outputs over five symbols: reverse territory."""
    return random_graph.build(seed, alg, outputs=3)


def vor_equation(shape, seed):
    return equation(lambda: shape(VorAlgebra(_vor), seed))


def casadi_jacobian(shape, seed, points):
    alg = CasadiAlgebra(ca)
    outputs = ca.vertcat(*shape(alg, seed))
    z = ca.vertcat(*(alg.var(name) for name in SORTED))
    function = ca.Function("j", [z], [ca.jacobian(outputs, z)])
    return np.stack([np.array(function(points[:, p])) for p in range(points.shape[1])], axis=-1)


def reverse_rows(eq, point):
    """Row o by a reverse product with the unit weight e_o."""
    return np.array([eq.vjp(np.eye(eq.outputs)[o], point)[1] for o in range(eq.outputs)])


def forward_columns(eq, point):
    """Column j by a forward product with the unit direction e_j."""
    return np.array([eq.jvp(np.eye(len(SORTED))[j], point)[1] for j in range(len(SORTED))]).T


@pytest.mark.parametrize("shape", [tall, wide])
@pytest.mark.parametrize("seed", range(6))
def test_jacobians_agree_with_products_and_casadi(shape, seed):
    eq = vor_equation(shape, seed)
    rng = np.random.default_rng(seed)
    points = rng.uniform(-1.0, 1.0, (len(SORTED), 11))
    _, jacobian = eq.jacobian(points)
    reference = casadi_jacobian(shape, seed, points)
    np.testing.assert_allclose(jacobian, reference, rtol=1e-11, atol=1e-12)
    point = points[:, 3].copy()
    np.testing.assert_allclose(eq.jacobian(point)[1], reverse_rows(eq, point), rtol=1e-12,
                               atol=1e-13)
    np.testing.assert_allclose(eq.jacobian(point)[1], forward_columns(eq, point), rtol=1e-12,
                               atol=1e-13)
    sparse = eq.jacobian(point, sparse=True)[1]
    assert np.array_equal(sparse.toarray(), eq.jacobian(point)[1])


@pytest.mark.parametrize("seed", range(3))
def test_tall_jacobians_take_forward_passes(seed):
    """Reverse passes per output would cost about the sum of the outputs'
    own Jacobians; forward passes over four or five colours far less."""
    eq = vor_equation(tall, seed)
    per_output = 0
    for o in range(eq.outputs):
        alone = equation(lambda o=o: tall(VorAlgebra(_vor), seed)[o])
        per_output += alone.nodes(Want.JACOBIAN) - alone.nodes(Want.VALUE)
    assert eq.nodes(Want.JACOBIAN) - eq.nodes(Want.VALUE) < per_output / 3


def first_jacobian(eq, points):
    return eq.jacobian(points)[1]


def after_everything_else(eq, points):
    point = points[:, 0].copy()
    eq.hessian(point)
    eq.jvp(np.ones(len(SORTED)), point)
    eq.vjp(np.ones(eq.outputs), point)
    eq.gradient(point) if eq.outputs == 1 else eq.jacobian(point, sparse=True)
    return eq.jacobian(points)[1]


@pytest.mark.parametrize("shape", [tall, wide])
def test_the_choice_is_the_same_whatever_was_asked_first(shape):
    points = np.random.default_rng(5).uniform(-1.0, 1.0, (len(SORTED), 9))
    first = first_jacobian(vor_equation(shape, 4), points)
    later = after_everything_else(vor_equation(shape, 4), points)
    assert first.tobytes() == later.tobytes()
    eq = vor_equation(shape, 4)
    eq.hessian(points[:, 0].copy())
    copy = from_bytes(eq.to_bytes())
    assert copy.jacobian(points)[1].tobytes() == first.tobytes()
    assert copy.nodes(Want.JACOBIAN) == vor_equation(shape, 4).nodes(Want.JACOBIAN)


def euler_texts(steps=4):
    """Four explicit Euler steps of a 2-state ODE over (a, b, c, d) as text,
    each state an output: the model of tests/golden/format3_tall_reverse."""
    u, v, out = "1", "0.5", []
    for _ in range(steps):
        u, v = f"({u} + 0.1*(a*{u} - b*{u}*{v}))", f"({v} + 0.1*(c*{u}*{v} - sin(d*{v})))"
        out += [u, v]
    return out


# Written (format 3) before Jacobian plans chose forward passes: one reverse
# pass per output, 252 steps; the digest is of its Jacobian's bytes at POINT
# as the build that wrote it computed them.
FORMAT3_TALL = TESTS / "golden" / "format3_tall_reverse.vorgraph"
FORMAT3_POINT = [0.3, -0.7, 1.1, 0.45]
FORMAT3_DIGEST = "43f65f999e9ed99beccdf74816bfbd42879674395154c5dcaae8e507750fd677"


def test_a_format_3_file_keeps_the_plan_it_was_saved_with(tmp_path):
    fresh = equation(euler_texts())
    fresh.verify(FORMAT3_TALL)  # the same model: the plans are not part of the match
    loaded = load(FORMAT3_TALL)
    assert loaded.loaded and loaded.nodes(Want.JACOBIAN) == 252
    jacobian = loaded.jacobian(FORMAT3_POINT)[1]
    assert hashlib.sha256(jacobian.tobytes()).hexdigest() == FORMAT3_DIGEST
    # As a cache it is not the record this build writes (its plan is another
    # one), so it is rewritten with the plan built now, which the next
    # equation adopts.
    cache = tmp_path / "cache.vorgraph"
    cache.write_bytes(FORMAT3_TALL.read_bytes())
    assert not equation(euler_texts(), cache=cache).loaded
    adopted = equation(euler_texts(), cache=cache)
    assert adopted.loaded and adopted.nodes(Want.JACOBIAN) < 252
    # Built now, the same model takes forward passes: fewer steps, the same
    # Jacobian to rounding.
    assert fresh.nodes(Want.JACOBIAN) < 252
    np.testing.assert_allclose(fresh.jacobian(FORMAT3_POINT)[1], jacobian, rtol=1e-14,
                               atol=1e-15)


@pytest.mark.skipif(not _vor.has_jit, reason="built without LLVM")
@pytest.mark.parametrize("shape", [tall, wide])
def test_compiled_jacobians_equal_interpreted_ones_bit_for_bit(shape):
    points = np.random.default_rng(8).uniform(-1.0, 1.0, (len(SORTED), 13))
    interpreted, compiled = vor_equation(shape, 2), vor_equation(shape, 2)
    options = _vor._Options()
    options.backend = _vor.Backend.COMPILE
    compiled._options = options
    assert compiled.uses_kernel
    for x in (points, points[:, 5].copy()):
        assert compiled.jacobian(x)[1].tobytes() == interpreted.jacobian(x)[1].tobytes()
