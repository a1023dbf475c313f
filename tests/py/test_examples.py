"""The scipy workflows of examples/, at small sizes: each solver must converge
with the sparse derivatives, to the answer a dense or independent route gives."""
import os

import numpy as np
import pytest

from _vor import equation, var

pytest.importorskip("scipy")

from examples import load as example  # noqa: E402  (needs scipy)


@pytest.mark.parametrize("use_pattern", [False, True], ids=["jac", "jac_sparsity"])
def test_least_squares_solves_the_residual(use_pattern):
    ls = example("least_squares_residual")
    n = 60
    result = ls.solve(n, use_pattern)
    assert result.success and np.max(np.abs(result.fun)) < 1e-6
    # The lower branch of u'' + exp(u) = 0 with u(0) = u(1) = 0 peaks near 0.1405.
    assert result.x.max() == pytest.approx(0.1405, abs=2e-3)


def test_minimize_finds_the_rosenbrock_minimum():
    mr = example("minimize_rosenbrock")
    eq = mr.rosenbrock(30)
    for method in (mr.with_hessian, mr.with_hvp):
        result = method(eq, mr.start(30))
        assert result.success
        np.testing.assert_allclose(result.x, np.ones(30), atol=1e-5)


def test_bdf_integrates_the_stiff_systems():
    ode = example("stiff_ode")
    result = ode.integrate(ode.robertson(), [1.0, 0.0, 0.0], 40.0, rtol=1e-8, atol=1e-12)
    assert result.success and result.njev >= 1
    # Hairer & Wanner's reference values at t = 40.
    np.testing.assert_allclose(result.y[:, -1], [0.7158271, 9.185535e-6, 0.2841637], rtol=1e-4)
    assert result.y[:, -1].sum() == pytest.approx(1.0, abs=1e-9)  # mass is conserved

    n = 20
    eq = ode.brusselator(n)
    assert eq.jacobian_sparsity.nnz == 2 * (3 * n - 2) + 2 * n  # two tridiagonals + coupling
    sparse = ode.integrate(eq, ode.brusselator_start(n), 10.0, rtol=1e-8, atol=1e-10)
    dense = ode.solve_ivp(lambda t, y: eq(y), (0.0, 10.0), ode.brusselator_start(n),
                          method="BDF", jac=lambda t, y: eq.jacobian(y)[1], rtol=1e-8, atol=1e-10)
    assert sparse.success and sparse.njev >= 1
    np.testing.assert_allclose(sparse.y[:, -1], dense.y[:, -1], rtol=1e-6, atol=1e-8)


def test_bdf_integrates_a_system_with_time_as_a_parameter():
    ode = example("stiff_ode")
    eq = ode.prothero_robinson(12)
    assert eq.parameters == ["t"] and len(eq.symbols) == 12
    result = ode.integrate_forced(eq, np.sin(np.arange(12.0)), 5.0, rtol=1e-8, atol=1e-10)
    assert result.success
    np.testing.assert_allclose(result.y[:, -1], np.sin(5.0 + np.arange(12.0)), atol=1e-6)
    assert eq.jacobian(result.y[:, -1], sparse=True, p=[5.0])[1].shape == (12, 12)


def test_refits_share_one_equation_and_match_the_data_baked_in():
    refit = example("refit_parameters")
    eq = refit.residuals(40)
    data_sets = [refit.data_set(seed, 40) for seed in range(3)]
    fits = refit.refit(eq, data_sets)
    jacobian_program = eq.nodes()
    for p, result in zip(data_sets, fits):
        assert result.success and 2 * result.cost / 40 < 4e-4  # the noise is 0.01
        t, y = p[:40], p[40:]
        fixed = refit.equation(lambda: [r - y[i] for i, r in enumerate(
            refit.oscillation(np.array(refit.var("theta", 4)), t))])
        np.testing.assert_allclose(eq.jacobian(result.x, p=p)[1], fixed.jacobian(result.x)[1],
                                   rtol=1e-12, atol=1e-14)
    assert eq.nodes() == jacobian_program  # nothing was rebuilt


# Derivatives inside models (examples that need no scipy).

@pytest.mark.parametrize("n", [1, 2, 4])
def test_pendulum_equations_of_motion_match_sympys(n):
    pytest.importorskip("sympy")
    pendulum = example("pendulum")
    eq = pendulum.equations_of_motion(n)
    reference = pendulum.sympy_residual(n)
    rng = np.random.default_rng(n)
    for _ in range(3):
        ddq, q, dq = rng.uniform(-2.0, 2.0, size=(3, n))
        np.testing.assert_allclose(np.atleast_1d(eq(np.concatenate([ddq, q, dq]))),
                                   np.array(reference(ddq, q, dq), dtype=float), rtol=1e-12,
                                   atol=1e-12)
    # One link: the textbook pendulum, ddq = -g sin(q).
    if n == 1:
        assert pendulum.accelerations(eq, np.array([0.3]), np.array([0.7]))[0] == \
            pytest.approx(-pendulum.G * np.sin(0.3), rel=1e-14)


def test_damped_newton_step_converges_and_its_jacobian_is_the_damping():
    newton = example("newton_step")
    step = newton.newton_step(3)
    x = newton.iterate(step, np.array([-1.2, 1.0, 0.8]), 100)
    np.testing.assert_allclose(x, np.ones(3), atol=1e-12)
    np.testing.assert_allclose(step.jacobian(x)[1], (1 - newton.ALPHA) * np.eye(3), atol=1e-9)
    # one step is x - alpha H^-1 g with the equation's own gradient and Hessian
    f = equation(lambda: newton.rosenbrock(var("x", 3)))
    start = np.array([0.3, -0.2, 0.5])
    _, g, H = f.hessian(start)
    np.testing.assert_allclose(step(start), start - newton.ALPHA * np.linalg.solve(H, g),
                               rtol=1e-12)


def test_third_derivative_tensor_is_symmetric_and_matches_differences():
    third = example("third_derivatives")
    n = 4
    x = np.linspace(-0.5, 0.5, n)
    T = third.tensor(third.third_derivatives(n), x)
    for axes in [(0, 2, 1), (1, 0, 2), (2, 1, 0)]:
        np.testing.assert_allclose(T, T.transpose(axes), rtol=1e-13, atol=1e-15)
    np.testing.assert_allclose(T, third.by_differences(n, x), atol=1e-7)


@pytest.mark.skipif(not __import__("_vor").has_ipopt, reason="built without IPOPT")
def test_ipopt_examples_reach_the_published_optima():
    hs071 = example("hs071")
    import _vor
    res = _vor.minimize(_vor.equation(hs071.objective), [1.0, 5.0, 5.0, 1.0],
                        bounds=[(1.0, 5.0)] * 4,
                        constraints=[hs071.NonlinearConstraint(_vor.equation(hs071.constraints),
                                                               [25.0, 40.0], [np.inf, 40.0])])
    assert res.fun == pytest.approx(17.0140173, abs=1e-6)
    chain = example("hanging_chain")
    res = chain.solve(800)  # COPS 3.0 reports 5.06852 at nh = 800
    assert res.success and res.fun == pytest.approx(5.06852, abs=1e-5)
    # trust-constr with the equations' sparse derivatives finds the same chain.
    ref = chain.solve(50, method="trust-constr")
    np.testing.assert_allclose(ref.x, chain.solve(50).x, atol=2e-3)


@pytest.mark.skipif(not __import__("_vor").has_ipopt, reason="built without IPOPT")
def test_parameter_sweep_resolves_one_problem_for_every_length():
    sweep, chain = example("parameter_sweep"), example("hanging_chain")
    nh = 50
    f, g = sweep.problem(nh)
    lengths = np.linspace(2.5, 5.0, 50)
    first = sweep.sweep(f, g, lengths[:1])
    nodes = f.nodes(), g.nodes()
    results = sweep.sweep(f, g, lengths)
    assert (f.nodes(), g.nodes()) == nodes  # the 50 solves rebuilt nothing
    assert all(res.success for res in results)
    np.testing.assert_array_equal(results[0].x, first[0].x)
    lowest = [res.x[nh + 1:].min() for res in results]
    assert np.all(np.diff(lowest) < 0)  # a longer chain hangs lower
    # At L = 4 the chain of hanging_chain.py, whose length is written in.
    at_4 = sweep.sweep(f, g, np.array([4.0]))[0]
    assert at_4.fun == pytest.approx(chain.solve(nh).fun, abs=1e-8)
    # trust-constr, given p at every evaluation, finds the same shapes.
    ref = sweep.sweep(f, g, lengths[::25], method="trust-constr")
    for res, fast in zip(ref, results[::25]):
        np.testing.assert_allclose(res.x, fast.x, atol=2e-3)


# LUKVLE1 at N = 200 from the standard start: IPOPT (in process and CasADi's)
# reaches this value to 1e-15.
LUKVLE1_200 = 6.23245863243799


@pytest.mark.parametrize("bound", [True, False], ids=["bound_calls", "one_shot"])
def test_trust_constr_takes_the_weighted_hessian_as_hess_x_v(bound):
    tc = example("trust_constr_lagrangian")
    res = tc.solve(200, bound=bound)
    # status 1: ended on the optimality test. With a wrong Lagrangian Hessian (one
    # triangle, say) the solver loses its fast convergence and stops on xtol.
    assert res.status == 1 and res.nit <= 20 and res.constr_violation < 1e-10
    assert res.fun == pytest.approx(LUKVLE1_200, rel=1e-12)


@pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""),
                    reason="CasADi's IPOPT does not survive the address sanitizer")
def test_trust_constr_reaches_casadis_solution_and_multipliers():
    ca = pytest.importorskip("casadi")
    tc = example("trust_constr_lagrangian")
    n = 200
    res = tc.solve(n)
    x = ca.SX.sym("x", n)
    f = sum(100 * (x[i] ** 2 - x[i + 1]) ** 2 + (x[i] - 1) ** 2 for i in range(n - 1))
    g = ca.vertcat(*[3 * x[k + 1] ** 3 + 2 * x[k + 2] - 5
                     + ca.sin(x[k + 1] - x[k + 2]) * ca.sin(x[k + 1] + x[k + 2]) + 4 * x[k + 1]
                     - x[k] * ca.exp(x[k] - x[k + 1]) - 3 for k in range(n - 2)])
    solver = ca.nlpsol("lukvle1", "ipopt", {"x": x, "f": f, "g": g},
                       {"ipopt.print_level": 0, "print_time": False, "ipopt.tol": 1e-10})
    sol = solver(x0=tc.start(n), lbg=0, ubg=0)
    assert solver.stats()["success"]
    np.testing.assert_allclose(res.x, np.asarray(sol["x"]).ravel(), atol=1e-8)
    assert res.fun == pytest.approx(float(sol["f"]), rel=1e-12)
    # Both make grad f + J^T v vanish (the Lagrangian f + v.c, whose Hessian hess(x, v) adds).
    np.testing.assert_allclose(res.v[0], np.asarray(sol["lam_g"]).ravel(), rtol=1e-6, atol=1e-8)
    reference = tc.reference(n)
    if reference is not None:  # IPOPT in process, when built with it
        np.testing.assert_allclose(res.x, reference.x, atol=1e-8)
