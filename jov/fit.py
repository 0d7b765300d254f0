"""Fitting: coded lines in, a Model out. The line weights per unit, scaled
and centred; the rotation's axes; the nodes placed by least squares; the fit
of points and centroids; then the model's labelled tables."""

from __future__ import annotations

import time
from typing import Any

import numpy as np
import pandas as pd

import _libjov

from . import accumulate as acc
from ._validation import check_code_names, check_dims, check_window
from .corpus import LazyLines
from .data import CodedLines
from .errors import JovError, message, warn
from .model import Model, check_lines, units_table
from .rotations import SVD, Rotation, RotationOutcome, check_rotation
from .window import WindowSuggestion, suggest_window


def fit(
    lines: CodedLines | LazyLines,
    rotation: Rotation | None = None,
    *,
    window: acc.Window | None = None,
    forward: int = 0,
    ordered: bool = False,
    binary: bool = True,
    scale: bool = True,
    dims: int = 2,
    groups: str | None = None,
) -> Model:
    """Fit a network model to coded lines.

    Parameters
    ----------
    lines : CodedLines or LazyLines
        From `jov.read_csv` or `CodedLines.from_frame` (a DataFrame is
        refused with a TypeError that says so), or from `jov.read_parquet`:
        those are summed per unit on the Dask cluster in effect (else Dask's
        local scheduler), and need a window.
    rotation : SVD, MeansRotation, GeneralizedMeansRotation or NamedAxes, optional
        How the first axes are chosen (default `jov.SVD()`).
    window : int or "conversation", optional
        Lines back that a line connects with, counting the line itself
        (window=3: the line and the two before it), or "conversation" for the
        whole conversation up to the line; None asks `suggest_window`.
    forward : int
        Lines after the line that it also connects with (undirected only).
    ordered : bool
        Directed connections, ground (earlier lines) > response (the line).
    binary : bool
        Each line counts a connection at most once (else co-occurrence counts).
    scale : bool
        Every unit's line weights scaled to unit length (all-zero units stay zero).
    dims : int
        Node dimensions.
    groups : str, optional
        A unit column to compare groups by when the rotation has none.

    Returns
    -------
    Model
        The model's labelled tables and settings.

    Raises
    ------
    JovError
        For a bad argument, fewer than 3 units, no window that can be
        suggested, or a code whose name holds " & " or " > " (which join two
        codes in a connection's name).
    TypeError
        When `lines` are not coded lines.

    Examples
    --------
    >>> lines = jov.read_csv("examples/data/discourse.csv", units="speaker",
    ...                      conversation="conversation", order="line")  # doctest: +SKIP
    >>> model = jov.fit(lines, jov.MeansRotation("group"), window=3)  # doctest: +SKIP
    >>> model.axes[:2]  # doctest: +SKIP
    ['MR1', 'SVD2']
    """
    function = "fit"
    summed = None
    if isinstance(lines, LazyLines):  # a Parquet corpus, summed per unit on Dask
        lines, summed = lines.unit_sums(window, forward, ordered, binary, function)
    check_lines(lines, function)
    check_code_names(lines.codes, function)
    choice = check_rotation(SVD() if rotation is None else rotation, function)
    suggestion = None
    if window is None:
        suggestion = suggest_window(lines)
        if suggestion.window is None:
            raise JovError(message("no_window", function=function, reason=suggestion.reason))
        window = suggestion.window
    check_window(window, forward, ordered, function)
    if lines.n_units < 3:
        raise JovError(message("too_few_units", function=function, count=lines.n_units))
    acc.check_size(lines.n_units, len(lines.codes), ordered, function)
    kernel = [0.0]
    began = time.perf_counter()
    conn = acc.connections(lines.codes, ordered)
    raw = (
        summed
        if summed is not None
        else acc.line_weights(lines, lines.codes, window, forward, ordered, binary, timer=kernel)
    )
    if scale:
        weights, empty = acc.scale_to_unit_length(raw)
    else:
        weights, empty = raw, np.asarray(~raw.any(axis=1))
    from_corpus = summed is not None
    del raw, summed  # the unscaled weights are not kept: they are as large as the scaled
    if empty.any():
        warn(
            "empty_units",
            function=function,
            count=int(empty.sum()),
            names=acc.empty_unit_names(lines.unit_labels, empty),
        )
    center = weights.mean(axis=0)
    centred = weights - center
    n_axes = centred.shape[1]
    dims = check_dims(dims, n_axes, function)
    t = time.perf_counter()
    outcome = choice.rotate(centred, lines, conn.names, function)
    kernel[0] += time.perf_counter() - t
    points = centred @ outcome.rotation
    t = time.perf_counter()
    if ordered:
        placed = _libjov.directed_node_positions(weights, points, dims)
    else:
        placed = _libjov.node_positions(weights, points, dims)
    if placed["singular"]:
        warn("singular_nodes", function=function)
    fit_r = _libjov.jov_correlation(points[:, :dims], placed["centroids"])
    kernel[0] += time.perf_counter() - t
    group_column = outcome.group_column if groups is None else groups
    if group_column is not None:
        lines.unit_values(group_column, function)  # refuse empty or mixed groups now
    model = _assemble(
        lines=lines,
        conn=conn,
        weights=weights,
        center=center,
        outcome=outcome,
        points=points,
        nodes=placed["nodes"],
        centroids=placed["centroids"],
        fit=fit_r,
        window=window,
        forward=forward,
        ordered=ordered,
        binary=binary,
        scale=scale,
        dims=dims,
        choice=choice,
        group_column=group_column,
        suggestion=suggestion,
    )
    model.timing = {"kernels": kernel[0], "total": time.perf_counter() - began}
    if not from_corpus:
        model.lines = lines  # for the way back to the talk
    else:  # a corpus's lines stay with the data; only their units' sums came here
        model.info["lines_on_cluster"] = True
    return model


def _assemble(
    *,
    lines: CodedLines,
    conn: acc.Connections,
    weights: np.ndarray,
    center: np.ndarray,
    outcome: RotationOutcome,
    points: np.ndarray,
    nodes: np.ndarray,
    centroids: np.ndarray,
    fit: np.ndarray,
    window: acc.Window,
    forward: int,
    ordered: bool,
    binary: bool,
    scale: bool,
    dims: int,
    choice: Rotation,
    group_column: str | None,
    suggestion: WindowSuggestion | None,
) -> Model:
    axes = list(outcome.axes)
    units = lines.unit_labels
    metadata = list(lines.metadata)
    unit_table = lines.unit_table.copy()
    if group_column is not None and group_column not in metadata:
        unit_table[group_column] = lines.unit_values(group_column, "fit").to_numpy()
        metadata.append(group_column)
    names = pd.Index(conn.names, name="connection")
    axis_index = pd.Index(axes, name="axis")
    variance = points.var(axis=0, ddof=1) if len(points) > 1 else np.zeros(len(axes))
    total = variance.sum()
    info: dict[str, Any] = {
        "n_lines": lines.n_lines,
        "n_conversations": lines.n_conversations,
        "source": lines.source,
    }
    if suggestion is not None:
        info["suggested_window"] = suggestion.window
        info["suggested_peak"] = suggestion.peak_lag
    return Model(
        codes=list(lines.codes),
        ordered=ordered,
        window=window,
        forward=int(forward),
        binary=binary,
        scale=scale,
        dims=dims,
        axes=axes,
        units=units_table(unit_table, metadata, axes, dims, points, centroids),
        nodes=pd.DataFrame(nodes, index=pd.Index(lines.codes, name="code"), columns=axes[:dims]),
        line_weights=pd.DataFrame(weights, index=units, columns=names),
        connections=pd.DataFrame(
            {"from": [lines.codes[i] for i in conn.from_], "to": [lines.codes[i] for i in conn.to]},
            index=names,
        ),
        rotation=pd.DataFrame(outcome.rotation, index=names, columns=axis_index),
        center=pd.Series(center, index=names, name="mean"),
        variance=pd.DataFrame(
            {
                "eigenvalue": outcome.eigenvalues,
                "variance": variance,
                "share": variance / total if total > 0 else variance,
            },
            index=axis_index,
        ),
        fit=pd.DataFrame(
            fit, index=pd.Index(axes[:dims], name="axis"), columns=["r", "lower", "upper"]
        ),
        rotation_spec=choice,
        group_column=group_column,
        group_pairs=list(outcome.group_pairs),
        metadata=metadata,
        info=info,
    )
