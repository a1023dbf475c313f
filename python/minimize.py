# minimize, the module's Python half: run once in the module's namespace at
# import (python/minimize.cpp), so Equation, has_ipopt and _IpoptSolver are
# the module's own. It reads scipy.optimize.minimize's arguments, solves with
# IPOPT in process (method="ipopt") or hands scipy's constrained and
# second-order methods the derivatives of the equations, and returns scipy's
# OptimizeResult. scipy is imported on the first call, never at import.
#
#   res = minimize(f, x0, bounds=[(0, None)] * 4,
#                  constraints=[NonlinearConstraint(g, 25, np.inf)])
#   res.x, res.fun, res.constr, res.v
#
# Special cases (tests/py/test_minimize.py):
#   1. x0 of the wrong length is refused as the equation refuses a wrong point
#      (Error wrong_arity).
#   2. lb > ub, in bounds or in a constraint, raises ValueError; so does a
#      constraint whose equation has symbols fun lacks (naming them). One
#      over some of fun's symbols reads just those.
#   3. An IPOPT option IPOPT does not take raises ValueError with IPOPT's
#      message, before anything is evaluated.
#   4. A solve that does not converge returns success=False with IPOPT's
#      status and message; only Ctrl-C (KeyboardInterrupt) and exceptions
#      raised by the callback propagate.
#   5. A second solve of the same equations reuses their programs and the
#      solver's structure (one _IpoptSolver per objective and constraint list,
#      kept while the equations live), whatever p and x0 it is given; under
#      the same options and bounds also IPOPT's application and the symbolic
#      factorisation of its linear systems.
#   6. p: a dict by name serves every equation (a name no equation has is a
#      ValueError); a vector (or a one-column array) follows fun.parameters,
#      and a constraint's parameter fun lacks is then a ValueError naming it.
#      Each equation gets its own parameters' values, one point only. A
#      missing or misshapen p is refused as that equation's evaluation
#      methods refuse it (Error wrong_arity with the note naming the
#      parameters); several points of p are a ValueError. p for equations
#      without parameters is a ValueError (an empty one is taken).


def _scipy_optimize():
    try:
        import scipy.optimize
    except ImportError as missing:
        raise ImportError(
            "minimize needs scipy (pip install vor[sparse]): " + str(missing)
        ) from missing
    return scipy.optimize


def _start(fun, x0):
    import numpy as np

    count = len(fun.symbols)
    x = np.array(x0, dtype=np.float64)
    if x.ndim != 1 or x.shape[0] != count:
        fun(x)  # the refusal a wrong point gets (a batch of points is no start either)
        raise ValueError(
            f"x0 must be one value per symbol of fun ({count}), in fun.symbols order; "
            f"got shape {x.shape}"
        )
    return x


def _sides(low, high, size, what):
    import numpy as np

    def side(value, default):
        if value is None:
            return np.full(size, default)
        array = np.array(value, dtype=np.float64)
        try:
            return np.broadcast_to(array, (size,)).copy()
        except ValueError:
            raise ValueError(f"{what}: {size} values expected, got shape {array.shape}") from None

    lb, ub = side(low, -np.inf), side(high, np.inf)
    lb[np.isnan(lb)] = -np.inf
    ub[np.isnan(ub)] = np.inf
    wrong = np.flatnonzero(lb > ub)
    if wrong.size:
        k = int(wrong[0])
        raise ValueError(f"{what}: lower bound {lb[k]} exceeds upper bound {ub[k]} at index {k}")
    return lb, ub


def _bounds(bounds, size):
    import numpy as np

    if bounds is None:
        return np.full(size, -np.inf), np.full(size, np.inf)
    optimize = _scipy_optimize()
    if isinstance(bounds, optimize.Bounds):
        return _sides(bounds.lb, bounds.ub, size, "bounds")
    pairs = list(bounds)
    if len(pairs) != size:
        raise ValueError(f"bounds: one (low, high) pair per symbol expected ({size}), got {len(pairs)}")
    low, high = [], []
    for pair in pairs:
        lo, hi = pair
        low.append(-np.inf if lo is None else lo)
        high.append(np.inf if hi is None else hi)
    return _sides(low, high, size, "bounds")


def _constraints(fun, constraints):
    optimize = _scipy_optimize()
    if isinstance(constraints, (optimize.NonlinearConstraint, optimize.LinearConstraint, dict)):
        constraints = [constraints]
    found = []
    for k, c in enumerate(constraints):
        if not isinstance(c, optimize.NonlinearConstraint):
            raise TypeError(
                f"constraints[{k}]: a scipy.optimize.NonlinearConstraint whose fun is an "
                f"Equation is expected, not {type(c).__name__}"
            )
        g = c.fun
        if not isinstance(g, Equation):
            raise TypeError(f"constraints[{k}]: its fun must be an Equation, not {type(g).__name__}")
        extra = sorted(set(g.symbols) - set(fun.symbols))
        if extra:
            raise ValueError(
                f"constraints[{k}] must be over symbols of fun; it has symbols fun lacks: "
                + ", ".join(extra)
            )
        lb, ub = _sides(c.lb, c.ub, g.outputs, f"constraints[{k}]")
        # Over some of fun's symbols: their places in fun's (ascending, the
        # same bytewise order); over all of them: None.
        rank = {name: i for i, name in enumerate(fun.symbols)}
        index = None if len(g.symbols) == len(fun.symbols) else [rank[n] for n in g.symbols]
        found.append((g, lb, ub, index))
    return found


def _parameters(fun, found, x, p):
    """Each equation's parameter values for the whole solve (objective first,
    each a float64 vector in that equation's `parameters` order). A dict
    serves every equation by name; a vector (or one column) follows
    fun.parameters and must cover the constraints' parameters too."""
    import numpy as np

    equations = [fun] + [c[0] for c in found]
    points = [x] + [x if c[3] is None else x[np.asarray(c[3], dtype=np.intp)] for c in found]
    names = set()
    for e in equations:
        names.update(e.parameters)
    if not names:
        if p is not None and not (isinstance(p, dict) and not p) and np.size(p) != 0:
            raise ValueError("p: these equations have no parameters")
        return [np.zeros(0) for _ in equations]

    def one_point(e):
        return ValueError(
            f"p: one value per parameter ({', '.join(e.parameters)}); "
            "minimize solves for one point of the parameters"
        )

    if p is None or isinstance(p, dict):
        given = {} if p is None else p
        unknown = [repr(k) for k in given if k not in names]
        if unknown:
            raise ValueError(
                "p names what no equation has as a parameter: " + ", ".join(unknown)
                + "; the parameters are: " + ", ".join(sorted(names))
            )
        out = []
        for k, (e, point) in enumerate(zip(equations, points)):
            mine = {n: given[n] for n in e.parameters if n in given}
            try:
                values = [np.asarray(mine[n], dtype=np.float64).reshape(-1) for n in e.parameters]
            except (KeyError, TypeError, ValueError):
                values = None
            if values is None or any(v.shape != (1,) for v in values):
                try:
                    e(point, p=mine)  # the refusal the evaluation methods give
                except Error as refused:
                    which = "fun" if k == 0 else f"constraints[{k - 1}]"
                    refused.add_note("in minimize: the parameters of " + which)
                    raise
                raise one_point(e)
            out.append(np.concatenate(values) if values else np.zeros(0))
        return out
    outside = sorted(names - set(fun.parameters))
    if outside:
        raise ValueError(
            "p as a vector follows fun.parameters, and constraints have parameters fun lacks: "
            + ", ".join(outside) + "; give p as a dict by name"
        )
    try:
        vector = np.array(p, dtype=np.float64)
    except (TypeError, ValueError):
        vector = None
    if vector is not None and vector.ndim == 2 and vector.shape[1] == 1:
        vector = vector[:, 0]
    if vector is None or vector.ndim != 1 or vector.shape[0] != len(fun.parameters):
        fun(x, p=p)  # the refusal the evaluation methods give
        raise one_point(fun)
    rank = {n: i for i, n in enumerate(fun.parameters)}
    return [vector[[rank[n] for n in e.parameters]] for e in equations]


_solvers = {}


def _solver_for(fun, found):
    import weakref

    equations = [c[0] for c in found]
    selections = [list(c[3] or ()) for c in found]
    key = tuple(id(e) for e in (fun, *equations)) + tuple(map(tuple, selections))
    held = _solvers.get(key)
    if held is not None:
        refs, solver = held
        if all(r() is e for r, e in zip(refs, (fun, *equations))):
            if solver.busy:  # another thread solves with it: one of its own
                return _IpoptSolver(fun, equations, selections)
            return solver
    solver = _IpoptSolver(fun, equations, selections)

    def forget(_ref, key=key):
        _solvers.pop(key, None)

    _solvers[key] = (tuple(weakref.ref(e, forget) for e in (fun, *equations)), solver)
    while len(_solvers) > 16:
        _solvers.pop(next(iter(_solvers)))
    return solver


def _split(values, sizes):
    import numpy as np

    out, at = [], 0
    for size in sizes:
        out.append(np.array(values[at : at + size]))
        at += size
    return out


def _ipopt(fun, x, lb, ub, found, parameters, options, callback):
    import numpy as np

    if not has_ipopt:
        raise ImportError(
            "method='ipopt' needs IPOPT, and this build of _vor has none (has_ipopt is False): "
            "build with coinor-libipopt-dev installed, or pick a scipy method"
        )
    optimize = _scipy_optimize()
    equations = [c[0] for c in found]
    solver = _solver_for(fun, found)
    cl = np.concatenate([c[1] for c in found]) if found else np.zeros(0)
    cu = np.concatenate([c[2] for c in found]) if found else np.zeros(0)
    items = []
    for name, value in dict(options or {}).items():
        if not isinstance(name, str):
            raise TypeError(f"IPOPT option names are str, not {type(name).__name__}")
        items.append((name, value))
    step = None
    if callback is not None:

        def step(nit, value, inf_pr, inf_du, mu, xk):
            state = optimize.OptimizeResult(
                x=xk, fun=value, nit=nit, constr_violation=inf_pr, optimality=inf_du, mu=mu
            )
            return bool(callback(state))

    r = solver.solve(fun, equations, x, lb, ub, cl, cu, items, step, parameters)
    sizes = [g.outputs for g in equations]
    return optimize.OptimizeResult(
        x=r["x"],
        fun=r["fun"],
        success=r["success"],
        status=r["status"],
        message=r["message"],
        nit=r["nit"],
        nfev=r["nfev"],
        njev=r["njev"],
        nhev=r["nhev"],
        constr=_split(r["constraints"], sizes),
        v=_split(r["multipliers"], sizes),
        z_lower=r["z_lower"],
        z_upper=r["z_upper"],
        constr_nfev=[r["ngev"]] * len(sizes),
        constr_njev=[r["ncjev"]] * len(sizes),
        constr_nhev=[r["nhev"]] * len(sizes),
        eval_seconds=r["eval_seconds"],
        execution_time=r["total_seconds"],
        ipopt_status=r["name"],
    )


class _Memo:
    """A constraint equation's values and Jacobian at the last point asked, so
    that scipy's separate fun and jac calls share one sweep; for an equation
    over some of the symbols (`index`: their places among the `size`), its
    point picked out of x and its derivatives spread to every symbol."""

    def __init__(self, g, dense, index, size, p):
        import numpy as np

        self.g, self.dense, self.size, self.p = g, dense, size, p
        self.index = None if index is None else np.asarray(index, dtype=np.intp)
        self.x, self.values, self.jacobian = None, None, None

    def own(self, x):
        return x if self.index is None else x[self.index]

    def _at(self, x):
        import numpy as np

        if self.x is None or not np.array_equal(self.x, x):
            values, jacobian = self.g.jacobian(self.own(x), p=self.p, sparse=not self.dense)
            self.values = np.atleast_1d(values)
            if self.dense:
                jacobian = np.atleast_2d(jacobian)
                if self.index is not None:
                    wide = np.zeros((jacobian.shape[0], self.size))
                    wide[:, self.index] = jacobian
                    jacobian = wide
            elif self.index is not None:
                jacobian = self._widen(jacobian, (jacobian.shape[0], self.size), rows=False)
            self.jacobian = jacobian
            self.x = np.array(x, dtype=np.float64)
        return self

    def _widen(self, matrix, shape, rows):
        from scipy.sparse import csr_array

        indptr = matrix.indptr
        if rows:  # rows too: row i of the equation is row index[i]
            import numpy as np

            counts = np.zeros(shape[0] + 1, dtype=indptr.dtype)
            counts[self.index + 1] = np.diff(indptr)
            indptr = np.cumsum(counts)
        return csr_array((matrix.data, self.index[matrix.indices], indptr), shape=shape)

    def hess(self, x, v):
        h = self.g.hessian(self.own(x), p=self.p, weights=v, sparse=True)[2]
        if self.index is None:
            return h
        return self._widen(h, (self.size, self.size), rows=True)

    def fun(self, x):
        return self._at(x).values

    def jac(self, x):
        return self._at(x).jacobian


_scipy_methods = {
    # name: (takes bounds, takes constraints, what it is given)
    "trust-constr": (True, True, "sparse hess"),
    "slsqp": (True, True, "dense"),
    "newton-cg": (False, False, "sparse hess"),
    "trust-exact": (False, False, "dense hess"),
    "l-bfgs-b": (True, False, "gradient"),
}


def _scipy(fun, x, lb, ub, found, parameters, method, options, callback):
    import numpy as np

    optimize = _scipy_optimize()
    name = method.lower()
    takes_bounds, takes_constraints, given = _scipy_methods[name]
    bounded = bool(np.isfinite(lb).any() or np.isfinite(ub).any())
    if bounded and not takes_bounds:
        raise ValueError(f"method={method!r} takes no bounds")
    if found and not takes_constraints:
        raise ValueError(f"method={method!r} takes no constraints")
    # Each evaluation takes the equation's own parameter values (None: it has none).
    pf, *pg = [values if values.size else None for values in parameters]
    kwargs = {"jac": True, "options": dict(options or {})}
    if given == "sparse hess":
        kwargs["hess"] = lambda xk: fun.hessian(xk, p=pf, sparse=True)[2]
    elif given == "dense hess":
        kwargs["hess"] = lambda xk: fun.hessian(xk, p=pf)[2]
    if takes_bounds and bounded:
        kwargs["bounds"] = optimize.Bounds(lb, ub)
    memos = []
    if found:
        dense = given == "dense"
        cons = []
        for (g, clb, cub, index), p in zip(found, pg):
            memo = _Memo(g, dense, index, x.shape[0], p)
            memos.append(memo)
            if dense:
                # SLSQP takes equalities and inequalities apart: one constraint each.
                equal = clb == cub
                for rows in (np.flatnonzero(equal), np.flatnonzero(~equal)):
                    if rows.size:
                        cons.append(
                            optimize.NonlinearConstraint(
                                lambda xk, memo=memo, rows=rows: memo.fun(xk)[rows],
                                clb[rows],
                                cub[rows],
                                jac=lambda xk, memo=memo, rows=rows: memo.jac(xk)[rows],
                            )
                        )
                continue
            hess = lambda xk, v, memo=memo: memo.hess(xk, v)
            cons.append(optimize.NonlinearConstraint(memo.fun, clb, cub, jac=memo.jac, hess=hess))
        kwargs["constraints"] = cons
    if callback is not None:

        def intermediate(intermediate_result):
            if callback(intermediate_result):
                raise StopIteration

        kwargs["callback"] = intermediate
    res = optimize.minimize(lambda xk: fun.jacobian(xk, p=pf), x, method=method, **kwargs)
    res.constr = [np.atleast_1d(m.g(m.own(res.x), p=m.p)) for m in memos]
    if name == "trust-constr" and found:
        res.v = [np.asarray(v) for v in res.v[: len(found)]]
    return res


def minimize(fun, x0, *, p=None, bounds=None, constraints=(), method="ipopt", options=None, callback=None):
    """Minimise an Equation's one output over its symbols, as scipy.optimize.minimize does.

    fun: an Equation with one output (the objective); x0: one value per
    symbol, in fun.symbols order. p: the parameters' values for every
    equation involved, one point, bound for the whole solve: a dict by name
    (serving the objective and every constraint), or a vector in
    fun.parameters order (which then must include every constraint's
    parameters); each equation reads its own. A missing or misshapen p is
    refused as the evaluation methods refuse it; p for equations without
    parameters is a ValueError. bounds:
    scipy.optimize.Bounds or one (low, high) pair per symbol, None or +-inf
    for none. constraints: scipy.optimize.NonlinearConstraint objects (or
    one) whose fun is an Equation over the same symbols as fun (or some of
    them), lb <= g(x) <= ub (equalities where lb == ub), stacked in order.
    Solving again with another p or x0 builds nothing.

    method="ipopt" (has_ipopt) solves with IPOPT in process: every value and
    derivative IPOPT asks for (gradient, sparse constraint Jacobian, the
    Lagrangian's weighted Hessian, lower triangle) comes from the equations'
    programs with the interpreter lock released. options: IPOPT options by
    name (str, int or float), passed through; IPOPT's refusal of one is a
    ValueError with its message. print_level defaults to 0 and the banner is
    off; IPOPT's timers (timing_statistics) are on when its report is shown
    (print_level 3 or more, output_file), so that it has the evaluations'
    time. callback(intermediate_result) runs once per iteration (x, fun, nit,
    constr_violation, optimality, mu); a true result stops the solve. Ctrl-C
    stops it with KeyboardInterrupt. Without IPOPT, ImportError.

    method="trust-constr", "SLSQP", "Newton-CG", "trust-exact" or "L-BFGS-B"
    calls scipy.optimize.minimize with jac, hess and the constraints' jac and
    hess filled from the equations (sparse where scipy takes sparse), each
    evaluation given p, options passed to scipy.

    Returns scipy.optimize.OptimizeResult: x, fun, success, status, message,
    nit, nfev, njev, nhev, constr (g(x) per constraint), v (their multipliers,
    per constraint, the Lagrangian being f + sum v.g), and for IPOPT z_lower,
    z_upper (bound multipliers), ipopt_status (the status's name),
    eval_seconds (wall-clock seconds in the evaluation callbacks IPOPT made:
    IPOPT's timers' count when timing_statistics is on, else the solver's
    own timer's) and execution_time (IPOPT's seconds for the whole solve).
    A solve that does not converge returns success=False, never raises.
    """
    if not isinstance(fun, Equation):
        raise TypeError(f"fun must be an Equation, not {type(fun).__name__}")
    if fun.outputs != 1:
        raise ValueError(f"fun must have one output (the objective), not {fun.outputs}")
    if not isinstance(method, str):
        raise TypeError("method must be a str")
    x = _start(fun, x0)
    lb, ub = _bounds(bounds, x.shape[0])
    found = _constraints(fun, constraints)
    parameters = _parameters(fun, found, x, p)
    if method.lower() == "ipopt":
        return _ipopt(fun, x, lb, ub, found, parameters, options, callback)
    if method.lower() in _scipy_methods:
        return _scipy(fun, x, lb, ub, found, parameters, method, options, callback)
    raise ValueError(
        f"unknown method {method!r}: 'ipopt', 'trust-constr', 'SLSQP', 'Newton-CG', "
        "'trust-exact' or 'L-BFGS-B'"
    )
