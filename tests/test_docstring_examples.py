"""The Examples sections of jov's docstrings run, from the repository's root
as they say, and print what they show."""

import doctest
import importlib
import pathlib
import pkgutil

import pytest

import jov

ROOT = pathlib.Path(__file__).resolve().parents[1]
MODULES = sorted(m.name for m in pkgutil.iter_modules(jov.__path__) if m.name != "__main__")
FLAGS = doctest.NORMALIZE_WHITESPACE | doctest.ELLIPSIS  # pandas pads its headers


@pytest.mark.parametrize("name", MODULES)
def test_examples_print_what_they_show(name, monkeypatch):
    monkeypatch.chdir(ROOT)
    module = importlib.import_module(f"jov.{name}")
    runner = doctest.DocTestRunner(optionflags=FLAGS)
    for test in doctest.DocTestFinder().find(module, module.__name__):
        runner.run(test)
    assert runner.failures == 0, f"{runner.failures} failing examples in jov.{name} (above)"
