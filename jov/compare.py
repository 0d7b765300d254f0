"""Statistics of two groups' positions on the model's axes."""
from __future__ import annotations

from collections.abc import Sequence
from typing import TYPE_CHECKING, Any

import numpy as np
import pandas as pd

from .errors import JovError, message, names_list

if TYPE_CHECKING:
    from jov.model import Model

COLUMNS = ["a", "b", "n_a", "n_b", "mean_a", "mean_b", "difference", "welch_t", "welch_df",
           "welch_p", "mann_whitney_u", "mann_whitney_p", "cohens_d", "rank_biserial"]


def compare_groups(model: Model, dim: str | Sequence[str] | None = None,
                   groups: Sequence[Any] | None = None) -> pd.DataFrame:
    """Compare two groups of units on each axis in `dim` (one label or several;
    default: the node axes).

    The groups are a pair (a, b) of the model's group column: by default the
    first pair the means rotation used, or the two groups when there are two.
    One row per axis (index "axis"); the columns are the groups' names and
    sizes, their means, the difference mean_a - mean_b, Welch's t-test
    (t, degrees of freedom, two-sided p), the Mann-Whitney U test (U of group a,
    two-sided p; exact for small groups without ties, otherwise the normal
    approximation with tie and continuity correction, as SciPy decides),
    Cohen's d (the difference over the pooled standard deviation) and the
    rank-biserial correlation 2 U / (n_a n_b) - 1, which is positive when
    group a tends to lie higher.

    Parameters
    ----------
    model : Model
        A model with a group column.
    dim : str or sequence of str, optional
        The axes compared; by default the node axes.
    groups : (str, str), optional
        The groups a and b; by default the first pair of the means rotation,
        or the model's two groups.

    Returns
    -------
    pandas.DataFrame
        One row per axis (index "axis"), with the columns "a", "b", "n_a",
        "n_b", "mean_a", "mean_b", "difference", "welch_t", "welch_df",
        "welch_p", "mann_whitney_u", "mann_whitney_p", "cohens_d" and
        "rank_biserial".

    Raises
    ------
    JovError
        When the model has no groups, a group or an axis is unknown, or the
        model has more than two groups and no pair is given.

    Examples
    --------
    >>> import jov
    >>> lines = jov.read_csv("examples/data/discourse.csv", units="speaker",
    ...                      conversation="conversation", order="line")
    >>> model = jov.fit(lines, jov.MeansRotation("group"), window=3)
    >>> table = jov.compare_groups(model, dim="MR1")
    >>> table[["a", "b", "n_a", "n_b"]]
               a     b  n_a  n_b
    axis
    MR1   guided  open   20   20
    """
    from scipy import stats  # type: ignore[import-untyped]

    a, b = two_groups(model, groups, "compare_groups")
    axes = _axes(model, dim)
    labels = group_labels(model, "compare_groups")
    rows = []
    for axis in axes:
        values = model.points[axis]
        x = values[labels == a].to_numpy(dtype=float)
        y = values[labels == b].to_numpy(dtype=float)
        welch = stats.ttest_ind(x, y, equal_var=False)
        u = stats.mannwhitneyu(x, y, alternative="two-sided")
        nx, ny = len(x), len(y)
        pooled = np.sqrt(((nx - 1) * x.var(ddof=1) + (ny - 1) * y.var(ddof=1)) / (nx + ny - 2))
        difference = x.mean() - y.mean()
        with np.errstate(divide="ignore", invalid="ignore"):
            d = difference / pooled
        rows.append([a, b, nx, ny, x.mean(), y.mean(), difference, float(welch.statistic),
                     float(welch.df), float(welch.pvalue), float(u.statistic), float(u.pvalue),
                     float(d), 2 * float(u.statistic) / (nx * ny) - 1])
    return pd.DataFrame(rows, index=pd.Index(axes, name="axis"), columns=COLUMNS)


def _axes(model: Model, dim: str | Sequence[str] | None) -> list[str]:
    if dim is None:
        return list(model.axes[: model.dims])
    chosen = [dim] if isinstance(dim, str) else list(dim)
    if not chosen:
        raise JovError(message("no_axis", function="compare_groups"))
    for d in chosen:
        if d not in model.axes:
            raise JovError(message("unknown_axis", function="compare_groups", axis=d,
                                   axes=", ".join(model.axes)))
    return chosen


def group_labels(model: Model, function: str) -> pd.Series:
    """Each unit's group, as text."""
    if model.group_column is None:
        raise JovError(message("no_groups", function=function))
    return model.units[model.group_column].astype(str)


def two_groups(model: Model, groups: Sequence[Any] | None, function: str) -> tuple[str, str]:
    """The pair of groups to compare (default: the first pair of the means
    rotation, or the only two groups), each holding at least two units."""
    labels = group_labels(model, function)
    present = sorted(labels.unique())
    if groups is None:
        if model.group_pairs:
            groups = model.group_pairs[0]
        elif len(present) == 2:
            groups = present
        else:
            raise JovError(message("group_count", function=function, count=len(present),
                                   groups=names_list(present)))
    if isinstance(groups, str) or len(groups) != 2:
        raise JovError(message("two_groups", function=function, value=groups))
    a, b = (str(g) for g in groups)
    if a == b:
        raise JovError(message("same_groups", function=function, group=a))
    for g in (a, b):
        if g not in present:
            raise JovError(message("unknown_group_name", function=function, group=g,
                                   groups=names_list(present)))
        size = int((labels == g).sum())
        if size < 2:
            raise JovError(message("small_group", function=function, group=g, count=size))
    return a, b
