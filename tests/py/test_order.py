"""The bits of every result are the same whichever results an equation was
asked for before, and the same again for a loaded archive and a cache."""
import itertools

import numpy as np
import pytest

import _vor
from _vor import equation, load, var


def two_outputs():
    x, y = var("x"), var("y")
    return x * y, x ** 3 / y


def one_output():
    x, y, z = var("x"), var("y"), var("z")
    return x * y * z + x ** 3 / y + _vor.sin(x * z) * y - _vor.exp(y * z) * x


RNG = np.random.default_rng(13)
# One point on its own (the scalar path, and the one the Hessian of several
# outputs takes) and a batch of eleven (eight lanes and a rest).
POINTS = {2: [[0.28, -0.55], RNG.uniform(-2, 2, size=(2, 11))],
          3: [[0.28, -0.55, 0.9], RNG.uniform(-2, 2, size=(3, 11))]}


def results(eq, kind):
    """Every result of one kind at every point, as arrays."""
    out = []
    for point in POINTS[eq.arity]:
        point = np.asarray(point, dtype=float)
        direction = np.cos(np.arange(point.size)).reshape(point.shape) + 0.5
        weights = np.ones((eq.outputs,) + point.shape[1:])
        if kind == "hessian" and (eq.outputs == 1 or point.ndim == 1):
            out += eq.hessian(point)
        elif kind == "hvp":
            out += eq.hvp(direction, point)
        elif kind == "vjp":
            out += eq.vjp(weights, point)
        elif kind == "jvp":
            out += eq.jvp(direction, point)
        elif kind == "jacobian":
            out += eq.jacobian(point)
        elif kind == "weighted":
            out += eq.hessian(point, weights=weights)
        elif kind == "weighted hvp":
            out += eq.hvp(direction, point, weights=weights)
    return [np.asarray(r) for r in out]


def same_bits(a, b):
    return len(a) == len(b) and all(x.shape == y.shape and x.tobytes() == y.tobytes()
                                    for x, y in zip(a, b))


CASES = [(two_outputs, ["jacobian", "hessian", "vjp", "jvp", "weighted", "weighted hvp"]),
         (one_output, ["jacobian", "hessian", "hvp", "vjp", "jvp", "weighted", "weighted hvp"])]


@pytest.mark.parametrize("model,kinds", CASES, ids=["two outputs", "one output"])
def test_every_order_of_first_calls_gives_the_same_bits(tmp_path, model, kinds):
    reference = None
    for order in itertools.permutations(kinds):
        eq = equation(model)
        got = {kind: results(eq, kind) for kind in order}
        if reference is None:
            reference = got
            eq.save(tmp_path / "saved.vorgraph")
        for kind in kinds:
            assert same_bits(got[kind], reference[kind]), (order, kind)
    # A file written after any history loads to the same bits, in any order,
    # and so does a cache (the file its first miss writes).
    cache = tmp_path / "cache.vorgraph"
    assert not equation(model, cache=cache).loaded
    for order in itertools.islice(itertools.permutations(kinds), 0, None, 7):
        for eq in (load(tmp_path / "saved.vorgraph"), equation(model, cache=cache)):
            assert eq.loaded
            for kind in order:
                assert same_bits(results(eq, kind), reference[kind]), (order, kind)


def test_the_reported_case():
    point = [0.28, -0.55]
    first = equation(two_outputs).vjp([1, 1], point)[1]
    after_jvp = equation(two_outputs)
    after_jvp.jvp([1, 1], point)
    assert after_jvp.vjp([1, 1], point)[1].tobytes() == first.tobytes()
