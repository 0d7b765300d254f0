"""Runs a piece of code in a fresh interpreter, for faults that would kill
the test process itself (a crash, a signal). The child inherits the
environment, so under the sanitizer build it loads the instrumented module."""
import subprocess
import sys
import textwrap


def run_child(code, timeout=120, **kwargs):
    return subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)],
        capture_output=True, text=True, timeout=timeout, **kwargs,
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
