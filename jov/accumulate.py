"""Line weights per unit: stanza windows per conversation, summed per unit.

Each conversation's lines go through `accumulate_stanza` on their own, so a
window never reaches into another conversation. Every connection row counts
for the unit of its line; the rows of a batch of conversations are summed
per unit by sorting them by unit and adding each run of equal units
(`np.add.reduceat`), with no Python loop over lines.
"""
from __future__ import annotations

from dataclasses import dataclass
from typing import Literal

import numpy as np
import pandas as pd

import _libjov

from .data import CodedLines
from .errors import JovError, message, names_list

UNBOUNDED = 2147483647  # accumulate_stanza's "reach the first line"
Window = int | Literal["conversation"]
BATCH_CELLS = 1 << 23  # connection cells summed per batch (64 MB of float64)


@dataclass
class Connections:
    names: list[str]       # "A & B" undirected, "A > B" ordered (ground > response)
    from_: np.ndarray      # code index of each connection
    to: np.ndarray


def connections(codes: list[str], ordered: bool) -> Connections:
    """The connection columns of line weights over `codes`, in the kernels' layout."""
    n = len(codes)
    if ordered:
        from_, to = _libjov.directed_connection_key(n)
        sep = " > "
    else:
        from_, to = _libjov.undirected_connection_key(n)
        sep = " & "
    names = [f"{codes[a]}{sep}{codes[b]}" for a, b in zip(from_.tolist(), to.tolist())]
    return Connections(names, from_, to)


def check_window(window: object, forward: object, ordered: bool, function: str) -> None:
    ok = window == "conversation" or (isinstance(window, (int, np.integer))
                                      and not isinstance(window, bool) and 1 <= window)
    if not ok:
        raise JovError(message("bad_window", function=function, value=window))
    if not (isinstance(forward, (int, np.integer)) and not isinstance(forward, bool)
            and forward >= 0):
        raise JovError(message("bad_forward", function=function, value=forward))
    if ordered and forward:
        raise JovError(message("ordered_forward", function=function))


def window_back(window: Window) -> int:
    return UNBOUNDED if window == "conversation" else min(int(window), UNBOUNDED)


def line_weights(lines: CodedLines, codes: list[str], window: Window, forward: int = 0,
                 ordered: bool = False, binary: bool = True,
                 timer: list[float] | None = None) -> np.ndarray:
    """units x connections: each unit's summed connection rows (not scaled).

    `timer`, when given, collects the seconds spent inside the kernel.
    """
    import time

    take = [lines.all_codes.index(c) for c in codes]
    values = lines.code_values if take == list(range(len(lines.all_codes))) \
        else np.ascontiguousarray(lines.code_values[:, take])
    n = len(codes)
    m = n * n if ordered else n * (n - 1) // 2
    out = np.zeros((lines.n_units, m))
    back = window_back(window)
    starts = lines.conversation_starts
    batch: list[np.ndarray] = []
    batch_from = 0
    cells = 0

    def flush(stop: int) -> None:
        if not batch:
            return
        rows = np.concatenate(batch) if len(batch) > 1 else batch[0]
        units = lines.unit_index[batch_from:stop]
        by_unit = np.argsort(units, kind="stable")
        ordered_units = units[by_unit]
        firsts = np.flatnonzero(np.r_[True, ordered_units[1:] != ordered_units[:-1]])
        sums = np.add.reduceat(rows[by_unit], firsts, axis=0)
        out[ordered_units[firsts]] += sums  # each unit once per batch
        batch.clear()

    for i in range(len(starts) - 1):
        a, b = int(starts[i]), int(starts[i + 1])
        began = time.perf_counter()
        rows = _libjov.accumulate_stanza(values[a:b], window_back=back, window_forward=forward,
                                         binary=binary, ordered=ordered)
        if timer is not None:
            timer[0] += time.perf_counter() - began
        if not batch:
            batch_from = a
        batch.append(rows)
        cells += rows.size
        if cells >= BATCH_CELLS:
            flush(b)
            cells = 0
    flush(int(starts[-1]))
    return out


def scale_to_unit_length(weights: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
    """Rows divided by their Euclidean length; rows without connections stay
    zero. Returns the scaled weights and a mask of the all-zero rows."""
    length = np.sqrt(np.einsum("ij,ij->i", weights, weights))
    empty = length == 0
    scaled = np.divide(weights, length[:, None], out=np.zeros_like(weights),
                       where=~empty[:, None])
    return scaled, empty


def empty_unit_names(labels: pd.Index, empty: np.ndarray) -> str:
    chosen = labels[empty]
    return names_list([" / ".join(map(str, u)) if isinstance(u, tuple) else str(u)
                       for u in chosen])
