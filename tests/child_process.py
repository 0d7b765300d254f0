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
