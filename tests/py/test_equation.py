"""Building equations from models and texts; the algebra seen through repr
inside a model; equation properties and options."""
import pytest

import _vor
from _vor import Backend, Error, Expression, Want, _Options, equation, errc, select, var


def captured(build):
    """Runs `build` inside a model and returns what it returned (as reprs)."""
    seen = {}

    def model():
        seen["value"] = build()
        return var("x")

    equation(model)
    return seen["value"]


def test_algebra_through_repr():
    def build():
        x = var("x")
        return {
            "x": repr(x),
            "x+1": repr(x + 1), "1+x": repr(1 + x),
            "x*1": repr(x * 1), "x-0": repr(x - 0), "x**2": repr(x ** 2),
            "2**x": repr(2 ** x), "x==x": repr(x == x), "x/x": repr(x / x), "x*0": repr(x * 0),
            "--x": repr(-(-x)), "x-(-x)": repr(x - (-x)), "abs": repr(abs(x)),
            "3<x": repr(3 < x), "sel1": repr(select(1.0, x, var("y"))),
            "sel0": repr(select(0.0, 2.0, 3.0)), "var twice": var("x") is not x and repr(var("x")),
        }

    r = captured(build)
    assert r["x"] == "Expression(x)"
    assert r["x+1"] == r["1+x"] and r["x+1"].startswith("Expression(+ #")
    assert r["x*1"] == r["x-0"] == r["--x"] == r["sel1"] == "Expression(x)"
    assert r["x**2"].startswith("Expression(* #")
    assert r["2**x"].startswith("Expression(pow #")
    assert r["x==x"].startswith("Expression(* #")
    assert r["x/x"] == "Expression(1)" and r["x*0"] == "Expression(0)"
    assert r["x-(-x)"].startswith("Expression(+ #")
    assert r["abs"].startswith("Expression(abs #")
    assert r["3<x"].startswith("Expression(< #")
    assert r["sel0"] == "Expression(3)"
    assert r["var twice"] == "Expression(x)"


def test_outputs_and_symbols():
    assert equation(lambda: var("x") * 2).outputs == 1
    assert equation(lambda: (var("x"), var("y"))).outputs == 2
    assert equation(lambda: [var("x"), 2.0, 3]).outputs == 3
    const = equation(lambda: 2.0)
    assert (const.outputs, const.symbols, const({})) == (1, [], 2.0)
    eq = equation(lambda: var("y") + var("x") + var("Z"))
    assert eq.symbols == ["Z", "x", "y"] and eq.arity == 3
    assert repr(equation(lambda: var("x") * var("y"))) == "<vor.Equation (x, y) -> 1 output>"
    assert repr(equation(lambda: (var("x"), var("y")))) == "<vor.Equation (x, y) -> 2 outputs>"


def test_model_attributes_are_copied():
    def my_model():
        """The docstring."""
        return var("x")

    eq = equation(my_model)
    assert (eq.__name__, eq.__doc__, eq.__module__) == ("my_model", "The docstring.", __name__)
    assert eq.__qualname__.endswith("my_model")
    eq.note = 1
    assert eq.note == 1
    assert not hasattr(equation("x + 1"), "__name__")


@pytest.mark.parametrize("model,code", [
    (lambda: [], errc.no_graph),
    (lambda: (), errc.no_graph),
])
def test_models_without_outputs_are_refused(model, code):
    with pytest.raises(Error) as caught:
        equation(model)
    assert caught.value.code is code


def test_refusals_of_outputs():
    with pytest.raises(Error) as caught:
        equation([])
    assert caught.value.code is errc.no_graph
    leaked = {}
    equation(lambda: leaked.setdefault("x", var("x")))
    with pytest.raises(Error) as caught:
        equation(lambda: leaked["x"] + 1)
    assert caught.value.code is errc.no_graph
    with pytest.raises(RuntimeError, match="^Unable to cast Python instance of type <class 'str'>"):
        equation(lambda: "x")


def test_operands_of_two_arenas_never_mix():
    leaked = {}
    equation(lambda: leaked.setdefault("x", var("x")))

    def model():
        y = var("y")
        mixed = y * leaked["x"]
        assert repr(mixed).startswith("Expression(failed")
        return mixed

    with pytest.raises(Error) as caught:
        equation(model)
    assert caught.value.code is errc.no_arena


def test_model_exceptions_propagate_and_restore_the_arena():
    def failing():
        var("x")
        raise KeyError("boom")

    with pytest.raises(KeyError):
        equation(failing)
    with pytest.raises(Error) as caught:
        var("x")
    assert caught.value.code is errc.no_arena

    def outer():
        x = var("x")
        inner = equation(lambda: var("y"))
        assert inner.symbols == ["y"]
        return x + var("z")

    assert equation(outer).symbols == ["x", "z"]


def test_options_property():
    eq = equation(lambda: var("x") * var("y") + var("x"))
    options = eq._options
    assert options == _Options()
    eq._options = eq._options
    eq._options = _Options()
    changed = _Options()
    changed.contract = False
    eq._options = changed
    assert eq._options.contract is False
    assert options.contract is False  # the getter returns the equation's own record
    del eq
    assert options.contract is False  # and keeps the equation alive


def test_results_follow_options_changed_in_place():
    # x*y + z contracts into one fused multiply-add, which rounds once.
    model = lambda: var("x") * var("y") + var("z")  # noqa: E731
    point = [0.1, 0.3, -0.03]
    unfused = equation(model)
    unfused._options.contract = False
    fused_value, unfused_value = equation(model)(point), unfused(point)
    assert fused_value != unfused_value
    for remember in (False, True):
        eq = equation(model, remember=remember)
        call = eq.buffer(point, Want.VALUE)
        assert eq(point) == fused_value
        eq._options.contract = False  # in place: the record the equation reports
        assert eq._options.contract is False
        call()
        assert eq(point) == call.value == unfused_value
        eq._options = eq._options  # assigning its own record changes nothing more
        assert eq(point) == unfused_value
        eq._options.contract = True
        call()
        assert eq(point) == call.value == fused_value


def test_backends_and_kernels():
    eq = equation(lambda: var("x") ** 3)
    assert eq.device_status is None
    for backend in Backend:
        o = _Options()
        o.backend = backend
        eq._options = o
        # Only COMPILE compiles at once; ADAPT waits for its warm points.
        compiled = backend is Backend.COMPILE and _vor.has_jit
        assert eq.uses_kernel is compiled
        assert eq.wait_for_kernel() is compiled
        assert eq.wait_for_kernel(Want.VALUE) is compiled
        assert eq.gradient([2.0]).tolist() == [12.0]
    with pytest.raises(Error) as caught:
        eq.device_status
    assert caught.value.code is errc.no_device


def test_hessian_colors():
    assert equation(lambda: 2.0).hessian_colors == 0
    assert equation(lambda: var("x") * var("y")).hessian_colors >= 1
    assert equation(lambda: var("x") ** 2 * var("y")).hessian_colors == 2


def test_equation_member_order():
    names = [n for n in vars(_vor.Equation) if not n.startswith("_") or n in ("__repr__", "__call__")]
    expected = ["__repr__", "__call__", "evaluate", "jacobian", "gradient", "hessian", "jvp", "vjp",
                "hvp", "buffer", "to_dot", "nodes", "save", "verify", "loaded", "symbols", "arity", "outputs", "uses_kernel", "device_status",
                "hessian_colors", "wait_for_kernel"]
    assert [n for n in names if n in expected] == expected
    assert "v, x" in _vor.Equation.jvp.__doc__.replace(": object", "").replace(": handle", "")
