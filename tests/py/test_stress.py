"""Load: threads mixing every kind of result, bound calls, remembered runs and
options changes, checked bit for bit against serial results; and a loop that
fails when repeated work keeps growing the process."""
import gc
import os
import threading

import numpy as np
import pytest

import _vor
from _vor import Error, Want, equation, load, var


def model():
    x, y, z = var("x"), var("y"), var("z")
    return x * y + z * _vor.sin(x) + y * z / (1 + x * x)


KINDS = ["value", "jacobian", "gradient", "hessian", "hvp", "vjp", "jvp"]
RNG = np.random.default_rng(7)
POINTS = [RNG.uniform(-1, 1, 3) for _ in range(3)] + [RNG.uniform(-1, 1, (3, 9))]


def compute(eq, kind, point):
    direction = np.ones_like(point)
    if kind == "value":
        out = [eq(point)]
    elif kind in ("jacobian", "gradient", "hessian"):
        out = getattr(eq, kind)(point)
    elif kind == "vjp":
        out = eq.vjp(np.ones((1,) + point.shape[1:]), point)
    else:
        out = getattr(eq, kind)(direction, point)
    return tuple(np.asarray(r).tobytes() for r in (out if isinstance(out, tuple) else [out]))


def serial_results(contract):
    eq = equation(model)
    eq._options.contract = contract
    return {(kind, i): compute(eq, kind, point)
            for kind in KINDS for i, point in enumerate(POINTS)}


def test_threads_mixing_everything_match_serial_results_bit_for_bit():
    expected = {True: serial_results(True), False: serial_results(False)}
    assert expected[True] != expected[False]  # the options change really shows
    shared = equation(model, remember=True)
    stop = threading.Event()
    failures = []

    def evaluate(seed):
        rng = np.random.default_rng(seed)
        own = equation(model, remember=bool(seed % 2))  # this thread alone flips its options
        held = POINTS[0].copy()
        call = shared.buffer(held, Want.JACOBIAN)
        for _ in range(300):
            kind, i = KINDS[rng.integers(len(KINDS))], int(rng.integers(len(POINTS)))
            key = (kind, i)
            got = compute(shared, kind, POINTS[i])
            if got not in (expected[True][key], expected[False][key]):
                failures.append(("shared", key))
            contract = bool(rng.integers(2))
            own._options.contract = contract
            if compute(own, kind, POINTS[i]) != expected[contract][key]:
                failures.append(("own", key, contract))
            j = int(rng.integers(3))
            held[:] = POINTS[j]
            call()
            bound = (np.asarray(call.value).tobytes(), call.jacobian.tobytes())
            if bound not in (expected[True][("jacobian", j)], expected[False][("jacobian", j)]):
                failures.append(("call", j))

    def flip():
        flag = True
        while not stop.is_set():
            flag = not flag
            shared._options.contract = flag  # in place
            options = _vor._Options()
            options.contract = not flag
            shared._options = options  # a separate record
            stop.wait(0.001)

    flipper = threading.Thread(target=flip)
    workers = [threading.Thread(target=evaluate, args=(seed,)) for seed in range(4)]
    flipper.start()
    for worker in workers:
        worker.start()
    for worker in workers:
        worker.join()
    stop.set()
    flipper.join()
    assert failures == []


def resident_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


@pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""),
                    reason="the address sanitizer's quarantine grows the process by design")
def test_repeated_work_does_not_grow_the_process(tmp_path):
    path = tmp_path / "f.vorgraph"
    point = np.array([0.3, 0.4, 0.5])

    def work(i):
        eq = equation(model, remember=bool(i % 2))
        eq.hessian(point), eq.hvp(point, point), eq.vjp([1.0], point), eq.jvp(point, point)
        call = eq.buffer(point)
        call()
        eq.save(path)
        load(path).jacobian(point)
        equation(["x * y + sin(z)", "x / y"], cache=path)({"x": 1.0, "y": 2.0, "z": 3.0})
        eq.to_dot()
        for bad in (lambda: equation("x +"), lambda: eq({"x": None, "y": 1.0, "z": 2.0}),
                    lambda: load(tmp_path / "missing")):
            try:
                bad()
            except (Error, TypeError):
                pass

    for i in range(100):
        work(i)
    gc.collect()
    before = resident_bytes()
    for i in range(1000):
        work(i)
    gc.collect()
    grown = resident_bytes() - before
    assert grown < 4 << 20, f"grew by {grown} bytes over 1000 rounds"
