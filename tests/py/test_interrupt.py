"""Ctrl-C during long C++ work: a child process starts a long text parse, plan
build, compilation or wait for a kernel, the test sends it SIGINT, and
KeyboardInterrupt (or what a handler of one's own raises) must arrive
within moments (the work itself takes far longer), out of the call that was
working, with every equation left as it was: the ones made before still evaluate to the same bits, and the
interrupted one evaluates, keeps its options, and builds its plan again when
asked."""
import os
import textwrap

import pytest

import _vor
from sigint_child import interrupt_child

# Before each child's work: a small equation evaluated once, and the model.
PROLOGUE = """
import os, sys, time
import numpy as np
import _vor
from _vor import Backend, Level, Want, _Options, equation, var

small = equation("x * y + sin(x)")
before = small.jacobian([0.5, 2.0])

def irregular(n):
    # n outputs over n symbols, each reading three symbols picked at random:
    # no two rows alike, so a kernel is straight code that takes long to compile.
    import random
    r = random.Random(1)
    functions = [_vor.sin, _vor.cos, _vor.exp, _vor.tanh, _vor.atan]
    def model():
        xs = var("x", n)
        out = []
        for _ in range(n):
            a, b, c = (xs[r.randrange(n)] for _ in range(3))
            f, g = functions[r.randrange(5)], functions[r.randrange(5)]
            out.append(f(a * b + r.random()) * g(c - a * r.random()))
        return out
    return equation(model)
"""

# After the interrupt: the small equation gives the same bits; the interrupted
# one (if any) evaluates as it did.
EPILOGUE = """
after = small.jacobian([0.5, 2.0])
assert all(np.array_equal(a, b) for a, b in zip(before, after))
print("ok", flush=True)
os._exit(0)  # an abandoned compilation would otherwise be waited for at exit
"""

CASES = {
    # Inserting a symbol moves those after it: 150,000 symbols named in
    # descending order take minutes to walk (and a 2 MB text to parse).
    "text": ("""
        text = " + ".join(f"s{i:06d}" for i in range(150_000, 0, -1))
        """, """
        equation(text)
        """, """
        assert equation("a + b")([1.0, 2.0]) == 3.0
        """),
    # 12,000 outputs of 12,000 symbols each: a Jacobian plan of 1.44e8 entries.
    "jacobian": ("""
        n = 12_000
        def model():
            s = sum(var("x", n))
            return [_vor.sin(s + k) for k in range(n)]
        eq = equation(model)
        x = np.full(n, 0.5)
        values = eq(x)
        """, """
        eq.jacobian(x)
        """, """
        assert np.array_equal(eq(x), values)
        """),
    # A dense Hessian of 3,000 symbols: 3,000 colours, one product each.
    "hessian": ("""
        n = 3_000
        eq = equation(lambda: _vor.sin(sum(x * x for x in var("x", n))))
        x = np.full(n, 0.01)
        value = eq(x)
        """, """
        eq.hessian(x)
        """, """
        assert eq(x) == value
        assert eq.jacobian(np.full(n, 0.01))[0] == value
        """),
    # A COMPILE record assigned: the kernel is compiled at once, for seconds.
    "compile": ("""
        eq = irregular(12_000)
        x = np.full(12_000, 0.5)
        J = eq.jacobian(x)[1]
        o = _Options(); o.backend = Backend.COMPILE; o.opt_level = Level.O3
        """, """
        eq._options = o
        """, """
        assert eq._options == _Options()  # the record it had
        assert np.array_equal(eq.jacobian(x)[1], J) and not eq.uses_kernel
        """),
    # A handler of one's own: what it raises comes out of the work instead.
    "handler": ("""
        import signal
        class Stop(Exception):
            pass
        def stop(number, frame):
            raise Stop()
        signal.signal(signal.SIGINT, stop)
        n = 12_000
        def model():
            s = sum(var("x", n))
            return [_vor.sin(s + k) for k in range(n)]
        eq = equation(model)
        x = np.full(n, 0.5)
        """, """
        eq.jacobian(x)
        """, """
        assert eq(x).shape == (n,)
        """),
    # ADAPT compiles on its thread; wait_for_kernel waits for it, lock released.
    "wait": ("""
        eq = irregular(12_000)
        x = np.full(12_000, 0.5)
        o = _Options(); o.backend = Backend.ADAPT; o.warm_points = 1
        eq._options = o
        J = eq.jacobian(x)[1]
        """, """
        eq.wait_for_kernel(Want.JACOBIAN)
        """, """
        assert np.array_equal(eq.jacobian(x)[1], J)
        """),
}

CHILD = """
{prologue}
{setup}
print("ready", flush=True)
try:
{work}
except BaseException as e:
    print("caught", time.monotonic(), type(e).__name__, flush=True)
else:
    print("finished", flush=True)
{check}
{epilogue}
"""


def child_source(case):
    setup, work, check = (textwrap.dedent(part) for part in CASES[case])
    return CHILD.format(prologue=PROLOGUE, setup=setup, work=textwrap.indent(work, "    "),
                        check=check, epilogue=EPILOGUE)


@pytest.mark.parametrize("case", list(CASES))
def test_sigint_interrupts_long_work_and_leaves_equations_as_they_were(case):
    if case in ("compile", "wait") and not _vor.has_jit:
        pytest.skip("built without LLVM")
    out, err, sent = interrupt_child(child_source(case), timeout=60)
    lines = out.split()
    assert "caught" in lines, out + err
    # The work would take far longer: a prompt interrupt came from inside it.
    at = lines.index("caught")
    # Under the address sanitizer every step, and so every interval between
    # two polls, is several times longer.
    limit = 10.0 if "libasan" in os.environ.get("LD_PRELOAD", "") else 2.0
    assert float(lines[at + 1]) - sent < limit
    assert lines[at + 2] == ("Stop" if case == "handler" else "KeyboardInterrupt")
    assert out.endswith("ok\n"), out + err
