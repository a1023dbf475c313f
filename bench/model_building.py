"""Model building against CasADi SX, side by side in one run: derivatives
inside a model and the one-call builders.

Cases:
  * pendulum n = 5, 10, 20: the Euler-Lagrange residual of an n-link pendulum
    (examples/pendulum.py) built from its Lagrangian with gradient and
    jacobian, then its Jacobian with respect to every symbol: for the module,
    equation(model) and the first eq.jacobian(x) (the Jacobian plan and its
    program included); for CasADi, the same expressions with ca.gradient,
    ca.jacobian and ca.mtimes, then ca.jacobian of the residual, the
    ca.Function of both and its first call. Nodes: the steps of the
    module's Jacobian sweep (eq.nodes(Want.JACOBIAN)) against the
    CasADi Function's n_nodes().
  * matvec 1000 x 1000: a dense matrix times 1000 symbols, as one call of
    _vor.matvec, as numpy's A @ x on the object array (the loop it replaces;
    one round only, it is slow), and as CasADi's ca.mtimes(DM, SX); the call
    alone is timed, inside a fresh model.
  * sum of 10^6 terms: _vor.sum over a list of 10^6 Expressions (symbols, or
    distinct products of a symbol and a number; the terms are made before the
    clock starts), against ca.sum1 over an SX vector of the same entries.
    "then + 0.5" times the sum and one more node made after it: the sum's
    nodes enter the intern table at the first lookup after them (a constant's
    here), so this is the whole cost of a sum inside a model that goes on.

Best of ROUNDS rounds (default 5), milliseconds; each build in a fresh arena.

    tools/toolchain sh -c 'PYTHONPATH=build/release/python python3 bench/model_building.py'
"""
import itertools
import os
import sys
import time

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "examples"))

import _vor  # noqa: E402
import casadi as ca  # noqa: E402
import pendulum  # noqa: E402
import timing  # noqa: E402

ROUNDS = int(os.environ.get("ROUNDS", "5"))


def best(run, rounds=ROUNDS):
    return 1e3 * timing.best(run, rounds)


def vor_pendulum(n):
    eq = _vor.equation(lambda: pendulum.residual_model(n))
    eq.jacobian(np.full(3 * n, 0.1))
    return eq


def casadi_pendulum(n):
    q, dq, ddq = ca.SX.sym("q", n), ca.SX.sym("v", n), ca.SX.sym("a", n)
    L = pendulum.lagrangian([q[i] for i in range(n)], [dq[i] for i in range(n)], ca.cos, ca.sin)
    momentum = ca.gradient(L, dq)
    residual = (ca.mtimes(ca.jacobian(momentum, dq), ddq) + ca.mtimes(ca.jacobian(momentum, q), dq)
                - ca.gradient(L, q))
    x = ca.vertcat(ddq, q, dq)
    f = ca.Function("f", [x], [residual, ca.jacobian(residual, x)])
    f(np.full(3 * n, 0.1))
    return f


def main():
    print(f"best of {ROUNDS} rounds, milliseconds")
    print(f"{'case':<44}{'vor':>10}{'CasADi SX':>12}{'ratio':>8}{'vor nodes':>11}{'SX nodes':>10}")
    for n in (5, 10, 20):
        ours = best(lambda: vor_pendulum(n))
        theirs = best(lambda: casadi_pendulum(n))
        nodes = vor_pendulum(n).nodes(_vor.Want.JACOBIAN)
        sx_nodes = casadi_pendulum(n).n_nodes()
        print(f"{f'pendulum n={n}: build + Jacobian':<44}{ours:>10.2f}{theirs:>12.2f}"
              f"{ours / theirs:>8.2f}{nodes:>11}{sx_nodes:>10}")

    rng = np.random.default_rng(0)
    A = rng.uniform(-1.0, 1.0, size=(1000, 1000))

    def timed_in_model(build):
        """Milliseconds of build(x) alone, x = var("x", 1000), in a fresh model."""
        spent = []

        def model():
            x = _vor.var("x", 1000)
            start = time.perf_counter()
            build(x)
            spent.append(time.perf_counter() - start)
            return x[0]

        _vor.equation(model)
        return 1e3 * spent[0]

    def casadi_matvec():
        x = ca.SX.sym("x", 1000)
        start = time.perf_counter()
        ca.mtimes(ca.DM(A), x)
        return 1e3 * (time.perf_counter() - start)

    ours = min(timed_in_model(lambda x: _vor.matvec(A, x)) for _ in range(ROUNDS))
    theirs = min(casadi_matvec() for _ in range(ROUNDS))
    print(f"{'matvec 1000x1000 (_vor.matvec)':<44}{ours:>10.2f}{theirs:>12.2f}{ours / theirs:>8.2f}")
    loop = timed_in_model(lambda x: A @ np.array(x))
    print(f"{'matvec 1000x1000 (numpy A @ x)':<44}{loop:>10.2f}")

    # 10^6 terms made before the clock starts: symbols, or distinct products
    # (then the arena already holds 2 * 10^6 nodes, which the sum's table
    # rebuild rehashes).
    kinds = {
        "symbols": (lambda x: [x[i % 1000] for i in range(10**6)],
                    lambda x: ca.repmat(x, 1000, 1)),
        "products": (lambda x: [x[i % 1000] * (1.0 + i) for i in range(10**6)],
                     lambda x: ca.repmat(x, 1000, 1) * ca.DM(1.0 + np.arange(10**6))),
    }
    for (kind, (vor_terms, casadi_terms)), then in itertools.product(kinds.items(), (False, True)):
        def vor_sum():
            spent = []

            def model():
                x = _vor.var("x", 1000)
                terms = vor_terms(x)
                start = time.perf_counter()
                s = _vor.sum(terms)
                if then:
                    s + 0.5
                spent.append(time.perf_counter() - start)
                return x[0]

            _vor.equation(model)
            return 1e3 * spent[0]

        def casadi_sum():
            v = casadi_terms(ca.SX.sym("x", 1000))
            start = time.perf_counter()
            s = ca.sum1(v)
            if then:
                s + 0.5
            return 1e3 * (time.perf_counter() - start)

        ours = min(vor_sum() for _ in range(ROUNDS))
        theirs = min(casadi_sum() for _ in range(ROUNDS))
        case = f"sum of 10^6 terms ({kind}){', then + 0.5' if then else ''}"
        print(f"{case:<44}{ours:>10.2f}{theirs:>12.2f}{ours / theirs:>8.2f}")


if __name__ == "__main__":
    main()
