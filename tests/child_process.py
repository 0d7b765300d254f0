"""Runs a piece of code in a fresh interpreter, for faults that would kill
the test process itself (a crash, a signal). The child inherits the
environment, so under the sanitizer build it loads the instrumented module."""

import os
import subprocess
import sys
import textwrap


def run_child(code, timeout=120, **kwargs):
    return subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)],
        capture_output=True,
        text=True,
        timeout=timeout,
        **kwargs,
    )


def assert_refused_in_child(call, error, message):
    """`call`, an expression over np and _libjov, raises `error` with
    `message` in a child process (and does not crash it)."""
    result = run_child(f"""
        import numpy as np, _libjov
        try:
            {call}
        except {error.__name__} as e:
            assert str(e) == {message!r}, str(e)
        else:
            raise AssertionError("no error")
    """)
    assert result.returncode == 0, result.stderr


INTERRUPTED_CALL = """
import ctypes, os, signal, threading, time
import numpy as np, _libjov

# Every block of 1 MB or more gets pages of its own, given back when freed:
# otherwise the allocator raises that bound as large blocks come and go and
# keeps the freed ones, and the process's size would say little.
M_MMAP_THRESHOLD = -3
ctypes.CDLL("libc.so.6").mallopt(M_MMAP_THRESHOLD, 1 << 20)

def resident_mb():
    with open("/proc/self/status") as status:
        return next(int(l.split()[1]) for l in status if l.startswith("VmRSS")) / 1024

# Python leaves SIGINT ignored when it starts so (a background job of a
# shell does): the signal must raise KeyboardInterrupt here.
signal.signal(signal.SIGINT, signal.default_int_handler)

rng = np.random.default_rng(0)
{setup}
sent = []
resident = []
for attempt in range({repeat}):
    timer = threading.Timer({delay}, lambda: (sent.append(time.monotonic()),
                                               os.kill(os.getpid(), signal.SIGINT)))
    timer.start()
    try:
        {call}
    except KeyboardInterrupt:
        print("interrupted", time.monotonic() - sent[-1])
    else:
        timer.cancel()
        print("finished", 0)
    resident.append(resident_mb())
print("resident", max(resident) - resident[0])
"""


def assert_interruptible(setup, call, delay=0.5, repeat=8):
    """SIGINT, sent `delay` seconds into `call` (an expression over np, rng
    and the names `setup` defines), ends it with KeyboardInterrupt within a
    second, every one of `repeat` times, and the process does not grow (a
    leak of the call's copies would add up over the repeats). The
    child's BLAS runs on one thread, so that the length of a step between
    two polls does not depend on how busy the machine's other cores are."""
    result = run_child(
        INTERRUPTED_CALL.format(setup=setup, call=call, delay=delay, repeat=repeat),
        env={**os.environ, "OPENBLAS_NUM_THREADS": "1"},
    )
    assert result.returncode == 0, result.stderr
    lines = [line.split() for line in result.stdout.splitlines()]
    for word, seconds in lines[:-1]:
        assert word == "interrupted", "the call ended before the signal came; make it longer"
        assert float(seconds) < 1.0
    # The sanitizer's allocator keeps freed memory in quarantine; there the
    # process's size says nothing.
    if "libasan" not in os.environ.get("LD_PRELOAD", ""):
        assert float(lines[-1][1]) < 40.0  # MB


ONE_CORE = """
import os, sys
import numpy as np
os.sched_setaffinity(0, [min(os.sched_getaffinity(0))])
import _libjov
{setup}
for value in {values}:
    sys.stdout.write(np.asarray(value, dtype=float).tobytes().hex() + "\\n")
"""


def assert_same_on_one_core(setup, values):
    """`setup` (code over np and _libjov) gives the same bits here, where its
    calls may borrow idle cores, as in a child process that may use one core
    (where they borrow none): every value that the expression `values`
    lists, as float64. Returns the names `setup` defined here."""
    import numpy as np

    import _libjov

    scope = {"np": np, "_libjov": _libjov}
    exec(setup, scope)
    expected = [np.asarray(v, dtype=float).tobytes().hex() for v in eval(values, scope)]
    child = run_child(ONE_CORE.format(setup=textwrap.dedent(setup), values=values))
    assert child.returncode == 0, child.stderr
    assert child.stdout.split() == expected
    return scope
