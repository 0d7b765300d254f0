"""Line weights per unit: stanza windows per conversation, summed per unit.

A window must never reach into another conversation, yet one kernel call per
conversation makes thousands of short calls. So the conversations go through
`accumulate_stanza` a batch at a time, with rows of zeros between them: as
many as the window reaches, so that a window of one conversation sees only
zeros beyond it. Zeros add nothing to a window's sums, so every connection
row is the one the conversation gives on its own (bit for bit for whole-number
codes). Each batch's rows are then summed per unit in one grouped pass.
"""

from __future__ import annotations

import time
from dataclasses import dataclass
from typing import Literal

import numpy as np
import pandas as pd
from scipy import sparse  # type: ignore[import-untyped]

import _libjov

from ._validation import ORDERED_JOINER, UNDIRECTED_JOINER
from .data import CodedLines
from .errors import JovError, message, names_list

UNBOUNDED = 2147483647  # accumulate_stanza's "reach the first line"
Window = int | Literal["conversation"]
BATCH_CELLS = 1 << 20  # cells of one kernel call's result: 8 MB, which stays in cache
MOST_CELLS = 1 << 28  # largest line weights (units x connections) a fit makes: 2 GiB
MOST_CONNECTIONS = 1_000_000  # 1,414 codes, or 1,000 ordered: each a named column


@dataclass
class Connections:
    names: list[str]  # "A & B" undirected, "A > B" ordered (ground > response)
    from_: np.ndarray  # code index of each connection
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


def connection_count(n_codes: int, ordered: bool) -> int:
    return n_codes * n_codes if ordered else n_codes * (n_codes - 1) // 2


def check_size(n_units: int, n_codes: int, ordered: bool, function: str) -> None:
    """Refuse, before anything is allocated, a model of more than
    MOST_CONNECTIONS connections or whose line weights would exceed
    MOST_CELLS cells."""
    m = connection_count(n_codes, ordered)
    if m > MOST_CONNECTIONS or n_units * m > MOST_CELLS:
        raise JovError(
            message(
                "model_too_large",
                function=function,
                codes=n_codes,
                connections=m,
                units=n_units,
                gigabytes=n_units * m * 8 / 2**30,
                most=MOST_CELLS * 8 / 2**30,
                most_connections=MOST_CONNECTIONS,
            )
        )


def _batches(lengths: np.ndarray, needs: np.ndarray, m: int) -> list[np.ndarray]:
    """Conversations grouped for one kernel call each: by the zero rows each
    needs around it, in rising order, so that the zeros (the most any member
    needs, once per conversation) never outnumber the lines by much, and no
    call's result exceeds BATCH_CELLS cells (a longer conversation goes alone)."""
    by_need = np.argsort(needs, kind="stable")
    # rows a batch made of the first j conversations (in this order) would hold
    lines = np.cumsum(lengths[by_need])
    out: list[np.ndarray] = []
    first = 0
    n = len(by_need)
    most_rows = max(BATCH_CELLS // max(m, 1), 1)
    while first < n:
        done = lines[first - 1] if first else 0
        count = np.arange(1, n - first + 1)
        rows = lines[first:] - done
        pad = needs[by_need[first:]] * (count + 1)
        fits = (pad <= rows + (1 << 16)) & (rows + pad <= most_rows)
        # the batch ends before the first conversation that does not fit
        stop = int(np.argmin(fits)) if not fits.all() else len(fits)
        stop = max(stop, 1)
        out.append(by_need[first : first + stop])
        first += stop
    return out


def _pair_products(sums: np.ndarray, n: int) -> np.ndarray:
    """The undirected pair products of each row of `sums`, in the kernels' order."""
    a, b = _libjov.undirected_connection_key(n)
    return sums[:, a] * sums[:, b]


def line_weights(
    lines: CodedLines,
    codes: list[str],
    window: Window,
    forward: int = 0,
    ordered: bool = False,
    binary: bool = True,
    timer: list[float] | None = None,
    function: str = "fit",
) -> np.ndarray:
    """units x connections: each unit's summed connection rows (not scaled).

    The conversations go through the kernel in a few batches, separated by
    rows of zeros, and each batch's rows are summed per unit. `timer`, when
    given, collects the seconds spent inside the kernel.
    """
    take = lines.code_positions(codes)
    values = lines.code_values
    n = len(codes)
    m = connection_count(n, ordered)
    check_size(lines.n_units, n, ordered, function)
    out = np.zeros((lines.n_units, m))
    back = window_back(window)
    fwd = 0 if ordered else min(int(forward), UNBOUNDED)
    starts = lines.conversation_starts
    lengths = np.diff(starts)
    # zero rows each conversation needs after it: as far as its windows reach
    needs = np.maximum(np.minimum(back, lengths) - 1, np.minimum(fwd, lengths - 1))
    kernel = 0.0
    all_columns = take == list(range(values.shape[1]))
    for batch in _batches(lengths, needs, m):
        lens = lengths[batch]
        total = int(lens.sum())
        if total == 0:
            continue
        longest = int(lens.max())
        w = min(back, longest)
        f = min(fwd, longest - 1)
        pad = max(w - 1, f)
        rank = np.repeat(np.arange(len(batch)), lens)
        within = np.arange(total) - np.repeat(np.cumsum(lens) - lens, lens)
        source = starts[batch][rank] + within
        at = within + np.repeat(np.cumsum(lens) - lens + pad * (np.arange(len(batch)) + 1), lens)
        padded = np.zeros((total + pad * (len(batch) + 1), n))
        padded[at] = values[source] if all_columns else values[source][:, take]
        # rows cut at a conversation's end with a forward reach: the kernel's
        # prior block there is shorter than the padded call's (see _tails)
        tails = f > 0 and w > 1 and not ordered
        began = time.perf_counter()
        rows = _libjov.accumulate_stanza(
            padded, window_back=w, window_forward=f, binary=binary and not tails, ordered=ordered
        )
        kernel += time.perf_counter() - began
        if tails:
            _tails(rows, padded, at, within, lens, rank, back, fwd, n)
            if binary:
                np.copyto(rows, 1.0, where=rows > 0)
        unit = np.full(len(padded), lines.n_units, dtype=np.intp)
        unit[at] = lines.unit_index[source]
        _sum_by_unit(out, rows, unit)
    if timer is not None:
        timer[0] += kernel
    return out


def _tails(
    rows: np.ndarray,
    padded: np.ndarray,
    at: np.ndarray,
    within: np.ndarray,
    lens: np.ndarray,
    rank: np.ndarray,
    back: int,
    fwd: int,
    n: int,
) -> None:
    """Give the last `fwd` lines of each conversation the rows of a call on
    the conversation alone: there the window is cut at the conversation's
    last line, and the prior block subtracted is the window's first
    (end - start) - fwd lines instead of all the lines before the line."""
    length = lens[rank]
    tail = within >= length - min(fwd, UNBOUNDED)
    if not tail.any():
        return
    r = within[tail]
    pos = at[tail]
    start = np.zeros_like(r) if back == UNBOUNDED else np.maximum(r - back + 1, 0)
    h = (length[tail] - 1 - start) - fwd  # the prior block the lone call subtracts
    sums = np.zeros((len(padded) + 1, n))
    np.cumsum(padded, axis=0, out=sums[1:])
    first = pos - (r - start)
    # the padded call subtracted the whole prior block start .. line - 1
    fix = _pair_products(sums[pos] - sums[first], n)
    short = h >= 1
    fix[short] -= _pair_products(sums[first[short] + h[short]] - sums[first[short]], n)
    rows[pos] += fix


def _sum_by_unit(out: np.ndarray, rows: np.ndarray, unit: np.ndarray) -> None:
    """out[u] += the sum of rows whose unit is u (unit == len(out): none), as
    one sparse product: a 0/1 matrix (the batch's units x its rows) times
    the rows."""
    n_units = len(out)
    seen = np.zeros(n_units + 1, dtype=bool)
    seen[unit] = True
    seen[n_units] = False
    present = np.flatnonzero(seen)
    local = np.cumsum(seen) - 1
    real = unit < n_units
    one_hot = sparse.csc_matrix(
        (np.ones(int(real.sum())), local[unit[real]], np.r_[0, np.cumsum(real)]),
        shape=(len(present), len(unit)),
    )
    out[present] += one_hot @ rows


def scale_to_unit_length(weights: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
    """Rows divided by their Euclidean length; rows without connections stay
    zero. Returns the scaled weights and a mask of the all-zero rows."""
    length = np.sqrt(np.einsum("ij,ij->i", weights, weights))
    empty = length == 0
    scaled = np.divide(weights, length[:, None], out=np.zeros_like(weights), where=~empty[:, None])
    return scaled, empty


def empty_unit_names(labels: pd.Index, empty: np.ndarray) -> str:
    chosen = labels[empty]
    return names_list([" / ".join(map(str, u)) if isinstance(u, tuple) else str(u) for u in chosen])
