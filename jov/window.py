"""The window suggestion: the lag by which the coupling between lines, the
lagged covariance of the codes over the conversations, has halved from its
peak."""

from __future__ import annotations

from dataclasses import dataclass

import numpy as np
import pandas as pd

import _libjov

from ._validation import check_count
from .data import CodedLines
from .errors import message, names_list, warn


@dataclass
class WindowSuggestion:
    """What `suggest_window` found. `window` is None when it cannot say.

    Parameters
    ----------
    window : int or None
        The suggested stanza window, in lines: the lag by which the coupling
        between lines has halved from its peak. None when no conversation is
        long enough or no lag shows coupling.
    peak_lag : int or None
        The lag at which the coupling peaks.
    reason : str
        A sentence saying what was found; also the object's ``str()``.
    table : pandas.DataFrame
        Per lag (the index "lag"): the coupling statistics of
        ``_libjov.ccd_window`` ("frob", "frob_sq_unbiased",
        "frob_unbiased_signed", "total_weight").
    short_conversations : list of str
        The conversations too short to take part at lag 1.

    Examples
    --------
    >>> import jov
    >>> lines = jov.read_csv("examples/data/discourse.csv", units="speaker",
    ...                      conversation="conversation", order="line")
    >>> suggestion = jov.suggest_window(lines)
    >>> suggestion.window, suggestion.peak_lag
    (3, 1)
    >>> print(suggestion)
    coupling between lines peaks at lag 1 and has halved by lag 3: window 3
    """

    window: int | None
    peak_lag: int | None
    reason: str  # a sentence saying what was found
    table: pd.DataFrame  # per lag: the coupling statistics
    short_conversations: list[str]  # too short to take part at lag 1

    def __str__(self) -> str:
        return self.reason


def suggest_window(
    lines: CodedLines, max_window: int = 20, min_overlap: int = 10
) -> WindowSuggestion:
    """The stanza window that the lagged covariance of the codes suggests:
    the lag by which the coupling between lines has halved from its peak.
    Says so plainly (window None) when no conversation is long enough or no
    lag shows coupling.

    Parameters
    ----------
    lines : CodedLines
        The coded lines, from `read_csv` or `CodedLines.from_frame`.
    max_window : int, default 20
        The longest lag looked at.
    min_overlap : int, default 10
        The fewest pairs of lines a conversation must have at a lag to take
        part in it: a conversation needs at least ``min_overlap + 1`` lines.

    Returns
    -------
    WindowSuggestion
        The window (or None), the peak, a sentence saying what was found and
        the statistics per lag.

    Warns
    -----
    JovWarning
        When some conversations are too short to take part; they are named.

    Examples
    --------
    >>> import jov
    >>> lines = jov.read_csv("examples/data/discourse.csv", units="speaker",
    ...                      conversation="conversation", order="line")
    >>> jov.suggest_window(lines).window
    3
    """
    function = "suggest_window"
    check_count(max_window, "max_window", function, key="bad_max_window")
    talks = lines.conversations()
    result = _libjov.ccd_window(talks, max_window=max_window, min_overlap=min_overlap)
    table = pd.DataFrame(
        {
            k: result[k]
            for k in ("frob", "frob_sq_unbiased", "frob_unbiased_signed", "total_weight")
        },
        index=pd.Index(result["lag"].astype(int), name="lag"),
    )
    needed = min_overlap + 1
    lengths = np.diff(lines.conversation_starts)
    short = [lines.conversation_labels[i] for i in np.flatnonzero(lengths < needed)]
    if short and len(short) < len(lengths):
        warn(
            "short_conversations",
            function=function,
            count=len(short),
            total=len(lengths),
            needed=needed,
            names=names_list(short),
        )
    if len(short) == len(lengths):
        reason = message(
            "too_short", longest=int(lengths.max()), needed=needed, min_overlap=min_overlap
        )
        return WindowSuggestion(None, None, reason, table, short)
    if result["peak_lag"] == 0:
        return WindowSuggestion(
            None, None, message("no_coupling", max_window=max_window), table, short
        )
    window, peak = int(result["window_size"]), int(result["peak_lag"])
    reason = (
        f"coupling between lines peaks at lag {peak} and has halved by lag {window}: "
        f"window {window}"
    )
    return WindowSuggestion(window, peak, reason, table, short)
