"""Timing shared by the bench scripts that take the plain best of a few runs
(end_to_end.best_seconds is the one that also holds the collector off).

    from timing import best
    seconds = best(lambda: work(), repeat=5)
"""

import time


def best(run, repeat):
    """The shortest wall-clock time, in seconds, of `repeat` calls of run()."""
    times = []
    for _ in range(repeat):
        start = time.perf_counter()
        run()
        times.append(time.perf_counter() - start)
    return min(times)
