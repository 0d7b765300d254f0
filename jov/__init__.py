"""jov: network models of coded discourse, from a table of coded lines.

    lines = jov.read_csv("lines.csv", units="speaker", conversation="talk",
                         order="line", codes=["Claim", "Evidence", "Idea"])
    model = jov.fit(lines, window=3, rotation=jov.MeansRotation("group"))
    print(model.summary()); model.save("my-model")

The data flow, one module each, every import running one way: errors ->
_validation (argument checks) -> cluster (reaching Dask) -> data (the
checks of a frame, the coded lines) -> reading (files) -> accumulate (line
weights per unit) -> corpus (Parquet corpora summed on Dask) / window (the
window suggestion) -> rotations -> model_file (the saved folder) -> model
(the result's tables, projection, save and load) -> fit; then compare,
permutation, plot and cli. The numerical kernels are in the compiled module
`_libjov`.
"""

# The kernels are loaded before the modules that import them:
# ruff: noqa: E402

import os
from importlib.metadata import PackageNotFoundError, version
from typing import TYPE_CHECKING


def _load_kernels() -> None:
    """Load the compiled kernels with one BLAS thread, as they call BLAS:
    each kernel call runs on a core of its own. The BLAS library would
    otherwise start a pool of worker threads that only spin for a while,
    taking the cores from the threads that read and check the lines. A
    number of BLAS threads set by the user is kept."""
    given = os.environ.get("OPENBLAS_NUM_THREADS")
    if given is None:
        os.environ["OPENBLAS_NUM_THREADS"] = "1"
    try:
        import _libjov  # noqa: F401
    finally:
        if given is None:
            del os.environ["OPENBLAS_NUM_THREADS"]


_load_kernels()

from .compare import compare_groups
from .corpus import LazyLines, read_parquet
from .data import CodedLines
from .errors import DataError, JovError, JovWarning, ModelFileError
from .fit import fit
from .model import Model, load
from .permutation import permutation_test
from .reading import read_csv, read_excel
from .rotations import SVD, GeneralizedMeansRotation, MeansRotation, NamedAxes
from .window import WindowSuggestion, suggest_window

try:
    __version__ = version("libjov")
except PackageNotFoundError:  # run from a source tree that was never installed
    __version__ = "0+unknown"

__all__ = [
    "SVD",
    "CodedLines",
    "DataError",
    "GeneralizedMeansRotation",
    "JovError",
    "JovWarning",
    "LazyLines",
    "MeansRotation",
    "Model",
    "ModelFileError",
    "NamedAxes",
    "WindowSuggestion",
    "compare_groups",
    "fit",
    "load",
    "permutation_test",
    "read_csv",
    "read_excel",
    "read_parquet",
    "suggest_window",
]

# jov.plot is loaded on first use, so that `import jov` never loads matplotlib.
if TYPE_CHECKING:
    from . import plot as plot
else:

    def __getattr__(name: str) -> object:
        if name == "plot":
            import importlib

            return importlib.import_module(".plot", __name__)
        raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
