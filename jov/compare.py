"""Statistics of two groups' positions on the model's axes."""

from __future__ import annotations

from collections.abc import Sequence
from typing import TYPE_CHECKING, Any

import numpy as np
import pandas as pd

from .errors import JovError, message, names_list
from .groups import check_group, group_order, unit_groups

if TYPE_CHECKING:
    from jov.model import Model

COLUMNS = [
    "a",
    "b",
    "n_a",
    "n_b",
    "mean_a",
    "mean_b",
    "difference",
    "difference_lower",
    "difference_upper",
    "welch_t",
    "welch_df",
    "welch_p",
    "mann_whitney_u",
    "mann_whitney_p",
    "cohens_d",
    "cohens_d_lower",
    "cohens_d_upper",
    "rank_biserial",
    "zero_by_construction",
]
LEVEL = 0.95  # of every interval
# An axis on which the groups' difference is below this share of their whole
# difference (over all axes) lies orthogonal to it: zero by construction, as
# the SVD axes after a means rotation are, up to rounding.
ZERO_SHARE = 1e-9


class GroupComparison(pd.DataFrame):
    """The table of `compare_groups`: a DataFrame that prints as a table for
    a reader (fixed decimals, p-values as p-values); `to_string()` and every
    derived table are plain pandas."""

    @property
    def _constructor(self) -> type[pd.DataFrame]:
        return pd.DataFrame

    def __repr__(self) -> str:
        return format_comparison(self)


def compare_groups(
    model: Model, dim: str | Sequence[str] | None = None, groups: Sequence[Any] | None = None
) -> GroupComparison:
    """Compare two groups of units on each axis of the model.

    Parameters
    ----------
    model : Model
        A model with a group column.
    dim : str or sequence of str, optional
        The axes to compare on, one label or several. By default the node
        axes, leaving out those on which the difference is zero by
        construction (for example SVD2 after a means rotation of the two
        groups); axes named here are always kept, and marked.
    groups : pair of group labels, optional
        (a, b). By default the first pair of the means rotation, or the two
        groups when the model has two.

    Returns
    -------
    GroupComparison
        A DataFrame with one row per axis (index "axis") that prints as a
        readable table. Columns: the groups `a` and `b`, their sizes `n_a`
        and `n_b`, their means `mean_a` and `mean_b`; the `difference`
        mean_a - mean_b with its 95% interval (`difference_lower`,
        `difference_upper`, Welch's); Welch's t-test (`welch_t`, `welch_df`,
        two-sided `welch_p`); the Mann-Whitney U test (`mann_whitney_u`, the
        U of group a, and its two-sided `mann_whitney_p`: exact for small
        groups without ties, otherwise the normal approximation with tie and
        continuity correction, as SciPy decides); Cohen's d (`cohens_d`, the
        difference over the pooled standard deviation) with its 95% interval
        (`cohens_d_lower`, `cohens_d_upper`, exact from the noncentral t
        distribution); the rank-biserial correlation `rank_biserial` =
        2 U / (n_a n_b) - 1, positive when group a tends to lie higher; and
        `zero_by_construction`, True where the difference is zero by
        construction (below 1e-9 of the groups' difference over all axes),
        so that its tests say nothing.

    Raises
    ------
    JovError
        Without a group column, with an unknown axis or group, or a group of
        fewer than two units.

    Examples
    --------
    >>> table = jov.compare_groups(model, dim="MR1")  # doctest: +SKIP
    >>> print(table)  # doctest: +SKIP
    >>> table.loc["MR1", "difference"]  # doctest: +SKIP
    0.2293...
    """
    function = "compare_groups"
    a, b = two_groups(model, groups, function)
    labels = group_labels(model, function).to_numpy()
    points = model.points
    in_a, in_b = labels == a, labels == b
    whole = points[in_a].mean(axis=0) - points[in_b].mean(axis=0)
    norm = float(np.linalg.norm(whole.to_numpy(dtype=float)))
    zero = (whole.abs() <= ZERO_SHARE * norm).to_dict()
    if dim is None:
        axes = [axis for axis in model.axes[: model.dims] if not zero[axis]]
    else:
        axes = _axes(model, dim)
    rows = []
    for axis in axes:
        values = points[axis].to_numpy(dtype=float)
        stats_ = two_sample(values[in_a], values[in_b])
        rows.append({"a": a, "b": b, **stats_, "zero_by_construction": bool(zero[axis])})
    table = pd.DataFrame(rows, index=pd.Index(axes, name="axis"), columns=COLUMNS)
    return GroupComparison(table)


def two_sample(x: np.ndarray, y: np.ndarray, level: float = LEVEL) -> dict[str, float]:
    """The two-sample statistics of one row of `compare_groups`, for the
    values `x` of group a and `y` of group b.

    Parameters
    ----------
    x, y : ndarray
        The two groups' values, at least two each.
    level : float
        The confidence level of the intervals.

    Returns
    -------
    dict
        The row's numbers, keyed by the column names of `compare_groups`.

    Examples
    --------
    >>> row = two_sample(np.array([1.0, 2.0, 3.0]), np.array([0.0, 1.0, 2.0]))
    >>> float(row["difference"])
    1.0
    """
    from scipy import stats  # type: ignore[import-untyped]

    nx, ny = len(x), len(y)
    welch = stats.ttest_ind(x, y, equal_var=False)
    with np.errstate(divide="ignore", invalid="ignore"):
        interval = welch.confidence_interval(level)
    u = stats.mannwhitneyu(x, y, alternative="two-sided")
    pooled = np.sqrt(((nx - 1) * x.var(ddof=1) + (ny - 1) * y.var(ddof=1)) / (nx + ny - 2))
    difference = x.mean() - y.mean()
    with np.errstate(divide="ignore", invalid="ignore"):
        d = float(difference / pooled)
    d_lower, d_upper = cohens_d_interval(d, nx, ny, level)
    return {
        "n_a": nx,
        "n_b": ny,
        "mean_a": float(x.mean()),
        "mean_b": float(y.mean()),
        "difference": float(difference),
        "difference_lower": float(interval.low),
        "difference_upper": float(interval.high),
        "welch_t": float(welch.statistic),
        "welch_df": float(welch.df),
        "welch_p": float(welch.pvalue),
        "mann_whitney_u": float(u.statistic),
        "mann_whitney_p": float(u.pvalue),
        "cohens_d": d,
        "cohens_d_lower": d_lower,
        "cohens_d_upper": d_upper,
        "rank_biserial": 2 * float(u.statistic) / (nx * ny) - 1,
    }


def cohens_d_interval(d: float, n_a: int, n_b: int, level: float = LEVEL) -> tuple[float, float]:
    """The exact confidence interval of Cohen's d of two groups of normal
    values with one variance: d * sqrt(n_a n_b / (n_a + n_b)) is noncentral
    t with n_a + n_b - 2 degrees of freedom, and each bound is the
    noncentrality under which the observed t lies at the (1 +- level) / 2
    quantile, scaled back. NaN for a d that is not finite.

    Examples
    --------
    >>> low, high = cohens_d_interval(0.5, 20, 20)
    >>> round(float(low), 2), round(float(high), 2)
    (-0.13, 1.13)
    """
    from scipy import optimize, stats

    if not np.isfinite(d):
        return float("nan"), float("nan")
    if d < 0:  # SciPy's noncentral t is sound for t >= 0; the interval is symmetric
        low, high = cohens_d_interval(-d, n_a, n_b, level)
        return -high, -low
    scale = np.sqrt(1 / n_a + 1 / n_b)
    t, df = d / scale, n_a + n_b - 2

    def noncentrality(p: float) -> float:
        def gap(ncp: float) -> float:
            return float(stats.nct.cdf(t, df, ncp)) - p  # falls as ncp grows

        low, high = t - 1.0, t + 1.0
        for _ in range(60):
            if gap(low) > 0:
                break
            low -= 2 * (abs(low) + 1)
        for _ in range(60):
            if gap(high) < 0:
                break
            high += 2 * (abs(high) + 1)
        if not gap(low) > 0 > gap(high):
            return float("nan")
        try:
            return float(optimize.brentq(gap, low, high, xtol=1e-12))
        except ValueError:  # a NaN from the distribution on the way
            return float("nan")

    tail = (1 - level) / 2
    return noncentrality(1 - tail) * scale, noncentrality(tail) * scale


def _p(p: float) -> str:
    if not np.isfinite(p):
        return "-"
    return "<0.0001" if p < 0.0001 else f"{p:.4f}"


def _interval(low: float, high: float, decimals: int) -> str:
    return f"[{low:.{decimals}f}, {high:.{decimals}f}]"


def format_comparison(table: pd.DataFrame) -> str:
    """`compare_groups`' table as text for a reader: fixed decimals, p-values
    as p-values ("<0.0001" below that), one line per axis.

    Examples
    --------
    >>> print(format_comparison(jov.compare_groups(model)))  # doctest: +SKIP
    """
    if table.empty:
        return "no axis to compare on (each difference is zero by construction)"
    first = table.iloc[0]
    out = [
        f"{first['a']} (n = {first['n_a']}) minus {first['b']} (n = {first['n_b']}); "
        f"95% intervals; Welch's t test; Mann-Whitney U; Cohen's d; rank-biserial r"
    ]
    header = [
        "axis",
        "mean_a",
        "mean_b",
        "difference",
        "95% interval",
        "t",
        "df",
        "p",
        "U",
        "p",
        "d",
        "95% interval",
        "r",
    ]
    lines = []
    notes = []
    for axis, row in table.iterrows():
        lines.append(
            [
                str(axis),
                f"{row['mean_a']:.4f}",
                f"{row['mean_b']:.4f}",
                f"{row['difference']:.4f}",
                _interval(row["difference_lower"], row["difference_upper"], 4),
                f"{row['welch_t']:.2f}",
                f"{row['welch_df']:.1f}",
                _p(row["welch_p"]),
                f"{row['mann_whitney_u']:.1f}",
                _p(row["mann_whitney_p"]),
                f"{row['cohens_d']:.2f}",
                _interval(row["cohens_d_lower"], row["cohens_d_upper"], 2),
                f"{row['rank_biserial']:.2f}",
            ]
        )
        if row["zero_by_construction"]:
            notes.append(f"{axis}: the difference is zero by construction; its tests say nothing")
    widths = [max(len(r[k]) for r in [header, *lines]) for k in range(len(header))]
    for r in [header, *lines]:
        out.append(
            "  ".join(
                c.ljust(w) if k == 0 else c.rjust(w) for k, (c, w) in enumerate(zip(r, widths))
            ).rstrip()
        )
    return "\n".join(out + notes)


def _axes(model: Model, dim: str | Sequence[str]) -> list[str]:
    chosen = [dim] if isinstance(dim, str) else list(dim)
    if not chosen:
        raise JovError(message("no_axis", function="compare_groups"))
    for d in chosen:
        if d not in model.axes:
            raise JovError(
                message(
                    "unknown_axis", function="compare_groups", axis=d, axes=", ".join(model.axes)
                )
            )
    return chosen


def group_labels(model: Model, function: str) -> pd.Series:
    """Each unit's group, as text, as Model.groups gives it (naming `function`)."""
    return unit_groups(model.units, model.group_column, function)


def two_groups(model: Model, groups: Sequence[Any] | None, function: str) -> tuple[str, str]:
    """The pair of groups to compare (default: the first pair of the means
    rotation, or the only two groups), each holding at least two units."""
    labels = group_labels(model, function)
    present = group_order(labels)
    if groups is None:
        if model.group_pairs:
            groups = model.group_pairs[0]
        elif len(present) == 2:
            groups = present
        else:
            raise JovError(
                message(
                    "group_count", function=function, count=len(present), groups=names_list(present)
                )
            )
    if isinstance(groups, str) or len(groups) != 2:
        raise JovError(message("two_groups", function=function, value=groups))
    a, b = (str(g) for g in groups)
    if a == b:
        raise JovError(message("same_groups", function=function, group=a))
    for g in (a, b):
        check_group(g, present, function)
        size = int((labels == g).sum())
        if size < 2:
            raise JovError(message("small_group", function=function, group=g, count=size))
    return a, b
