"""DOT export and step counts."""
import re
import shutil
import subprocess

import pytest

from _vor import Want, equation, select, sin, var


NODE = re.compile(
    r'^(\d+)\[label="((?:[^"\\]|\\.)*)", shape="(\w+)"(?:, xlabel="(?:[^"\\]|\\.)*")?\];$', re.M)


def nodes_of(dot):
    return {int(i): (label, shape) for i, label, shape in NODE.findall(dot)}


def test_captions_and_shapes():
    eq = equation(lambda: (var("x") / (var("y") + 0.5), select(var("x") < 3, sin(var("x")), 1e20)))
    nodes = nodes_of(eq.to_dot(True))
    assert [nodes[i] for i in range(10)] == [
        ("0: x", "box"), ("1: y", "box"), ("2: 0.5", "box"), ("3: +", "ellipse"),
        ("4: /", "doubleoctagon"), ("5: 3", "box"), ("6: <", "ellipse"), ("7: sin", "ellipse"),
        ("8: 1e+20", "box"), ("9: select", "doubleoctagon")]


def test_seed_captions_and_scopes():
    eq = equation(lambda: var("x") * var("y"))
    eq.jvp([1.0, 0.0], [1.0, 2.0])  # seed nodes enter the arena before the Jacobian graph
    live, every = nodes_of(eq.to_dot()), nodes_of(eq.to_dot(True))
    seeds = {i for i, (label, _) in every.items() if "v[" in label}
    assert {every[i][0].split(": ")[1] for i in seeds} == {"v[0]", "v[1]"}
    assert not seeds & set(live)
    assert all(every[i] == live[i] for i in live)


def test_ordered_operations_label_their_edges():
    dot = equation(lambda: var("a") / var("b") + var("a") * var("b")).to_dot()
    assert re.search(r'->\d+ \[label="0"\]', dot) and re.search(r'->\d+ \[label="1"\]', dot)


def test_step_counts():
    eq = equation(lambda: var("x") * var("y") + sin(var("x")))
    assert eq.nodes() == eq.nodes(Want.JACOBIAN)
    assert 0 < eq.nodes(Want.VALUE) < eq.nodes(Want.JACOBIAN) < eq.nodes(Want.HESSIAN)


# One plain step per live node, leaves included; contraction gives an add of
# a (negated) product one step and the product and its neg none. So x - y is
# x, y, -y and the add, fused or not: what runs faster below the steps does not
# show here.
@pytest.mark.parametrize(("model", "contracted", "plain"), [
    (lambda: var("x") - var("y"), [4, 6, 6], [4, 6, 6]),
    (lambda: var("z") - var("x") * var("y"), [4, 8, 8], [6, 10, 10]),
    (lambda: 100 * (var("b") - var("a") ** 2) ** 2 + (1 - var("a")) ** 2,
     [10, 17, 30], [13, 21, 36]),
])
def test_steps_are_one_per_live_node(model, contracted, plain):
    for contract, expected in ((True, contracted), (False, plain)):
        eq = equation(model)
        eq._options.contract = contract
        assert [eq.nodes(w) for w in (Want.VALUE, Want.JACOBIAN, Want.HESSIAN)] == expected


@pytest.mark.skipif(shutil.which("dot") is None, reason="graphviz is not installed")
def test_hostile_symbol_names_give_valid_dot():
    names = ['q"uote', "back\\slash\\", "new\nline", "<html>", "{brace}", "\\N"]
    eq = equation(lambda: sum((var(n) for n in names), 0.0) * var(names[0]))
    for dot in (eq.to_dot(), eq.to_dot(True)):
        result = subprocess.run(["dot", "-Tcanon"], input=dot, capture_output=True, text=True,
                                timeout=60)
        assert result.returncode == 0 and result.stderr == "", result.stderr


def test_outputs_say_what_they_are():
    xlabels = lambda eq: dict(re.findall(r'^(\d+)\[.*xlabel="([^"]*)"\];$', eq.to_dot(), re.M))
    two = equation(lambda: (var("x") * var("y"), var("x") + 1.0))
    assert sorted(xlabels(two).values()) == ["d out0/d x", "d out0/d y", "d out1/d x", "out0", "out1"]
    # The partials of x * y are the symbols themselves.
    assert xlabels(equation(lambda: var("x") * var("y"))) == {"0": "d/d y", "1": "d/d x", "2": "value"}
    # A node that is two things says both.
    assert xlabels(equation(lambda: (var("x"), var("x")))) == {"0": "out0, out1", "2": "d out0/d x, d out1/d x"}


def test_notebook_svg_and_its_silent_fallbacks(monkeypatch):
    eq = equation(lambda: var("x") * sin(var("y")))
    if shutil.which("dot"):
        assert "<svg" in eq._repr_svg_()
    big = equation(lambda: sum((var("x") * i for i in range(1, 300)), start=var("x")))
    assert big._repr_svg_() is None
    monkeypatch.setenv("PATH", "")
    assert eq._repr_svg_() is None
