"""Parameters: inputs that are never differentiated. Their values come as the
keyword p (or by name in a dict point) of every evaluation, bound call and
remembered run; archives, caches, pickles and DOT carry which inputs they are."""
import copy
import io
import pickle

import numpy as np
import pytest

import _vor
from _vor import Error, Want, equation, errc, from_bytes, load, param, var

RNG = np.random.default_rng(11)
K = np.array([0.7, -1.3])  # the parameters a, k, in the order of Equation.parameters


def body(x, y, a, k):
    """Two outputs in which the parameters a and k meet the symbols every way."""
    return (k * x * y + _vor.sin(a * x) + _vor.exp(k) * y * y,
            x / (y * y + 1.0) + a * a * _vor.cos(k * y))


def with_parameters():
    return body(var("x"), var("y"), param("a"), param("k"))


def with_constants(a, k):
    return lambda: body(var("x"), var("y"), a, k)


@pytest.fixture(scope="module")
def eq():
    return equation(with_parameters)


@pytest.fixture(scope="module")
def fixed():
    """The same equation with the parameters baked in as constants."""
    return equation(with_constants(*K))


def one_output(eq_or_source, **kwargs):
    return equation(eq_or_source, **kwargs)


def test_parameters_are_inputs_apart_from_the_symbols(eq):
    assert eq.symbols == ["x", "y"] and eq.parameters == ["a", "k"]
    assert eq.arity == 2 and repr(eq) == "<vor.Equation (x, y; a, k) -> 2 outputs>"
    assert eq.jacobian_sparsity.shape == (2, 2)
    # The same parameters from a text or a model naming them with var().
    text = equation("k * x * y + sin(a * x)", parameters=["k", "a"])
    model = equation(lambda: var("k") * var("x") * var("y") + _vor.sin(var("a") * var("x")),
                     parameters=("a", "k"))
    for other in (text, model):
        assert other.symbols == ["x", "y"] and other.parameters == ["a", "k"]
        np.testing.assert_array_equal(other([0.5, 2.0], p=K), text([0.5, 2.0], p=K))
    # var(name, n)'s naming: zero-padded indices, in index order.
    vector = equation(lambda: sum(param("w", 12)) * var("x"))
    assert vector.parameters == [f"w{i:02d}" for i in range(12)]
    assert equation("x + y").parameters == []
    only = equation("2 * k", parameters=["k"])
    assert repr(only) == "<vor.Equation (; k) -> 1 output>"
    assert only([], p=[3.0]) == 6.0 and only.gradient([], p=[3.0]).shape == (0,)
    np.testing.assert_array_equal(only(np.zeros((0, 1)), p=[[1.0, 2.0]]), [2.0, 4.0])


# Every kind of result, with the parameters given and with them baked in: the
# derivatives run along the symbols only and agree (to rounding: the constant
# equation folds and rewrites differently).
def results(eq, x, p=None):
    kw = {} if p is None else {"p": p}
    v = np.array([1.0, -0.5]) if np.ndim(x) == 1 else np.ones((2, np.shape(x)[1]))
    w = np.array([0.3, 2.0]) if np.ndim(x) == 1 else np.ones((2, np.shape(x)[1]))
    out = {
        "value": eq(x, **kw),
        "gradient": eq.gradient(x, **kw),
        "jacobian": eq.jacobian(x, **kw),
        "jvp": eq.jvp(v, x, **kw),
        "vjp": eq.vjp(w, x, **kw),
        "sparse jacobian": eq.jacobian(x, sparse=True, **kw)[1],
    }
    if np.ndim(x) == 1:
        out["hessian"] = eq.hessian(x, **kw)
        out["sparse hessian"] = [h.toarray() for h in eq.hessian(x, sparse=True, **kw)[2]]
    return out


def assert_close(got, want):
    if isinstance(got, (tuple, list)):
        assert len(got) == len(want)
        for g, w in zip(got, want):
            assert_close(g, w)
    elif hasattr(got, "toarray"):
        np.testing.assert_allclose(got.toarray(), want.toarray(), rtol=1e-13, atol=1e-15)
    else:
        np.testing.assert_allclose(got, want, rtol=1e-13, atol=1e-15)


@pytest.mark.parametrize("x", [np.array([0.4, 1.7]), RNG.uniform(-2, 2, (2, 9))],
                         ids=["one point", "batch"])
def test_derivatives_never_run_along_parameters(eq, fixed, x):
    got, want = results(eq, x, K), results(fixed, x)
    for kind in want:
        assert_close(got[kind], want[kind])


def test_one_output_hessian_and_hvp_follow_the_symbols_only():
    f = equation(lambda: param("k") * var("x") ** 3 * var("y") + var("y") * _vor.log(param("c")))
    g = equation(lambda: 2.5 * var("x") ** 3 * var("y") + var("y") * _vor.log(4.0))
    x, p = np.array([1.1, -0.6]), {"k": 2.5, "c": 4.0}
    assert_close(f.hessian(x, p=p), g.hessian(x))
    assert_close(f.hessian(x, sparse=True, p=p)[2], g.hessian(x, sparse=True)[2])
    assert_close(f.hvp([0.5, 1.0], x, p=p), g.hvp([0.5, 1.0], x))
    batch = RNG.uniform(0.5, 2, (2, 10))
    assert_close(f.hessian(batch, p=p), g.hessian(batch))
    assert f.hessian_colors == g.hessian_colors


@pytest.mark.parametrize("x, p", [
    (np.array([0.4, 1.7]), K),
    (RNG.uniform(-2, 2, (2, 6)), K),                          # one p serves the batch
    (np.array([0.4, 1.7]), RNG.uniform(-1, 1, (2, 6))),       # one x serves every p
], ids=["one point", "batch", "batch of p"])
def test_weighted_hessians_and_hvp_read_the_parameters(eq, x, p):
    """The weights and the direction are seeds after the parameters: with p
    given, hessian(weights=), hvp(weights=) and a bound weighted Hessian
    give sum_k w_k H_k of the equation at those parameters."""
    points = 6 if np.ndim(x) == 2 or np.ndim(p) == 2 else 1
    w = np.array([1.5, -0.75])
    v = np.array([0.3, -1.1])
    xs = np.broadcast_to(np.reshape(x, (2, -1)), (2, points))
    ps = np.broadcast_to(np.reshape(p, (2, -1)), (2, points))
    for i in range(points):
        fixed = equation(with_constants(*ps[:, i]))
        values, jacobian, hessians = fixed.hessian(xs[:, i])
        want = np.einsum("k,kij->ij", w, hessians)
        got = eq.hessian(x, p=p, weights=w)
        sparse = eq.hessian(x, sparse=True, p=p, weights=w, triangle="lower")[2]
        hv = eq.hvp(v if points == 1 else np.tile(v[:, None], points), x, p=p, weights=w)
        pick = (lambda a: a[..., i]) if points > 1 else (lambda a: a)
        assert_close(pick(got[0]), values)
        assert_close(pick(got[1]), jacobian)
        assert_close(pick(got[2]), want)
        dense_lower = np.tril(want)[np.tril(np.ones((2, 2), bool))]
        assert_close(pick(sparse if points > 1 else sparse.data), dense_lower)
        assert_close(pick(hv[1]), w @ jacobian)
        assert_close(pick(hv[2]), want @ v)
    # A bound call holds p and the weights, and reads both on every call.
    if points == 1:
        held_p, held_w = np.array(p, float), w.copy()
        call = eq.buffer(np.asarray(x, float), Want.HESSIAN, p=held_p, weights=held_w)
        call()
        np.testing.assert_array_equal(call.hessian, eq.hessian(x, p=held_p, weights=held_w)[2])
        held_p += 0.25
        held_w *= -2.0
        call()
        np.testing.assert_array_equal(call.hessian, eq.hessian(x, p=held_p, weights=held_w)[2])
        assert call.p is held_p and call.weights is held_w
    assert refusal(lambda: eq.hessian(x, weights=w)).code == errc.wrong_arity  # p missing


# --- point forms and broadcasting -------------------------------------------

@pytest.mark.parametrize("x, p", [
    ([0.4, 1.7], K),
    ([0.4, 1.7], list(K)),
    ([0.4, 1.7], {"a": K[0], "k": K[1]}),
    ({"x": 0.4, "y": 1.7}, {"k": K[1], "a": K[0]}),
    ({"x": 0.4, "y": 1.7, "a": K[0], "k": K[1]}, None),    # the dict point carries them
    ({"x": 0.4, "y": 1.7, "a": np.float64(K[0]), "k": [K[1]]}, None),
    (np.array([0.4, 1.7]), np.array(K, dtype=np.float32).astype(np.float64)),
], ids=["vector", "list", "dict", "two dicts", "in the point", "numpy numbers", "float32"])
def test_every_point_form_of_p(eq, x, p):
    # The reference: a batch of one point, both as (rows, 1) arrays.
    values = np.asarray(p if p is not None and not isinstance(p, dict) else K, float)
    want = eq(np.array([[0.4], [1.7]]), p=values.reshape(2, 1))[:, 0]
    got = eq(x, p=p)
    np.testing.assert_array_equal(np.reshape(got, -1), want)


def test_one_point_of_either_serves_every_point_of_the_other(eq):
    xs = RNG.uniform(-2, 2, (2, 6))
    ps = RNG.uniform(-1, 1, (2, 6))
    loop = lambda x, p: np.stack([eq.jacobian(x[:, i], p=p[:, i])[1] for i in range(6)], -1)
    # x one point, p six points (rows are parameters), as an array and as a dict of arrays.
    x0 = xs[:, 0]
    for p in (ps, {"a": ps[0], "k": ps[1]}):
        v, J = eq.jacobian(x0, p=p)
        assert v.shape == (2, 6) and J.shape == (2, 2, 6)
        np.testing.assert_array_equal(J, loop(np.repeat(xs[:, :1], 6, 1), ps))
    # x six points, p one point.
    v, J = eq.jacobian(xs, p=ps[:, 0])
    np.testing.assert_array_equal(J, loop(xs, np.repeat(ps[:, :1], 6, 1)))
    # Both six: point by point; a dict point with parameter arrays too.
    np.testing.assert_array_equal(eq.jacobian(xs, p=ps)[1], loop(xs, ps))
    point = {"x": xs[0], "y": xs[1], "a": ps[0], "k": ps[1]}
    np.testing.assert_array_equal(eq.jacobian(point)[1], loop(xs, ps))
    # A batch of one point of p still gives a points axis; no points stay none.
    assert eq(x0, p=ps[:, :1]).shape == (2, 1)
    assert eq(np.ones((2, 0)), p=ps[:, 0]).shape == (2, 0)
    assert eq(x0, p=np.ones((2, 0))).shape == (2, 0)
    assert eq.jacobian(np.ones((2, 0)), p=ps[:, :1])[1].shape == (2, 2, 0)
    # Directions follow the joined count.
    assert eq.jvp(np.ones((2, 6)), x0, p=ps)[1].shape == (2, 6)
    with pytest.raises(Error) as e:
        eq.jvp(np.ones(2), x0, p=ps)
    assert e.value.code == errc.wrong_direction


def refusal(call):
    with pytest.raises(Error) as e:
        call()
    return e.value


@pytest.mark.parametrize("call, code, names_parameters", [
    (lambda eq: eq([0.4, 1.7]), errc.wrong_arity, True),                    # p missing
    (lambda eq: eq.gradient(np.ones((2, 3))), errc.wrong_arity, True),
    (lambda eq: eq({"x": 0.4, "y": 1.7, "a": 1.0}), errc.wrong_arity, True),  # k missing
    (lambda eq: eq({"x": 0.4, "y": 1.7}), errc.wrong_arity, True),
    (lambda eq: eq([0.4, 1.7], p=[1.0]), errc.wrong_arity, True),            # too few
    (lambda eq: eq([0.4, 1.7], p=np.ones((3, 2))), errc.wrong_arity, True),
    (lambda eq: eq([0.4, 1.7], p=2.0), errc.wrong_arity, True),
    (lambda eq: eq([0.4, 1.7], p={"a": 1.0}), errc.wrong_arity, True),
    (lambda eq: eq([0.4, 1.7], p={"a": 1.0, "k": 1.0, "z": 0}), errc.unknown_symbol, True),
    (lambda eq: eq({"x": 0.4, "y": 1.7, "a": 1.0, "k": 2.0}, p=K), errc.unknown_symbol, False),
    (lambda eq: eq(np.ones((2, 3)), p=np.ones((2, 4))), errc.wrong_arity, False),
    (lambda eq: eq.hessian([0.4, 1.7], sparse=True, p=[1.0, 2.0, 3.0]), errc.wrong_arity, True),
    (lambda eq: eq.hvp([1.0, 1.0], [0.4, 1.7], p=K), errc.not_univariate, False),
], ids=["missing", "missing batch", "dict lacks one", "dict lacks all", "short", "rows",
        "scalar", "p dict lacks one", "p dict extra", "p twice", "counts", "sparse", "hvp"])
def test_missing_or_misshapen_p_is_refused_as_a_wrong_point(eq, call, code, names_parameters):
    error = refusal(lambda: call(eq))
    assert error.code == code
    if names_parameters:
        assert "the parameters are: a, k" in "\n".join(error.__notes__)


def test_values_that_are_not_numbers_and_names_that_are_symbols():
    f = equation(lambda: param("k") * var("x"))
    with pytest.raises(TypeError, match="symbol 'k'"):
        f([1.0], p=["two"])
    with pytest.raises(ValueError, match="'x' is a symbol already"):
        equation(lambda: var("x") * param("x"))
    with pytest.raises(ValueError):
        equation(lambda: param("w", -1))
    assert refusal(lambda: param("k")).code == errc.no_arena
    # An equation without parameters takes an empty p and refuses values.
    g = equation("x * y")
    assert g([1.0, 2.0], p=[]) == g([1.0, 2.0]) == g([1.0, 2.0], p={})
    assert refusal(lambda: g([1.0, 2.0], p=[1.0])).code == errc.wrong_arity


# --- bound calls and remembered runs -----------------------------------------

def test_a_bound_call_reads_its_parameter_array_on_every_call(eq, fixed):
    x = np.array([0.4, 1.7])
    p = K.copy()
    call = eq.buffer(x, Want.HESSIAN if eq.outputs == 1 else Want.JACOBIAN, p=p)
    assert call.p is p and call.x is x
    call()
    np.testing.assert_allclose(call.jacobian, fixed.jacobian(x)[1], rtol=1e-13)
    p[:] = [0.2, 0.9]
    call()
    np.testing.assert_array_equal(call.jacobian, eq.jacobian(x, p=p)[1])
    np.testing.assert_array_equal(call.value, eq(x, p=p))
    # A list is converted once: the call holds its own array.
    listed = eq.buffer(x, Want.VALUE, p=[0.2, 0.9])
    listed()
    np.testing.assert_array_equal(listed.value, eq(x, p=p))
    assert equation("x").buffer([1.0]).p is None


@pytest.mark.parametrize("sparse", [False, True])
def test_bound_calls_spread_one_point_over_the_other_after_writes(eq, sparse):
    xs, ps = RNG.uniform(-2, 2, (2, 5)), RNG.uniform(-1, 1, (2, 5))
    x0, p0 = xs[:, 0].copy(), ps[:, 0].copy()
    one_x = eq.buffer(x0, Want.JACOBIAN, sparse=sparse, p=ps)
    one_p = eq.buffer(xs, Want.JACOBIAN, sparse=sparse, p=p0)
    for _ in range(2):
        one_x()
        one_p()
        got = one_x.jacobian if not sparse else one_x.jacobian
        np.testing.assert_array_equal(got, eq.jacobian(x0, sparse=sparse, p=ps)[1])
        np.testing.assert_array_equal(one_p.jacobian, eq.jacobian(xs, sparse=sparse, p=p0)[1])
        x0 += 0.25  # written in place: the next call spreads the new point
        p0 -= 0.5


def test_a_bound_call_refuses_a_missing_or_resized_p(eq):
    x = np.array([0.4, 1.7])
    error = refusal(lambda: eq.buffer(x))
    assert error.code == errc.wrong_arity and "the parameters are" in error.__notes__[0]
    assert refusal(lambda: eq.buffer(x, p=np.ones(3))).code == errc.wrong_arity
    assert refusal(lambda: eq.buffer(np.ones((2, 3)), p=np.ones((2, 4)))).code == errc.wrong_arity
    p = K.copy()
    call = eq.buffer(x, Want.VALUE, p=p)
    with pytest.raises(ValueError):  # the call pins p's memory, as it pins x's
        p.resize(4, refcheck=False)
    p.shape = (2, 1)
    assert refusal(call).code == errc.wrong_arity


def test_remembered_runs_rerun_what_a_new_parameter_changes():
    remembering = equation(with_parameters, remember=True)
    plain = equation(with_parameters)
    x = np.array([0.4, 1.7])
    for p in ([0.7, -1.3], [0.7, -1.3], [0.1, -1.3], [0.1, 2.0], {"a": 0.1, "k": 2.0}):
        for method in ("__call__", "jacobian", "hessian"):
            assert_close(getattr(remembering, method)(x, p=p), getattr(plain, method)(x, p=p))
        call = remembering.buffer(x, Want.JACOBIAN, p=np.asarray(p if isinstance(p, list) else
                                                                  [p["a"], p["k"]], float))
        call()
        np.testing.assert_array_equal(call.jacobian, plain.jacobian(x, p=p)[1])


# --- archives, caches, pickling, DOT -----------------------------------------

def test_archives_keep_the_parameters(eq, tmp_path):
    data = eq.to_bytes()
    assert data[8:12] == (4).to_bytes(4, "little")          # format 4, the parameters inside
    assert equation("x * y").to_bytes()[8:12] == (4).to_bytes(4, "little")
    for again in (from_bytes(data), load(io.BytesIO(data))):
        assert again.loaded and again.parameters == ["a", "k"] and again.symbols == ["x", "y"]
        xs, ps = RNG.uniform(-2, 2, (2, 4)), RNG.uniform(-1, 1, (2, 4))
        for method in ("__call__", "jacobian"):
            assert_close(getattr(again, method)(xs, p=ps), getattr(eq, method)(xs, p=ps))
        np.testing.assert_array_equal(again.hessian(xs[:, 0], p=K)[2], eq.hessian(xs[:, 0], p=K)[2])
        again.verify(io.BytesIO(data))
    path = tmp_path / "eq.vorgraph"
    eq.save(path)
    assert load(path).parameters == ["a", "k"]
    # A file whose format says 3 is read with the format 3 layout: refused.
    old = bytearray(data)
    old[8:12] = (3).to_bytes(4, "little")
    assert refusal(lambda: from_bytes(bytes(old))).code in (errc.bad_archive, errc.archive_corrupt)


def test_the_golden_file_with_parameters_keeps_its_bytes(tmp_path):
    import importlib.util
    import pathlib
    tests = pathlib.Path(__file__).resolve().parents[1]
    spec = importlib.util.spec_from_file_location("update_golden", tests / "update_golden.py")
    golden = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(golden)
    for name in golden.GOLDEN_WITH_PARAMETERS:
        stored = (tests / "golden" / f"{name}.vorgraph").read_bytes()
        eq = golden.build_with_parameters(name)
        assert eq.to_bytes() == stored, (
            "archive bytes changed: if intended, run tests/update_golden.py and review the diff")
        loaded = from_bytes(stored)
        assert loaded.parameters == eq.parameters == ["c", "k"]
        assert loaded.to_bytes() == stored
        xs, ps = RNG.uniform(0.5, 2, (2, 7)), RNG.uniform(0.5, 2, (2, 7))
        for method in ("__call__", "jacobian"):
            np.testing.assert_array_equal(getattr(loaded, method)(xs, p=ps)[-1],
                                          getattr(eq, method)(xs, p=ps)[-1])
        np.testing.assert_array_equal(loaded.hessian(xs[:, 0], p=ps[:, 0])[2],
                                      eq.hessian(xs[:, 0], p=ps[:, 0])[2])


def test_which_inputs_are_parameters_is_part_of_the_model(tmp_path):
    as_parameter = equation("k * x", parameters=["k"])
    as_symbol = equation("k * x")
    with pytest.raises(Error) as e:
        as_symbol.verify(io.BytesIO(as_parameter.to_bytes()))
    assert e.value.code == errc.archive_mismatch
    cache = tmp_path / "cache.vorgraph"
    first = equation("k * x", cache=cache, parameters=["k"])
    assert not first.loaded
    again = equation("k * x", cache=cache, parameters=["k"])
    assert again.loaded and again.parameters == ["k"]
    rebuilt = equation("k * x", cache=cache)           # the file is rewritten
    assert not rebuilt.loaded and rebuilt.parameters == [] and rebuilt.symbols == ["k", "x"]
    assert equation("k * x", cache=cache).loaded


def test_pickles_and_copies_keep_the_parameters(eq):
    xs, ps = RNG.uniform(-2, 2, (2, 5)), RNG.uniform(-1, 1, (2, 5))
    for again in (pickle.loads(pickle.dumps(eq)), copy.deepcopy(eq)):
        assert again.parameters == eq.parameters
        np.testing.assert_array_equal(again.jacobian(xs, p=ps)[1], eq.jacobian(xs, p=ps)[1])


def test_dot_draws_parameters_apart():
    dot = equation("sin(k) * x + y", parameters=["k"]).to_dot(all=True)
    lines = {line.split("[", 1)[0]: line for line in dot.splitlines() if "label=" in line}
    shapes = {line.split('label="', 1)[1].split('"')[0].split(": ", 1)[1]: line.split('shape="')[1].split('"')[0]
              for line in lines.values()}
    assert shapes["k"] == "house" and shapes["x"] == shapes["y"] == "box"


@pytest.mark.skipif(not _vor.has_jit, reason="a build without the code generator")
def test_compiled_kernels_read_the_parameters_as_the_interpreter_does(eq):
    compiled = equation(with_parameters)
    options = _vor._Options()
    options.backend = _vor.Backend.COMPILE
    compiled._options = options
    assert compiled.uses_kernel
    xs, ps = RNG.uniform(-2, 2, (2, 13)), RNG.uniform(-1, 1, (2, 13))
    for method in ("__call__", "jacobian"):
        assert_close(getattr(compiled, method)(xs, p=ps), getattr(eq, method)(xs, p=ps))
        np.testing.assert_array_equal(getattr(compiled, method)(xs, p=ps)[-1],
                                      getattr(eq, method)(xs, p=ps)[-1])
