"""Line weights per unit: stanza windows per conversation, summed per unit.

Each conversation's lines go through `accumulate_stanza` on their own, so a
window never reaches into another conversation. Every connection row counts
for the unit of its line; the rows are summed per unit within the conversation
(`np.add.reduceat`), with no Python loop over lines.
"""
from __future__ import annotations

import time
from dataclasses import dataclass
from typing import Literal

import numpy as np
import pandas as pd

import _libjov

from .data import CodedLines
from ._validation import ORDERED_JOINER, UNDIRECTED_JOINER, check_window
from .errors import names_list

UNBOUNDED = 2147483647  # accumulate_stanza's "reach the first line"
Window = int | Literal["conversation"]
ONE_HOT_CELLS = 1 << 20  # largest units x lines 0/1 matrix of one conversation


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
        sep = ORDERED_JOINER
    else:
        from_, to = _libjov.undirected_connection_key(n)
        sep = UNDIRECTED_JOINER
    names = [f"{codes[a]}{sep}{codes[b]}" for a, b in zip(from_.tolist(), to.tolist())]
    return Connections(names, from_, to)


def window_back(window: Window) -> int:
    return UNBOUNDED if window == "conversation" else min(int(window), UNBOUNDED)


def line_weights(lines: CodedLines, codes: list[str], window: Window, forward: int = 0,
                 ordered: bool = False, binary: bool = True,
                 timer: list[float] | None = None) -> np.ndarray:
    """units x connections: each unit's summed connection rows (not scaled).

    A conversation's rows are summed per unit as one product of a 0/1 matrix
    (its units x its lines) with the rows; a conversation with very many
    units instead sorts its rows by unit and adds each run (reduceat).
    `timer`, when given, collects the seconds spent inside the kernel.
    """
    take = [lines.all_codes.index(c) for c in codes]
    values = lines.code_values if take == list(range(len(lines.all_codes))) \
        else np.ascontiguousarray(lines.code_values[:, take])
    n = len(codes)
    m = n * n if ordered else n * (n - 1) // 2
    out = np.zeros((lines.n_units, m))
    back = window_back(window)
    starts = lines.conversation_starts.tolist()
    pair_starts = lines.pair_starts.tolist()
    pair_unit, local = lines.pair_unit, lines.local_unit
    positions = np.arange(max(np.diff(lines.conversation_starts).max(), 1))
    kernel = 0.0
    for i in range(len(starts) - 1):
        a, b = starts[i], starts[i + 1]
        began = time.perf_counter()
        rows = _libjov.accumulate_stanza(values[a:b], window_back=back, window_forward=forward,
                                         binary=binary, ordered=ordered)
        kernel += time.perf_counter() - began
        p, q = pair_starts[i], pair_starts[i + 1]
        units = pair_unit[p:q]
        if q - p == 1:
            out[units[0]] += rows.sum(axis=0)
        elif (q - p) * (b - a) <= ONE_HOT_CELLS:
            one_hot = np.zeros((q - p, b - a))
            one_hot[local[a:b], positions[:b - a]] = 1.0
            out[units] += one_hot @ rows  # each unit once per conversation
        else:
            by_unit = np.argsort(local[a:b], kind="stable")
            ordered_local = local[a:b][by_unit]
            firsts = np.flatnonzero(np.r_[True, ordered_local[1:] != ordered_local[:-1]])
            out[units[ordered_local[firsts]]] += np.add.reduceat(rows[by_unit], firsts, axis=0)
    if timer is not None:
        timer[0] += kernel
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
