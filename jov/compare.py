"""Statistics of two groups' positions on the model's axes."""
from __future__ import annotations

from collections.abc import Sequence
from typing import TYPE_CHECKING, Any

import numpy as np
import pandas as pd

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
    """
    from scipy import stats

    a, b = _two_groups(model, groups, "compare_groups")
    axes = _axes(model, dim)
    labels = model.units[model.group_column]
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
        raise ValueError("compare_groups: dim names no axis")
    for d in chosen:
        if d not in model.axes:
            raise ValueError(f"compare_groups: no axis {d!r} in the model; its axes are "
                             f"{', '.join(model.axes)}")
    return chosen


def _two_groups(model: Model, groups: Sequence[Any] | None, caller: str) -> tuple[Any, Any]:
    """The pair of groups to compare, checked against the model's group column;
    each must hold at least two units."""
    column = model.group_column
    if column is None:
        raise ValueError(f"{caller}: the model has no group column; fit it with a means "
                         "rotation or with groups=COLUMN")
    labels = model.units[column]
    present = sorted(labels.unique(), key=str)
    if groups is None:
        if model.group_pairs:
            groups = model.group_pairs[0]
        elif len(present) == 2:
            groups = present
        else:
            raise ValueError(f"{caller}: the model has {len(present)} groups "
                             f"({', '.join(map(str, present))}); name two with groups=(A, B)")
    if isinstance(groups, str) or len(groups) != 2:
        raise ValueError(f"{caller}: groups must be two group names, got {groups!r}")
    a, b = groups
    for g in (a, b):
        if g not in present:
            raise ValueError(f"{caller}: no group {g!r} in column {column!r}; its groups are "
                             f"{', '.join(map(str, present))}")
        size = int((labels == g).sum())
        if size < 2:
            raise ValueError(f"{caller}: group {g!r} has {size} unit; each group needs at "
                             "least 2")
    if a == b:
        raise ValueError(f"{caller}: groups must be two different groups, got {a!r} twice")
    return a, b
