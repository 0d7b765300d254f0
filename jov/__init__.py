"""jov: network models of coded discourse, from a table of coded lines.

    lines = jov.read_csv("lines.csv", units="speaker", conversation="talk",
                         order="line", codes=["Claim", "Evidence", "Idea"])
    model = jov.fit(lines, window=3, rotation=jov.MeansRotation("group"))
    print(model.summary()); model.save("my-model")

The data flow, one module each: data (read and validate) -> accumulate
(line weights per unit) -> fit (rotation, nodes, statistics) -> model (the
result's tables, projection, save and load). The numerical kernels are in
the compiled module `_libjov`.
"""
from typing import TYPE_CHECKING

from .data import CodedLines, read_csv
from .errors import DataError, JovError, JovWarning, ModelFileError
from .fit import (SVD, GeneralizedMeansRotation, MeansRotation, NamedAxes, WindowSuggestion,
                  fit, suggest_window)
from .model import Model, load

__version__ = "0.1.0"

__all__ = [
    "CodedLines", "DataError", "GeneralizedMeansRotation", "JovError", "JovWarning",
    "MeansRotation", "Model", "ModelFileError", "NamedAxes", "SVD", "WindowSuggestion",
    "fit", "load", "read_csv", "suggest_window",
]

# Group statistics and the permutation test (their own modules); the package
# imports without them.
try:
    from .compare import compare_groups  # type: ignore[import-not-found,unused-ignore]
    __all__.append("compare_groups")
except ImportError:
    pass
try:
    from .permutation import permutation_test  # type: ignore[import-not-found,unused-ignore]
    __all__.append("permutation_test")
except ImportError:
    pass

# jov.plot is loaded on first use, so that `import jov` never loads matplotlib.
if TYPE_CHECKING:
    from . import plot as plot
else:
    def __getattr__(name: str) -> object:
        if name == "plot":
            import importlib

            return importlib.import_module(".plot", __name__)
        raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
