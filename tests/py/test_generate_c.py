"""Standalone C from an equation (Equation.generate_c, load_c).

The generated pair is compiled with gcc and clang under the strictest C99
flags, loaded, and every result kind compared bit for bit with the
interpreter: on seeded random graphs using every operation (several outputs
and one), with and without parameters, and on rows repeated often enough to
become loops over tables (more repetitions than one block of 256), at one
point and on batches of odd sizes.
"""
import os
import random
import re
import shutil
import stat
import subprocess

import numpy as np
import pytest

import _vor
from _vor import equation, var

import random_graph
from random_graph import NAMES, VorAlgebra

COMPILERS = [cc for cc in ("gcc", "clang-21") if shutil.which(cc)]
# Flags beyond the stated ones that keep the bits: contraction stays off.
# -DVOR_TARGETS= builds the baseline alone (the loader would pick the
# x86-64-v3 clone here).
BUILDS = [(cc, ()) for cc in COMPILERS] + [(cc, ("-march=native",)) for cc in COMPILERS[:1]] + [
    (cc, ("-DVOR_TARGETS=",)) for cc in COMPILERS[:1]]
STRICT = ["-std=c99", "-Wall", "-Wextra", "-Werror", "-pedantic"]
FLAGS = ["-O2", "-ffp-contract=off", "-shared", "-fPIC"]
BATCHES = (1, 7, 13)


def random_model(seed, outputs):
    return lambda: random_graph.build(seed, VorAlgebra(_vor), operations=60, outputs=outputs)


def chained(n):
    """Chained rows with an objective: runs of n - 1 and n - 2 repetitions."""
    def model():
        x = var("x", n)
        k = _vor.param("k")
        f = sum(100 * (x[i] ** 2 - x[i + 1]) ** 2 + (x[i] - 1) ** 2 for i in range(n - 1))
        c = [3 * x[i + 1] ** 3 + 2 * x[i + 2] - 5 + _vor.sin(x[i + 1] - x[i + 2]) *
             _vor.sin(x[i + 1] + x[i + 2]) + 4 * x[i + 1] - x[i] * _vor.exp(x[i] - x[i + 1]) - k
             for i in range(n - 2)]
        return [f * k] + c
    return model


def chained_objective(n):
    def model():
        x = var("x", n)
        return sum(100 * (x[i] ** 2 - x[i + 1]) ** 2 + (x[i] - 1) ** 2 for i in range(n - 1))
    return model


def shuffled(n):
    """Rows reading the symbols in no order: operands gathered by tables."""
    def model():
        x = var("x", n)
        order = list(range(n))
        random.Random(3).shuffle(order)
        return sum(_vor.sin(x[order[i]]) * x[i] for i in range(n))
    return model


def pair(n):
    """A recurrence through two instructions: runs repetition by repetition."""
    def model():
        x = var("x", n)
        a, b = x[0], x[1]
        for i in range(2, n):
            a, b = _vor.tanh(a * x[i] + b), _vor.sin(b) + 0.5 * a
        return a + b
    return model


# (id, model, parameters): several outputs and one, parameters
# or none, and repeated rows.
CASES = [
    ("random3", random_model(11, 3), None),
    ("random3_p", random_model(12, 3), ["a9", "b"]),
    ("random1", random_model(13, 1), None),
    ("random1_p", random_model(14, 1), ["x"]),
    ("chained", chained(300), None),
    ("rows", chained_objective(600), None),
    ("unfused", random_model(15, 1), None),  # built without multiply-adds
    ("shuffled", shuffled(400), None),
    ("pair", pair(300), None),
]


def make_equation(case):
    _, model, parameters = next(c for c in CASES if c[0] == case)
    eq = equation(model, parameters=parameters) if parameters else equation(model)
    if case == "unfused":
        options = _vor._Options()
        options.contract = False
        eq._options = options
    return eq


def every_kind(eq):
    kinds = ["values", "jacobian", "hessian", "jvp", "vjp", "weighted_hessian"]
    return kinds + ["hvp"] if eq.outputs == 1 else kinds


def compile_pair(directory, name, cc, out, extra=()):
    result = subprocess.run([cc, *STRICT, *FLAGS, *extra, os.path.join(directory, name + ".c"),
                             "-o", out, "-lm"], capture_output=True, text=True)
    assert result.returncode == 0, result.stderr[:4000]
    return out


@pytest.fixture(scope="module")
def built(tmp_path_factory):
    """(case id, compiler, flags) -> (equation, library), built once per module."""
    cache = {}

    def get(case, cc, extra=()):
        if (case, cc, extra) not in cache:
            eq = make_equation(case)
            folder = tmp_path_factory.mktemp(case)
            eq.generate_c(folder, "gen", wants=every_kind(eq))
            so = compile_pair(folder, "gen", cc, str(folder / f"gen_{cc}_{len(extra)}.so"), extra)
            cache[case, cc, extra] = eq, _vor.load_c(so, header=folder / "gen.h", name="gen")
        return cache[case, cc, extra]
    return get


def same_bits(a, b):
    """Equal results, bit for bit but for NaNs (any NaN equals any NaN)."""
    if isinstance(a, (tuple, list)):
        assert type(a) is type(b) and len(a) == len(b)
        for u, v in zip(a, b):
            same_bits(u, v)
        return
    if hasattr(a, "tocsr"):
        assert a.shape == b.shape
        assert np.array_equal(a.indptr, b.indptr) and np.array_equal(a.indices, b.indices)
        return same_bits(a.data, b.data)
    assert type(a) is type(b)
    a, b = np.asarray(a, dtype=float), np.asarray(b, dtype=float)
    assert a.shape == b.shape
    nan = np.isnan(a) & np.isnan(b)
    assert np.array_equal(a.view(np.uint64)[~nan], b.view(np.uint64)[~nan])


def points(eq, count, seed):
    rng = np.random.default_rng(seed)
    x = rng.uniform(-1.5, 1.5, size=(eq.arity, count))
    p = rng.uniform(-1.5, 1.5, size=(len(eq.parameters), count))
    return x, p


def calls(eq, count, seed):
    """(method name, args, kwargs) of every result kind at `count` points."""
    x, p = points(eq, count, seed)
    v = np.random.default_rng(seed + 1).normal(size=x.shape)
    w = np.random.default_rng(seed + 2).normal(size=(eq.outputs, count))
    kw = {"p": p} if eq.parameters else {}
    yield "__call__", (x,), kw
    yield "gradient", (x,), kw
    yield "jacobian", (x,), kw
    yield "jacobian", (x, True), kw
    yield "jvp", (v, x), kw
    yield "vjp", (w, x), kw
    if eq.outputs == 1:
        yield "hvp", (v, x), kw
    if eq.outputs == 1 or count == 1:
        yield "hessian", (x,), kw
        yield "hessian", (x, True), kw
        yield "hessian", (x, True), kw | {"triangle": "upper"}
    # Weighted: a column of weights per point, or one vector for every point.
    for weights in (w, w[:, 0]):
        yield "hessian", (x,), kw | {"weights": weights}
        yield "hessian", (x, True), kw | {"weights": weights}
    yield "hessian", (x, True), kw | {"weights": w, "triangle": "lower"}


@pytest.mark.parametrize("cc, extra", BUILDS, ids=[" ".join((cc, *x)) for cc, x in BUILDS])
@pytest.mark.parametrize("case", [c[0] for c in CASES])
def test_every_result_has_the_interpreters_bits(built, case, cc, extra):
    eq, lib = built(case, cc, extra)
    for count in BATCHES:
        for method, args, kw in calls(eq, count, seed=count):
            same_bits(getattr(eq, method)(*args, **kw), getattr(lib, method)(*args, **kw))
    # One unbatched point: vectors, dict points, p by name.
    x, p = points(eq, 1, 5)
    kw = {"p": p[:, 0]} if eq.parameters else {}
    same_bits(eq(x[:, 0], **kw), lib(x[:, 0], **kw))
    same_bits(eq.hessian(x[:, 0], **kw), lib.hessian(x[:, 0], **kw))
    same_bits(eq.hessian(x[:, 0], True, **kw), lib.hessian(x[:, 0], True, **kw))
    same_bits(eq.jacobian(x[:, 0], True, **kw), lib.jacobian(x[:, 0], True, **kw))
    named = dict(zip(eq.symbols, x[:, 0])) | dict(zip(eq.parameters, p[:, 0]))
    same_bits(eq(named), lib(named))


def test_the_random_graphs_use_every_operation(tmp_path):
    text = ""
    for case in ("random3", "random3_p", "random1", "random1_p"):
        eq = make_equation(case)
        eq.generate_c(tmp_path, case)
        text += (tmp_path / f"{case}.c").read_text()
    functions = ["fabs", "sin", "cos", "exp", "tan", "log", "log10", "sqrt", "cbrt", "asin",
                 "acos", "atan", "sinh", "cosh", "tanh", "asinh", "acosh", "atanh", "erf", "pow",
                 "atan2", "hypot", "fma", "vor_sign", "vor_max", "vor_min"]
    spelled = [" + ", " - ", " * ", " / ", " < ", " <= ", " == 0.0 ? ", "= -r["]
    missing = [f for f in functions if f"{f}(" not in text] + [s for s in spelled if s not in text]
    assert not missing


def test_multiply_adds_are_fma_calls_exactly_where_the_program_fuses(tmp_path):
    for case in ("random1", "unfused"):
        eq = make_equation(case)
        eq.generate_c(tmp_path, case)
        text = (tmp_path / f"{case}.c").read_text()
        assert ("fma(" in text) == eq._options.contract


def header_text(folder, name="gen"):
    return (folder / f"{name}.h").read_text()


def c_array(text, name):
    found = re.search(rf"static const (?:long|char \*const) {name}\[\d+\] = \{{([^}}]*)\}};", text)
    assert found, name
    return [item.strip() for item in found.group(1).split(",") if item.strip()]


@pytest.mark.parametrize("case", ["random3_p", "chained"])
def test_the_header_states_the_equations_counts_and_patterns(tmp_path, case):
    eq = make_equation(case)
    c_path, h_path = eq.generate_c(tmp_path, "gen", wants=every_kind(eq))
    assert (c_path, h_path) == (str(tmp_path / "gen.c"), str(tmp_path / "gen.h"))
    text = header_text(tmp_path)
    define = dict(re.findall(r"#define gen_(\w+) (\d+)", text))
    assert int(define["SYMBOLS"]) == eq.arity and int(define["OUTPUTS"]) == eq.outputs
    assert int(define["PARAMETERS"]) == len(eq.parameters)
    J = eq.jacobian_sparsity
    assert int(define["JACOBIAN_NNZ"]) == J.nnz
    assert [int(v) for v in c_array(text, "gen_jacobian_indptr")] == list(J.indptr)
    assert [int(v) for v in c_array(text, "gen_jacobian_indices")][:J.nnz] == list(J.indices)
    for o in range(eq.outputs):
        H = eq.hessian_sparsity(o)
        assert int(define[f"HESSIAN_NNZ_{o}"]) == H.nnz
        assert [int(v) for v in c_array(text, f"gen_hessian_{o}_indptr")] == list(H.indptr)
        indices = [int(v) for v in c_array(text, f"gen_hessian_{o}_indices")]
        assert indices[:H.nnz] == list(H.indices) and len(indices) == max(H.nnz, 1)
    assert c_array(text, "gen_symbol_names") == [f'"{s}"' for s in eq.symbols] + ["0"]
    assert c_array(text, "gen_parameter_names") == [f'"{s}"' for s in eq.parameters] + ["0"]
    lower = eq.hessian_sparsity(None, triangle="lower")
    assert int(define["WEIGHTED_NNZ"]) == lower.nnz
    assert [int(v) for v in c_array(text, "gen_weighted_indptr")] == list(lower.indptr)
    assert [int(v) for v in c_array(text, "gen_weighted_indices")][:lower.nnz] == list(lower.indices)
    assert int(define["WORK"]) >= max(int(define[f"{k}_WORK"]) for k in every_kind(eq))


def test_repeated_rows_become_loops_over_tables(tmp_path):
    """The code grows with the distinct rows, not with their number: a few
    runs (the schedule caps what one run keeps), each a loop over tables."""
    statements = {}
    for n in (300, 3000):
        eq = equation(chained_objective(n))
        eq.generate_c(tmp_path, f"rows{n}", wants=["jacobian"])
        code = re.sub(r"static const [^;]*;", "", (tmp_path / f"rows{n}.c").read_text())
        statements[n] = code.count(";")
        assert statements[n] < eq.nodes(_vor.Want.JACOBIAN) / 10
        assert re.search(r"repetitions of \d+ instructions", code)
    assert statements[3000] < 2 * statements[300]


@pytest.mark.parametrize("name", ["", "1x", "a-b", "a b", "mo\u00efel", "x.y", "a\0b"])
def test_names_that_are_not_c_identifiers_are_refused(tmp_path, name):
    eq = equation("x * y")
    with pytest.raises(ValueError, match="C identifier"):
        eq.generate_c(tmp_path, name)
    assert list(tmp_path.iterdir()) == []


def test_wants_choose_the_functions(tmp_path):
    eq = equation(["x * y", "x + y"])
    eq.generate_c(tmp_path, "two", wants=["values", _vor.Want.JVP])
    text = (tmp_path / "two.h").read_text()
    assert "void two_values(" in text and "void two_jvp(" in text
    assert "two_jacobian(" not in text and "two_hessian(" not in text
    eq.generate_c(tmp_path, "one", wants="jacobian")  # a name alone
    assert "void one_jacobian(" in (tmp_path / "one.h").read_text()
    # By default several outputs get the weighted Hessian, not one per output.
    eq.generate_c(tmp_path, "all")
    text = (tmp_path / "all.h").read_text()
    assert "void all_weighted_hessian(" in text and "all_hessian(" not in text
    assert "all_hvp(" not in text
    with pytest.raises(ValueError, match="unknown result"):
        eq.generate_c(tmp_path, "two", wants=["laplacian"])
    with pytest.raises(_vor.Error) as refused:
        eq.generate_c(tmp_path, "two", wants=["hvp"])
    assert refused.value.code == _vor.errc.not_univariate


def test_files_are_replaced_atomically_never_through_links(tmp_path):
    eq = equation("x * y")
    elsewhere = tmp_path / "elsewhere.c"
    elsewhere.write_text("kept")
    (tmp_path / "m.c").symlink_to(elsewhere)
    (tmp_path / "m.h").write_text("old")
    os.chmod(tmp_path / "m.h", 0o640)
    eq.generate_c(tmp_path, "m")
    assert elsewhere.read_text() == "kept"  # the link was replaced, not followed
    assert not (tmp_path / "m.c").is_symlink() and "m_values" in (tmp_path / "m.c").read_text()
    assert stat.S_IMODE(os.stat(tmp_path / "m.h").st_mode) == 0o640  # kept
    assert sorted(p.name for p in tmp_path.iterdir()) == ["elsewhere.c", "m.c", "m.h"]
    # A folder at one name: refused before either file changes.
    before = (tmp_path / "m.c").read_text()
    (tmp_path / "m.h").unlink()
    (tmp_path / "m.h").mkdir()
    with pytest.raises(_vor.Error) as refused:
        equation("x + y").generate_c(tmp_path, "m")
    assert refused.value.code == _vor.errc.archive_io
    assert (tmp_path / "m.c").read_text() == before
    assert sorted(p.name for p in tmp_path.iterdir()) == ["elsewhere.c", "m.c", "m.h"]
    with pytest.raises(_vor.Error):
        eq.generate_c(tmp_path / "missing", "m")


@pytest.mark.skipif(not COMPILERS, reason="no C compiler")
def test_a_library_that_disagrees_with_its_header_is_refused(tmp_path):
    cc = COMPILERS[0]
    equation("x * y").generate_c(tmp_path, "m")
    so = compile_pair(tmp_path, "m", cc, str(tmp_path / "m.so"))
    lib = _vor.load_c(so)
    assert lib(np.array([2.0, 3.0])) == 6.0 and lib.symbols == ["x", "y"]
    header = (tmp_path / "m.h").read_text()
    (tmp_path / "m.h").write_text(header.replace("#define m_OUTPUTS 1", "#define m_OUTPUTS 2"))
    with pytest.raises(ValueError, match="header"):
        _vor.load_c(so)
    # Another equation's header of the same name.
    other = tmp_path / "other"
    other.mkdir()
    equation("x * y + z").generate_c(other, "m")
    with pytest.raises(ValueError, match="header"):
        _vor.load_c(so, header=other / "m.h")
    # A library without the kind asked for.
    equation("x * y").generate_c(tmp_path, "m", wants=["values"])
    values_only = _vor.load_c(compile_pair(tmp_path, "m", cc, str(tmp_path / "m2.so")), name="m")
    assert values_only.kinds == ["values"]
    with pytest.raises(ValueError, match="no hessian"):
        values_only.hessian([1.0, 2.0])
    with pytest.raises(ValueError, match="no weighted_hessian"):
        values_only.hessian([1.0, 2.0], weights=[1.0])
    # Weights refused as the equation refuses them.
    with pytest.raises(ValueError, match="triangle"):
        lib.hessian([1.0, 2.0], weights=[1.0], triangle="lower")
    equation("x * y").generate_c(tmp_path, "w", wants=["weighted_hessian"])
    weighted = _vor.load_c(compile_pair(tmp_path, "w", cc, str(tmp_path / "w.so")))
    with pytest.raises(_vor.Error) as refused:
        weighted.hessian(np.ones((2, 3)), weights=np.ones((1, 2)))
    assert refused.value.code == _vor.errc.wrong_direction
