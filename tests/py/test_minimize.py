"""minimize: IPOPT in process and scipy's methods fed from the equations.

The problems are Hock-Schittkowski problems with their published optima; the
scipy methods are checked against method="ipopt" on the same problems.
"""

import os
import signal

import numpy as np
import pytest

import _vor
from _vor import equation, var

optimize = pytest.importorskip("scipy.optimize")
NonlinearConstraint, Bounds = optimize.NonlinearConstraint, optimize.Bounds

needs_ipopt = pytest.mark.skipif(not _vor.has_ipopt, reason="built without IPOPT")


def hs071():
    def f():
        x1, x2, x3, x4 = var("x", 4)
        return x1 * x4 * (x1 + x2 + x3) + x3

    def g():
        x1, x2, x3, x4 = var("x", 4)
        return [x1 * x2 * x3 * x4, x1**2 + x2**2 + x3**2 + x4**2]

    return dict(
        fun=equation(f),
        x0=[1.0, 5.0, 5.0, 1.0],
        bounds=Bounds(np.ones(4), np.full(4, 5.0)),
        constraints=[NonlinearConstraint(equation(g), [25.0, 40.0], [np.inf, 40.0])],
    )


# name: (objective text, constraints as (texts, lb, ub) or None, bounds, x0, f*, x* or None)
PROBLEMS = {
    # bounds only
    "hs001": ("100 * (x2 - x1**2)**2 + (1 - x1)**2", None,
              [(None, None), (-1.5, None)], [-2.0, 1.0], 0.0, [1.0, 1.0]),
    # equalities only
    "hs007": ("log(1 + x1**2) - x2", (["(1 + x1**2)**2 + x2**2 - 4"], 0.0, 0.0),
              None, [2.0, 2.0], -np.sqrt(3.0), [0.0, np.sqrt(3.0)]),
    # inequalities only
    "hs010": ("x1 - x2", (["-3 * x1**2 + 2 * x1 * x2 - x2**2 + 1"], 0.0, np.inf),
              None, [-10.0, 10.0], -1.0, [0.0, 1.0]),
    # bounds and an inequality
    "hs035": ("9 - 8*x1 - 6*x2 - 4*x3 + 2*x1**2 + 2*x2**2 + x3**2 + 2*x1*x2 + 2*x1*x3",
              (["x1 + x2 + 2 * x3"], -np.inf, 3.0),
              [(0, None)] * 3, [0.5, 0.5, 0.5], 1.0 / 9.0, [4 / 3, 7 / 9, 4 / 9]),
    # three equalities
    "hs040": ("-x1 * x2 * x3 * x4",
              (["x1**3 + x2**2 - 1", "x1**2 * x4 - x3", "x4**2 - x2"], 0.0, 0.0),
              None, [0.8] * 4, -0.25, None),
    # no constraints at all
    "rosenbrock": ("100 * (x2 - x1**2)**2 + (1 - x1)**2", None, None, [-1.2, 1.0], 0.0, [1.0, 1.0]),
}


def problem(name):
    text, cons, bounds, x0, fstar, xstar = PROBLEMS[name]
    constraints = []
    if cons is not None:
        texts, lb, ub = cons
        constraints = [NonlinearConstraint(equation(texts), lb, ub)]
    return dict(fun=equation(text), x0=x0, bounds=bounds, constraints=constraints), fstar, xstar


@needs_ipopt
def test_hs071_reaches_the_published_optimum():
    p = hs071()
    res = _vor.minimize(**p)
    assert res.success and res.status == 0 and res.message == "Optimal Solution Found."
    assert res.fun == pytest.approx(17.0140173, abs=1e-6)
    np.testing.assert_allclose(res.x, [1.0, 4.7430, 3.8211, 1.3794], atol=1e-4)
    assert len(res.constr) == 1 and res.constr[0].shape == (2,)
    np.testing.assert_allclose(res.constr[0], [25.0, 40.0], atol=1e-6)
    assert res.nit > 0 and res.nfev > 0 and res.njev > 0 and res.nhev > 0
    assert res.z_lower.shape == (4,) and res.z_upper.shape == (4,)
    # x1 sits at its lower bound: its multiplier is the only large one.
    assert res.z_lower[0] > 0.1 and np.all(res.z_lower[1:] < 1e-6)
    # The multipliers agree with trust-constr's (the Lagrangian f + v.g).
    ref = _vor.minimize(**p, method="trust-constr", options={"gtol": 1e-10, "xtol": 1e-12})
    np.testing.assert_allclose(res.v[0], ref.v[0], rtol=1e-3, atol=1e-4)


@needs_ipopt
@pytest.mark.parametrize("name", sorted(PROBLEMS))
def test_hock_schittkowski_optima(name):
    p, fstar, xstar = problem(name)
    res = _vor.minimize(**p, options={"tol": 1e-10})
    assert res.success, res.message
    assert res.fun == pytest.approx(fstar, abs=1e-7)
    if xstar is not None:
        np.testing.assert_allclose(res.x, xstar, atol=1e-5)
    assert len(res.constr) == len(p["constraints"]) == len(res.v)


# method: the problems it applies to
SCIPY = {
    "trust-constr": ["hs071", "hs035", "hs007", "hs001"],
    "SLSQP": ["hs071", "hs035", "hs010", "hs001"],
    "L-BFGS-B": ["hs001", "rosenbrock"],
    "Newton-CG": ["rosenbrock"],
    "trust-exact": ["rosenbrock"],
}


@needs_ipopt
@pytest.mark.parametrize(
    "method,name", [(m, n) for m, names in SCIPY.items() for n in names]
)
def test_scipy_methods_agree_with_ipopt(method, name):
    p = hs071() if name == "hs071" else problem(name)[0]
    expected = _vor.minimize(**p, options={"tol": 1e-10})
    tight = {"gtol": 1e-10, "xtol": 1e-12} if method == "trust-constr" else {}
    res = _vor.minimize(**p, method=method, options=tight)
    assert res.success, res.message
    assert res.fun == pytest.approx(expected.fun, abs=2e-5)
    np.testing.assert_allclose(res.x, expected.x, atol=2e-3)
    assert len(res.constr) == len(p["constraints"])


def test_scipy_method_refuses_what_it_cannot_take():
    p, _, _ = problem("hs035")
    with pytest.raises(ValueError, match="takes no constraints"):
        _vor.minimize(p["fun"], p["x0"], constraints=p["constraints"], method="L-BFGS-B")
    with pytest.raises(ValueError, match="takes no bounds"):
        _vor.minimize(p["fun"], p["x0"], bounds=p["bounds"], method="Newton-CG")
    with pytest.raises(ValueError, match="unknown method"):
        _vor.minimize(p["fun"], p["x0"], method="nelder-mead-ish")


def rosen_suzuki():
    """Hock-Schittkowski 43 with each constraint an equation of its own: the
    second lacks x3, so it reads three of the four symbols."""
    f = equation("x1**2 + x2**2 + 2*x3**2 + x4**2 - 5*x1 - 5*x2 - 21*x3 + 7*x4")
    texts = ["8 - x1**2 - x2**2 - x3**2 - x4**2 - x1 + x2 - x3 + x4",
             "10 - x1**2 - 2*x2**2 - 2*x4**2 + x1 + x4",
             "5 - 2*x1**2 - x2**2 - x3**2 - 2*x1 + x2 + x4"]
    cons = [NonlinearConstraint(equation(t), 0.0, np.inf) for t in texts]
    assert list(cons[1].fun.symbols) == ["x1", "x2", "x4"]
    return dict(fun=f, x0=[0.0] * 4, constraints=cons)


@pytest.mark.parametrize("method", ["ipopt", "trust-constr", "SLSQP"])
def test_constraints_over_some_of_the_symbols(method):
    if method == "ipopt" and not _vor.has_ipopt:
        pytest.skip("built without IPOPT")
    tight = {"gtol": 1e-10, "xtol": 1e-12} if method == "trust-constr" else {}
    res = _vor.minimize(**rosen_suzuki(), method=method, options=tight)
    assert res.success, res.message
    assert res.fun == pytest.approx(-44.0, abs=1e-5)
    np.testing.assert_allclose(res.x, [0.0, 1.0, 2.0, -1.0], atol=2e-3)
    assert [c.shape for c in res.constr] == [(1,)] * 3
    np.testing.assert_allclose(res.constr[1], [5.0], atol=1e-4)  # inactive at the optimum


@needs_ipopt
def test_callback_sees_each_iteration_and_true_stops():
    p = hs071()
    seen = []

    def callback(state):
        seen.append((state.nit, state.x.copy(), state.fun))
        return state.nit >= 2

    res = _vor.minimize(**p, callback=callback)
    assert not res.success and res.status == 5 and res.ipopt_status == "User_Requested_Stop"
    assert [s[0] for s in seen] == [0, 1, 2]
    assert all(s[1].shape == (4,) for s in seen)
    # The start, pushed inside the bounds by IPOPT.
    np.testing.assert_allclose(seen[0][1], [1.0, 5.0, 5.0, 1.0], atol=0.05)
    assert np.all((seen[0][1] > 1.0) & (seen[0][1] < 5.0))
    # scipy methods stop the same way.
    count = []
    res = _vor.minimize(**p, method="trust-constr", callback=lambda s: count.append(1) or len(count) >= 3)
    assert len(count) == 3 and not res.success


@needs_ipopt
def test_interrupt_raises_keyboard_interrupt_and_leaves_the_equations_usable():
    p = hs071()

    def interrupt(state):
        if state.nit == 1:
            os.kill(os.getpid(), signal.SIGINT)
        return False

    with pytest.raises(KeyboardInterrupt):
        _vor.minimize(**p, callback=interrupt)
    res = _vor.minimize(**p)
    assert res.success and res.fun == pytest.approx(17.0140173, abs=1e-6)
    assert p["fun"]([1.0, 2.0, 3.0, 4.0]) == pytest.approx(27.0)


@needs_ipopt
def test_callback_exception_propagates():
    p = hs071()

    def broken(state):
        raise ZeroDivisionError("from the callback")

    with pytest.raises(ZeroDivisionError, match="from the callback"):
        _vor.minimize(**p, callback=broken)
    assert _vor.minimize(**p).success


@needs_ipopt
def test_resolving_reuses_the_solver_and_gives_the_same_bits():
    p = hs071()
    first = _vor.minimize(**p)
    solvers = dict(_vor._solvers)
    again = _vor.minimize(**p)
    assert _vor._solvers.keys() == solvers.keys()
    assert all(_vor._solvers[k][1] is solvers[k][1] for k in solvers)
    np.testing.assert_array_equal(first.x, again.x)
    moved = _vor.minimize(**{**p, "x0": [1.0, 4.0, 4.0, 1.5]})
    assert moved.success and moved.fun == pytest.approx(17.0140173, abs=1e-6)


@needs_ipopt
@pytest.mark.skipif(not _vor.has_jit, reason="built without kernels")
def test_compiled_equations_give_identical_results():
    p = hs071()
    interpreted = _vor.minimize(**p)
    o = _vor._Options()
    o.backend = _vor.Backend.COMPILE
    p["fun"]._options = o
    p["constraints"][0].fun._options = o
    assert p["fun"].uses_kernel
    compiled = _vor.minimize(**p)
    np.testing.assert_array_equal(compiled.x, interpreted.x)
    assert compiled.nit == interpreted.nit and compiled.fun == interpreted.fun


@needs_ipopt
def test_ipopt_reports_the_time_in_the_evaluations(capfd):
    p = hs071()
    quiet = _vor.minimize(**p)
    assert quiet.eval_seconds > 0 and capfd.readouterr().out == ""
    _vor.minimize(**p, options={"print_level": 3})
    out = capfd.readouterr().out
    assert "Total seconds in NLP function evaluations" in out
    off = _vor.minimize(**p, options={"print_level": 3, "timing_statistics": "no"})
    assert off.eval_seconds > 0  # the solver's own timer then
    assert "Total seconds in NLP function evaluations" not in capfd.readouterr().out


@needs_ipopt
def test_infeasible_and_diverging_problems_return_failure():
    f = equation("(x - 3)**2")
    lower = NonlinearConstraint(equation("x**2"), -np.inf, -1.0)  # x^2 <= -1
    res = _vor.minimize(f, [1.0], constraints=[lower])
    assert not res.success and res.status == 2 and "infeasib" in res.message
    unbounded = equation("-x**3")
    res = _vor.minimize(unbounded, [1.0], options={"max_iter": 50})
    assert not res.success and res.status in (-1, 4)


@needs_ipopt
def test_ipopt_options_pass_through_and_unknown_ones_are_refused():
    p = hs071()
    res = _vor.minimize(**p, options={"max_iter": 3, "tol": 1e-10, "mu_strategy": "adaptive"})
    assert res.status == -1 and res.nit == 3 and "Maximum Number of Iterations" in res.message
    with pytest.raises(ValueError, match="not_an_option. It is not a valid option"):
        _vor.minimize(**p, options={"not_an_option": 1})
    with pytest.raises(ValueError, match="tol"):
        _vor.minimize(**p, options={"tol": -1.0})
    with pytest.raises(TypeError, match="bool"):
        _vor.minimize(**p, options={"tol": True})
    # An integer for a number option is that number.
    assert _vor.minimize(**p, options={"tol": 1}).nit <= res.nit + 20


def test_refusals():
    p = hs071()
    f, g = p["fun"], p["constraints"][0].fun
    with pytest.raises(_vor.Error) as wrong:
        _vor.minimize(f, [1.0, 2.0, 3.0])
    assert wrong.value.code == _vor.errc.wrong_arity
    with pytest.raises(ValueError, match="exceeds"):
        _vor.minimize(f, p["x0"], bounds=[(1, 0)] * 4)
    with pytest.raises(ValueError, match="exceeds"):
        _vor.minimize(f, p["x0"], bounds=Bounds(np.full(4, 2.0), np.ones(4)))
    with pytest.raises(ValueError, match="exceeds"):
        _vor.minimize(f, p["x0"], constraints=[NonlinearConstraint(g, [30.0, 0.0], [25.0, 1.0])])
    with pytest.raises(ValueError, match="one .low, high. pair per symbol"):
        _vor.minimize(f, p["x0"], bounds=[(0, 1)] * 3)
    other = equation("x0 + y + z")
    with pytest.raises(ValueError, match="symbols fun lacks: y, z"):
        _vor.minimize(f, p["x0"], constraints=[NonlinearConstraint(other, 0, 1)])
    with pytest.raises(TypeError, match="Equation"):
        _vor.minimize(f, p["x0"], constraints=[NonlinearConstraint(lambda x: x[0], 0, 1)])
    with pytest.raises(TypeError, match="NonlinearConstraint"):
        _vor.minimize(f, p["x0"], constraints=[{"type": "eq", "fun": g}])
    with pytest.raises(ValueError, match="one output"):
        _vor.minimize(g, p["x0"])
    with pytest.raises(ValueError, match="no parameters"):
        _vor.minimize(f, p["x0"], p=[1.0])


@pytest.mark.skipif(_vor.has_ipopt, reason="built with IPOPT")
def test_without_ipopt_the_method_is_an_import_error():
    p = hs071()
    with pytest.raises(ImportError, match="IPOPT"):
        _vor.minimize(**p)
    assert _vor.minimize(**p, method="SLSQP").success


@needs_ipopt
@pytest.mark.parametrize("name,size", [("lukvle1", 30), ("chain", 40)])
def test_bench_problems_match_casadi(name, size):
    ca = pytest.importorskip("casadi")
    import importlib.util
    import pathlib

    path = pathlib.Path(__file__).resolve().parents[2] / "bench" / "minimize_ipopt.py"
    spec = importlib.util.spec_from_file_location("minimize_ipopt", path)
    bench = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(bench)
    make_vor, make_ca = getattr(bench, f"{name}_vor"), getattr(bench, f"{name}_casadi")
    x0 = getattr(bench, f"{name}_start")(size)
    if name == "chain":
        lower, upper = bench.chain_bounds(size)
    else:
        lower, upper = np.full(size, -np.inf), np.full(size, np.inf)
    f, g, lb, ub = make_vor(size)
    res = _vor.minimize(f, x0, bounds=Bounds(lower, upper),
                        constraints=[NonlinearConstraint(g, lb, ub)], options=bench.OPTIONS)
    xs, fs, gs, glb, gub = make_ca(ca, size)
    opts = {"print_time": False, **{"ipopt." + k: v for k, v in bench.OPTIONS.items()}}
    solver = ca.nlpsol("s", "ipopt", {"x": xs, "f": fs, "g": gs}, opts)
    sol = solver(x0=x0, lbx=lower, ubx=upper, lbg=glb, ubg=gub)
    assert res.success and solver.stats()["success"]
    assert abs(res.nit - solver.stats()["iter_count"]) <= 1
    np.testing.assert_allclose(res.x, np.asarray(sol["x"]).ravel(), atol=1e-8)
    assert res.fun == pytest.approx(float(sol["f"]), abs=1e-10)
    np.testing.assert_allclose(res.v[0], np.asarray(sol["lam_g"]).ravel(), atol=1e-6)


@needs_ipopt
def test_threads_solve_the_same_equations_at_once():
    from concurrent.futures import ThreadPoolExecutor

    p = hs071()
    alone = _vor.minimize(**p)
    starts = [[1.0, 5.0, 5.0, 1.0], [1.0, 4.0, 4.0, 1.5], [1.5, 4.5, 3.5, 1.2], [1.0, 5.0, 5.0, 1.0]]
    with ThreadPoolExecutor(4) as pool:
        results = list(pool.map(lambda x0: _vor.minimize(**{**p, "x0": x0}), starts * 3))
    for res in results:
        assert res.success and res.fun == pytest.approx(17.0140173, abs=1e-6)
    np.testing.assert_array_equal(results[0].x, alone.x)
    np.testing.assert_array_equal(results[3].x, alone.x)


# Parameters: HS071 with the objective's x3 coefficient s and the sphere's
# radius squared r as parameters, against the same texts with the numbers
# written in; and Rosenbrock with its minimum at (a, a^2) for the unconstrained
# methods.
HS071_F = "x1 * x4 * (x1 + x2 + x3) + {s} * x3"
HS071_G = ["x1 * x2 * x3 * x4", "x1**2 + x2**2 + x3**2 + x4**2 - {r}"]


def hs071_with(s, r):
    """HS071 with s and r as parameters (s, r None) or as the given numbers."""
    fun = equation(HS071_F.format(s="s" if s is None else s), parameters=["s"] if s is None else [])
    g = equation([t.format(r="r" if r is None else r) for t in HS071_G],
                 parameters=["r"] if r is None else [])
    return dict(fun=fun, x0=[1.0, 5.0, 5.0, 1.0], bounds=Bounds(np.ones(4), np.full(4, 5.0)),
                constraints=[NonlinearConstraint(g, [25.0, 0.0], [np.inf, 0.0])])


PARAMETER_METHODS = [pytest.param("ipopt", marks=needs_ipopt), "trust-constr", "SLSQP"]


@pytest.mark.parametrize("method", PARAMETER_METHODS)
def test_parameters_move_the_optimum_as_the_numbers_written_in_do(method):
    given = hs071_with(None, None)
    tol = 1e-6 if method != "trust-constr" else 2e-4
    at_40 = _vor.minimize(**given, p={"s": 1.0, "r": 40.0}, method=method)
    assert at_40.success and at_40.fun == pytest.approx(17.0140173, abs=tol)
    for s, r in [(1.5, 38.0), (0.5, 45.0)]:
        moved = _vor.minimize(**given, p={"s": s, "r": r}, method=method)
        fixed = _vor.minimize(**hs071_with(s, r), method=method)
        assert moved.success and fixed.success
        np.testing.assert_allclose(moved.x, fixed.x, atol=tol)
        assert moved.fun == pytest.approx(fixed.fun, abs=tol)
        np.testing.assert_allclose(moved.constr[0][1], 0.0, atol=1e-6)  # on the sphere of r
        assert np.sum(moved.x**2) == pytest.approx(r, abs=1e-6)


@pytest.mark.parametrize("method", [pytest.param("ipopt", marks=needs_ipopt),
                                    "Newton-CG", "trust-exact", "L-BFGS-B"])
@pytest.mark.parametrize("form", ["dict", "vector", "column"])
def test_unconstrained_parameters_in_every_form(method, form):
    f = equation("100 * (y - x**2)**2 + (a - x)**2 + c", parameters=["a", "c"])
    for a in (1.0, -0.5, 2.0):
        p = {"dict": {"a": a, "c": 3.0}, "vector": [a, 3.0], "column": [[a], [3.0]]}[form]
        res = _vor.minimize(f, [-1.2, 1.0], p=p, method=method)
        assert res.success
        np.testing.assert_allclose(res.x, [a, a * a], atol=1e-3)
        assert res.fun == pytest.approx(3.0, abs=1e-6)


@needs_ipopt
def test_resolving_with_new_parameters_builds_nothing():
    given = hs071_with(None, None)
    f, g = given["fun"], given["constraints"][0].fun
    first = _vor.minimize(**given, p={"s": 1.0, "r": 40.0})
    nodes = f.nodes(), g.nodes()
    solvers = dict(_vor._solvers)
    moved = _vor.minimize(**{**given, "x0": [1.0, 4.0, 4.0, 1.5]}, p={"s": 1.5, "r": 38.0})
    assert (f.nodes(), g.nodes()) == nodes
    assert _vor._solvers.keys() == solvers.keys()
    assert all(_vor._solvers[k][1] is solvers[k][1] for k in solvers)
    assert moved.success and np.sum(moved.x**2) == pytest.approx(38.0, abs=1e-6)
    # Back to the first parameters: the same bits as the first solve.
    again = _vor.minimize(**given, p={"s": 1.0, "r": 40.0})
    np.testing.assert_array_equal(again.x, first.x)


@needs_ipopt
@pytest.mark.skipif(not _vor.has_jit, reason="built without kernels")
def test_compiled_equations_with_parameters_give_identical_results():
    given = hs071_with(None, None)
    p = {"s": 1.5, "r": 38.0}
    interpreted = _vor.minimize(**given, p=p)
    o = _vor._Options()
    o.backend = _vor.Backend.COMPILE
    given["fun"]._options = o
    given["constraints"][0].fun._options = o
    compiled = _vor.minimize(**given, p=p)
    assert given["constraints"][0].fun.uses_kernel
    np.testing.assert_array_equal(compiled.x, interpreted.x)
    assert compiled.nit == interpreted.nit and compiled.fun == interpreted.fun


@pytest.mark.parametrize("method", PARAMETER_METHODS)
def test_a_vector_p_follows_the_objectives_parameters(method):
    # The objective has both parameters, the constraint one of them (r).
    fun = equation("x1 * x4 * (x1 + x2 + x3) + s * x3 + 0 * r", parameters=["r", "s"])
    g = equation([t.format(r="r") for t in HS071_G], parameters=["r"])
    assert fun.parameters == ["r", "s"]
    res = _vor.minimize(fun, [1.0, 5.0, 5.0, 1.0], p=[38.0, 1.5], bounds=[(1, 5)] * 4,
                        constraints=[NonlinearConstraint(g, [25.0, 0.0], [np.inf, 0.0])],
                        method=method)
    assert res.success and np.sum(res.x**2) == pytest.approx(38.0, abs=1e-5)


def test_parameter_refusals():
    given = hs071_with(None, None)
    f = given["fun"]
    with pytest.raises(_vor.Error) as missing:
        _vor.minimize(**given)
    assert missing.value.code == _vor.errc.wrong_arity
    assert any("parameters are: s" in n for n in missing.value.__notes__)
    with pytest.raises(_vor.Error) as constraint:
        _vor.minimize(**given, p={"s": 1.0})
    assert constraint.value.code == _vor.errc.wrong_arity
    assert "in minimize: the parameters of constraints[0]" in constraint.value.__notes__
    with pytest.raises(ValueError, match="constraints have parameters fun lacks: r"):
        _vor.minimize(**given, p=[1.0])
    with pytest.raises(ValueError, match="no equation has as a parameter: 'q'"):
        _vor.minimize(**given, p={"s": 1.0, "r": 40.0, "q": 2.0})
    with pytest.raises(ValueError, match="one point of the parameters"):
        _vor.minimize(**given, p={"s": [1.0, 2.0], "r": 40.0})
    alone = dict(fun=f, x0=given["x0"], bounds=given["bounds"])
    for wrong in ([1.0, 2.0], [[1.0], [2.0]]):
        with pytest.raises(_vor.Error) as misshapen:
            _vor.minimize(**alone, p=wrong)
        assert misshapen.value.code == _vor.errc.wrong_arity
    with pytest.raises(TypeError, match="not a number"):  # as f(x, p="s") refuses it
        _vor.minimize(**alone, p="s")
    with pytest.raises(ValueError, match="one point of the parameters"):
        _vor.minimize(**alone, p=[[1.0, 2.0]])
    # Nothing was left half-done: the equations still solve.
    assert _vor.minimize(**alone, p=[1.0], method="L-BFGS-B").success
