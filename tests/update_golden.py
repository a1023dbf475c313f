"""Regenerates the golden archive files in tests/golden/, one per equation of
GOLDEN, with their Hessian plans built. tests/golden/format3/ holds the same
equations as written by the previous file format; those files are kept as
they are (never regenerated): they must go on loading to the same bits.
tests/golden/chained_plans/ holds them in the current format as written
while later plans were built in one chain (product-plan nodes inside the
Hessian plans); they are never regenerated either.
tests/py/test_archive.py saves the same equations and compares the bytes,
so any change to the file format, to the derivative construction or to the
colouring shows up there first; regenerate with

    tools/toolchain tools/dev build
    PYTHONPATH=build/release/python python3 tests/update_golden.py

and review the change of the files as a diff (`git diff --stat`,
`cmp -l old new`), never by hand-editing them.

tests/golden/format3_tall_reverse.vorgraph is not one of them and is never
regenerated: it was written before Jacobian plans chose forward passes, and
tests/py/test_jacobian_modes.py checks that it keeps its reverse plan.
"""
import pathlib

import _vor

GOLDEN_DIR = pathlib.Path(__file__).resolve().parent / "golden"

# name -> (source texts, option changes); text sources keep the node order
# fixed without depending on Python code.
GOLDEN = {
    "product": (["x * y + sin(x)"], {}),
    "three_outputs": (["x * y", "exp(z) / x", "3"], {}),
    "select_options": (
        ["select(x < y, x * x, y) + abs(z) * x ** 3"],
        {"contract": False, "lanes": 4, "opt_level": _vor.Level.O3, "points": 64},
    ),
}

# name -> (source texts, parameter names): archives of equations with
# parameters, whose parameters tests/py/test_parameters.py gives when it evaluates them.
GOLDEN_WITH_PARAMETERS = {
    "parameters": (["k * x * y + sin(c * x)", "x / (k + y * y)"], ["k", "c"]),
}


def build_with_parameters(name):
    sources, parameters = GOLDEN_WITH_PARAMETERS[name]
    return _vor.equation(sources, parameters=parameters)


def build(name):
    sources, changes = GOLDEN[name]
    eq = _vor.equation(sources)
    if changes:
        options = _vor._Options()
        for field, value in changes.items():
            setattr(options, field, value)
        eq._options = options
    eq.hessian_colors  # builds the Hessian plans, which the archive then holds
    return eq


def main():
    GOLDEN_DIR.mkdir(exist_ok=True)
    builders = [(name, build) for name in GOLDEN]
    builders += [(name, build_with_parameters) for name in GOLDEN_WITH_PARAMETERS]
    for name, make in builders:
        path = GOLDEN_DIR / f"{name}.vorgraph"
        make(name).save(path)
        print(f"wrote {path.relative_to(GOLDEN_DIR.parent.parent)} ({path.stat().st_size} bytes)")


if __name__ == "__main__":
    main()
