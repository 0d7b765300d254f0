"""Whole-column work split over the machine's cores.

NumPy's and Arrow's loops let go of the interpreter lock, so a column cut
into blocks of rows is worked on by one thread per core. A block holds at
least about a quarter of a million cells (small columns are worked on in
the calling thread): for fewer, starting the threads costs more than they
save. Every result is the same as one call over the whole column would give.
"""

from __future__ import annotations

import os
import threading
from collections.abc import Callable, Sequence
from concurrent.futures import ThreadPoolExecutor
from itertools import pairwise
from typing import Any, TypeVar

import numpy as np
import pyarrow as pa
import pyarrow.compute as pc

T = TypeVar("T")
SMALL = 1 << 18  # cells below which one thread does the work
_lock = threading.Lock()
_pool: ThreadPoolExecutor | None = None  # the blocks' threads
_side: ThreadPoolExecutor | None = None  # the threads of `each`


def cores() -> int:
    """The cores this process may run on, at most OMP_NUM_THREADS where it
    is set (as Dask sets it to 1 in its worker processes)."""
    try:
        count = len(os.sched_getaffinity(0))
    except AttributeError:  # a system without affinity masks
        count = os.cpu_count() or 1
    limit = os.environ.get("OMP_NUM_THREADS", "")
    if limit.isdigit() and int(limit) > 0:
        count = min(count, int(limit))
    return max(1, count)


def _executor(side: bool = False) -> ThreadPoolExecutor:
    global _pool, _side
    with _lock:
        if side:
            if _side is None:
                _side = ThreadPoolExecutor(cores(), thread_name_prefix="jov-each")
            return _side
        if _pool is None:
            _pool = ThreadPoolExecutor(cores(), thread_name_prefix="jov-columns")
        return _pool


def _forget_pool() -> None:
    """A forked child has none of its parent's threads: it starts pools of its own."""
    global _pool, _side, _lock
    _pool, _side, _lock = None, None, threading.Lock()


os.register_at_fork(after_in_child=_forget_pool)


def run(tasks: Sequence[Callable[[], T]]) -> list[T]:
    """Each task's result, in order; the tasks run at once on the pool (a
    single task, or a single core, in the calling thread). Tasks must not
    call `run` themselves."""
    if len(tasks) <= 1 or cores() == 1:
        return [task() for task in tasks]
    futures = [_executor().submit(task) for task in tasks]
    return [f.result() for f in futures]


def each(tasks: Sequence[Callable[[], T]]) -> list[T]:
    """Each task's result, in order; the tasks run at once (as many as
    there are cores), each in a thread of a second pool, so that each may
    call `run`: one task's steps in one thread overlap the others' blocks.
    Tasks must not call `each` themselves."""
    if len(tasks) <= 1 or cores() == 1:
        return [task() for task in tasks]
    futures = [_executor(side=True).submit(task) for task in tasks]
    return [f.result() for f in futures]


def blocks(n: int, least: int | None = None) -> list[slice]:
    """Consecutive row ranges covering range(n): one per core, each of at
    least `least` rows (SMALL by default; one range for a small n)."""
    least = SMALL if least is None else least
    count = max(1, min(cores(), n // max(least, 1)))
    edges = np.linspace(0, n, count + 1).astype(np.int64)
    return [slice(int(a), int(b)) for a, b in pairwise(edges)]


def by_blocks(work: Callable[[slice], T], n: int, least: int | None = None) -> list[T]:
    """`work` on each block of range(n), at once; the results in row order."""
    return run([lambda s=s: work(s) for s in blocks(n, least)])


def empty(shape: int | tuple[int, ...], dtype: np.dtype | type) -> np.ndarray:
    """np.empty(shape, dtype), in memory of Arrow's pool: the pool hands out
    memory it has used before (the parser's, for one), where NumPy would ask
    the system for fresh pages, which are slow to touch for the first time."""
    kind = np.dtype(dtype)
    dims = (shape,) if isinstance(shape, int) else shape
    count = int(np.prod(dims, dtype=np.int64))
    buffer = pa.allocate_buffer(max(count, 1) * kind.itemsize)
    return np.frombuffer(buffer, kind)[:count].reshape(dims)


def take(values: np.ndarray, index: np.ndarray, dtype: np.dtype | type | None = None) -> np.ndarray:
    """values[index] (cast to `dtype`), gathered by blocks of `index`."""
    out = empty((len(index),) + values.shape[1:], dtype or values.dtype)

    def gather(s: slice) -> None:
        out[s] = values[index[s]]

    by_blocks(gather, len(index))
    return out


def _each_array(arrays: Sequence[np.ndarray], work: Callable[[np.ndarray], T]) -> list[list[T]]:
    """`work` on blocks of all the arrays at once, blocks of about a core's
    share of all the cells; each array's results, in row order."""
    least = max(SMALL, sum(len(a) for a in arrays) // cores())
    owners, tasks = [], []
    for k, values in enumerate(arrays):
        for s in blocks(len(values), least):
            owners.append(k)
            tasks.append(lambda v=values, s=s: work(v[s]))
    found = run(tasks)
    return [[f for o, f in zip(owners, found) if o == k] for k in range(len(arrays))]


def extremes(arrays: Sequence[np.ndarray]) -> list[tuple[Any, Any]]:
    """The smallest and the largest value of each (non-empty) array, all
    found at once."""
    found = _each_array(arrays, lambda v: (v.min(), v.max()))
    return [(min(low for low, _ in f), max(high for _, high in f)) for f in found]


def largest(arrays: Sequence[np.ndarray]) -> list[Any]:
    """The largest value of each (non-empty) array, all found at once."""
    return [max(f) for f in _each_array(arrays, np.max)]


def first_true(mask_of: Callable[[slice], np.ndarray], n: int) -> int:
    """The first row in range(n) where the block's mask is true, or -1."""

    def first(s: slice) -> int:
        found = np.flatnonzero(mask_of(s))
        return s.start + int(found[0]) if len(found) else -1

    return next((i for i in by_blocks(first, n) if i >= 0), -1)


def firsts(index: np.ndarray, n_ids: int) -> np.ndarray:
    """For each id in range(n_ids), the first row holding it (len(index)
    for an id that never occurs)."""
    n = len(index)
    # one scatter per block into its own array; each block's array costs
    # n_ids cells, so blocks are no smaller than n_ids rows
    ranges = blocks(n, max(SMALL, n_ids))
    rows = np.int32 if n < 1 << 31 else np.int64  # half the pages to write where they fit

    def scatter(s: slice) -> np.ndarray:
        first = np.full(n_ids, n, dtype=np.int64)
        # the last write wins: write in reverse so that the first row stays
        first[index[s][::-1]] = np.arange(s.stop - 1, s.start - 1, -1, dtype=rows)
        return first

    found = run([lambda s=s: scatter(s) for s in ranges])
    return found[0] if len(found) == 1 else np.minimum.reduce(found)


def counts(index: np.ndarray, n_ids: int) -> np.ndarray:
    """For each id in range(n_ids), the number of rows holding it."""
    ranges = blocks(len(index), max(SMALL, n_ids))
    found = run([lambda s=s: np.bincount(index[s], minlength=n_ids) for s in ranges])
    return found[0] if len(found) == 1 else np.add.reduce(found)


def encode_text(text: pa.Array | pa.ChunkedArray, sort: bool = True) -> tuple[np.ndarray, pa.Array]:
    """Each cell's place among the distinct texts, sorted (byte order) or,
    with `sort` false, as first met (-1 where a cell is null; 32-bit ids
    where they fit), and those texts.

    Runs of chunks are encoded at once, each with a dictionary of its own;
    the dictionaries are then merged (and sorted), and each run's ids mapped."""
    chunks = text.chunks if isinstance(text, pa.ChunkedArray) else [text]
    chunks = [c for c in chunks if len(c)]
    n = sum(len(c) for c in chunks)
    count = max(1, min(cores(), n // SMALL))  # runs of at least SMALL cells
    if count == 1:
        runs = [chunks]
    elif len(chunks) < count:  # a few long chunks: cut them into slices
        runs = [
            [c.slice(s.start, s.stop - s.start)] for c in chunks for s in blocks(len(c), n // count)
        ]
    else:
        edges = np.linspace(0, len(chunks), count + 1).astype(int)
        runs = [chunks[a:b] for a, b in pairwise(edges) if b > a]

    def encode(run_: list[pa.Array]) -> pa.DictionaryArray:
        # one array per run: encoding many short chunks costs more than a copy
        return pc.dictionary_encode(run_[0] if len(run_) == 1 else pa.concat_arrays(run_))

    if not runs or not runs[0]:
        return np.zeros(0, np.int32), pa.array([], pa.string())
    encoded = run([lambda r=r: encode(r) for r in runs])
    dictionaries = [e.dictionary for e in encoded]
    words, where = _merge(dictionaries)
    if sort:
        order = pc.sort_indices(words).to_numpy()
        rank = np.empty(len(order), dtype=np.int64)
        rank[order] = np.arange(len(order))
        place = rank[where]
    else:
        place = where
    # ids of 32 bits where they fit: half the pages to write
    out = empty(n, np.int32 if len(words) < 1 << 31 else np.int64)
    tasks = []
    at, seen = 0, 0
    for dictionary, e in zip(dictionaries, encoded):
        # this run's ids in the merged (sorted) dictionary; null cells -1
        mapping = np.r_[place[seen : seen + len(dictionary)], -1].astype(out.dtype)
        seen += len(dictionary)
        tasks.append(lambda m=mapping, i=e.indices, a=at: _map_ids(out[a : a + len(i)], m, i))
        at += len(e)
    run(tasks)
    return out, words.take(pa.array(order)) if sort else words


def _merge(dictionaries: list[pa.Array]) -> tuple[pa.Array, np.ndarray]:
    """The distinct texts of several dictionaries, and where each entry of
    each (one after the other) lies among them. The texts of the first are
    looked up in every other at once; only those it lacks are merged. A few
    entries in all are encoded as one array instead: fewer steps."""
    base = dictionaries[0]
    if len(dictionaries) == 1:
        return base, np.arange(len(base), dtype=np.int64)
    if sum(len(d) for d in dictionaries) <= 4 * SMALL:
        encoded = pc.dictionary_encode(pa.concat_arrays(dictionaries))
        return encoded.dictionary, encoded.indices.to_numpy().astype(np.int64)

    def look_up(values: pa.Array, among: pa.Array) -> np.ndarray:
        found = pc.fill_null(pc.index_in(values, value_set=among), -1)
        return np.asarray(found.to_numpy(zero_copy_only=False), dtype=np.int64)

    rest = run([lambda d=d: look_up(d, base) for d in dictionaries[1:]])
    lacking = [d.filter(pa.array(r < 0)) for d, r in zip(dictionaries[1:], rest)]
    extra = pc.unique(pa.concat_arrays(lacking)) if any(len(m) for m in lacking) else base[:0]
    extra_at = run([lambda m=m: look_up(m, extra) + len(base) for m in lacking])
    for r, e in zip(rest, extra_at):
        r[r < 0] = e
    return pa.concat_arrays([base, extra]), np.concatenate([np.arange(len(base)), *rest])


def _map_ids(out: np.ndarray, mapping: np.ndarray, indices: pa.Array) -> None:
    """out = mapping[indices], a null index taking mapping's last entry."""
    if indices.null_count:
        indices = pc.fill_null(indices, len(mapping) - 1)
    np.take(mapping, indices.to_numpy(), out=out, mode="clip")
