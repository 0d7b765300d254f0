"""Permutation test of two groups' difference on a means rotation's first axis.

The statistic is the model's own: for a model fitted with
`MeansRotation(column)`, MR1 runs along the difference of the means of its
first pair of groups (a, b), in the model's centred line weights (the line
weights minus the model's center: neither depends on the groups, so neither
is recomputed). The observed value is a's mean minus b's on the model's MR1,
`compare_groups`' difference. Each of n permutations shuffles the group
labels of the units of a and b among them (the index-th child of the seed
gives its generator; units of other groups keep their labels), refits MR1 as
the means rotation of the shuffled pair on the same centred line weights,
turned so that the shuffled a lies on its positive side, and takes the
shuffled a's mean minus b's on it, a distance >= 0. p = (1 + the number of
permuted distances at least abs(observed)) / (n + 1).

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
from .cluster import DEFAULT_TIMEOUT, check_client, connect, reporting_lost_work
from .compare import group_labels, two_groups
from .errors import JovError, message
from .rotations import MeansRotation

if TYPE_CHECKING:
    from jov.model import Model

FUNCTION = "permutation_test"


@dataclass(frozen=True)
class PermutationResult:
    """What `permutation_test` found; its ``str()`` says it in one line.

    ``n`` is the number of shuffles and ``p_value`` is
    (1 + as_large) / (n + 1).

    Parameters
    ----------
    groups : tuple
        (a, b): `observed` is a's mean minus b's on MR1.
    observed : float
        The difference on the model's MR1 (as `compare_groups` gives it).
    permuted : ndarray
        One refitted distance (>= 0) per permutation, by index.
    as_large : int
        The permuted distances at least as large as abs(observed).
    seed : int
        The seed of the permutations' generators.

    Examples
    --------
    >>> import jov
    >>> lines = jov.read_csv("examples/data/discourse.csv", units="speaker",
    ...                      conversation="conversation", order="line")
    >>> model = jov.fit(lines, jov.MeansRotation("group"), window=3)
    >>> result = jov.permutation_test(model, n=99, progress=False)
    >>> result.as_large, result.p_value
    (0, 0.01)
    """

    groups: tuple[Any, Any]
    observed: float
    permuted: np.ndarray
    as_large: int
    seed: int

    @property
    def n(self) -> int:
        """The number of shuffles."""
        return len(self.permuted)

    @property
    def p_value(self) -> float:
        """(1 + as_large) / (n + 1): the share of shuffles, the real labels
        counted among them, with a difference at least as large."""
        return (1 + self.as_large) / (self.n + 1)

    def __str__(self) -> str:
        a, b = self.groups
        return (
            f"difference on MR1 ({a} minus {b}): {self.observed:.4f}; p = {self.p_value:.4f} "
            f"from {self.n} permutations ({self.as_large} at least as large)"
        )


def permutation_test(
    model: Model,
    n: int = 1000,
    client: Any = None,
    seed: int = 0,
    progress: bool | None = None,
    timeout: float = DEFAULT_TIMEOUT,
    groups: Sequence[Any] | None = None,
    chunk_size: int = 25,
) -> PermutationResult:
    """Permutation test of the difference between two groups on the model's MR1.

    Parameters
    ----------
    model : Model
        A model fitted with a means rotation (`jov.MeansRotation`), whose MR1
        runs between its first pair of groups.
    n : int
        The number of permutations.
    client : None, dask.distributed.Client or str
        None runs here; a Client or a scheduler address such as
        "tcp://host:8786" runs the permutations as Dask tasks. An address is
        checked before any work and must answer within `timeout` seconds, and
        so must a client's first worker.
    seed : int
        Permutation i shuffles with a generator from the i-th child of the seed.
    progress : bool, optional
        True shows a progress bar on standard error, False none, None (the
        default) one when standard error is a terminal.
    timeout : float
        Seconds to wait for a scheduler and its first worker.
    groups : pair of group labels, optional
        The model's first pair (a, b), in either order (default: as the
        rotation has it).
    chunk_size : int
        Permutations per task.

    Returns
    -------
    PermutationResult
        `observed` is a's mean minus b's on the model's MR1, equal to
        `compare_groups(model, "MR1", (a, b))`' difference; each permutation
        shuffles the labels of a's and b's units among them and refits MR1
        as the means rotation of the shuffled pair on the model's centred line
        weights (line weights minus center); `p_value` = (1 + the permuted
        distances >= abs(observed)) / (n + 1).

    Raises
    ------
    JovError
        For a model whose MR1 the test cannot refit (an SVD, a generalized
        means rotation or named axes), or `groups` other than the model's
        first pair; for a bad `n`, `chunk_size` or `timeout`.
    SchedulerError
        When the Dask scheduler cannot be reached or has no workers.

    Examples
    --------
    >>> model = jov.fit(lines, jov.MeansRotation("group"))  # doctest: +SKIP
    >>> print(jov.permutation_test(model, n=1000))  # doctest: +SKIP
    difference on MR1 (guided minus open): 0.2293; p = 0.0010 from 1000 permutations ...
    """
    a, b = tested_pair(model, groups)
    labels = group_labels(model, FUNCTION).to_numpy()
    pooled = np.flatnonzero((labels == a) | (labels == b))
    weights = np.ascontiguousarray(model.line_weights.to_numpy(dtype=float))
    centred = weights - model.center.to_numpy(dtype=float)
    mr1 = model.points["MR1"].to_numpy(dtype=float)
    observed = float(mr1[labels == a].mean() - mr1[labels == b].mean())
    return permute(
        centred,
        labels[pooled] == a,
        n=n,
        pooled=pooled,
        seed=seed,
        chunk_size=chunk_size,
        client=client,
        progress=progress,
        timeout=timeout,
        groups=(a, b),
        observed=observed,
    )


def tested_pair(model: Model, groups: Sequence[Any] | None) -> tuple[str, str]:
    """The pair whose MR1 the test refits: the model's first pair, in the
    order `groups` gives (default: the rotation's)."""
    choice = model.rotation_spec
    if not isinstance(choice, MeansRotation) or not model.group_pairs:
        raise JovError(
            message(
                "test_rotation", function=FUNCTION, rotation=f"jov.{type(choice).__name__}(...)"
            )
        )
    first = model.group_pairs[0]
    if groups is None:
        groups = first
    a, b = two_groups(model, groups, FUNCTION)
    if {a, b} != set(first):
        raise JovError(message("test_pair", function=FUNCTION, pair=tuple(first), given=(a, b)))
    return a, b


def permute(
    centred: np.ndarray,
    in_first: np.ndarray,
    n: int = 1000,
    pooled: np.ndarray | None = None,
    seed: int = 0,
    chunk_size: int = 25,
    client: Any = None,
    progress: bool | None = None,
    timeout: float = DEFAULT_TIMEOUT,
    groups: tuple[Any, Any] = ("first", "second"),
    observed: float | None = None,
) -> PermutationResult:
    """The test over arrays: `centred` holds all units' centred line weights,
    `pooled` the rows of the two groups (default: all), `in_first` marks which
    of those are in the first group; `groups` names the two groups.
    `observed` is the difference to test (default: the refitted distance of
    the groups as given)."""
    # One memory layout everywhere: a matrix product's rounding depends on it.
    centred = np.ascontiguousarray(centred, dtype=float)
    in_first = np.asarray(in_first, dtype=bool)
    rows = np.arange(len(centred)) if pooled is None else np.asarray(pooled)
    check_count(n, "n", FUNCTION)
    check_count(chunk_size, "chunk_size", FUNCTION)
    check_seconds(timeout, FUNCTION)
    if len(rows) != len(in_first):
        raise JovError(
            message("pooled_labels", function=FUNCTION, count=len(in_first), rows=len(rows))
        )
    own_client = isinstance(client, str)
    if own_client:
        client = connect(client, timeout, FUNCTION)
    elif client is not None:
        check_client(client, timeout, FUNCTION)
    try:
        if observed is None:
            observed = group_difference(centred, rows, in_first)
        chunks = [(start, min(start + chunk_size, n)) for start in range(0, n, chunk_size)]
        permuted = np.full(n, np.nan)
        with _progress_bar(n, progress) as advance:
            if client is None:
                for start, stop in chunks:
                    permuted[start:stop] = permuted_differences(
                        centred, rows, in_first, seed, start, stop
                    )
                    advance(stop - start)
            else:
                from distributed import as_completed

                with reporting_lost_work(client, FUNCTION):
                    shared = client.scatter(centred, broadcast=True)
                    futures = {
                        client.submit(
                            permuted_differences,
                            shared,
                            rows,
                            in_first,
                            seed,
                            start,
                            stop,
                            pure=False,
                        ): (start, stop)
                        for start, stop in chunks
                    }
                    for future in as_completed(futures):
                        start, stop = futures[future]
                        permuted[start:stop] = future.result()
                        advance(stop - start)
    finally:
        if own_client:
            client.close()
    return PermutationResult(
        (groups[0], groups[1]), observed, permuted, count_as_large(observed, permuted), seed
    )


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


def permuted_differences(
    centred: np.ndarray, rows: np.ndarray, in_first: np.ndarray, seed: int, start: int, stop: int
) -> np.ndarray:
    """The differences of permutations start ... stop - 1 (one task)."""
    return np.array(
        [
            group_difference(centred, rows, permuted_labels(in_first, seed, i))
            for i in range(start, stop)
        ]
    )


def count_as_large(observed: float, permuted: np.ndarray) -> int:
    # The tolerance keeps a permutation that reproduces the observed grouping
    # from dropping out of the count by a rounding difference.
    return int((permuted >= abs(observed) * (1 - 1e-9)).sum())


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
            print(
                f"\rpermutations: {done[0]}/{total}",
                end="\n" if done[0] == total else "",
                file=sys.stderr,
                flush=True,
            )

        yield advance
        return
    with tqdm(total=total, desc="permutations", unit="perm", file=sys.stderr) as bar:
        yield bar.update
