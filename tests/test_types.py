"""Static types: jov passes mypy, and mypy and pyright both find _libjov's stub."""

import os
import pathlib
import shutil
import subprocess
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[1]
# A call the stub refuses (a str for an int) and one it types.
SNIPPET = """\
import numpy as np
import _libjov

key = _libjov.undirected_connection_key("three")
result: dict[str, object] = _libjov.jov_svd(np.zeros((3, 2)))
"""


def run(*command, cwd, cache):
    return subprocess.run(
        command,
        capture_output=True,
        text=True,
        cwd=cwd,
        env={**os.environ, "MYPY_CACHE_DIR": str(cache / ".mypy_cache")},
    )


def test_jov_passes_mypy(tmp_path):
    # the sources in the repository, with the settings in pyproject.toml
    done = run(sys.executable, "-m", "mypy", "-p", "jov", cwd=ROOT, cache=tmp_path)
    assert done.returncode == 0, done.stdout + done.stderr
    import jov

    assert (pathlib.Path(jov.__file__).parent / "py.typed").is_file()


def test_mypy_finds_the_libjov_stub(tmp_path):
    (tmp_path / "use.py").write_text(SNIPPET)
    done = run(sys.executable, "-m", "mypy", "use.py", cwd=tmp_path, cache=tmp_path)
    assert done.returncode == 1
    errors = [line for line in done.stdout.splitlines() if ": error:" in line]
    assert len(errors) == 1 and "undirected_connection_key" in errors[0] and "use.py:4" in errors[0]


def test_pyright_finds_the_libjov_stub(tmp_path):
    pyright = shutil.which("basedpyright", path=str(pathlib.Path(sys.executable).parent))
    if pyright is None:
        pytest.skip("basedpyright is not installed (pip install '.[test]')")
    (tmp_path / "use.py").write_text(SNIPPET)
    done = run(
        pyright,
        "--pythonpath",
        sys.executable,
        "--level",
        "error",
        "use.py",
        cwd=tmp_path,
        cache=tmp_path,
    )
    assert "could not be resolved" not in done.stdout, done.stdout
    assert done.returncode == 1 and "use.py:4:" in done.stdout, done.stdout
    assert "1 error" in done.stdout
