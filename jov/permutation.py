"""Permutation test of two groups' difference on the first means-rotation axis.

For each of n permutations the units' group labels are shuffled with a
generator of the permutation's own (the index-th child of the seed), the means
rotation between the two groups is refit on the centred line weights and the
difference of the groups' mean positions on MR1 is taken, with MR1 turned so
that the first group lies on its positive side. p = (1 + the number of
permuted differences at least as large as the observed one) / (n + 1).

The permutations run in chunks, here or as tasks on a Dask cluster; each
chunk's results are written back by permutation index, so the result is the
same wherever and in whichever order the chunks ran.
"""
from __future__ import annotations

import sys
from collections.abc import Callable, Iterator, Sequence
from contextlib import contextmanager
from dataclasses import dataclass
from typing import TYPE_CHECKING, Any

import numpy as np

import _libjov

from ._validation import check_count, check_seconds
from .cluster import DEFAULT_TIMEOUT, check_client, connect, lost_work
from .compare import group_labels, two_groups
from .errors import JovError, SchedulerError, message

if TYPE_CHECKING:
    from jov.model import Model

FUNCTION = "permutation_test"


@dataclass(frozen=True)
class PermutationResult:
    groups: tuple[Any, Any]  # (a, b): the difference is a's mean minus b's on MR1
    observed: float
    permuted: np.ndarray  # one difference per permutation, by index
    as_large: int  # permuted differences at least as large as the observed one
    seed: int

    @property
    def n(self) -> int:
        return len(self.permuted)

    @property
    def p_value(self) -> float:
        return (1 + self.as_large) / (self.n + 1)

    def __str__(self) -> str:
        a, b = self.groups
        return (f"difference on MR1 ({a} minus {b}): {self.observed:.4f}; p = {self.p_value:.4f} "
                f"from {self.n} permutations ({self.as_large} at least as large)")


def permutation_test(model: Model, n: int = 1000, client: Any = None, seed: int = 0,
                     progress: bool | None = None, timeout: float = DEFAULT_TIMEOUT,
                     groups: Sequence[Any] | None = None,
                     chunk_size: int = 25) -> PermutationResult:
    """Permutation test of the difference between two groups on MR1.

    `groups` is the pair (a, b) to test (default: the first pair of the means
    rotation, or the model's two groups); units of other groups keep their
    place in the centred line weights but are not shuffled. `client` is None
    (run here), a dask.distributed Client, or a scheduler address such as
    "tcp://host:8786"; an address is checked before any work and must answer
    within `timeout` seconds, and so must a client's first worker. `progress`:
    True shows a progress bar on standard error, False none, None (default)
    one when standard error is a terminal.
    """
    a, b = two_groups(model, groups, FUNCTION)
    labels = group_labels(model, FUNCTION).to_numpy()
    pooled = np.flatnonzero((labels == a) | (labels == b))
    weights = np.ascontiguousarray(model.line_weights.to_numpy(dtype=float))
    centred = weights - weights.mean(axis=0)
    return permute(centred, labels[pooled] == a, n=n, pooled=pooled, seed=seed,
                   chunk_size=chunk_size, client=client, progress=progress, timeout=timeout,
                   groups=(a, b))


def permute(centred: np.ndarray, in_first: np.ndarray, n: int = 1000,
            pooled: np.ndarray | None = None, seed: int = 0, chunk_size: int = 25,
            client: Any = None, progress: bool | None = None,
            timeout: float = DEFAULT_TIMEOUT,
            groups: tuple[Any, Any] = ("first", "second")) -> PermutationResult:
    """The test over arrays: `centred` holds all units' centred line weights,
    `pooled` the rows of the two groups (default: all), `in_first` marks which
    of those are in the first group; `groups` names the two groups."""
    # One memory layout everywhere: a matrix product's rounding depends on it.
    centred = np.ascontiguousarray(centred, dtype=float)
    in_first = np.asarray(in_first, dtype=bool)
    rows = np.arange(len(centred)) if pooled is None else np.asarray(pooled)
    check_count(n, "n", FUNCTION)
    check_count(chunk_size, "chunk_size", FUNCTION)
    check_seconds(timeout, FUNCTION)
    if len(rows) != len(in_first):
        raise JovError(message("pooled_labels", function=FUNCTION, count=len(in_first),
                               rows=len(rows)))
    own_client = isinstance(client, str)
    if own_client:
        client = connect(client, timeout, FUNCTION)
    elif client is not None:
        check_client(client, timeout, FUNCTION)
    try:
        observed = group_difference(centred, rows, in_first)
        parts = [(start, min(start + chunk_size, n)) for start in range(0, n, chunk_size)]
        permuted = np.full(n, np.nan)
        with _progress_bar(n, progress) as advance:
            if client is None:
                for start, stop in parts:
                    permuted[start:stop] = permuted_differences(centred, rows, in_first, seed,
                                                                start, stop)
                    advance(stop - start)
            else:
                from distributed import as_completed

                shared = client.scatter(centred, broadcast=True)
                futures = {client.submit(permuted_differences, shared, rows, in_first, seed,
                                         start, stop, pure=False): (start, stop)
                           for start, stop in parts}
                for future in as_completed(futures):
                    start, stop = futures[future]
                    try:
                        permuted[start:stop] = future.result()
                    except Exception as e:
                        lost = lost_work(client, e, FUNCTION)
                        if lost is None:
                            raise
                        raise lost from None
                    advance(stop - start)
    finally:
        if own_client:
            client.close()
    return PermutationResult((groups[0], groups[1]), observed, permuted,
                             count_as_large(observed, permuted), seed)


def group_difference(centred: np.ndarray, rows: np.ndarray, in_first: np.ndarray) -> float:
    """Refit the means rotation for this grouping of the pooled rows and return
    the first group's mean on MR1 minus the second's, MR1 turned so that the
    first group lies on its positive side."""
    first = rows[in_first].tolist()
    second = rows[~in_first].tolist()
    axis = _libjov.means_rotation(centred, [(first, second)])["rotation"][:, 0]
    along = centred @ axis
    difference = float(along[first].mean() - along[second].mean())
    return abs(difference)  # the sign turn of MR1


def permuted_labels(in_first: np.ndarray, seed: int, index: int) -> np.ndarray:
    """The group labels of permutation `index`, shuffled by a generator of its
    own: the index-th child of the seed (as SeedSequence.spawn makes them)."""
    stream = np.random.SeedSequence(seed, spawn_key=(index,))
    return np.random.default_rng(stream).permutation(in_first)


def permuted_differences(centred: np.ndarray, rows: np.ndarray, in_first: np.ndarray,
                         seed: int, start: int, stop: int) -> np.ndarray:
    """The differences of permutations start ... stop - 1 (one task)."""
    return np.array([group_difference(centred, rows, permuted_labels(in_first, seed, i))
                     for i in range(start, stop)])


def count_as_large(observed: float, permuted: np.ndarray) -> int:
    # The tolerance keeps a permutation that reproduces the observed grouping
    # from dropping out of the count by a rounding difference.
    return int((permuted >= observed - 1e-9 * abs(observed)).sum())


@contextmanager
def _progress_bar(total: int, show: bool | None) -> Iterator[Callable[[int], None]]:
    if show is None:
        show = sys.stderr.isatty()
    if not show:
        yield lambda k: None
        return
    try:
        from tqdm import tqdm  # type: ignore[import-untyped]
    except ImportError:  # a plain counter without the plot extra
        done = [0]

        def advance(k: int) -> None:
            done[0] += k
            print(f"\rpermutations: {done[0]}/{total}", end="\n" if done[0] == total else "",
                  file=sys.stderr, flush=True)

        yield advance
        return
    with tqdm(total=total, desc="permutations", unit="perm", file=sys.stderr) as bar:
        yield bar.update
