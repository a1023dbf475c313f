"""Discovery: text signatures for inspect, docstrings on every public callable,
and the stub against the built module."""
import inspect
import os
import pathlib
import subprocess
import sys

import pytest

import _vor

ROOT = pathlib.Path(__file__).resolve().parents[2]


def public_callables():
    for name, value in vars(_vor).items():
        if name.startswith("_") and name != "_Options":
            continue
        if isinstance(value, type):
            if issubclass(value, BaseException) or issubclass(value, int):
                continue
            for member, attribute in vars(value).items():
                if not member.startswith("_") or member in ("__call__", "_repr_svg_"):
                    yield f"{name}.{member}", attribute
        elif callable(value):
            yield name, value


@pytest.mark.parametrize("name, value", list(public_callables()), ids=lambda v: v if isinstance(v, str) else "")
def test_every_public_callable_has_a_docstring_and_signature(name, value):
    doc = value.__doc__ or ""
    # The binding layer's typed signature line comes first; the prose follows.
    prose = doc.split("\n\n", 1)[1] if doc.startswith(name.split(".")[-1] + "(") else doc
    assert len(prose.strip()) > 15, name
    if not isinstance(value, property):
        inspect.signature(value)


@pytest.mark.parametrize("callable_, expected", [
    (_vor.equation, "(source, /, cache=None, remember=False)"),
    (_vor.var, "(name, n=None)"),
    (_vor.atan2, "(x, y)"),
    (_vor.Equation.jvp, "(self, v, x)"),
    (_vor.Equation.buffer,
     "(self, x, want=<Want.JACOBIAN: 1>, sparse=False, *, weights=None, triangle=None)"),
    (_vor.load, "(path, remember=False)"),
    (_vor.Expression, "(value)"),
])
def test_signatures(callable_, expected):
    assert str(inspect.signature(callable_)) == expected


def test_a_bound_method_drops_self():
    eq = _vor.equation("x")
    assert str(inspect.signature(eq.hvp)) == "(v, x, *, weights=None)"


def test_the_stub_matches_the_module():
    pytest.importorskip("mypy")
    module_dir = pathlib.Path(_vor.__file__).parent
    env = dict(os.environ, MYPYPATH=str(module_dir))
    done = subprocess.run(
        [sys.executable, "-m", "mypy.stubtest", "--allowlist",
         str(ROOT / "python" / "stubtest-allowlist"), "_vor"],
        env=env, capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stdout + done.stderr
