"""Ctrl-C sent to a child Python in the middle of its work."""
import os
import select
import signal
import subprocess
import sys
import time


def interrupt_child(source, timeout):
    """Runs `source` in a child Python with this process's module path, waits
    for its "ready" line, sends SIGINT half a second later (inside the work
    by then) and returns its stdout, its stderr and the monotonic time the
    signal was sent. The child is killed if it outlives `timeout` seconds
    after the signal."""
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    child = subprocess.Popen([sys.executable, "-c", source], env=env,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        ready, _, _ = select.select([child.stdout], [], [], 120)
        assert ready and child.stdout.readline() == "ready\n", child.stderr.read()
        time.sleep(0.5)
        sent = time.monotonic()
        child.send_signal(signal.SIGINT)
        out, err = child.communicate(timeout=timeout)
    finally:
        child.kill()
        child.wait()
    return out, err, sent
