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
from .data import CodedLines
from .errors import JovError, ModelFileError, message, names_list
from .model_file import TABLES
from .rotations import Rotation, rotation_from_json


@dataclass(eq=False)
class Model:
    """A fitted network model. Tables are pandas DataFrames labelled by unit,
    code, connection and axis names; see the README for every column."""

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
        return self.units[self.axes]

    @property
    def centroids(self) -> pd.DataFrame:
        node_axes = self.axes[:self.dims]
        table = self.units[[f"{a} centroid" for a in node_axes]]
        table.columns = pd.Index(node_axes, dtype=object)
        return table

    @property
    def groups(self) -> pd.Series:
        """Each unit's group (the group column as str)."""
        if self.group_column is None:
            raise JovError(message("no_groups", function="Model.groups"))
        return self.units[self.group_column].astype(str)

    @property
    def mean_networks(self) -> pd.DataFrame:
        """Mean line weights of each group (rows: groups, sorted)."""
        if self.group_column is None:
            return _tidy(pd.DataFrame(columns=self.line_weights.columns, dtype=np.float64))
        table = self.line_weights.groupby(self.groups.to_numpy(), sort=True).mean()
        table.index.name = self.group_column
        return _tidy(table)

    def network_difference(self, a: str, b: str) -> pd.Series:
        """Mean network of group a minus that of group b, per connection."""
        means = self.mean_networks
        if self.group_column is None:
            raise JovError(message("no_groups", function="network_difference"))
        for g in (a, b):
            if g not in means.index:
                raise JovError(message("unknown_group_name", function="network_difference",
                                       group=g, groups=names_list(list(means.index))))
        out = pd.Series(means.loc[a].to_numpy() - means.loc[b].to_numpy(), index=means.columns,
                        name=f"{a} - {b}")
        return out

    # -- text ------------------------------------------------------------------

    def summary(self) -> str:
        info = self.info
        n_units = len(self.units)
        head = f"{n_units} units"
        if self.group_column is not None:
            sizes = self.groups.value_counts().sort_index()
            head += " (" + ", ".join(f"{n} {g}" for g, n in sizes.items()) + ")"
        head += (f", {info.get('n_conversations', '?')} conversations, "
                 f"{info.get('n_lines', '?')} lines, {len(self.codes)} codes"
                 + (", ordered" if self.ordered else ""))
        if self.window == "conversation":
            window = "Stanza window: the whole conversation up to each line"
        else:
            window = f"Stanza window: {self.window} lines"
        if self.forward:
            window += f" back and {self.forward} forward"
        if info.get("suggested_peak") is not None:
            window += (f" (ccd_window: coupling peaks at lag {info['suggested_peak']} and has "
                       f"halved by lag {info['suggested_window']})")
        share = self.variance["share"].to_numpy()
        out = [head, window, "", "axis   variance   fit r   95% interval"]
        fit = self.fit[["r", "lower", "upper"]].to_numpy(dtype=np.float64)
        for k, axis in enumerate(self.axes[:self.dims]):
            r, lower, upper = fit[k]
            out.append(f"{axis:<6} {share[k]:8.1%}   {r:5.3f}   "
                       f"[{lower:.3f}, {upper:.3f}]")
        rest = len(share) - self.dims
        if rest > 0:
            out.append(f"the other {rest} axes together: {share[self.dims:].sum():.1%} "
                       "of the variance")
        if self.group_column is not None:
            first = self.axes[0]
            out += ["", f"Group means on {first} (units' standard deviation):"]
            along = self.units[first].groupby(self.groups.to_numpy(), sort=True)
            for g, mean, sd in zip(along.mean().index, along.mean(), along.std(ddof=1)):
                out.append(f"  {g:<8} {mean:+.3f}  ({sd:.3f})")
        return "\n".join(out)

    def __repr__(self) -> str:
        return (f"<jov.Model: {len(self.units)} units, {len(self.codes)} codes, "
                f"axes {', '.join(self.axes[:self.dims])}, ...>")

    # -- new units ---------------------------------------------------------------

    def project(self, lines: CodedLines) -> pd.DataFrame:
        """Place the units of other coded lines in this model's space: the same
        codes, window, scaling, centring and rotation; centroids from this
        model's nodes. Returns a table laid out like `model.units`."""
        function = "project"
        missing = [c for c in self.codes if c not in lines.all_codes]
        if missing:
            raise JovError(message("project_codes", function=function,
                                   names=names_list(missing)))
        raw = acc.line_weights(lines, self.codes, self.window_value(), self.forward,
                               self.ordered, self.binary)
        weights = acc.scale_to_unit_length(raw)[0] if self.scale else raw
        centred = weights - self.center.to_numpy()
        points = centred @ self.rotation.to_numpy()
        conn = self.connections
        from_ = [self.codes.index(c) for c in conn["from"]]
        to = [self.codes.index(c) for c in conn["to"]]
        nodes = np.array(self.nodes.to_numpy(), dtype=np.float64, order="C")  # writable copy
        centroids = _libjov.node_centroids_by_key(weights, nodes, from_, to)
        table = lines.unit_table.copy()
        for c in self.metadata:
            if c not in table.columns:
                table[c] = lines.unit_values(c, function).to_numpy()
        return _tidy(units_table(table, self.metadata, self.axes, self.dims, points, centroids))

    lines_behind = talk.lines_behind  # the way back to the talk, in jov/talk.py

    def to_html(self, path: str | Path) -> Path:
        """Write the model as one self-contained interactive HTML page; see
        `jov.view.to_html` (needs bokeh: pip install 'libjov[view]').

        Examples
        --------
        >>> model.to_html("model.html")  # doctest: +SKIP
        """
        # jov.view comes after the model in the data flow and needs the
        # optional plotting libraries: loaded on first use, as jov.plot is
        return Path(import_module("jov.view").to_html(self, path))

    def window_value(self) -> acc.Window:
        return "conversation" if self.window == "conversation" else int(self.window)

    # -- saving and loading --------------------------------------------------------

    def save(self, path: str | Path, lines: bool = False) -> Path:
        """Write the model into the folder `path` (made if needed). A model
        already there is replaced whole: an interrupted or failed save leaves
        it as it was. `lines=True` adds the coded lines and their words
        (lines.csv), so that the loaded model can show the talk behind its
        connections."""
        tables = {}
        for name in TABLES:
            table = getattr(self, name)
            frame = table.to_frame().T if isinstance(table, pd.Series) else table
            tables[name] = model_file.table_bytes(frame)
        settings = {
            "format": model_file.FORMAT, "format_version": model_file.FORMAT_VERSION,
            "codes": self.codes, "ordered": self.ordered, "window": self.window,
            "forward": self.forward, "binary": self.binary, "scale": self.scale,
            "dims": self.dims, "axes": self.axes,
            "unit_columns": list(self.units.index.names),
            "metadata": {c: _kind(self.units[c]) for c in self.metadata},
            "group_column": self.group_column,
            "group_pairs": [list(p) for p in self.group_pairs],
            "rotation_spec": self.rotation_spec.to_json(),
            "info": self.info,
        }
        if lines:
            if self.lines is None:
                raise JovError(message("no_lines", function="save"))
            table, settings["lines"] = talk.lines_table(self.lines, self.codes)
            # its first column as the index, which table_bytes writes as a column
            tables["lines"] = model_file.table_bytes(table.set_index(table.columns[0]))
        return model_file.write_folder(Path(path), tables, settings)


def _tidy(table: Any) -> Any:
    """Labels as object indexes of str, whatever pandas would infer, so that a
    fitted model and a loaded one have the same tables."""
    def plain(index: pd.Index) -> pd.Index:
        if isinstance(index, pd.MultiIndex):
            return pd.MultiIndex.from_arrays(
                [np.asarray(index.get_level_values(i), dtype=object)
                 for i in range(index.nlevels)], names=index.names)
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
        frame[name] = pd.Series(values if kind in "biuf" else
                                np.asarray(values, dtype=object).astype(str).astype(object),
                                index=index, dtype=None if kind in "biuf" else object)
    return frame


def units_table(metadata_table: pd.DataFrame, metadata: list[str], axes: list[str], dims: int,
                points: np.ndarray, centroids: np.ndarray) -> pd.DataFrame:
    table = _metadata_frame({c: metadata_table[c].to_numpy() for c in metadata},
                            metadata_table.index)
    # One block for the points and centroids: adding hundreds of columns one
    # by one fragments the frame.
    columns = list(axes) + [f"{axis} centroid" for axis in axes[:dims]]
    values = np.hstack([points[:, :len(axes)], centroids[:, :dims]])
    return pd.concat([table, pd.DataFrame(values, index=table.index, columns=columns)], axis=1)


def _floats(column: pd.Series) -> np.ndarray:
    # float() of each cell: correctly rounded, so 17 digits give back the same double
    return np.array([float(v) for v in column.to_numpy(dtype=object)], dtype=np.float64)


def load(path: str | Path) -> Model:
    """Read a model written by `Model.save`."""
    function = "jov.load"
    path = Path(path)
    settings, tables = model_file.read_folder(path, function)
    try:
        model = _from_tables(settings, tables)
        if "lines" in tables:
            model.lines = talk.lines_from_table(tables["lines"], settings["lines"], model.codes,
                                                model.units.index, str(path / "lines.csv"))
        return model
    except ModelFileError:
        raise
    except (KeyError, ValueError, TypeError, IndexError) as e:
        raise ModelFileError(message("damaged", function=function, path=path,
                                     detail=f"{type(e).__name__}: {e}")) from None


def _from_tables(settings: dict[str, Any], tables: dict[str, pd.DataFrame]) -> Model:
    axes: list[str] = settings["axes"]
    dims: int = settings["dims"]
    unit_columns: list[str] = settings["unit_columns"]
    metadata: dict[str, str] = settings["metadata"]

    def unit_index(frame: pd.DataFrame) -> pd.Index:
        if len(unit_columns) == 1:
            return pd.Index(frame[unit_columns[0]].to_numpy(dtype=object), dtype=object,
                            name=unit_columns[0])
        return pd.MultiIndex.from_arrays([frame[c].to_numpy(dtype=object)
                                          for c in unit_columns], names=unit_columns)

    def float_table(frame: pd.DataFrame, index: pd.Index, columns: list[str]) -> pd.DataFrame:
        values = np.column_stack([_floats(frame[c]) for c in columns]) if columns \
            else np.zeros((len(frame), 0))
        return pd.DataFrame(values, index=index, columns=pd.Index(columns))

    u = tables["units"]
    index = unit_index(u)
    columns: dict[str, np.ndarray] = {}
    for c, dtype in metadata.items():
        col = u[c].to_numpy(dtype=object)
        if dtype == "text":
            columns[c] = col
        elif dtype == "bool":
            columns[c] = np.array([v == "True" for v in col])
        else:
            columns[c] = _floats(u[c]).astype(dtype)
    units = _metadata_frame(columns, index)
    value_columns = axes + [f"{a} centroid" for a in axes[:dims]]
    values = float_table(u, index, value_columns)
    units = pd.concat([units, values], axis=1)

    conn = tables["connections"]
    names = pd.Index(conn["connection"].to_numpy(dtype=object), dtype=object, name="connection")
    lw = float_table(tables["line_weights"], index, list(names))
    lw.columns = names
    nodes_t = tables["nodes"]
    nodes = float_table(nodes_t, pd.Index(nodes_t["code"].to_numpy(dtype=object), dtype=object,
                                          name="code"), axes[:dims])
    rot_t = tables["rotation"]
    rotation = float_table(rot_t, names, axes)
    rotation.columns = pd.Index(axes, name="axis")
    center_t = tables["center"]
    center = pd.Series(np.array([float(center_t[c].iloc[0]) for c in names]), index=names,
                       name="mean")
    var_t = tables["variance"]
    axis_index = pd.Index(var_t["axis"].to_numpy(dtype=object), dtype=object, name="axis")
    variance = float_table(var_t, axis_index, ["eigenvalue", "variance", "share"])
    fit_t = tables["fit"]
    fit = float_table(fit_t, pd.Index(fit_t["axis"].to_numpy(dtype=object), dtype=object,
                                      name="axis"), ["r", "lower", "upper"])
    window = settings["window"]
    return Model(
        codes=list(settings["codes"]), ordered=bool(settings["ordered"]),
        window=window if window == "conversation" else int(window),
        forward=int(settings["forward"]), binary=bool(settings["binary"]),
        scale=bool(settings["scale"]), dims=dims, axes=axes, units=units, nodes=nodes,
        line_weights=lw,
        connections=pd.DataFrame({"from": conn["from"].to_numpy(dtype=object),
                                  "to": conn["to"].to_numpy(dtype=object)}, index=names),
        rotation=rotation, center=center, variance=variance, fit=fit,
        rotation_spec=rotation_from_json(settings["rotation_spec"]),
        group_column=settings["group_column"],
        group_pairs=[(str(a), str(b)) for a, b in settings["group_pairs"]],
        metadata=list(metadata), info=dict(settings["info"]))
