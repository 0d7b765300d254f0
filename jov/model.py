"""The fitted model: labelled tables, projection of new units, save and load.

A saved model is a folder of CSV tables and one JSON file of settings
(model.json), readable without jov; `jov.model_file` lays it out. Floats are
written with 17 significant digits, which reads back to the same double, so
a loaded model equals the saved one bit for bit.
"""

from __future__ import annotations

from dataclasses import dataclass, field
from importlib import import_module
from pathlib import Path
from typing import Any

import numpy as np
import pandas as pd

import _libjov

from . import accumulate as acc
from . import model_file, talk
from ._validation import JOINERS, is_whole
from .data import CodedLines
from .errors import JovError, ModelFileError, brief, closest, message, names_list, quoted
from .groups import check_group, group_order, unit_groups
from .model_file import TABLES
from .rotations import Rotation, rotation_from_json


@dataclass(eq=False)
class Model:
    """A fitted network model. Tables are pandas DataFrames labelled by unit,
    code, connection and axis names; see the README for every column.

    A model is made by `fit` or read back by `load`; its fields are its
    settings and its tables.

    Parameters
    ----------
    codes : list of str
        The codes, in the order of the connections.
    ordered : bool
        Directed connections ("A > B": ground to response).
    window : int or "conversation"
        The stanza window, in lines back.
    forward : int
        Lines forward that a line also connects with.
    binary : bool
        Each line counts a connection at most once.
    scale : bool
        Every unit's line weights were scaled to unit length.
    dims : int
        The number of axes the nodes are placed in (the node axes).
    axes : list of str
        The axes' labels: MR1, SVD2, ... as the rotation names them.
    units : pandas.DataFrame
        One row per unit: the metadata columns, the points (one column per
        axis), then the centroids ("MR1 centroid", ...) on the node axes.
    nodes : pandas.DataFrame
        One row per code: its position on the node axes.
    line_weights : pandas.DataFrame
        One row per unit, one column per connection ("Claim & Evidence").
    connections : pandas.DataFrame
        One row per connection: its codes "from" and "to".
    rotation : pandas.DataFrame
        Connections x axes: points are the centred line weights times it.
    center : pandas.Series
        The mean line weights subtracted before rotating.
    variance : pandas.DataFrame
        Per axis: "eigenvalue", "variance" (the points') and "share" (of the
        total).
    fit : pandas.DataFrame
        Per node axis: "r", "lower", "upper", the correlation of points and
        centroids and its 95% interval.
    rotation_spec : SVD, MeansRotation, GeneralizedMeansRotation or NamedAxes
        The rotation chosen.
    group_column : str or None
        The unit column holding the groups, if any.
    group_pairs : list of (str, str)
        The pairs of groups of a means rotation.
    metadata : list of str
        The metadata columns of `units`.
    info : dict
        Counts of the data and the window suggestion, for `summary`.
    timing : dict
        Seconds spent inside and outside the kernels during the fit.
    lines : CodedLines or None
        The coded lines the model was fitted on, or loaded with (a model
        saved with ``save(path, lines=True)``), for `lines_behind` and the
        page; None otherwise.

    Examples
    --------
    >>> import jov
    >>> lines = jov.read_csv("examples/data/discourse.csv", units="speaker",
    ...                      conversation="conversation", order="line")
    >>> model = jov.fit(lines, jov.MeansRotation("group"), window=3)
    >>> model.nodes.round(3).head(2)
                MR1   SVD2
    code
    Question -0.098 -2.563
    Idea     -1.658  0.134
    >>> model.line_weights.shape
    (40, 21)
    """

    codes: list[str]
    ordered: bool
    window: int | str
    forward: int
    binary: bool
    scale: bool
    dims: int
    axes: list[str]
    units: pd.DataFrame
    nodes: pd.DataFrame
    line_weights: pd.DataFrame
    connections: pd.DataFrame
    rotation: pd.DataFrame
    center: pd.Series
    variance: pd.DataFrame
    fit: pd.DataFrame
    rotation_spec: Rotation
    group_column: str | None
    group_pairs: list[tuple[str, str]]
    metadata: list[str]
    info: dict[str, Any] = field(default_factory=dict)  # counts and the window suggestion
    timing: dict[str, float] = field(default_factory=dict, repr=False)
    # the coded lines it was fitted on (or loaded with), for the way back to the talk
    lines: CodedLines | None = field(default=None, compare=False, repr=False)

    def __post_init__(self) -> None:
        for name in TABLES:
            _tidy(getattr(self, name))

    # -- tables derived from the stored ones ---------------------------------

    @property
    def points(self) -> pd.DataFrame:
        """The units' points: one row per unit, one column per axis.

        Examples
        --------
        >>> import jov
        >>> lines = jov.read_csv("examples/data/discourse.csv", units="speaker",
        ...                      conversation="conversation", order="line")
        >>> model = jov.fit(lines, jov.MeansRotation("group"), window=3)
        >>> model.points[["MR1", "SVD2"]].round(3).head(2)
                   MR1   SVD2
        speaker
        S01      0.141 -0.127
        S02      0.081 -0.121
        """
        return self.units[self.axes]

    @property
    def centroids(self) -> pd.DataFrame:
        """The units' centroids on the node axes: each unit's nodes weighted
        by its connections.

        Examples
        --------
        >>> import jov
        >>> lines = jov.read_csv("examples/data/discourse.csv", units="speaker",
        ...                      conversation="conversation", order="line")
        >>> model = jov.fit(lines, jov.MeansRotation("group"), window=3)
        >>> model.centroids.round(3).head(2)
                   MR1   SVD2
        speaker
        S01      0.136 -0.134
        S02      0.089 -0.116
        """
        node_axes = self.axes[: self.dims]
        table = self.units[[f"{a} centroid" for a in node_axes]]
        table.columns = pd.Index(node_axes, dtype=object)
        return table

    @property
    def groups(self) -> pd.Series:
        """Each unit's group (the group column as str).

        Raises
        ------
        JovError
            When the model has no group column.

        Examples
        --------
        >>> import jov
        >>> lines = jov.read_csv("examples/data/discourse.csv", units="speaker",
        ...                      conversation="conversation", order="line")
        >>> model = jov.fit(lines, jov.MeansRotation("group"), window=3)
        >>> model.groups.value_counts().sort_index()
        group
        guided    20
        open      20
        Name: count, dtype: int64
        """
        return unit_groups(self.units, self.group_column, "Model.groups")

    @property
    def group_names(self) -> list[str]:
        """The groups in jov's order: labels that are all numbers by value,
        others as text (`jov.groups.group_order`); empty without a group column.

        Examples
        --------
        >>> model.group_names  # doctest: +SKIP
        ['2', '9', '10']
        """
        return [] if self.group_column is None else group_order(self.groups)

    @property
    def mean_networks(self) -> pd.DataFrame:
        """Mean line weights of each group (rows: groups, in `group_names` order).

        Empty (no rows) when the model has no group column.

        Examples
        --------
        >>> import jov
        >>> lines = jov.read_csv("examples/data/discourse.csv", units="speaker",
        ...                      conversation="conversation", order="line")
        >>> model = jov.fit(lines, jov.MeansRotation("group"), window=3)
        >>> model.mean_networks.iloc[:, :2].round(3)
        connection  Question & Idea  Question & Claim
        group
        guided                0.115             0.143
        open                  0.142             0.113
        """
        if self.group_column is None:
            return _tidy(pd.DataFrame(columns=self.line_weights.columns, dtype=np.float64))
        table = self.line_weights.groupby(self.groups.to_numpy()).mean().loc[self.group_names]
        table.index.name = self.group_column
        return _tidy(table)

    def network_difference(self, a: str, b: str) -> pd.Series:
        """Mean network of group a minus that of group b, per connection.

        Parameters
        ----------
        a, b : str
            Two groups of the model's group column.

        Returns
        -------
        pandas.Series
            One value per connection, named "a - b".

        Raises
        ------
        JovError
            When the model has no groups or a group is not among them.

        Examples
        --------
        >>> import jov
        >>> lines = jov.read_csv("examples/data/discourse.csv", units="speaker",
        ...                      conversation="conversation", order="line")
        >>> model = jov.fit(lines, jov.MeansRotation("group"), window=3)
        >>> model.network_difference("guided", "open").round(3).head(2)
        connection
        Question & Idea    -0.028
        Question & Claim    0.030
        Name: guided - open, dtype: float64
        """
        if self.group_column is None:
            raise JovError(message("no_groups", function="network_difference"))
        means = self.mean_networks
        a, b = (check_group(g, self.group_names, "network_difference") for g in (a, b))
        out = pd.Series(
            means.loc[a].to_numpy() - means.loc[b].to_numpy(),
            index=means.columns,
            name=f"{a} - {b}",
        )
        return out

    # -- units by label --------------------------------------------------------

    def unit_label_form(self) -> str:
        """How a unit's label is written, shown with the first unit's.

        Returns
        -------
        str
            The first unit's label as Python writes it: 'S01', or
            ('Room 1', 'Alex') when units are named by several columns.

        Examples
        --------
        >>> model.unit_label_form()  # doctest: +SKIP
        "('Room 1', 'Alex')"
        """
        if len(self.units) == 0:
            return "(no units)"
        return repr(self.units.index[0])

    def check_unit(self, unit: Any, function: str) -> Any:
        """`unit` when it labels one unit of the model; otherwise a JovError
        that shows the label form the model expects.

        Parameters
        ----------
        unit : object
            A unit's label: its value, or a tuple of values when units are
            named by several columns.
        function : str
            The name that the message starts with.

        Returns
        -------
        object
            The label, as given.

        Raises
        ------
        JovError
            When no unit has that label, or it names several units (a leading piece of
            a label of several columns).

        Examples
        --------
        >>> model.check_unit("S01", "network")  # doctest: +SKIP
        'S01'
        """
        index = self.units.index
        try:
            found = index.get_loc(unit)
        except (KeyError, TypeError):

            def text(label: Any) -> str:
                return " / ".join(map(str, label)) if isinstance(label, tuple) else str(label)

            by_text = {text(u): u for u in index}
            close = closest(text(unit), list(by_text))
            raise JovError(
                message(
                    "unknown_unit",
                    function=function,
                    unit=unit,
                    form=self.unit_label_form(),
                    close="" if close is None else f" (did you mean {by_text[close]!r}?)",
                )
            ) from None
        if not isinstance(found, (int, np.integer)):
            count = (
                int(np.sum(found))
                if isinstance(found, np.ndarray)
                else len(range(len(index))[found])
            )
            raise JovError(
                message(
                    "partial_unit",
                    function=function,
                    unit=unit,
                    count=count,
                    form=self.unit_label_form(),
                )
            )
        return unit

    # -- text ------------------------------------------------------------------

    def summary(self) -> str:
        """The model in a few lines of text: the data, the window, each node
        axis's share of the variance and fit, and the groups' means on the
        first axis.

        Returns
        -------
        str
            The text, lines separated by newlines.

        Examples
        --------
        >>> import jov
        >>> lines = jov.read_csv("examples/data/discourse.csv", units="speaker",
        ...                      conversation="conversation", order="line")
        >>> model = jov.fit(lines, jov.MeansRotation("group"), window=3)
        >>> print(model.summary())
        40 units (20 guided, 20 open), 10 conversations, 1605 lines, 7 codes
        Stanza window: 3 lines
        <BLANKLINE>
        axis   variance   fit r   95% interval
        MR1       29.8%   0.999   [0.998, 0.999]
        SVD2      27.7%   0.996   [0.996, 0.997]
        the other 19 axes together: 42.5% of the variance
        <BLANKLINE>
        Group means on MR1 (units' standard deviation):
          guided   +0.115  (0.067)
          open     -0.115  (0.065)
        """
        info = self.info
        n_units = len(self.units)
        head = f"{n_units} units"
        if self.group_column is not None:
            sizes = self.groups.value_counts()
            head += " (" + ", ".join(f"{sizes[g]} {g}" for g in self.group_names) + ")"
        head += (
            f", {info.get('n_conversations', '?')} conversations, "
            f"{info.get('n_lines', '?')} lines, {len(self.codes)} codes"
            + (", ordered" if self.ordered else "")
        )
        if self.window == "conversation":
            window = "Stanza window: the whole conversation up to each line"
        else:
            window = f"Stanza window: {self.window} lines"
        if self.forward:
            window += f" back and {self.forward} forward"
        if info.get("suggested_peak") is not None:
            window += (
                f" (ccd_window: coupling peaks at lag {info['suggested_peak']} and has "
                f"halved by lag {info['suggested_window']})"
            )
        share = self.variance["share"].to_numpy()
        out = [head, window, "", "axis   variance   fit r   95% interval"]
        fit = self.fit[["r", "lower", "upper"]].to_numpy(dtype=np.float64)
        for k, axis in enumerate(self.axes[: self.dims]):
            r, lower, upper = fit[k]
            out.append(f"{axis:<6} {share[k]:8.1%}   {r:5.3f}   [{lower:.3f}, {upper:.3f}]")
        rest = len(share) - self.dims
        if rest > 0:
            out.append(
                f"the other {rest} axes together: {share[self.dims :].sum():.1%} of the variance"
            )
        if self.group_column is not None:
            first = self.axes[0]
            out += ["", f"Group means on {first} (units' standard deviation):"]
            along = self.units[first].groupby(self.groups.to_numpy())
            means, sds = along.mean(), along.std(ddof=1)
            for g in self.group_names:
                out.append(f"  {g:<8} {means[g]:+.3f}  ({sds[g]:.3f})")
        return "\n".join(out)

    def __eq__(self, other: object) -> bool:
        """Two models are equal when their settings and every table are the
        same, cell for cell, labels and dtypes included (NaN equals NaN).

        Parameters
        ----------
        other : object
            Another model (anything else is not equal).

        Returns
        -------
        bool
            True for the same settings and tables. A loaded model equals the
            model that was saved; `timing` is not compared.

        Examples
        --------
        >>> model.save("m"); jov.load("m") == model  # doctest: +SKIP
        True
        """
        if not isinstance(other, Model):
            return NotImplemented
        settings = (
            "codes",
            "ordered",
            "window",
            "forward",
            "binary",
            "scale",
            "dims",
            "axes",
            "group_column",
            "group_pairs",
            "metadata",
            "info",
        )
        if any(getattr(self, s) != getattr(other, s) for s in settings):
            return False
        if self.rotation_spec.to_json() != other.rotation_spec.to_json():
            return False
        return all(_same_table(getattr(self, t), getattr(other, t)) for t in TABLES)

    __hash__ = None  # type: ignore[assignment]

    def __repr__(self) -> str:
        return (
            f"<jov.Model: {len(self.units)} units, {len(self.codes)} codes, "
            f"axes {', '.join(self.axes[: self.dims])}, ...>"
        )

    # -- new units ---------------------------------------------------------------

    def project(self, lines: CodedLines) -> pd.DataFrame:
        """Place the units of other coded lines in this model's space.

        Parameters
        ----------
        lines : CodedLines
            Lines holding (at least) this model's codes.

        Returns
        -------
        DataFrame
            Laid out like `model.units`: the same codes, window, scaling,
            centring and rotation give the points; this model's nodes give
            the centroids.

        Raises
        ------
        JovError
            When the lines lack one of the model's codes.
        TypeError
            When `lines` are not coded lines.

        Examples
        --------
        >>> model.project(other_lines)  # doctest: +SKIP
        """
        function = "project"
        check_lines(lines, function)
        missing = [c for c in self.codes if c not in lines.all_codes]
        if missing:
            raise JovError(
                message(
                    "project_codes",
                    function=function,
                    names=names_list(missing),
                    count=len(missing),
                )
            )
        raw = acc.line_weights(
            lines, self.codes, self.window_value(), self.forward, self.ordered, self.binary
        )
        weights = acc.scale_to_unit_length(raw)[0] if self.scale else raw
        centred = weights - self.center.to_numpy()
        points = centred @ self.rotation.to_numpy()
        centroids = self.centroids_of(weights)
        table = lines.unit_table.copy()
        for c in self.metadata:
            if c not in table.columns:
                table[c] = lines.unit_values(c, function).to_numpy()
        return _tidy(units_table(table, self.metadata, self.axes, self.dims, points, centroids))

    lines_behind = talk.lines_behind  # the way back to the talk, in jov/talk.py

    def to_html(self, path: str | Path) -> Path:
        """Write the model as one self-contained interactive HTML page; see
        `jov.view.to_html` (needs bokeh: pip install 'libjov[view]').

        Parameters
        ----------
        path : str or pathlib.Path
            The HTML file to write.

        Returns
        -------
        pathlib.Path
            `path`.

        Examples
        --------
        >>> model.to_html("model.html")  # doctest: +SKIP
        """
        # jov.view comes after the model in the data flow and needs the
        # optional plotting libraries: loaded on first use, as jov.plot is
        return Path(import_module("jov.view").to_html(self, path))

    def centroids_of(self, weights: np.ndarray) -> np.ndarray:
        """The centroids of units with these line weights.

        Parameters
        ----------
        weights : ndarray
            Units x connections, in this model's connection order.

        Returns
        -------
        ndarray
            Units x node axes: each unit's node weights times the nodes.

        Examples
        --------
        >>> model.centroids_of(model.line_weights.to_numpy())  # doctest: +SKIP
        """
        conn = self.connections
        from_ = [self.codes.index(c) for c in conn["from"]]
        to = [self.codes.index(c) for c in conn["to"]]
        nodes = np.array(self.nodes.to_numpy(), dtype=np.float64, order="C")  # writable copy
        return np.asarray(
            _libjov.node_centroids_by_key(
                np.ascontiguousarray(weights, dtype=np.float64), nodes, from_, to
            )
        )

    def window_value(self) -> acc.Window:
        """The window as `fit` takes it: a number of lines or "conversation".

        Returns
        -------
        int or str
            The model's window.

        Examples
        --------
        >>> import jov
        >>> lines = jov.read_csv("examples/data/discourse.csv", units="speaker",
        ...                      conversation="conversation", order="line")
        >>> model = jov.fit(lines, jov.MeansRotation("group"), window=3)
        >>> model.window_value()
        3
        """
        return "conversation" if self.window == "conversation" else int(self.window)

    # -- saving and loading --------------------------------------------------------

    def save(self, path: str | Path, lines: bool = False) -> Path:
        """Write the model into the folder `path` (made if needed). A model
        already there is replaced whole: an interrupted or failed save leaves
        it as it was.

        The folder holds ``model.json`` (the settings and a checksum of every
        table) and the tables as CSV files, readable without jov.

        Parameters
        ----------
        path : str or pathlib.Path
            The folder.
        lines : bool, default False
            Also write the coded lines and their words (``lines.csv``), so
            that the loaded model can show the talk behind its connections
            (`lines_behind`, the page).

        Returns
        -------
        pathlib.Path
            The folder written.

        Examples
        --------
        >>> import jov
        >>> lines = jov.read_csv("examples/data/discourse.csv", units="speaker",
        ...                      conversation="conversation", order="line")
        >>> model = jov.fit(lines, jov.MeansRotation("group"), window=3)
        >>> import tempfile
        >>> folder = model.save(tempfile.mkdtemp() + "/discourse-model")
        >>> sorted(p.name for p in folder.iterdir())[:3]
        ['center.csv', 'connections.csv', 'fit.csv']
        """
        tables = {}
        for name in TABLES:
            table = getattr(self, name)
            frame = table.to_frame().T if isinstance(table, pd.Series) else table
            tables[name] = model_file.table_bytes(frame)
        settings = {
            "format": model_file.FORMAT,
            "format_version": model_file.FORMAT_VERSION,
            "codes": self.codes,
            "ordered": self.ordered,
            "window": self.window,
            "forward": self.forward,
            "binary": self.binary,
            "scale": self.scale,
            "dims": self.dims,
            "axes": self.axes,
            "n_units": len(self.units),
            "unit_columns": list(self.units.index.names),
            "metadata": {c: _kind(self.units[c]) for c in self.metadata},
            "group_column": self.group_column,
            "group_pairs": [list(p) for p in self.group_pairs],
            "rotation_spec": self.rotation_spec.to_json(),
            "info": self.info,
        }
        if lines:
            if self.lines is None:
                key = "lines_on_cluster" if self.info.get("lines_on_cluster") else "no_lines"
                raise JovError(message(key, function="save"))
            table, settings["lines"] = talk.lines_table(self.lines, self.codes)
            # its first column as the index, which table_bytes writes as a column
            tables["lines"] = model_file.table_bytes(table.set_index(table.columns[0]))
        return model_file.write_folder(Path(path), tables, settings)


def _same_table(a: Any, b: Any) -> bool:
    """The same labels (names too), dtypes and cells; NaN equals NaN."""
    if type(a) is not type(b) or not a.equals(b) or list(a.index.names) != list(b.index.names):
        return False
    if isinstance(a, pd.DataFrame):
        return bool(
            a.columns.name == b.columns.name
            and [str(t) for t in a.dtypes] == [str(t) for t in b.dtypes]
        )
    return bool(a.name == b.name and a.dtype == b.dtype)


def check_lines(lines: object, function: str) -> None:
    """Coded lines, not a table that has yet to become them: a TypeError that
    says how to make them."""
    if not isinstance(lines, CodedLines):
        kind = "a pandas DataFrame" if isinstance(lines, pd.DataFrame) else type(lines).__name__
        raise TypeError(message("not_lines", function=function, kind=kind))


def _tidy(table: Any) -> Any:
    """Labels as object indexes of str, whatever pandas would infer, so that a
    fitted model and a loaded one have the same tables."""

    def plain(index: pd.Index) -> pd.Index:
        if isinstance(index, pd.MultiIndex):
            return pd.MultiIndex.from_arrays(
                [np.asarray(index.get_level_values(i), dtype=object) for i in range(index.nlevels)],
                names=index.names,
            )
        return pd.Index(np.asarray(index, dtype=object), dtype=object, name=index.name)

    table.index = plain(table.index)
    if isinstance(table, pd.DataFrame):
        table.columns = plain(table.columns)
    return table


def _kind(column: pd.Series) -> str:
    """How a metadata column is saved: "text", "bool" or its numeric dtype."""
    if column.dtype.kind in "iuf":
        return str(column.dtype)
    return "bool" if column.dtype.kind == "b" else "text"


def _metadata_frame(columns: dict[str, np.ndarray], index: pd.Index) -> pd.DataFrame:
    """Unit metadata as a table; text columns become object columns of str."""
    frame = pd.DataFrame(index=index)
    for name, values in columns.items():
        kind = values.dtype.kind
        frame[name] = pd.Series(
            values
            if kind in "biuf"
            else np.asarray(values, dtype=object).astype(str).astype(object),
            index=index,
            dtype=None if kind in "biuf" else object,
        )
    return frame


def units_table(
    metadata_table: pd.DataFrame,
    metadata: list[str],
    axes: list[str],
    dims: int,
    points: np.ndarray,
    centroids: np.ndarray,
) -> pd.DataFrame:
    table = _metadata_frame(
        {c: metadata_table[c].to_numpy() for c in metadata}, metadata_table.index
    )
    # One block for the points and centroids: adding hundreds of columns one
    # by one fragments the frame.
    columns = list(axes) + [f"{axis} centroid" for axis in axes[:dims]]
    values = np.hstack([points[:, : len(axes)], centroids[:, :dims]])
    return pd.concat([table, pd.DataFrame(values, index=table.index, columns=columns)], axis=1)


def load(path: str | Path) -> Model:
    """Read a model written by `Model.save`, checked whole before it is used.

    Parameters
    ----------
    path : str or Path
        The model's folder.

    Returns
    -------
    Model
        The saved model; it compares equal (``==``) to the model that was
        saved.

    Raises
    ------
    ModelFileError
        When the folder is not a saved model, was saved in another format
        version, or is damaged: a missing, linked, oversized or changed file,
        a setting of the wrong JSON type, rows or columns that do not match
        their labels, or tables that do not belong to one model (points that
        are not the centred line weights times the rotation, centroids that
        are not the nodes weighted by the line weights). The message names
        the file and what is wrong.

    Examples
    --------
    >>> model.save("my-model")  # doctest: +SKIP
    >>> jov.load("my-model") == model  # doctest: +SKIP
    True
    """
    function = "jov.load"
    path = Path(path)

    def fail(file: str, detail: str) -> ModelFileError:
        return ModelFileError(
            message("load_table", function=function, path=path, file=file, detail=detail)
        )

    settings, tables = model_file.read_folder(
        path, function, lambda found: _declared(_Settings(found, fail))
    )
    model = _from_tables(_Settings(settings, fail), tables, fail)
    _check_identities(
        model,
        lambda file, detail, error: ModelFileError(
            message(
                "load_identity", function=function, path=path, file=file, detail=detail, error=error
            )
        ),
    )
    if "lines" in tables:  # saved with save(..., lines=True)
        try:
            model.lines = talk.lines_from_table(
                tables["lines"],
                settings["lines"],
                model.codes,
                model.units.index,
                str(path / "lines.csv"),
            )
        except (KeyError, ValueError, TypeError, IndexError) as e:
            raise fail("lines.csv", f"{type(e).__name__}: {e}") from None
    return model


class _Settings:
    """model.json's settings, each read with its JSON type checked."""

    def __init__(self, found: dict[str, Any], fail: Any) -> None:
        self.found, self.fail = found, fail

    def get(self, name: str, ok: Any, what: str) -> Any:
        if name not in self.found:
            raise self.fail(model_file.SETTINGS, f'no setting "{name}"')
        value = self.found[name]
        if not ok(value):
            raise self.fail(
                model_file.SETTINGS, f'setting "{name}" must be {what}; got {brief(value)}'
            )
        return value

    @property
    def codes(self) -> list[str]:
        codes: list[str] = self.get(
            "codes", lambda v: _names(v) and len(v) >= 2, "a list of two or more distinct names"
        )
        for code in codes:
            if any(j in code for j in JOINERS):
                raise self.fail(
                    model_file.SETTINGS,
                    f"code {quoted(code)} holds what joins two codes in a connection's name",
                )
        return codes

    @property
    def ordered(self) -> bool:
        return bool(self.get("ordered", _is_bool, "true or false"))

    @property
    def axes(self) -> list[str]:
        return list(
            self.get("axes", lambda v: _names(v) and len(v) >= 1, "a list of distinct axis names")
        )

    @property
    def dims(self) -> int:
        most = len(self.axes)
        return int(
            self.get(
                "dims",
                lambda v: is_whole(v) and 1 <= v <= most,
                f"a whole number from 1 to {most} (the number of axes)",
            )
        )

    @property
    def unit_columns(self) -> list[str]:
        return list(
            self.get(
                "unit_columns",
                lambda v: _names(v) and len(v) >= 1,
                "a list of distinct column names",
            )
        )

    @property
    def metadata(self) -> dict[str, str]:
        kinds: dict[str, str] = self.get(
            "metadata",
            lambda v: isinstance(v, dict) and all(_metadata_kind(k) for k in v.values()),
            'an object of column kinds ("text", "bool" or a numeric dtype such as "float64")',
        )
        return kinds

    @property
    def n_units(self) -> int:
        if "n_units" in self.found:
            return int(self.get("n_units", lambda v: is_whole(v) and v >= 1, "a whole number >= 1"))
        # saved before the count was written: a model has no more units than lines
        info = self.get("info", lambda v: isinstance(v, dict), "an object")
        lines = info.get("n_lines")
        if not (is_whole(lines) and lines >= 1):
            raise self.fail(model_file.SETTINGS, 'no setting "n_units"')
        return int(lines)


def _is_bool(value: object) -> bool:
    return isinstance(value, bool)


def _names(value: object) -> bool:
    """A JSON list of distinct strings."""
    return (
        isinstance(value, list)
        and all(isinstance(v, str) for v in value)
        and len(set(value)) == len(value)
    )


def _metadata_kind(kind: object) -> bool:
    if kind in ("text", "bool"):
        return True
    try:
        return isinstance(kind, str) and np.dtype(kind).kind in "iuf"
    except TypeError:
        return False


def _scalar(value: object) -> bool:
    return value is None or isinstance(value, (str, bool, int, float))


def _declared(settings: _Settings) -> dict[str, model_file.TableShape]:
    """Every table's shape as the settings declare it, to bound its size."""
    codes, axes, dims = settings.codes, settings.axes, settings.dims
    units, n_units = settings.unit_columns, settings.n_units
    metadata = settings.metadata
    names = acc.connections(codes, settings.ordered).names
    longest = max(len(str(n).encode()) for n in [*codes, *axes, *units, *metadata, *names])
    header = 64 + 2 * (longest + 4) * (len(units) + len(metadata) + len(axes) + dims + len(names))
    texts = sum(kind == "text" for kind in metadata.values())
    shape = model_file.TableShape
    return {
        "units": shape(
            n_units, len(metadata) - texts + len(axes) + dims, len(units) + texts, header
        ),
        "line_weights": shape(n_units, len(names), len(units), header),
        "nodes": shape(len(codes), dims, 1, header),
        "connections": shape(len(names), 0, 3, header),
        "rotation": shape(len(names), len(axes), 1, header),
        "center": shape(1, len(names), 1, header),
        "variance": shape(len(axes), 3, 1, header),
        "fit": shape(dims, 3, 1, header),
    }


def _from_tables(settings: _Settings, tables: dict[str, pd.DataFrame], fail: Any) -> Model:
    codes, ordered, axes, dims = settings.codes, settings.ordered, settings.axes, settings.dims
    unit_columns, metadata = settings.unit_columns, settings.metadata
    window = settings.get(
        "window",
        lambda v: v == "conversation" or (is_whole(v) and v >= 1),
        'a whole number >= 1 or "conversation"',
    )
    forward = settings.get(
        "forward",
        lambda v: is_whole(v) and v >= 0 and not (ordered and v),
        "a whole number >= 0 (0 when ordered)",
    )
    binary = settings.get("binary", _is_bool, "true or false")
    scale = settings.get("scale", _is_bool, "true or false")
    group_column = settings.get(
        "group_column",
        lambda v: v is None or (isinstance(v, str) and v in metadata),
        "null or one of the metadata columns",
    )
    group_pairs = settings.get(
        "group_pairs",
        lambda v: (
            isinstance(v, list)
            and all(
                isinstance(p, list) and len(p) == 2 and all(isinstance(g, str) for g in p)
                for p in v
            )
        ),
        "a list of pairs of group names",
    )
    info = settings.get(
        "info",
        lambda v: isinstance(v, dict) and all(_scalar(x) for x in v.values()),
        "an object of numbers and texts",
    )
    saved_rotation = settings.get("rotation_spec", lambda v: True, "")
    try:
        choice = rotation_from_json(saved_rotation)
    except (ValueError, TypeError, KeyError) as e:
        raise fail(model_file.SETTINGS, str(e)) from None
    n_units = settings.n_units if "n_units" in settings.found else None
    clash = set(unit_columns) & set(metadata) or (set(unit_columns) | set(metadata)) & set(
        [*axes, *(f"{a} centroid" for a in axes[:dims])]
    )
    if clash:
        raise fail(model_file.SETTINGS, f"column {quoted(sorted(clash)[0])} is named twice")
    conn = acc.connections(codes, ordered)
    names = conn.names

    # units.csv: its labels give the units' order; every other table is
    # matched to these labels and to the connections', codes' and axes' names.
    u = tables["units"]
    value_columns = axes + [f"{a} centroid" for a in axes[:dims]]
    _header(u, "units.csv", [*unit_columns, *metadata, *value_columns], fail, ordered_as=True)
    labels = _labels(u, unit_columns, "units.csv", fail)
    if n_units is not None and len(labels) != n_units:
        raise fail("units.csv", f"{len(labels)} rows, but model.json declares {n_units} units")
    index = _unit_index(labels, unit_columns)
    columns: dict[str, np.ndarray] = {}
    for c, kind in metadata.items():
        col = u[c].to_numpy(dtype=object)
        if kind == "text":
            columns[c] = col
        elif kind == "bool":
            bad = [k for k, v in enumerate(col) if v not in ("True", "False")]
            if bad:
                raise fail(
                    "units.csv",
                    f"row {bad[0] + 2}, column {quoted(c)}: {col[bad[0]]!r} is not True or False",
                )
            columns[c] = col == "True"
        else:
            numbers = _numbers(u, c, "units.csv", fail)
            if np.dtype(kind).kind in "iu":
                info_ = np.iinfo(np.dtype(kind))
                wrong = np.flatnonzero(
                    ~(
                        (numbers == np.round(numbers))
                        & (numbers >= info_.min)
                        & (numbers <= info_.max)
                    )
                )
                if len(wrong):
                    raise fail(
                        "units.csv",
                        f"row {wrong[0] + 2}, column {quoted(c)}: "
                        f"{brief(u[c].iloc[wrong[0]])} is not a whole number "
                        f"of type {kind}",
                    )
            columns[c] = numbers.astype(kind)
    values = _matrix(u, value_columns, "units.csv", fail)
    units = pd.concat(
        [_metadata_frame(columns, index), pd.DataFrame(values, index=index, columns=value_columns)],
        axis=1,
    )

    lw_t = tables["line_weights"]
    _header(lw_t, "line_weights.csv", [*unit_columns, *names], fail)
    lw_rows = _match(
        _labels(lw_t, unit_columns, "line_weights.csv", fail),
        labels,
        "line_weights.csv",
        "unit",
        fail,
    )
    lw = pd.DataFrame(
        _matrix(lw_t, names, "line_weights.csv", fail)[lw_rows],
        index=index,
        columns=pd.Index(names, name="connection"),
    )

    c_t = tables["connections"]
    _header(c_t, "connections.csv", ["connection", "from", "to"], fail, ordered_as=True)
    c_rows = _match(
        _labels(c_t, ["connection"], "connections.csv", fail),
        names,
        "connections.csv",
        "connection",
        fail,
    )
    expected = [(codes[f], codes[t]) for f, t in zip(conn.from_.tolist(), conn.to.tolist())]
    found = list(
        zip(c_t["from"].to_numpy(dtype=object)[c_rows], c_t["to"].to_numpy(dtype=object)[c_rows])
    )
    for name, want, got in zip(names, expected, found):
        if tuple(got) != want:
            raise fail(
                "connections.csv",
                f"connection {quoted(name)} joins {got[0]!r} and "
                f"{got[1]!r}, not {want[0]!r} and {want[1]!r}",
            )

    def by_label(
        table: str, label: str, rows: list[str], columns: list[str], what: str
    ) -> np.ndarray:
        t = tables[table]
        file = f"{table}.csv"
        _header(t, file, [label, *columns], fail)
        order = _match(_labels(t, [label], file, fail), rows, file, what, fail)
        # the statistics may be NaN (a fit r of constant points); the rest never are
        return _matrix(t, columns, file, fail, finite=table not in ("variance", "fit"))[order]

    names_index = pd.Index(names, name="connection")
    nodes = pd.DataFrame(
        by_label("nodes", "code", codes, axes[:dims], "code"),
        index=pd.Index(codes, name="code"),
        columns=axes[:dims],
    )
    rotation = pd.DataFrame(
        by_label("rotation", "connection", names, axes, "connection"),
        index=names_index,
        columns=pd.Index(axes, name="axis"),
    )
    center = pd.Series(
        by_label("center", "index", ["mean"], names, "row")[0], index=names_index, name="mean"
    )
    variance = pd.DataFrame(
        by_label("variance", "axis", axes, ["eigenvalue", "variance", "share"], "axis"),
        index=pd.Index(axes, name="axis"),
        columns=["eigenvalue", "variance", "share"],
    )
    fit = pd.DataFrame(
        by_label("fit", "axis", axes[:dims], ["r", "lower", "upper"], "axis"),
        index=pd.Index(axes[:dims], name="axis"),
        columns=["r", "lower", "upper"],
    )
    return Model(
        codes=list(codes),
        ordered=ordered,
        window=window,
        forward=int(forward),
        binary=binary,
        scale=scale,
        dims=dims,
        axes=axes,
        units=units,
        nodes=nodes,
        line_weights=lw,
        connections=pd.DataFrame(
            {"from": [f for f, _ in expected], "to": [t for _, t in expected]}, index=names_index
        ),
        rotation=rotation,
        center=center,
        variance=variance,
        fit=fit,
        rotation_spec=choice,
        group_column=group_column,
        group_pairs=[(a, b) for a, b in group_pairs],
        metadata=list(metadata),
        info=dict(info),
    )


def _header(
    table: pd.DataFrame, file: str, columns: list[str], fail: Any, ordered_as: bool = False
) -> None:
    """The table's columns: these, in this order (`ordered_as`) or in any."""
    found = [str(c) for c in table.columns]
    if (
        (found != columns)
        if ordered_as
        else (sorted(found) != sorted(columns) or len(set(found)) != len(found))
    ):
        missing = [c for c in columns if c not in found]
        extra = [c for c in found if c not in columns]
        detail = (
            f"no column {quoted(missing[0])}"
            if missing
            else f"an unexpected column {quoted(extra[0])}"
            if extra
            else "its columns are out of order or named twice"
        )
        raise fail(file, detail)


def _labels(table: pd.DataFrame, columns: list[str], file: str, fail: Any) -> list[Any]:
    """Each row's label (a tuple for several columns), every label once."""
    columns_values = [table[c].to_numpy(dtype=object) for c in columns]
    labels = list(columns_values[0]) if len(columns_values) == 1 else list(zip(*columns_values))
    seen: dict[Any, int] = {}
    for k, label in enumerate(labels):
        if label in seen:
            raise fail(file, f"rows {seen[label] + 2} and {k + 2} have one label {label!r}")
        seen[label] = k
    return labels


def _match(found: list[Any], wanted: list[Any], file: str, what: str, fail: Any) -> np.ndarray:
    """The row of `found` that holds each label of `wanted`: rows are matched
    by their labels, never by their place."""
    place = {label: k for k, label in enumerate(found)}
    missing = [w for w in wanted if w not in place]
    if missing or len(found) != len(wanted):
        extra = [f for f in found if f not in set(wanted)]
        detail = (
            f"no row for {what} {missing[0]!r}"
            if missing
            else f"a row for an unknown {what} {extra[0]!r}"
        )
        raise fail(file, detail)
    return np.array([place[w] for w in wanted], dtype=np.intp)


def _unit_index(labels: list[Any], unit_columns: list[str]) -> pd.Index:
    if len(unit_columns) == 1:
        return pd.Index(np.array(labels, dtype=object), dtype=object, name=unit_columns[0])
    return pd.MultiIndex.from_tuples(labels, names=unit_columns)


def _numbers(table: pd.DataFrame, column: str, file: str, fail: Any) -> np.ndarray:
    # float() of each cell: correctly rounded, so 17 digits give back the same double
    cells = table[column].to_numpy(dtype=object)
    out = np.empty(len(cells), dtype=np.float64)
    for k, cell in enumerate(cells):
        try:
            out[k] = float(cell)
        except ValueError:
            raise fail(
                file, f"row {k + 2}, column {quoted(column)}: {brief(cell)} is not a number"
            ) from None
    return out


def _matrix(
    table: pd.DataFrame, columns: list[str], file: str, fail: Any, finite: bool = True
) -> np.ndarray:
    """The columns' numbers; each finite, as in every fitted model, unless
    `finite` is False."""
    if not columns:
        return np.zeros((len(table), 0))
    values = np.column_stack([_numbers(table, c, file, fail) for c in columns])
    if finite and not np.isfinite(values).all():
        row, column = (int(k) for k in np.argwhere(~np.isfinite(values))[0])
        raise fail(
            file,
            f"row {row + 2}, column {quoted(columns[column])}: "
            f"{brief(table[columns[column]].iloc[row])} is not a finite number",
        )
    return values


def _check_identities(model: Model, fail: Any) -> None:
    """What holds in every model, to rounding: the center is the line
    weights' mean, the points are the centred line weights times the rotation,
    the centroids are the nodes weighted by the line weights, and the
    variance table is the points' variance."""
    weights = model.line_weights.to_numpy(dtype=np.float64)
    points = model.points.to_numpy(dtype=np.float64)
    center = model.center.to_numpy()
    checks = [
        (
            "center.csv",
            "the center is not the mean of the line weights",
            weights.mean(axis=0) if len(weights) else center,
            center,
        ),
        (
            "units.csv",
            "the points are not the centred line weights times the rotation",
            (weights - center) @ model.rotation.to_numpy(),
            points,
        ),
        (
            "units.csv",
            "the centroids are not the nodes weighted by the units' line weights",
            model.centroids_of(weights),
            model.centroids.to_numpy(dtype=np.float64),
        ),
        (
            "variance.csv",
            "the variance column is not the points' variance on each axis",
            points.var(axis=0, ddof=1) if len(points) > 1 else np.zeros(len(model.axes)),
            model.variance["variance"].to_numpy(),
        ),
    ]
    for file, detail, expected, found in checks:
        scale = max(1.0, float(np.nanmax(np.abs(found), initial=0.0)))
        error = np.abs(expected - found)
        error = np.where(np.isnan(error), np.inf, error)
        bad = ~((error <= 1e-9 * scale) | (np.isnan(expected) & np.isnan(found)))
        if bad.any():
            raise fail(file, detail, float(np.nanmax(np.where(bad, error, 0.0))))
