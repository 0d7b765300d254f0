"""The way back from a connection to the talk that made it.

A unit's raw line weight for one connection is a sum over its lines: each
line's window adds the connection's count in that window. `lines_behind`
lists those windows, one row each, with the lines of the window that make
the connection and their words, so that a reader can go from a thick line
of a network to the talk behind it. The counts follow the accumulation
exactly (the same window bounds, the same blocks of earlier and later lines
left out, the same binary clamp), so that the rows' weights add up to the
line weights.

The lines also travel with a saved model: `lines_table` turns them into one
table (with the settings needed to read it back) and `lines_from_table`
rebuilds them.
"""

from __future__ import annotations

from dataclasses import replace
from typing import Any, Protocol

import numpy as np
import pandas as pd

from .accumulate import UNBOUNDED, Window, window_back
from .data import CodedLines
from .errors import JovError, did_you_mean, message, quoted
from .groups import check_group


class Fitted(Protocol):
    """What the way back needs of a model (jov.Model has it)."""

    codes: list[str]
    ordered: bool
    forward: int
    binary: bool
    connections: pd.DataFrame
    units: pd.DataFrame
    group_column: str | None
    lines: CodedLines | None
    info: dict[str, Any]

    def window_value(self) -> Window: ...

    def check_unit(self, unit: Any, function: str) -> Any: ...


COLUMNS = ["conversation", "line", "unit", "lines", "units", "codes", "text", "weight"]


def lines_behind(
    model: Fitted,
    connection: str,
    unit: Any = None,
    group: Any = None,
    function: str = "lines_behind",
) -> pd.DataFrame:
    """The windows of talk that add to one connection's line weight.

    One row per window (a line and the lines around it that its count
    reaches) with a nonzero count of `connection`, for `unit` (its
    label in ``model.units``' index), for every unit of `group`, or for
    all units. Needs the model's lines: a fitted model has them, a loaded
    one when it was saved with ``save(path, lines=True)``.

    Parameters
    ----------
    model : jov.Model
        A fitted model, or a loaded one saved with its lines.
    connection : str
        A connection name as in ``model.line_weights``' columns, such as
        ``"Claim & Evidence"`` or, when ordered, ``"Claim > Evidence"``.
    unit : optional
        One unit's label.
    group : optional
        One group of the model's group column.
    function : str, default "lines_behind"
        The name that messages begin with.

    Returns
    -------
    pandas.DataFrame
        In conversation and line order: ``conversation``; ``line``, the
        window's own line (its value of the order column, or its place
        in the conversation from 1); ``unit``, that line's unit;
        ``lines``, the lines of the window that make the connection
        (a tuple of line values; the window's own line among them when
        it takes part); ``units``, who said each of them; in ordered
        models ``ground``, those of them that carry the ground code (the
        line itself too when it carries both codes), the window's own line
        being the response; ``codes``,
        per line of ``lines`` the connection's codes it carries;
        ``text``, their words (None without text); ``weight``, what the
        window adds to the unit's raw (unscaled) line weight. The
        weights of a unit add up to that line weight.

    Raises
    ------
    JovError
        For a model without its lines, an unknown connection, unit or
        group, or both a unit and a group.

    Examples
    --------
    >>> import jov
    >>> lines = jov.read_csv("examples/data/discourse.csv", units="speaker",
    ...                      conversation="conversation", order="line", text="utterance")
    >>> model = jov.fit(lines, jov.MeansRotation("group"), window=3)
    >>> rows = model.lines_behind("Claim & Evidence", unit="S03")
    >>> len(rows), float(rows["weight"].sum())  # S03's raw line weight
    (27, 27.0)
    >>> print(rows.loc[0, ["conversation", "line", "lines", "units"]].to_string())
    conversation                 C01
    line                           7
    lines                  (5, 6, 7)
    units        (S01, S02, S03)
    """
    lines = model.lines
    if lines is None:
        key = "lines_on_cluster" if model.info.get("lines_on_cluster") else "no_lines"
        raise JovError(message(key, function=function))
    names = [str(c) for c in model.connections.index]
    if connection not in names:
        raise JovError(
            message(
                "unknown_connection",
                function=function,
                connection=quoted(connection),
                hint=did_you_mean(connection, names),
            )
        )
    chosen = _unit_mask(model, unit, group, function)
    a, b = (
        model.codes.index(str(model.connections.loc[connection, end])) for end in ("from", "to")
    )
    columns = lines.code_positions([model.codes[k] for k in (a, b)])
    xa = lines.code_values[:, columns[0]].astype(np.float64)
    xb = lines.code_values[:, columns[1]].astype(np.float64)
    back = window_back(model.window_value())
    starts = lines.conversation_starts
    found = []
    for c in range(len(starts) - 1):
        first, end = int(starts[c]), int(starts[c + 1])
        keep = chosen[lines.unit_index[first:end]]
        if not keep.any():
            continue
        if model.ordered:
            found.append(
                _ordered_windows(
                    xa[first:end], xb[first:end], a == b, back, keep, model.binary, first, c
                )
            )
        else:
            found.append(
                _undirected_windows(
                    xa[first:end],
                    xb[first:end],
                    back,
                    int(model.forward),
                    keep,
                    model.binary,
                    first,
                    c,
                )
            )
    return _table(model, lines, found, (model.codes[a], model.codes[b]))


def _unit_mask(model: Fitted, unit: Any, group: Any, function: str) -> np.ndarray:
    """Which of the model's units (in its order) a unit or group names; all
    of them when neither is given."""
    units = model.units.index
    if unit is not None and group is not None:
        raise JovError(message("unit_or_group", function=function))
    if unit is not None:
        position = units.get_loc(model.check_unit(unit, function))
        chosen = np.zeros(len(units), dtype=bool)
        chosen[position] = True
        return chosen
    if group is not None:
        if model.group_column is None:
            raise JovError(message("no_groups", function=function))
        labels = model.units[model.group_column].astype(str).to_numpy()
        return labels == check_group(group, sorted(set(labels)), function)
    return np.ones(len(units), dtype=bool)


def _undirected_windows(
    xa: np.ndarray,
    xb: np.ndarray,
    back: int,
    forward: int,
    keep: np.ndarray,
    binary: bool,
    offset: int,
    conversation: int,
) -> dict[str, Any]:
    """The windows of one conversation with a nonzero count of the pair, and
    the lines in each that take part in it."""
    n = len(xa)
    r = np.arange(n)
    s = _window_starts(r, back)
    e = np.minimum(r + forward, n - 1)
    # the earlier lines whose pairs among themselves were counted at their own
    # lines; cut shorter near the end of a conversation, as the window is
    h = np.where((r > 0) & (back > 1), (e - s) - forward, 0).clip(min=0)
    t = (e - r) if forward >= 1 else np.zeros(n, np.intp)
    ca, cb = np.r_[0.0, np.cumsum(xa)], np.r_[0.0, np.cumsum(xb)]
    sa, sb = ca[e + 1] - ca[s], cb[e + 1] - cb[s]
    pa, pb = ca[s + h] - ca[s], cb[s + h] - cb[s]
    fa, fb = ca[e + 1] - ca[e + 1 - t], cb[e + 1] - cb[e + 1 - t]
    weight = _clamp(sa * sb - pa * pb - fa * fb, binary)
    rows = np.flatnonzero((weight != 0) & keep)
    which, line = _flat_windows(s[rows], e[rows])
    k = rows[which]
    in_prior = line < s[k] + h[k]
    in_following = line > r[k]  # the following block is every window line after the line
    partner_a = sa[k] - np.where(in_prior, pa[k], 0) - np.where(in_following, fa[k], 0)
    partner_b = sb[k] - np.where(in_prior, pb[k], 0) - np.where(in_following, fb[k], 0)
    takes_part = ((xa[line] > 0) & (partner_b > 0)) | ((xb[line] > 0) & (partner_a > 0))
    return _found(conversation, offset, rows, weight, which, line, takes_part)


def _ordered_windows(
    xa: np.ndarray,
    xb: np.ndarray,
    same: bool,
    back: int,
    keep: np.ndarray,
    binary: bool,
    offset: int,
    conversation: int,
) -> dict[str, Any]:
    """The same for ground code a > response code b: the earlier lines of the
    window that carry a (the ground) and the line itself (the response); the
    line counts as its own ground, by half, when it carries both codes."""
    r = np.arange(len(xa))
    s = _window_starts(r, back)
    ca = np.r_[0.0, np.cumsum(xa)]
    g = ca[r] - ca[s]
    weight = _clamp(g * xb + (0.0 if same else 0.5 * xa * xb), binary)
    rows = np.flatnonzero((weight != 0) & keep)
    which, line = _flat_windows(s[rows], rows)
    own = line == rows[which]
    ground = (xa[line] > 0) & (~own | (not same))
    takes_part = ground | own
    return _found(conversation, offset, rows, weight, which, line, takes_part, ground)


def _window_starts(r: np.ndarray, back: int) -> np.ndarray:
    """The first line of each line's window (`back` as accumulate_stanza takes it)."""
    if back <= 1:
        return r
    return np.zeros(len(r), np.intp) if back == UNBOUNDED else np.maximum(0, r - back + 1)


def _clamp(count: np.ndarray, binary: bool) -> np.ndarray:
    """A window's contribution: its count, or 1 for any positive count when binary."""
    return np.where(count > 0, 1.0, count) if binary else count


def _flat_windows(first: np.ndarray, last: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
    """Every line of every window, flat: the window's number and the line."""
    size = last - first + 1
    which = np.repeat(np.arange(len(first)), size)
    line = first[which] + np.arange(size.sum()) - np.repeat(np.cumsum(size) - size, size)
    return which, line


def _found(
    conversation: int,
    offset: int,
    rows: np.ndarray,
    weight: np.ndarray,
    which: np.ndarray,
    line: np.ndarray,
    takes_part: np.ndarray,
    ground: np.ndarray | None = None,
) -> dict[str, Any]:
    """A conversation's windows with a count, and the lines taking part in each."""
    return {
        "conversation": conversation,
        "rows": rows + offset,
        "weight": weight[rows],
        "window": which[takes_part],
        "lines": line[takes_part] + offset,
        "ground": None if ground is None else ground[takes_part],
    }


def _table(
    model: Fitted, lines: CodedLines, found: list[dict[str, Any]], codes: tuple[str, str]
) -> pd.DataFrame:
    """One row per window, in conversation and line order."""
    columns = COLUMNS[:5] + (["ground"] if model.ordered else []) + COLUMNS[5:]
    order = order_values(lines)
    text = lines.text
    take = lines.code_positions(codes)
    unit_labels = list(model.units.index)
    out: dict[str, list[Any]] = {c: [] for c in columns}
    for part in found:
        windows = np.split(
            np.arange(len(part["window"])),
            np.searchsorted(part["window"], np.arange(1, len(part["rows"]))),
        )
        for k, line in enumerate(part["rows"].tolist()):
            members = part["lines"][windows[k]]
            out["conversation"].append(lines.conversation_labels[part["conversation"]])
            out["line"].append(order[line])
            out["unit"].append(unit_labels[int(lines.unit_index[line])])
            out["lines"].append(tuple(order[m] for m in members.tolist()))
            out["units"].append(
                tuple(unit_labels[int(lines.unit_index[m])] for m in members.tolist())
            )
            if model.ordered:
                out["ground"].append(
                    tuple(order[m] for m in members[part["ground"][windows[k]]].tolist())
                )
            out["codes"].append(
                tuple(
                    " & ".join(
                        dict.fromkeys(c for c, j in zip(codes, take) if lines.code_values[m, j] > 0)
                    )
                    for m in members.tolist()
                )
            )
            out["text"].append(
                None if text is None else tuple(str(text[m]) for m in members.tolist())
            )
        out["weight"].extend(part["weight"].tolist())
    table = pd.DataFrame(out, columns=columns)
    table["weight"] = table["weight"].astype(np.float64)
    return table


def order_values(lines: CodedLines) -> list[Any]:
    """Each line's value of the order column as given (as Python values), or
    its place in its conversation (from 1) without an order column."""
    if lines.order_values is not None:
        return np.asarray(lines.order_values).tolist()
    starts = lines.conversation_starts
    return (np.arange(lines.n_lines) - np.repeat(starts[:-1], np.diff(starts)) + 1).tolist()


# -- the lines in a saved model --------------------------------------------------


def _kind(values: np.ndarray) -> str:
    kind = np.asarray(values).dtype.kind
    return str(np.asarray(values).dtype) if kind in "iuf" else "bool" if kind == "b" else "text"


def _typed(column: pd.Series, kind: str) -> np.ndarray:
    values = column.to_numpy(dtype=object)
    if kind == "text":
        return values
    if kind == "bool":
        return np.array([v == "True" for v in values])
    return np.array([float(v) for v in values]).astype(kind)


def lines_table(lines: CodedLines, codes: list[str]) -> tuple[pd.DataFrame, dict[str, Any]]:
    """The lines as one table in their order (conversation and unit labels as
    text, the order column, the words, the model's codes) and the settings
    that `lines_from_table` needs."""
    frame = lines.frame
    labels = list(dict.fromkeys(lines.conversation + lines.units))
    table = pd.DataFrame({c: frame[c].astype(str).to_numpy(dtype=object) for c in labels})
    taken = set(labels) | set(codes)
    order_column = text_column = order_kind = None
    if lines.order is not None and lines.order_values is not None:
        order_column, order_kind = lines.order, _kind(lines.order_values)
        table[order_column] = lines.order_values
    if lines.text is not None:
        text_column = "text"
        while text_column in taken or text_column == order_column:
            text_column += "_"
        table[text_column] = lines.text
    for c, k in zip(codes, lines.code_positions(codes)):
        table[c] = lines.code_values[:, k]
    settings = {
        "units": lines.units,
        "conversation": lines.conversation,
        "order": order_column,
        "text": text_column,
        "order_kind": order_kind,
    }
    return table, settings


def lines_from_table(
    table: pd.DataFrame, settings: dict[str, Any], codes: list[str], units: pd.Index, source: str
) -> CodedLines:
    """The lines of a saved model, from the text cells of its lines table.
    The table is in the lines' order; its units are the model's (`units`),
    found by their labels, so that nothing depends on how labels sort."""

    def labels(columns: list[str]) -> list[Any]:
        parts = [table[c].to_numpy(dtype=object) for c in columns]
        return list(zip(*parts)) if len(parts) > 1 else list(parts[0])

    position = {
        (tuple(map(str, u)) if isinstance(u, tuple) else str(u)): k for k, u in enumerate(units)
    }
    conversation = labels(settings["conversation"])
    first = np.r_[True, [a != b for a, b in zip(conversation[1:], conversation[:-1])]]

    def free(name: str) -> str:  # a column name that no code takes
        while name in codes:
            name += "_"
        return name

    # positions for labels, in columns of their own
    unit_, conversation_, order_, text_ = map(free, ("unit", "conversation", "order", "text"))
    frame = pd.DataFrame(
        {
            unit_: [position[u] for u in labels(settings["units"])],
            conversation_: np.cumsum(first) - 1,
        }
    )
    order = settings["order"]
    if order is not None:
        frame[order_] = _typed(table[order], settings["order_kind"])
    if settings["text"] is not None:
        frame[text_] = table[settings["text"]].to_numpy(dtype=object)
    values = {c: np.array([float(v) for v in table[c].to_numpy(dtype=object)]) for c in codes}
    frame = pd.concat([frame, pd.DataFrame(values)], axis=1)
    lines = CodedLines.from_frame(
        frame,
        units=unit_,
        conversation=conversation_,
        order=None if order is None else order_,
        codes=codes,
        metadata=[],
        drop_unused_codes=False,
        text=None if settings["text"] is None else text_,
        source=source,
    )
    names = [
        " / ".join(map(str, c)) if isinstance(c, tuple) else str(c)
        for c, new in zip(conversation, first)
        if new
    ]
    return replace(
        lines,
        units=list(settings["units"]),
        conversation=list(settings["conversation"]),
        order=order,
        unit_labels=units,
        conversation_labels=names,
    )
