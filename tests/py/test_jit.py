"""Compiled kernels seen from Python: the COMPILE and ADAPT back ends give the
interpreter's bits in every entry point, kernels switch in while other threads
evaluate, the object cache is reused across processes, and a loaded archive
with COMPILE options compiles on first use."""
import os
import subprocess
import sys
import textwrap
import threading

import numpy as np
import pytest

import _vor
from _vor import Backend, Level, VecLib, Want, _Options, equation, load, var

import random_graph
from random_graph import NAMES, VorAlgebra

pytestmark = pytest.mark.skipif(not _vor.has_jit, reason="built without LLVM")


def options(backend=Backend.COMPILE, **fields):
    o = _Options()
    o.backend = backend
    for name, value in fields.items():
        setattr(o, name, value)
    return o


def model(seed):
    return lambda: random_graph.build(seed, VorAlgebra(_vor))


def same(a, b):
    a, b = np.asarray(a), np.asarray(b)
    return a.shape == b.shape and np.array_equal(a, b, equal_nan=True) and np.array_equal(
        np.signbit(a[~np.isnan(a)]), np.signbit(b[~np.isnan(b)]))


@pytest.mark.parametrize("fields", [
    {},                                                   # one point at a time (points 1)
    {"points": 1000},                                     # the host's vector width
    {"points": 1000, "lanes": 4, "contract": False},
    {"points": 1000, "lanes": 8, "opt_level": Level.O3, "slp": True, "loop_vectorize": True},
], ids=["scalar", "vector", "lanes4-nocontract", "lanes8-O3"])
def test_compiled_equals_interpreted_bit_for_bit(fields):
    rng = np.random.default_rng(11)
    for seed in (1, 2):
        interpreted, compiled = equation(model(seed)), equation(model(seed))
        reference = _Options()
        reference.contract = fields.get("contract", True)
        interpreted._options = reference
        compiled._options = options(**fields)
        assert compiled.uses_kernel and not interpreted.uses_kernel
        for n in (1, 7, 37):
            x = rng.uniform(-2, 2, (len(NAMES), n))
            v = rng.uniform(-1, 1, (len(NAMES), n))
            w = rng.uniform(-1, 1, (interpreted.outputs, n))
            for name, args in [("evaluate", (x,)), ("jacobian", (x,)), ("jvp", (v, x)),
                               ("vjp", (w, x))]:
                a = getattr(interpreted, name)(*args)
                b = getattr(compiled, name)(*args)
                for left, right in zip(a if isinstance(a, tuple) else (a,),
                                       b if isinstance(b, tuple) else (b,)):
                    assert same(left, right), (seed, n, name)
        # One output: gradient, Hessian, hvp and a bound call.
        f, g = equation(lambda: sum(model(seed)())), equation(lambda: sum(model(seed)()))
        f._options = reference
        g._options = options(**fields)
        x = rng.uniform(-2, 2, (len(NAMES), 9))
        v = rng.uniform(-1, 1, (len(NAMES), 9))
        for left, right in zip([f.gradient(x), *f.hessian(x), *f.hvp(v, x)],
                               [g.gradient(x), *g.hessian(x), *g.hvp(v, x)]):
            assert same(left, right)
        call_f, call_g = f.buffer(x[:, 0].copy(), Want.HESSIAN), g.buffer(x[:, 0].copy(), Want.HESSIAN)
        call_f(), call_g()
        assert same(call_f.value, call_g.value) and same(call_f.hessian, call_g.hessian)


def test_special_values_and_vector_library():
    # Every operation where special values meet; LIBMVEC stays within a few
    # ulps of the C library and keeps special values special.
    def f():
        x, y = _vor.var("x"), _vor.var("y")
        return [_vor.max(x, y), _vor.min(x, y), _vor.sign(x), x < y, x <= y,
                _vor.select(x, y, -y), _vor.pow(x, y), _vor.hypot(x, y), _vor.atan2(x, y),
                _vor.sin(x), _vor.exp(y), _vor.log(x), _vor.sqrt(x) * y + x]
    specials = [0.0, -0.0, 1.0, -1.0, 5e-324, 1e-310, 1e308, -1e308, np.inf, -np.inf, np.nan]
    x, y = np.meshgrid(specials, specials)
    points = np.array([x.ravel(), y.ravel()])
    interpreted, compiled, vector = equation(f), equation(f), equation(f)
    compiled._options = options(points=100)
    vector._options = options(points=100, veclib=VecLib.LIBMVEC)
    assert same(interpreted(points), compiled(points))
    a, b = interpreted(points), vector(points)
    assert np.array_equal(np.isnan(a), np.isnan(b)) and np.array_equal(np.isinf(a), np.isinf(b))
    finite = np.isfinite(a) & (a != 0)
    assert np.allclose(a[finite], b[finite], rtol=1e-15, atol=0)


def test_adapt_switches_while_other_threads_evaluate():
    eq = equation(model(5))
    x = np.random.default_rng(3).uniform(-2, 2, (len(NAMES), 64))
    expected = eq.jacobian(x)
    eq._options = options(Backend.ADAPT, warm_points=256, hot_points=2048, points=64)
    assert eq.uses_kernel is False and eq.wait_for_kernel() is False  # nothing requested yet
    failures, stop = [], threading.Event()

    def evaluate():
        while not stop.is_set():
            got = eq.jacobian(x)
            if not all(same(a, b) for a, b in zip(expected, got)):
                failures.append(got)

    threads = [threading.Thread(target=evaluate) for _ in range(3)]
    for thread in threads:
        thread.start()
    try:
        # Warm: a kernel at O1 is requested and installed; hot: one at O2.
        while not eq.wait_for_kernel():
            eq.jacobian(x)
        for _ in range(2048 // 64):
            eq.jacobian(x)
        eq.wait_for_kernel()
        eq.jacobian(x)
    finally:
        stop.set()
        for thread in threads:
            thread.join()
    assert not failures
    assert eq.uses_kernel
    # New options go back to interpreting until warm again.
    eq._options = options(Backend.ADAPT, warm_points=10**9)
    assert eq.uses_kernel is False
    assert all(same(a, b) for a, b in zip(expected, eq.jacobian(x)))


def test_bound_calls_run_the_current_kernel():
    # x*y + z with a product that rounds: 0 exactly unless fused.
    eq = equation(lambda: var("x") * var("y") + var("z"))
    point = [0.1, 10.0, -1.0]
    fused = eq(point)
    call = eq.buffer(point, Want.VALUE)
    eq._options = options(Backend.COMPILE)
    call()
    assert call.value == fused != 0.0
    call.x[:] = [0.3, 3.0, 2.0]  # the point moved in place
    call()
    assert call.value == eq([0.3, 3.0, 2.0])
    call.x[:] = point
    eq._options.contract = False  # in place: compiled again, unfused
    call()
    assert call.value == 0.0 and eq.wait_for_kernel(Want.VALUE)
    # ADAPT: the call's own points warm the slot; the kernel it then installs
    # gives the interpreter's bits.
    eq._options = options(Backend.ADAPT, warm_points=4, hot_points=10**9)
    for _ in range(4):
        call()
    while not eq.wait_for_kernel(Want.VALUE):
        call()
    call()
    assert call.value == fused


def test_adapt_compiles_a_split_program_once(capfd):
    # 400 rows give a Jacobian program of more than 1000 items: a split
    # program, whose IR passes stop at O1, so the hot request at O2 would
    # compile the same code again and is not made.
    eq = equation(lambda: [_vor.sin(var(f"x{i:03d}")) * var(f"x{(i + 1) % 400:03d}")
                           for i in range(400)])
    x = np.linspace(0.1, 1.0, 400)
    eq._options = options(Backend.ADAPT, warm_points=1, hot_points=2, time_passes=True)
    eq.jacobian(x)
    while not eq.wait_for_kernel():
        eq.jacobian(x)
    for _ in range(3):
        eq.jacobian(x)
    assert eq.wait_for_kernel()
    assert capfd.readouterr().err.count("straight items") == 1


def batch_model():
    x, y = var("x"), var("y")
    return _vor.sin(x) * _vor.exp(y) + x ** y - _vor.cos(x * y)


def compilations(capfd):
    """Compilations since the last call: time_passes prints one line each."""
    return capfd.readouterr().err.count("straight items")


@pytest.mark.parametrize("fields, variants", [
    ({}, 2),                  # the lane rule makes the kernels scalar: batches get their own
    ({"points": 1000}, 1),    # vector kernels already
    ({"lanes": 1}, 1),        # a stated width is kept, also for batches
    ({"lanes": 4}, 1),
], ids=["no-hint", "points", "lanes1", "lanes4"])
def test_batches_run_vector_kernels_without_a_hint(capfd, fields, variants):
    # LIBMVEC makes the vector code visible in the bits: one-point (scalar)
    # code calls the C library, vector chunks glibc's vector variants.
    x = np.random.default_rng(4).uniform(0.2, 3.0, (2, 1000))
    few = x[:, :4]
    interpreted, hinted = equation(batch_model), equation(batch_model)
    hinted._options = options(points=1000, veclib=VecLib.LIBMVEC)
    eq = equation(batch_model)
    eq._options = options(veclib=VecLib.LIBMVEC, time_passes=True, **fields)
    compilations(capfd)
    scalar = fields.get("lanes", 1) == 1 and "points" not in fields
    small = eq(few)
    if fields.get("lanes") != 4:
        assert same(small, interpreted(few))             # scalar code: too few for a chunk
    assert compilations(capfd) == 1                      # the value program, as the rule says
    batch = eq(x)
    assert compilations(capfd) == variants - 1           # a batch variant, where one is needed
    if scalar and variants == 2:
        assert same(batch, hinted(x))                    # the kernel `points` would have given
        assert not same(batch, interpreted(x))           # vector math ran
    elif scalar:
        assert same(batch, interpreted(x))
    # Each variant is compiled once, and an evaluation's kernel depends on
    # its point count alone: the few points give the same bits after a batch.
    assert same(eq(x), batch) and same(eq(few), small) and same(eq(x[:, 0]), small[..., 0])
    eq.jacobian(x), eq.jacobian(x[:, 0]), eq.jacobian(x)
    call = eq.buffer(x.copy())
    call()
    assert same(call.value, batch)
    assert compilations(capfd) == variants - 1           # the Jacobian's batch variant
    assert eq.uses_kernel


def test_adapt_compiles_the_batch_variant_once_batches_come(capfd):
    x = np.random.default_rng(5).uniform(0.2, 3.0, (2, 64))
    interpreted, hinted = equation(batch_model), equation(batch_model)
    hinted._options = options(points=64, veclib=VecLib.LIBMVEC, opt_level=Level.O1)
    eq = equation(batch_model)
    eq._options = options(Backend.ADAPT, warm_points=1, hot_points=10**12,
                          veclib=VecLib.LIBMVEC, time_passes=True)
    eq(x[:, 0])
    assert eq.wait_for_kernel(Want.VALUE) and compilations(capfd) == 1  # the rule's, scalar
    assert same(eq(x), interpreted(x))      # a batch still runs it, and asks for its variant
    assert eq.wait_for_kernel(Want.VALUE) and compilations(capfd) == 1
    assert same(eq(x), hinted(x)) and not same(eq(x), interpreted(x))
    # The batch variant alone now runs every evaluation: one point is its
    # scalar code, the C library's bits, and nothing more is compiled.
    assert same(eq(x[:, 0]), interpreted(x[:, 0]))
    assert eq.wait_for_kernel(Want.VALUE) and compilations(capfd) == 0
    # Batches before the first kernel: the batch variant is the only one.
    eq._options = options(Backend.ADAPT, warm_points=64, hot_points=10**12,
                          veclib=VecLib.LIBMVEC, time_passes=True)
    compilations(capfd)
    eq(x), eq(x)
    assert eq.wait_for_kernel(Want.VALUE) and compilations(capfd) == 1
    assert same(eq(x), hinted(x))


CHILD = textwrap.dedent("""
    import os, sys, numpy as np, _vor
    from _vor import equation, var, _Options, Backend
    eq = equation(lambda: var("x") * _vor.sin(var("y")) + _vor.exp(var("x") / var("y")))
    o = _Options(); o.backend = Backend.COMPILE; o.cache_dir = sys.argv[1]
    eq._options = o
    print(repr(eq.jacobian([0.5, 2.0])[1].tolist()), eq.uses_kernel)
""")


def test_cache_dir_is_reused_across_processes_and_damage_is_rebuilt(tmp_path):
    cache = tmp_path / "kernels"

    def child():
        env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
        out = subprocess.run([sys.executable, "-c", CHILD, str(cache)], env=env, check=True,
                             capture_output=True, text=True)
        return out.stdout

    first = child()
    assert first.endswith("True\n")
    files = sorted(cache.iterdir())
    assert files and all(f.suffix == ".vko" for f in files)
    stamps = {f: f.stat().st_mtime_ns for f in files}
    assert child() == first
    assert {f: f.stat().st_mtime_ns for f in files} == stamps  # loaded, not rewritten
    # A damaged entry is ignored and replaced.
    damaged = files[0]
    data = bytearray(damaged.read_bytes())
    data[-64] ^= 0xFF
    damaged.write_bytes(bytes(data))
    assert child() == first
    assert damaged.read_bytes() != bytes(data)


EXIT_WHILE_COMPILING = textwrap.dedent("""
    import os, sys, _vor
    from _vor import equation, var, _Options, Backend

    def model(n):  # about a quarter of a second to compile at O1
        s = var("s", 30)
        return [_vor.sin(s[i % 30]) * s[(7 * i) % 30] + s[(3 * i + 1) % 30] for i in range(n)]

    o = _Options(); o.backend = Backend.ADAPT; o.warm_points = 1
    first, second = equation(lambda: model(60)), equation(lambda: model(61))
    for eq in (first, second):  # one compilation in flight, one queued
        eq._options = o
        eq.jacobian([1.0] * 30); eq.jacobian([1.0] * 30)
    if sys.argv[1] == "fork":
        # Forking waits for the compilation in flight. The child inherits
        # the jobs but not the compiler thread: a job that had not finished
        # in the parent fails there, so its wait returns at once
        # (interpreted), and one that had finished keeps its kernel; either
        # way both evaluate, and exit does not join a thread that is not
        # there.
        pid = os.fork()
        if pid == 0:
            ok = all(eq.wait_for_kernel() in (True, False) for eq in (first, second))
            shapes = [eq.jacobian([1.0] * 30)[1].shape for eq in (first, second)]
            ok = ok and shapes == [(60, 30), (61, 30)]
            sys.exit(0 if ok else 3)
        _, status = os.waitpid(pid, 0)
        sys.exit(os.waitstatus_to_exitcode(status))
""")


@pytest.mark.parametrize("how", ["exit", "fork"])
def test_exit_while_a_compilation_is_in_flight_is_clean(how):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    out = subprocess.run([sys.executable, "-W", "ignore::DeprecationWarning", "-c",
                          EXIT_WHILE_COMPILING, how], env=env, capture_output=True, text=True,
                         timeout=120)
    assert (out.returncode, out.stderr) == (0, "")


def test_loaded_archive_with_compile_options_compiles_on_first_use(tmp_path):
    eq = equation(model(4))
    eq._options = options(points=16)
    x = np.linspace(0.1, 1.0, 5 * 16).reshape(5, 16)
    path = tmp_path / "eq.vor"
    eq.save(path)
    loaded = load(path)
    assert loaded._options.backend is Backend.COMPILE
    assert loaded.uses_kernel
    assert all(same(a, b) for a, b in zip(eq.jacobian(x), loaded.jacobian(x)))


def test_time_passes_prints_the_pass_timings(capfd):
    eq = equation(lambda: _vor.var("x") ** 3)
    eq._options = options(time_passes=True)
    assert eq.gradient([2.0]).tolist() == [12.0]
    assert "Pass execution timing report" in capfd.readouterr().err


# Builds an equation of a 3,000-operation model, caps the address space at
# `headroom` MB above what the process uses, sets the back end (COMPILE
# compiles in the setter; ADAPT on the background thread, waited for),
# lifts the cap and checks the results. Prints "failed" or "compiled".
OUT_OF_MEMORY = textwrap.dedent("""
    import resource, sys
    import numpy as np
    from _vor import Backend, _Options, equation, sin, var

    backend, headroom = Backend[sys.argv[1]], int(sys.argv[2])

    def options(backend, **fields):
        o = _Options()
        o.backend = backend
        for name, value in fields.items():
            setattr(o, name, value)
        return o

    def model():
        xs = var("x", 30)
        total = 0.0
        for i in range(3000):
            total = total + sin(xs[i % 30] * (i + 1.5)) * xs[(i * 7) % 30]
        return total

    warm = equation(lambda: var("x") * 2.0)
    warm._options = options(Backend.COMPILE)  # the code generator, started
    point = np.linspace(0.1, 1.0, 30)
    eq = equation(model)
    expected = eq.jacobian(point)
    soft, hard = resource.getrlimit(resource.RLIMIT_AS)
    used = next(int(line.split()[1]) * 1024 for line in open("/proc/self/status")
                if line.startswith("VmSize"))
    resource.setrlimit(resource.RLIMIT_AS, (used + headroom * 2**20, hard))
    try:
        if backend is Backend.COMPILE:
            eq._options = options(backend)
            compiled = eq.uses_kernel
        else:
            eq._options = options(backend, warm_points=0)
            eq.jacobian(point)
            compiled = eq.wait_for_kernel()
    except MemoryError:  # COMPILE's compilation; with ADAPT, the evaluation's own memory
        compiled = False
    finally:
        resource.setrlimit(resource.RLIMIT_AS, (soft, hard))
    got = eq.jacobian(point)
    assert all(np.array_equal(a, b) for a, b in zip(got, expected))
    print("compiled" if compiled else "failed")
""")


@pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""),
                    reason="the address sanitizer reserves its memory up front")
@pytest.mark.parametrize("backend", ["COMPILE", "ADAPT"])
def test_a_compilation_out_of_memory_fails_and_leaves_the_equation_working(backend):
    # Under an address-space cap the code generator runs out of memory at
    # every stage of a compilation, inside LLVM's own allocations included
    # (which LLVM reports by aborting unless told otherwise), and a new
    # background thread may not start. COMPILE raises MemoryError, ADAPT
    # keeps the program interpreted; the process lives on and the equation
    # evaluates to the interpreter's bits (COMPILE compiles on a later use,
    # once memory is back).
    # One malloc arena: a thread's own arena reserves 64 MiB of address space
    # up front, which would let the compiler thread work past the cap.
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path), MALLOC_ARENA_MAX="1")
    outcomes = []
    for headroom in (1, 4, 8, 12, 16, 20, 24, 32, 64, 128, 512):
        out = subprocess.run([sys.executable, "-c", OUT_OF_MEMORY, backend, str(headroom)],
                             env=env, capture_output=True, text=True, timeout=120)
        assert out.returncode == 0, (headroom, out.stderr[-2000:])
        outcomes.append(out.stdout.strip())
    assert outcomes[0] == "failed" and outcomes[-1] == "compiled", outcomes
