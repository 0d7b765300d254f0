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
    """What `suggest_window` found. `window` is None when it cannot say."""

    window: int | None
    peak_lag: int | None
    reason: str                      # a sentence saying what was found
    table: pd.DataFrame              # per lag: the coupling statistics
    short_conversations: list[str]   # too short to take part at lag 1

    def __str__(self) -> str:
        return self.reason


def suggest_window(lines: CodedLines, max_window: int = 20,
                   min_overlap: int = 10) -> WindowSuggestion:
    """The stanza window that the lagged covariance of the codes suggests:
    the lag by which the coupling between lines has halved from its peak.
    Says so plainly (window None) when no conversation is long enough or no
    lag shows coupling."""
    function = "suggest_window"
    check_count(max_window, "max_window", function, key="bad_max_window")
    talks = lines.conversations()
    result = _libjov.ccd_window(talks, max_window=max_window, min_overlap=min_overlap)
    table = pd.DataFrame({k: result[k] for k in ("frob", "frob_sq_unbiased",
                                                 "frob_unbiased_signed", "total_weight")},
                         index=pd.Index(result["lag"].astype(int), name="lag"))
    needed = min_overlap + 1
    lengths = np.diff(lines.conversation_starts)
    short = [lines.conversation_labels[i] for i in np.flatnonzero(lengths < needed)]
    if short and len(short) < len(lengths):
        warn("short_conversations", function=function, count=len(short), total=len(lengths),
             needed=needed, names=names_list(short))
    if len(short) == len(lengths):
        reason = message("too_short", longest=int(lengths.max()), needed=needed,
                         min_overlap=min_overlap)
        return WindowSuggestion(None, None, reason, table, short)
    if result["peak_lag"] == 0:
        return WindowSuggestion(None, None, message("no_coupling", max_window=max_window),
                                table, short)
    window, peak = int(result["window_size"]), int(result["peak_lag"])
    reason = (f"coupling between lines peaks at lag {peak} and has halved by lag {window}: "
              f"window {window}")
    return WindowSuggestion(window, peak, reason, table, short)


