"""The model: line weights, centred points, a rotation, nodes and their fit.

`fit(lines, ...)` is the one way to make a Model. The rotation is chosen by
an object: `SVD()`, `MeansRotation(groups)`,
`GeneralizedMeansRotation(target, covariates)` or `NamedAxes({...})`.
"""
from __future__ import annotations

import time
from collections.abc import Mapping, Sequence
from dataclasses import dataclass, field
from typing import TYPE_CHECKING, Any, Literal

import numpy as np
import pandas as pd

import _libjov

from . import accumulate as acc
from .data import CodedLines
from .errors import JovError, message, names_list, quoted, warn

if TYPE_CHECKING:
    from .model import Model

# -- rotation specs ---------------------------------------------------------


@dataclass(frozen=True)
class SVD:
    """Axes of greatest variance of the centred points: SVD1, SVD2, ..."""


@dataclass(frozen=True)
class MeansRotation:
    """First axes from group means: MR1 runs from the second group's mean to
    the first's, and the rest are SVD axes.

    `groups` names the unit column holding the groups. With two groups the
    pair is (first, second) in sorted order. With k > 2 groups and no `pairs`,
    the k - 1 pairs of neighbours in sorted order are used, (g1, g2),
    (g2, g3), ...; their axes MR1 ... MR(k-1) together span the differences
    between all group means. `pairs` picks other pairs: [("A", "B"), ...].
    For a pair (a, b) the axis points from b's mean to a's mean.
    """

    groups: str
    pairs: Sequence[tuple[str, str]] | None = None

    def __post_init__(self) -> None:
        if self.pairs is not None and not isinstance(self.pairs, str):
            try:
                object.__setattr__(self, "pairs", tuple((str(a), str(b)) for a, b in self.pairs))
            except (TypeError, ValueError):
                pass  # fit reports the bad pairs


@dataclass(frozen=True)
class GeneralizedMeansRotation:
    """A first axis (GMR1) along what `target` explains in the points after a
    cross-validated Lasso has adjusted for `covariates`; the second axis is a
    second target's (GMR2) or the leading SVD axis of the rest (SVD2).

    Columns holding numbers are numeric; others are categorical and enter as
    one-hot columns (one per group but the first in sorted order). A
    categorical target's groups are its labels 0, 1, ... in sorted order.
    `categorical=True/False` overrides the guess for the target. GMR1 points
    toward higher values of a numeric target; for a categorical one, the
    first group's (sorted) mean lies on its positive side.
    """

    target: str
    covariates: Sequence[str] = ()
    categorical: bool | None = None
    second_target: str | None = None
    second_covariates: Sequence[str] = ()
    n_lambda: int = 50
    k_folds: int = 5
    lasso_eps: float = 0.01

    def __post_init__(self) -> None:
        for name in ("covariates", "second_covariates"):
            value = getattr(self, name)
            object.__setattr__(self, name, (value,) if isinstance(value, str) else tuple(value))


@dataclass(frozen=True, eq=False)
class NamedAxes:
    """First axes given by the user: label -> one weight per connection (a
    pd.Series over connection names, connections it leaves out weighing 0,
    or a sequence of one weight per connection, in connection order).

    method "orthogonal": the axes are orthonormalised in the order given and
    the rest filled with SVD axes; "complete": each axis is kept as given
    (scaled to unit length) and the rest filled from the SVD of the points
    without them. Each named axis is turned to point along its given vector.
    """

    axes: Mapping[str, Any] = field(default_factory=dict)
    method: Literal["orthogonal", "complete"] = "orthogonal"


Rotation = SVD | MeansRotation | GeneralizedMeansRotation | NamedAxes


@dataclass
class RotationOutcome:
    rotation: np.ndarray
    eigenvalues: np.ndarray
    axes: list[str]
    group_column: str | None = None
    group_pairs: list[tuple[str, str]] = field(default_factory=list)


# -- rotations --------------------------------------------------------------


def _group_labels(lines: CodedLines, column: str, function: str) -> pd.Series:
    return lines.unit_values(column, function).astype(str)


def _means_rotation(centred: np.ndarray, choice: MeansRotation, lines: CodedLines,
                    function: str) -> RotationOutcome:
    labels = _group_labels(lines, choice.groups, function).to_numpy()
    groups = sorted(set(labels))
    if len(groups) < 2:
        raise JovError(message("too_few_groups", function=function, name=quoted(choice.groups),
                               count=len(groups), groups=names_list(groups)))
    if choice.pairs is None:
        pairs = [(groups[i], groups[i + 1]) for i in range(len(groups) - 1)]
    else:
        if isinstance(choice.pairs, str) or not all(
                isinstance(p, (tuple, list)) and len(p) == 2 for p in choice.pairs):
            raise JovError(message("bad_pairs", function=function, value=choice.pairs))
        pairs = [(str(a), str(b)) for a, b in choice.pairs]
    if not pairs:
        raise JovError(message("bad_pairs", function=function, value=choice.pairs))
    index_pairs = []
    for a, b in pairs:
        for g in (a, b):
            if g not in groups:
                raise JovError(message("unknown_group", function=function, group=g,
                                       pair=(a, b), name=quoted(choice.groups),
                                       groups=names_list(groups)))
        if a == b:
            raise JovError(message("same_group", function=function, pair=(a, b)))
        index_pairs.append((np.flatnonzero(labels == a).tolist(),
                            np.flatnonzero(labels == b).tolist()))
    result = _libjov.means_rotation(centred, index_pairs)
    rotation = result["rotation"]
    # the sign of each MR axis is turned so that a lies on its positive side
    points = centred @ rotation[:, :len(pairs)]
    for k, (a, b) in enumerate(index_pairs):
        if points[a, k].mean() < points[b, k].mean():
            rotation[:, k] = -rotation[:, k]
    return RotationOutcome(rotation, result["eigenvalues"], result["column_names"],
                           choice.groups, pairs)


def _is_numeric(values: pd.Series) -> bool:
    if values.dtype.kind in "biuf":
        return True
    parsed = pd.to_numeric(values.astype(str).str.strip(), errors="coerce")
    return bool(parsed.notna().all())


def _as_numbers(values: pd.Series) -> np.ndarray:
    return pd.to_numeric(values.astype(str).str.strip()).to_numpy(dtype=np.float64) \
        if values.dtype.kind not in "biuf" else values.to_numpy(dtype=np.float64)


def _model_columns(lines: CodedLines, column: str, function: str,
                   categorical: bool | None = None) -> tuple[np.ndarray, bool, list[str]]:
    """A column as model-matrix columns: itself if numeric, or one-hot columns
    (groups after the first, sorted) if categorical; and its groups."""
    values = lines.unit_values(column, function)
    is_cat = (not _is_numeric(values)) if categorical is None else categorical
    if not is_cat:
        numbers = _as_numbers(values)
        if np.ptp(numbers) == 0:
            raise JovError(message("constant_target", function=function, name=quoted(column)))
        return numbers[:, None], False, []
    text = values.astype(str).to_numpy()
    groups = sorted(set(text))
    if len(groups) < 2:
        raise JovError(message("constant_target", function=function, name=quoted(column)))
    onehot = np.stack([(text == g).astype(np.float64) for g in groups[1:]], axis=1)
    return onehot, True, groups


def _gmr(centred: np.ndarray, choice: GeneralizedMeansRotation, lines: CodedLines,
         function: str) -> RotationOutcome:
    def side(target: str, covariates: Sequence[str], categorical: bool | None
             ) -> tuple[np.ndarray, np.ndarray, list[int], bool, list[str]]:
        t_cols, is_cat, groups = _model_columns(lines, target, function, categorical)
        blocks = [t_cols] + [_model_columns(lines, c, function)[0] for c in covariates]
        model_matrix = np.ascontiguousarray(np.hstack(blocks))
        if is_cat:
            text = lines.unit_values(target, function).astype(str).to_numpy()
            target_values = np.array([groups.index(v) for v in text], dtype=np.float64)
        else:
            target_values = t_cols[:, 0].copy()
        return model_matrix, target_values, list(range(t_cols.shape[1])), is_cat, groups

    x_model, x_target, x_cols, x_cat, x_groups = side(choice.target, choice.covariates,
                                                      choice.categorical)
    has_y = choice.second_target is not None
    if has_y:
        assert choice.second_target is not None
        y_model, y_target, y_cols, y_cat, y_groups = side(choice.second_target,
                                                          choice.second_covariates, None)
    else:
        y_model, y_target, y_cols, y_cat, y_groups = (np.zeros((0, 0)), np.zeros(0), [],
                                                      False, [])
    result = _libjov.generalized_means_rotation(
        centred, x_model, x_target, x_cols, x_cat, max(len(x_groups), 0), [], has_y,
        y_model, y_target, y_cols, y_cat, max(len(y_groups), 0),
        n_lambda=choice.n_lambda, k_folds=choice.k_folds, lasso_eps=choice.lasso_eps)
    rotation = result["rotation"]
    # GMR axes toward higher values of a numeric target, or toward the first group
    for k, (target, is_cat) in enumerate([(x_target, x_cat)] + ([(y_target, y_cat)]
                                                                 if has_y else [])):
        along = centred @ rotation[:, k]
        if is_cat:  # the points are centred: positive is above the mean of all units
            turn = along[target == 0].mean() < 0
        else:
            turn = float(np.dot(along, target - target.mean())) < 0
        if turn:
            rotation[:, k] = -rotation[:, k]
    return RotationOutcome(rotation, result["eigenvalues"], result["column_names"],
                           choice.target if x_cat else None, [])


def _named_axes(centred: np.ndarray, choice: NamedAxes, names: list[str],
                function: str) -> RotationOutcome:
    if choice.method not in ("orthogonal", "complete"):
        raise JovError(message("bad_method", function=function, value=choice.method))
    if not choice.axes:
        raise JovError(message("no_named_axes", function=function))
    labels = [str(k) for k in choice.axes]
    columns = []
    for label, given in choice.axes.items():
        if isinstance(given, pd.Series):
            unknown = [str(n) for n in given.index if n not in set(names)]
            if unknown or not given.index.is_unique:
                raise JovError(message("bad_named_axis", function=function, label=label,
                                       count=len(names), problem="no connection " +
                                       names_list(unknown) if unknown else "a name repeats"))
            vector = given.reindex(names, fill_value=0.0).to_numpy(dtype=np.float64)
        else:
            vector = np.asarray(given, dtype=np.float64).reshape(-1)
            if len(vector) != len(names):
                raise JovError(message("bad_named_axis", function=function, label=label,
                                       count=len(names), problem=f"got {len(vector)}"))
        norm = float(np.linalg.norm(vector))
        if not np.isfinite(vector).all() or norm == 0:
            raise JovError(message("bad_named_axis", function=function, label=label,
                                   count=len(names), problem="it must be finite and not zero"))
        columns.append(vector / norm)
    given_axes = np.ascontiguousarray(np.stack(columns, axis=1))
    if choice.method == "orthogonal":
        result = _libjov.orthogonal_svd(centred, given_axes, labels)
    else:
        result = _libjov.complete_rotation(centred, given_axes, labels)
    rotation = result["rotation"]
    for k in range(len(labels)):
        if float(rotation[:, k] @ given_axes[:, k]) < 0:
            rotation[:, k] = -rotation[:, k]
    return RotationOutcome(rotation, result["eigenvalues"], result["column_names"])


def rotate(centred: np.ndarray, choice: Rotation, lines: CodedLines, names: list[str],
           function: str = "fit") -> RotationOutcome:
    if isinstance(choice, SVD):
        result = _libjov.jov_svd(centred)
        return RotationOutcome(result["rotation"], result["eigenvalues"],
                               result["column_names"])
    if isinstance(choice, MeansRotation):
        return _means_rotation(centred, choice, lines, function)
    if isinstance(choice, GeneralizedMeansRotation):
        return _gmr(centred, choice, lines, function)
    if isinstance(choice, NamedAxes):
        return _named_axes(centred, choice, names, function)
    raise JovError(message("bad_rotation", function=function, value=choice))


# -- window suggestion --------------------------------------------------------


@dataclass
class WindowSuggestion:
    """What `suggest_window` found. `window` is None when it cannot say."""

    window: int | None
    peak_lag: int | None
    reason: str                      # a sentence saying what was found
    table: pd.DataFrame              # per lag: the coupling statistics
    short_conversations: list[str]   # too short to take part at lag 1

    def __str__(self) -> str:
        return self.reason


def suggest_window(lines: CodedLines, max_window: int = 20,
                   min_overlap: int = 10) -> WindowSuggestion:
    """The stanza window that the lagged covariance of the codes suggests:
    the lag by which the coupling between lines has halved from its peak.
    Says so plainly (window None) when no conversation is long enough or no
    lag shows coupling."""
    function = "suggest_window"
    if not isinstance(max_window, (int, np.integer)) or isinstance(max_window, bool) \
            or max_window < 1:
        raise JovError(message("bad_max_window", function=function, value=max_window))
    talks = lines.conversations()
    result = _libjov.ccd_window(talks, max_window=max_window, min_overlap=min_overlap)
    table = pd.DataFrame({k: result[k] for k in ("frob", "frob_sq_unbiased",
                                                 "frob_unbiased_signed", "total_weight")},
                         index=pd.Index(result["lag"].astype(int), name="lag"))
    needed = min_overlap + 1
    lengths = np.diff(lines.conversation_starts)
    short = [lines.conversation_labels[i] for i in np.flatnonzero(lengths < needed)]
    if short and len(short) < len(lengths):
        warn("short_conversations", function=function, count=len(short), total=len(lengths),
             needed=needed, names=names_list(short))
    if len(short) == len(lengths):
        reason = message("too_short", longest=int(lengths.max()), needed=needed,
                         min_overlap=min_overlap)
        return WindowSuggestion(None, None, reason, table, short)
    if result["peak_lag"] == 0:
        return WindowSuggestion(None, None, message("no_coupling", max_window=max_window),
                                table, short)
    window, peak = int(result["window_size"]), int(result["peak_lag"])
    reason = (f"coupling between lines peaks at lag {peak} and has halved by lag {window}: "
              f"window {window}")
    return WindowSuggestion(window, peak, reason, table, short)


# -- fit ----------------------------------------------------------------------


def fit(lines: CodedLines, rotation: Rotation | None = None, *,
        window: acc.Window | None = None, forward: int = 0, ordered: bool = False,
        binary: bool = True, scale: bool = True, dims: int = 2,
        groups: str | None = None) -> Model:
    """Fit a network model to coded lines; returns a jov.Model.

    window: lines back that a line connects with, counting the line itself
        (window=3: the line and the two before it), or "conversation" for the
        whole conversation up to the line; None asks `suggest_window`.
    forward: lines after the line that it also connects with (undirected only).
    ordered: directed connections, ground (earlier lines) > response (the line).
    binary: each line counts a connection at most once (else co-occurrence counts).
    scale: every unit's line weights scaled to unit length (all-zero units stay zero).
    rotation: jov.SVD() (default), jov.MeansRotation(...), ... ; dims: node dimensions.
    groups: a unit column to compare groups by when the rotation has none.
    """
    from .model import Model  # the result module comes after this one in the data flow

    function = "fit"
    choice: Rotation = SVD() if rotation is None else rotation
    if not isinstance(choice, (SVD, MeansRotation, GeneralizedMeansRotation, NamedAxes)):
        raise JovError(message("bad_rotation", function=function, value=choice))
    suggestion = None
    if window is None:
        suggestion = suggest_window(lines)
        if suggestion.window is None:
            raise JovError(message("no_window", function=function, reason=suggestion.reason))
        window = suggestion.window
    acc.check_window(window, forward, ordered, function)
    if lines.n_units < 3:
        raise JovError(message("too_few_units", function=function, count=lines.n_units))
    kernel = [0.0]
    began = time.perf_counter()
    conn = acc.connections(lines.codes, ordered)
    raw = acc.line_weights(lines, lines.codes, window, forward, ordered, binary, timer=kernel)
    if scale:
        weights, empty = acc.scale_to_unit_length(raw)
    else:
        weights, empty = raw, np.asarray(~raw.any(axis=1))
    if empty.any():
        warn("empty_units", function=function, count=int(empty.sum()),
             names=acc.empty_unit_names(lines.unit_labels, empty))
    center = weights.mean(axis=0)
    centred = weights - center
    n_axes = centred.shape[1]
    if not (isinstance(dims, (int, np.integer)) and not isinstance(dims, bool)
            and 1 <= dims <= n_axes):
        raise JovError(message("bad_dims", function=function, most=n_axes, value=dims))
    t = time.perf_counter()
    outcome = rotate(centred, choice, lines, conn.names, function)
    kernel[0] += time.perf_counter() - t
    points = centred @ outcome.rotation
    t = time.perf_counter()
    if ordered:
        placed = _libjov.directed_node_positions(weights, points, int(dims))
    else:
        placed = _libjov.node_positions(weights, points, int(dims))
    if placed["singular"]:
        warn("singular_nodes", function=function)
    fit_r = _libjov.jov_correlation(points[:, :dims], placed["centroids"])
    kernel[0] += time.perf_counter() - t
    group_column = outcome.group_column if groups is None else groups
    if group_column is not None:
        lines.unit_values(group_column, function)  # refuse empty or mixed groups now
    model = Model._assemble(
        lines=lines, conn=conn, weights=weights, center=center, outcome=outcome,
        points=points, nodes=placed["nodes"], centroids=placed["centroids"], fit=fit_r,
        window=window, forward=forward, ordered=ordered, binary=binary, scale=scale,
        dims=int(dims), choice=choice, group_column=group_column, suggestion=suggestion)
    model.timing = {"kernels": kernel[0], "total": time.perf_counter() - began}
    return model
