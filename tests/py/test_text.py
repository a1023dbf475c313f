"""Text sources: each accepted text against the equivalent Python model, and
the refusals."""
import math
import threading

import numpy as np
import pytest

import _vor
from _vor import Error, equation, errc, var

# text, the equivalent model (naming symbols in order of first appearance)
ACCEPTED = [
    ("x*y + sin(z)", lambda: var("x") * var("y") + _vor.sin(var("z"))),
    ("x - y", lambda: var("x") - var("y")),
    ("-x ** 2", lambda: -var("x") ** 2),
    ("2 ** -x", lambda: 2 ** -var("x")),
    ("x / (y + 1.5e-1)", lambda: var("x") / (var("y") + 0.15)),
    ("x < y", lambda: var("x") < var("y")),
    ("x >= y", lambda: var("x") >= var("y")),
    ("x == y", lambda: var("x") == var("y")),
    ("x != y", lambda: var("x") != var("y")),
    ("select(x < y, x, y * 2)", lambda: _vor.select(var("x") < var("y"), var("x"), var("y") * 2)),
    ("atan2(y, x) + hypot(x, y)", lambda: _vor.atan2(var("y"), var("x")) + _vor.hypot(var("x"), var("y"))),
    ("max(x, y) - min(x, 2)", lambda: _vor.max(var("x"), var("y")) - _vor.min(var("x"), 2)),
    ("pow(x, 3) + +y", lambda: _vor.pow(var("x"), 3) + var("y")),
    ("x * inf - nan", lambda: var("x") * math.inf - math.nan),
]


@pytest.mark.parametrize("text,model", ACCEPTED, ids=[t for t, _ in ACCEPTED])
def test_text_and_model_agree(text, model):
    from_text, from_model = equation(text), equation(model)
    assert from_text.symbols == from_model.symbols
    points = np.random.default_rng(1).normal(size=(from_text.arity, 11))
    assert np.array_equal(from_text(points), from_model(points), equal_nan=True)
    assert np.array_equal(from_text.jacobian(points)[1], from_model.jacobian(points)[1], equal_nan=True)


def test_sequences_share_one_arena():
    eq = equation(["x + y", "y * x"])
    assert eq.symbols == ["x", "y"] and eq.outputs == 2
    assert np.allclose(eq([2.0, 3.0]), [5.0, 6.0])
    assert equation(("y", "x")).symbols == ["x", "y"]
    assert equation(b"x * 2")([4.0]) == 8.0
    assert equation("1.5")({}) == 1.5
    assert equation("x * 0").symbols == ["x"]
    assert equation("inf")({}) == math.inf


def test_non_sequences_fall_through_to_the_model_overload():
    with pytest.raises(TypeError):
        equation({"x + y"})
    with pytest.raises(TypeError):
        equation(t for t in ["x"])


@pytest.mark.parametrize("text,code", [
    ("x +", errc.bad_syntax), ("", errc.bad_syntax), ("(x", errc.bad_syntax),
    ("1e400", errc.bad_syntax), ("x y", errc.bad_syntax), ("a < b < c", errc.bad_syntax),
    ("foo(x)", errc.unknown_function), ("var(x)", errc.unknown_function),
    ("sin(x, y)", errc.wrong_argument_count), ("select(x, y)", errc.wrong_argument_count),
    ("(" * 100000 + "x" + ")" * 100000, errc.bad_syntax), ("x\x00", errc.bad_syntax),
    ("caf\u00e9", errc.bad_syntax),
])
def test_refusals(text, code):
    with pytest.raises(Error) as caught:
        equation(text)
    assert caught.value.code is code
    with pytest.raises(Error) as caught:
        equation(["x", text])
    assert caught.value.code is code


@pytest.mark.parametrize("text,position", [
    ("x + * y", 4), ("(x", 0), ("sin(x", 0), ("2 * foo(x)", 4), ("1 + sin(x, y)", 4),
    ("a < b < c", 6), ("x +", 3), ("", 0), ("café + x", 3), ("x\x00", 1),
    ("(" * 300 + "x", 256),
])
def test_parse_refusals_say_where(text, position):
    with pytest.raises(Error) as caught:
        equation(text)
    assert caught.value.position == position
    note = caught.value.__notes__[-1]
    assert note.startswith(f"at character {position}:")
    excerpt, caret = note.splitlines()[1:]
    assert caret.index("^") == len(caret) - 1
    if position < len(text):  # the caret stands under the blamed character
        shown = text[position] if text[position].isprintable() else "?"
        assert excerpt[len(caret) - 1] == shown
    with pytest.raises(Error) as caught:
        equation(["x", "y", text])
    assert caught.value.output == 2 and caught.value.position == position
    assert caught.value.__notes__[-1].startswith(f"in text 2, at character {position}:")


def test_a_bytes_text_with_broken_utf8_gets_a_readable_note():
    with pytest.raises(Error) as caught:
        equation(b"x + \xff\xfe")
    assert caught.value.code is errc.bad_syntax and caught.value.position == 4
    assert "x + " in caught.value.__notes__[-1]


UNARY = ["neg", "abs", "sign", "sin", "cos", "exp", "tan", "log", "log10", "sqrt", "cbrt", "asin",
         "acos", "atan", "sinh", "cosh", "tanh", "asinh", "acosh", "atanh", "erf"]
BINARY = ["add", "mul", "div", "pow", "atan2", "hypot", "max", "min"]

# text, its symbols in the order the text first names them (the walk names
# every symbol before building), the model over those symbols
SAME_NODES = [
    ("x + y - z * x / y ** 2 ** x", "xyz", lambda x, y, z: x + y - z * x / y ** 2 ** x),
    ("-x ** -y + +z - -x", "xyz", lambda x, y, z: -x ** -y + z - -x),
    ("(x < y) + (x <= y) * (x > y) - (x >= y) / (x == y) ** (x != y)", "xy",
     lambda x, y: (x < y) + (x <= y) * (x > y) - (x >= y) / (x == y) ** (x != y)),
    ("1 - x != 2 * y", "xy", lambda x, y: 1 - x != 2 * y),
    ("lt(x, y) * le(y, x)", "xy", lambda x, y: (x < y) * (y <= x)),
    ("select(x >= y, x - 0, 0 * y + 3 * 2)", "xy",
     lambda x, y: _vor.select(x >= y, x - 0, 0 * y + 3 * 2)),
    (" + ".join(f"{name}(x)" for name in UNARY), "x",
     lambda x: sum((getattr(_vor, name)(x) for name in UNARY[1:]), _vor.neg(x))),
    (" + ".join(f"{name}(x, y)" for name in BINARY), "xy",
     lambda x, y: sum((getattr(_vor, name)(x, y) for name in BINARY[1:]), _vor.add(x, y))),
]


@pytest.mark.parametrize("text,names,model", SAME_NODES, ids=[t[:40] for t, _, _ in SAME_NODES])
def test_a_text_builds_the_nodes_of_its_model(tmp_path, text, names, model):
    # An archive holds the whole node list (and the plans built from it), so
    # equal files mean the very same nodes in the same order.
    from_text = equation(text)
    from_model = equation(lambda: model(*[var(name) for name in names]))
    from_text.save(tmp_path / "text.vorgraph")
    from_model.save(tmp_path / "model.vorgraph")
    assert (tmp_path / "text.vorgraph").read_bytes() == (tmp_path / "model.vorgraph").read_bytes()


def test_literals_below_the_smallest_double_read_as_zero():
    for text in ["1e-400", "2e-324", "0.0000001e-320", "1000e-330"]:
        assert math.copysign(1.0, equation(text)({})) == 1.0 and equation(text)({}) == float(text)
    assert math.copysign(1.0, equation("-1e-400")({})) == -1.0
    assert equation("x + 1e-400")({"x": 2.0}) == 2.0
    assert equation("3e-324")({}) == float("3e-324") > 0  # the smallest subnormal
    with pytest.raises(Error) as caught:
        equation("1e400")
    assert caught.value.code is errc.bad_syntax


def test_deep_texts_parse_on_a_64_kib_thread_stack():
    cases = {
        "(" * 256 + "x" + ")" * 256: 2.0,
        "sin(" * 256 + "x" + ")" * 256: None,  # any value
        "-" * 100000 + "x": 2.0,
        " + ".join(["x"] * 20000): 40000.0,
    }
    outcome = {}

    def work():
        try:
            for text, expected in cases.items():
                value = equation(text)({"x": 2.0})
                outcome[text] = expected is None or value == expected
            with pytest.raises(Error) as caught:
                equation("(" * 257 + "x" + ")" * 257)
            outcome["too deep"] = caught.value.code is errc.bad_syntax
        except BaseException as error:  # reported by the main thread
            outcome["error"] = error

    previous = threading.stack_size(64 * 1024)
    try:
        thread = threading.Thread(target=work)
        thread.start()
        thread.join()
    finally:
        threading.stack_size(previous)
    assert "error" not in outcome, outcome.get("error")
    assert all(outcome.values()) and len(outcome) == len(cases) + 1
