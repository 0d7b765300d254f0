"""Sphinx settings of jov's API reference (built by `./dev docs`)."""

import sys
from importlib.metadata import version as installed_version
from pathlib import Path

# The working tree's jov, so that the reference shows the docstrings as they
# are; the compiled _libjov comes from the installed package.
sys.path.insert(0, str(Path(__file__).resolve().parents[1]))

project = "jov"
author = "the jov developers"
copyright = "the jov developers"
release = installed_version("libjov")
version = ".".join(release.split(".")[:2])

extensions = ["sphinx.ext.autodoc", "numpydoc"]
exclude_patterns = ["_build"]
html_theme = "alabaster"
html_theme_options = {"page_width": "1240px", "sidebar_width": "230px", "body_max_width": "none"}
html_static_path: list[str] = []

# Signatures without type hints (the Parameters sections give the types),
# members in the order of the source.
autodoc_typehints = "none"
autodoc_member_order = "bysource"
autodoc_class_signature = "mixed"

# numpydoc: the members are listed by the api page itself; every public name
# must have a docstring, document each of its parameters (and no others),
# say what it returns, and show an example.
numpydoc_show_class_members = False
numpydoc_xref_param_type = False
numpydoc_validation_checks = {"GL08", "PR01", "PR02", "RT01", "EX01"}
# CodedLines is built by read_csv and from_frame, never by hand: its fields
# are internal arrays, and its docstring lists the public ones as attributes.
# LazyLines likewise, by read_parquet.
numpydoc_validation_overrides = {
    "PR01": [r"Build one with `jov\.read_csv", r"Made by `jov\.read_parquet"]
}
