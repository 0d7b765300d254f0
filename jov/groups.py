"""The order of group labels, one rule for every table and picture: labels
that all read as numbers sort as numbers (2, 9, 10), any others as text."""

from __future__ import annotations

import math
from collections.abc import Iterable

import pandas as pd

from .errors import JovError, did_you_mean, message, names_list


def _number(label: str) -> float | None:
    try:
        value = float(label)
    except ValueError:
        return None
    return value if math.isfinite(value) else None


def group_order(labels: Iterable[object]) -> list[str]:
    """The distinct labels as text, in the order jov shows and pairs groups.

    Parameters
    ----------
    labels : iterable
        Group labels, one per unit or already distinct; compared as text.

    Returns
    -------
    list of str
        Each label once: sorted by value when every label reads as a finite
        number, otherwise sorted as text.

    Examples
    --------
    >>> group_order(["10", "2", "9", "2"])
    ['2', '9', '10']
    >>> group_order(["b", "a", "10"])
    ['10', 'a', 'b']
    """
    distinct = sorted({str(label) for label in labels})
    numbers = [_number(label) for label in distinct]
    if distinct and all(n is not None for n in numbers):
        return [label for _, label in sorted(zip(numbers, distinct))]  # ties: as text
    return distinct


def check_group(group: object, present: list[str], function: str) -> str:
    """`group` as text, when it is one of the groups `present`.

    Parameters
    ----------
    group : object
        A group label as the caller gave it.
    present : list of str
        The model's groups, in `group_order`.
    function : str
        The name that the message starts with.

    Returns
    -------
    str
        The label as text.

    Raises
    ------
    JovError
        When no group has that label; the message names the closest one.

    Examples
    --------
    >>> check_group(2, ["2", "10"], "compare_groups")
    '2'
    """
    name = str(group)
    if name not in present:
        raise JovError(
            message(
                "unknown_group_name",
                function=function,
                group=name,
                close=did_you_mean(name, present),
                groups=names_list(present),
            )
        )
    return name


def unit_groups(units: pd.DataFrame, column: str | None, function: str) -> pd.Series:
    """Each unit's group, the group column of a model's units as text; a
    model without a group column is refused naming `function`."""
    if column is None:
        raise JovError(message("no_groups", function=function))
    return units[column].astype(str)
