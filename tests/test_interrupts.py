"""Ctrl-C during any of the nineteen functions: SIGINT, sent at moments
spread over a call, always ends it with KeyboardInterrupt (in the call; in
the lines after it when the call ended first, or before it when the signal
came first), and the interpreter goes on
working: the call then gives the result it gave before the signals."""

import os

import pytest

from calls import NAMES
from child_process import run_child

SIGNALS = 16  # per function, in a row

CHILD = """
import signal, threading, time
import _libjov
from calls import FUNCTIONS, same_result, valid_call

signal.signal(signal.SIGINT, signal.default_int_handler)
function = getattr(_libjov, {name!r})


def timed(args):
    start = time.perf_counter()
    result = function(*args)
    return time.perf_counter() - start, result


# A call long enough to aim signals at: the registry's call, its units
# doubled until it lasts 20 ms or more (or up to the registry's largest).
scale = 1
seconds, result = timed(valid_call({name!r}, 0, scale))
while seconds < 0.02 and scale < 2**16:
    scale *= 2
    seconds, result = timed(valid_call({name!r}, 0, scale))
args = valid_call({name!r}, 0, scale)
# To the main thread, so that a sleep there ends at once.
main = threading.main_thread().ident
for k in range({signals}):
    delay = seconds * (k + 0.5) / {signals}
    timer = threading.Timer(delay, signal.pthread_kill, (main, signal.SIGINT))
    where = "start"
    try:
        timer.start()
        where = "call"
        function(*args)
        where = "after"
        # The signal comes here at the latest (a loop looks for it at every
        # turn: a single long sleep would start without looking).
        end = time.perf_counter() + 1.0 + 2 * seconds
        while time.perf_counter() < end:
            time.sleep(0.001)
        where = "never"
    except KeyboardInterrupt:
        pass
    timer.join()
    print(where, flush=True)
print("same" if same_result(timed(args)[1], result) else "different")
"""


@pytest.mark.parametrize("name", NAMES)
def test_sigint_at_any_moment_raises_keyboard_interrupt(name):
    tests = os.path.dirname(os.path.abspath(__file__))
    child = run_child(
        CHILD.format(name=name, signals=SIGNALS),
        env={
            **os.environ,
            "OPENBLAS_NUM_THREADS": "1",
            "PYTHONPATH": os.pathsep.join(filter(None, [tests, os.environ.get("PYTHONPATH")])),
        },
    )
    assert child.returncode == 0, child.stderr[-2000:]
    *landed, after = child.stdout.split()
    assert len(landed) == SIGNALS and "never" not in landed, landed
    assert after == "same"
