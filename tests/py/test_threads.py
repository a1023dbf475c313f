"""Large batches on several threads (eval/dispatch.hpp): the same bits as one
thread for every kind of result however the batch is cut, options and kernels
changing while threaded sweeps run, fork, Ctrl-C, and the `threads` field."""
import copy
import os
import pickle
import subprocess
import sys
import threading
import time

import numpy as np
import pytest

import _vor
from _vor import Backend, VecLib, Want, _Options, cos, equation, exp, log, sin, var
from sigint_child import interrupt_child


def model():
    x, y, z = var("x"), var("y"), var("z")
    return [sin(x) * y + exp(-x * z), log(y) / z + cos(x * y) ** 2, x * y * z]


def scalar_model():
    x, y, z = var("x"), var("y"), var("z")
    return sin(x) * y + exp(-x * z) + log(y) / z


def options(backend=Backend.INTERPRET, threads=1, **fields):
    o = _Options()
    o.backend, o.threads = backend, threads
    for name, value in fields.items():
        setattr(o, name, value)
    return o


def points(n, seed=0):
    return np.random.default_rng(seed).uniform(0.5, 2.0, (3, n))


def arrays(result):
    """Every array of a result, sparse matrices as their data."""
    if isinstance(result, (tuple, list)):
        return [a for part in result for a in arrays(part)]
    if hasattr(result, "indices"):
        return [np.asarray(result.data)]
    return [np.asarray(result)]


# Each kind of result: its program and how to ask for it at points X (3, n).
KINDS = {
    "value": (Want.VALUE, lambda eq, X: eq(X)),
    "gradient": (Want.GRADIENT, lambda eq, X: eq.gradient(X)),
    "jacobian": (Want.JACOBIAN, lambda eq, X: eq.jacobian(X)),
    "sparse jacobian": (Want.JACOBIAN, lambda eq, X: eq.jacobian(X, True)),
    "hessian": (Want.HESSIAN, lambda eq, X: eq.hessian(X)),
    "sparse hessian": (Want.HESSIAN, lambda eq, X: eq.hessian(X, True)),
    "jvp": (Want.JVP, lambda eq, X: eq.jvp(X[::-1] - 1.0, X)),
    "vjp": (Want.VJP, lambda eq, X: eq.vjp(0.5 - X[::-1], X)),
    "hvp": (Want.HVP, lambda eq, X: eq.hvp(X[::-1] - 1.0, X)),
    "bound jacobian": (Want.JACOBIAN, lambda eq, X: bound(eq, X, Want.JACOBIAN)),
    "bound hessian": (Want.HESSIAN, lambda eq, X: bound(eq, X, Want.HESSIAN, sparse=True)),
}


def bound(eq, X, want, sparse=False):
    call = eq.buffer(np.array(X), want, sparse)
    call()
    blocks = [call.value, call.jacobian] + ([call.hessian] if want == Want.HESSIAN else [])
    return [np.copy(a) for a in arrays(blocks)]


BACKENDS = {
    "interpreter": {},
    "kernel": {"backend": Backend.COMPILE, "veclib": VecLib.AUTO},
    # A stated width that does not divide the chunk multiple.
    "kernel lanes 3": {"backend": Backend.COMPILE, "veclib": VecLib.AUTO, "lanes": 3},
}


@pytest.mark.parametrize("backend", list(BACKENDS))
@pytest.mark.parametrize("kind", list(KINDS))
def test_threaded_batches_are_the_bits_of_one_thread(kind, backend):
    # Sizes around the chunk boundaries, below and above the size from which
    # workers help, and below the thread count.
    fields = BACKENDS[backend]
    if fields.get("backend") == Backend.COMPILE and not _vor.has_jit:
        pytest.skip("built without LLVM")
    want, evaluate = KINDS[kind]
    # Second order (and the gradient) of one output: several run at one point.
    several = kind in ("value", "jacobian", "sparse jacobian", "jvp", "vjp", "bound jacobian")
    source = model if several else scalar_model
    one, many = equation(source), equation(source)
    one._options = options(threads=1, **fields)
    many._options = options(threads=3, **fields)
    chunk, threads, _ = many._chunking(want, 10**6)
    assert chunk > 0 and chunk % 64 == 0 and threads == 3
    assert chunk % fields.get("lanes", 1) == 0
    helped = False
    for n in (1, 2, chunk - 1, chunk + 1, 2 * chunk, 4 * chunk + 1, 5 * chunk - 1, 5 * chunk + 7):
        helped = helped or many._chunking(want, n)[1] == 3
        X = points(n, seed=n)
        expected, got = arrays(evaluate(one, X)), arrays(evaluate(many, X))
        assert len(expected) == len(got)
        for e, g in zip(expected, got):
            assert e.shape == g.shape and e.tobytes() == g.tobytes(), (kind, n)
    assert helped  # some of the sizes did run on workers


@pytest.mark.parametrize("backend", ["interpreter", "kernel"])
def test_a_point_has_the_same_bits_in_a_block_or_alone(backend):
    # What makes the chunking free to cut anywhere on a multiple of the lane
    # width: with the C library's functions, a point's results depend on that
    # point alone, whether it sits in a full block of lanes or in the tail.
    if backend == "kernel" and not _vor.has_jit:
        pytest.skip("built without LLVM")
    eq = equation(model)
    eq._options = options(Backend.COMPILE if backend == "kernel" else Backend.INTERPRET)
    X = points(9)
    batch = eq.jacobian(X)
    for i in range(9):
        alone = eq.jacobian(X[:, i])
        assert np.array_equal(batch[0][:, i], alone[0])
        assert np.array_equal(batch[1][..., i], alone[1])


def test_options_and_kernels_change_while_threaded_sweeps_run():
    # Other threads sweep large batches on the pool while this one changes
    # the record in place, swaps records and (ADAPT) has kernels installed;
    # veclib NONE kernels give the interpreter's bits, so every result is
    # the reference.
    eq = equation(model)
    X = points(40_000)
    reference = arrays(eq.jacobian(X))
    eq._options = options(threads=0)
    failures, stop = [], threading.Event()

    def sweep():
        while not stop.is_set():
            got = arrays(eq.jacobian(X))
            if not all(np.array_equal(a, b) for a, b in zip(reference, got)):
                failures.append(got)

    workers = [threading.Thread(target=sweep) for _ in range(3)]
    for worker in workers:
        worker.start()
    try:
        records = [options(threads=t) for t in (0, 1, 2, 5)]
        if _vor.has_jit:
            records += [options(Backend.COMPILE, threads=2),
                        options(Backend.ADAPT, threads=0, warm_points=1, hot_points=1)]
        for k in range(24):
            eq._options = records[k % len(records)]
            eq._options.threads = k % 4
            time.sleep(0.01)
    finally:
        stop.set()
        for worker in workers:
            worker.join()
    assert not failures


FORK = """
import os, sys
import numpy as np
import _vor
from _vor import equation, var, sin
eq = equation(lambda: sin(var("x")) * var("y"))
o = _vor.Options(); o.threads = 3; eq._options = o
X = np.random.default_rng(1).uniform(0.5, 2.0, (2, 10**5))
J = eq.jacobian(X)
assert eq._chunking(_vor.Want.JACOBIAN, X.shape[1])[2] == 2  # the pool holds two workers
pid = os.fork()
if pid == 0:
    ok = eq._chunking(_vor.Want.JACOBIAN, 1)[2] == 0  # none of the parent's
    again = eq.jacobian(X)
    ok = ok and all(np.array_equal(a, b) for a, b in zip(J, again))
    ok = ok and eq._chunking(_vor.Want.JACOBIAN, 1)[2] == 2  # its own pool
    os._exit(0 if ok else 1)
_, status = os.waitpid(pid, 0)
assert os.WEXITSTATUS(status) == 0, status
assert all(np.array_equal(a, b) for a, b in zip(J, eq.jacobian(X)))
print("ok")
"""


def run_child(source, timeout=120):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    return subprocess.run([sys.executable, "-c", source], env=env, capture_output=True,
                          text=True, timeout=timeout)


def test_a_child_forked_after_the_pool_started_runs_its_own():
    child = run_child(FORK)
    assert child.stdout == "ok\n", child.stdout + child.stderr


INTERRUPTED = """
import numpy as np
import _vor
from _vor import equation, var, sin, cos
def model():
    x, y = var("x"), var("y")
    s = x
    for k in range(400):  # a long program: the batch takes seconds
        s = sin(s * y + k) + cos(s)
    return s
eq = equation(model)
o = _vor.Options(); o.threads = {threads}; eq._options = o
n = 1_000_000
X = np.random.default_rng(2).uniform(0.5, 2.0, (2, n))
call = eq.buffer(X, _vor.Want.VALUE)
small = eq(X[:, :5])
call.value.fill(np.nan)
print("ready", flush=True)
try:
    {work}
except KeyboardInterrupt:
    print("caught", flush=True)
else:
    print("finished", flush=True)
# Bound: the blocks hold the chunks that ran, the rest as they were.
print("partial", int(np.isnan(call.value).sum()) > 0, flush=True)
assert np.array_equal(eq(X[:, :5]), small)
call()
assert np.array_equal(call.value[:5], small) and not np.isnan(call.value).any()
print("ok", flush=True)
"""


@pytest.mark.parametrize("threads", [1, 2])
@pytest.mark.parametrize("work", ["call()", "eq(X)"])
def test_sigint_stops_a_long_sweep_and_leaves_the_equation_usable(threads, work):
    source = INTERRUPTED.format(threads=threads, work=work)
    out, err, _ = interrupt_child(source, timeout=120)
    lines = out.splitlines()
    assert lines[0] == "caught", out + err
    if work == "call()":
        assert lines[1] == "partial True", out + err
    assert lines[-1] == "ok", out + err


def test_threads_field_refusals_pickling_and_archives():
    o = _Options()
    assert o.threads == 1
    for held in (0, 1, 7, 4096):
        o.threads = held
        assert o.threads == held
    for refused in (-1, -(2**70), 4097, 2**64):
        with pytest.raises(ValueError, match="^threads: an int from 0 to 4096$"):
            o.threads = refused
        assert o.threads == 4096
    for wrong in ("2", 2.0, None):
        with pytest.raises(TypeError):
            o.threads = wrong
    assert o.threads == 4096
    o.threads = np.int64(3)
    assert o.threads == 3 and o != _Options()
    eq = equation(model)
    eq._options = o
    assert eq._options.threads == 3
    for again in (pickle.loads(pickle.dumps(eq)), copy.deepcopy(eq), copy.copy(eq)):
        assert again._options.threads == 3 and again._options == o
    # Not archived: an archive rebuilds with the default.
    assert _vor.from_bytes(eq.to_bytes())._options.threads == 1
    # A state pickled before the field existed keeps the default.
    state = eq.__getstate__()
    assert state[5] == 3
    restored = _vor.Equation.__new__(_vor.Equation)
    restored.__setstate__(state[:5])
    assert restored._options.threads == 1
