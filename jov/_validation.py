"""Argument checks, in one place: each raises a JovError whose message (from
errors.py) names the calling function, the argument and what was expected."""

from __future__ import annotations

from typing import Any

import numpy as np

from .errors import JovError, message, quoted

# What joins two codes in a connection's name: "A & B" undirected, "A > B"
# ordered (ground > response).
UNDIRECTED_JOINER, ORDERED_JOINER = " & ", " > "
JOINERS = (UNDIRECTED_JOINER, ORDERED_JOINER)


def is_whole(value: object) -> bool:
    """An int or NumPy integer, but not a bool."""
    return isinstance(value, (int, np.integer)) and not isinstance(value, bool)


def check_count(
    value: object, name: str, function: str, key: str = "bad_count", minimum: int = 1, **fields: Any
) -> int:
    """A whole number >= minimum (the message under `key` says which)."""
    if not (is_whole(value) and value >= minimum):  # type: ignore[operator]
        raise JovError(message(key, function=function, name=name, value=value, **fields))
    return int(value)  # type: ignore[call-overload]


def check_window(window: object, forward: object, ordered: bool, function: str) -> None:
    """window: a whole number >= 1 or "conversation"; forward: >= 0, and 0
    when the model is ordered."""
    if not (window == "conversation" or (is_whole(window) and window >= 1)):  # type: ignore[operator]
        raise JovError(message("bad_window", function=function, value=window))
    check_count(forward, "forward", function, key="bad_forward", minimum=0)
    if ordered and forward:
        raise JovError(message("ordered_forward", function=function))


def check_dims(dims: object, most: int, function: str) -> int:
    if not (is_whole(dims) and 1 <= dims <= most):  # type: ignore[operator]
        raise JovError(message("bad_dims", function=function, most=most, value=dims))
    return int(dims)  # type: ignore[call-overload]


def check_seconds(value: object, function: str) -> float:
    """A timeout: a number of seconds > 0."""
    if isinstance(value, bool) or not isinstance(value, (int, float)) or not value > 0:
        raise JovError(message("bad_timeout", function=function, value=value))
    return float(value)


def check_code_names(codes: list[str], function: str) -> None:
    """No code name may hold what joins two codes in a connection's name, so
    that every connection's name reads back as its two codes."""
    for code in codes:
        for joiner in JOINERS:
            if joiner in str(code):
                raise JovError(
                    message("joining_name", function=function, name=quoted(code), joiner=joiner)
                )
