"""The scipy workflows of examples/, at small sizes: each solver must converge
with the sparse derivatives, to the answer a dense or independent route gives."""
import numpy as np
import pytest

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
