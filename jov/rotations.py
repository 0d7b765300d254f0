"""The rotations: each is a small frozen record with its own `rotate()`
(centred line weights in, the rotation and its axes out) and its own
`to_json()` / `from_json()` for the saved model's settings.

`SVD()`, `MeansRotation(groups)`, `GeneralizedMeansRotation(target,
covariates)` and `NamedAxes({...})`; `ROTATIONS` lists them by name.
"""

from __future__ import annotations

from collections.abc import Mapping, Sequence
from dataclasses import asdict, dataclass, field
from typing import Any, ClassVar, Literal

import numpy as np
import pandas as pd

import _libjov

from ._validation import is_whole
from .data import CodedLines
from .errors import JovError, brief, did_you_mean, message, names_list, quoted
from .groups import group_order


@dataclass
class RotationOutcome:
    rotation: np.ndarray
    eigenvalues: np.ndarray
    axes: list[str]
    group_column: str | None = None
    group_pairs: list[tuple[str, str]] = field(default_factory=list)


def _from_result(result: dict[str, Any], **more: Any) -> RotationOutcome:
    return RotationOutcome(
        result["rotation"], result["eigenvalues"], result["column_names"], **more
    )


class _Choice:
    """What every rotation has: its saved form (the dataclass fields,
    tuples as lists) and `rotate()`."""

    kind: ClassVar[str]

    def to_json(self) -> dict[str, Any]:
        fields = {k: list(v) if isinstance(v, tuple) else v for k, v in asdict(self).items()}  # type: ignore[call-overload]
        return {"kind": type(self).__name__, **fields}

    @classmethod
    def from_json(cls, data: dict[str, Any]) -> Any:
        return cls(**{k: v for k, v in data.items() if k != "kind"})

    def rotate(
        self, centred: np.ndarray, lines: CodedLines, names: list[str], function: str = "fit"
    ) -> RotationOutcome:
        raise NotImplementedError


@dataclass(frozen=True)
class SVD(_Choice):
    """Axes of greatest variance of the centred points: SVD1, SVD2, ...

    The default rotation of `fit`. It takes no arguments.

    Examples
    --------
    >>> import jov
    >>> lines = jov.read_csv("examples/data/discourse.csv", units="speaker",
    ...                      conversation="conversation", order="line")
    >>> jov.fit(lines, jov.SVD()).axes[:3]
    ['SVD1', 'SVD2', 'SVD3']
    """

    def rotate(
        self, centred: np.ndarray, lines: CodedLines, names: list[str], function: str = "fit"
    ) -> RotationOutcome:
        return _from_result(_libjov.jov_svd(centred))


@dataclass(frozen=True)
class MeansRotation(_Choice):
    """First axes from group means: MR1 runs from the second group's mean to
    the first's, and the rest are SVD axes.

    `groups` names the unit column holding the groups. With two groups the
    pair is (first, second) in sorted order (labels that are all numbers
    sort as numbers: 2, 9, 10). With k > 2 groups and no `pairs`,
    the k - 1 pairs of neighbours in sorted order are used, (g1, g2),
    (g2, g3), ...; their axes MR1 ... MR(k-1) together span the differences
    between all group means. `pairs` picks other pairs: [("A", "B"), ...].
    For a pair (a, b) the axis points from b's mean to a's mean.

    Parameters
    ----------
    groups : str
        The unit column that holds the groups (a metadata column).
    pairs : sequence of (str, str), optional
        The pairs of groups (a, b), one axis each, in order. By default the
        neighbours in sorted order.

    Examples
    --------
    >>> import jov
    >>> lines = jov.read_csv("examples/data/discourse.csv", units="speaker",
    ...                      conversation="conversation", order="line")
    >>> model = jov.fit(lines, jov.MeansRotation("group"))
    >>> model.axes[:3], model.group_pairs
    (['MR1', 'SVD2', 'SVD3'], [('guided', 'open')])
    """

    groups: str
    pairs: Sequence[tuple[str, str]] | None = None

    def __post_init__(self) -> None:
        if self.pairs is not None and not isinstance(self.pairs, str):
            try:
                object.__setattr__(self, "pairs", tuple((str(a), str(b)) for a, b in self.pairs))
            except (TypeError, ValueError):
                pass  # rotate() reports the bad pairs

    def to_json(self) -> dict[str, Any]:
        pairs = None if self.pairs is None else [list(p) for p in self.pairs]
        return {"kind": "MeansRotation", "groups": self.groups, "pairs": pairs}

    @classmethod
    def from_json(cls, data: dict[str, Any]) -> MeansRotation:
        pairs = data.get("pairs")
        return cls(data["groups"], None if pairs is None else [(str(a), str(b)) for a, b in pairs])

    def group_pairs(self, labels: np.ndarray, function: str) -> list[tuple[str, str]]:
        """The pairs of groups, checked against the groups in `labels`."""
        groups = group_order(labels)
        if len(groups) < 2:
            raise JovError(
                message(
                    "too_few_groups",
                    function=function,
                    name=quoted(self.groups),
                    count=len(groups),
                    groups=names_list(groups),
                )
            )
        if self.pairs is None:
            return [(groups[i], groups[i + 1]) for i in range(len(groups) - 1)]
        if (
            isinstance(self.pairs, str)
            or not self.pairs
            or not all(isinstance(p, (tuple, list)) and len(p) == 2 for p in self.pairs)
        ):
            raise JovError(message("bad_pairs", function=function, value=self.pairs))
        pairs = [(str(a), str(b)) for a, b in self.pairs]
        for a, b in pairs:
            for g in (a, b):
                if g not in groups:
                    raise JovError(
                        message(
                            "unknown_group",
                            function=function,
                            group=g,
                            pair=(a, b),
                            name=quoted(self.groups),
                            close=did_you_mean(g, groups),
                            groups=names_list(groups),
                        )
                    )
            if a == b:
                raise JovError(message("same_group", function=function, pair=(a, b)))
        return pairs

    def rotate(
        self, centred: np.ndarray, lines: CodedLines, names: list[str], function: str = "fit"
    ) -> RotationOutcome:
        labels = lines.unit_values(self.groups, function).astype(str).to_numpy()
        pairs = self.group_pairs(labels, function)
        index_pairs = [
            (np.flatnonzero(labels == a).tolist(), np.flatnonzero(labels == b).tolist())
            for a, b in pairs
        ]
        result = _libjov.means_rotation(centred, index_pairs)
        rotation = result["rotation"]
        # the sign of each MR axis is turned so that a lies on its positive side
        points = centred @ rotation[:, : len(pairs)]
        for k, (a, b) in enumerate(index_pairs):
            if points[a, k].mean() < points[b, k].mean():
                rotation[:, k] = -rotation[:, k]
        return _from_result(result, group_column=self.groups, group_pairs=pairs)


def _is_numeric(values: pd.Series) -> bool:
    if values.dtype.kind in "biuf":
        return True
    parsed = pd.to_numeric(values.astype(str).str.strip(), errors="coerce")
    return bool(parsed.notna().all())


def _as_numbers(values: pd.Series) -> np.ndarray:
    return (
        pd.to_numeric(values.astype(str).str.strip()).to_numpy(dtype=np.float64)
        if values.dtype.kind not in "biuf"
        else values.to_numpy(dtype=np.float64)
    )


def _model_columns(
    lines: CodedLines, column: str, function: str, categorical: bool | None = None
) -> tuple[np.ndarray, bool, list[str]]:
    """A column as model-matrix columns: itself if numeric, or one-hot columns
    (groups after the first, sorted) if categorical; and its groups."""
    values = lines.unit_values(column, function)
    is_cat = (not _is_numeric(values)) if categorical is None else categorical
    if not is_cat:
        numbers = _as_numbers(values)
        if np.ptp(numbers) == 0:
            raise JovError(message("constant_target", function=function, name=quoted(column)))
        return numbers[:, None], False, []
    text = values.astype(str).to_numpy()
    groups = group_order(text)
    if len(groups) < 2:
        raise JovError(message("constant_target", function=function, name=quoted(column)))
    onehot = np.stack([(text == g).astype(np.float64) for g in groups[1:]], axis=1)
    return onehot, True, groups


# The kernel's x_subset: the rows that enter the first axis' Lasso, where an
# empty list means every row. A fit always uses every unit for it.
EVERY_UNIT: tuple[int, ...] = ()


@dataclass(frozen=True)
class GeneralizedMeansRotation(_Choice):
    """A first axis (GMR1) along what `target` explains in the points after a
    cross-validated Lasso has adjusted for `covariates`; the second axis is a
    second target's (GMR2) or the leading SVD axis of the rest (SVD2).

    Columns holding numbers are numeric; others are categorical and enter as
    one-hot columns (one per group but the first in sorted order). A
    categorical target's groups are its labels 0, 1, ... in sorted order.
    `categorical=True/False` overrides the guess for the target. GMR1 points
    toward higher values of a numeric target; for a categorical one, the
    first group's (sorted) mean lies on its positive side.

    Parameters
    ----------
    target : str
        The unit column that the first axis follows.
    covariates : str or sequence of str, default ()
        Unit columns adjusted for by the Lasso before the target's direction
        is taken.
    categorical : bool, optional
        Whether the target is categorical; by default, whether it holds
        anything but numbers.
    second_target : str, optional
        A second target, for GMR2; without it the second axis is SVD2.
    second_covariates : str or sequence of str, default ()
        The second target's covariates.
    n_lambda : int, default 50
        The length of the Lasso's path of penalties.
    k_folds : int, default 5
        The folds of its cross-validation.
    lasso_eps : float, default 0.01
        The smallest penalty as a fraction of the largest.

    Examples
    --------
    >>> import jov
    >>> lines = jov.read_csv("examples/data/discourse.csv", units="speaker",
    ...                      conversation="conversation", order="line")
    >>> jov.fit(lines, jov.GeneralizedMeansRotation("group")).axes[:3]
    ['GMR1', 'SVD2', 'SVD3']
    """

    target: str
    covariates: Sequence[str] = ()
    categorical: bool | None = None
    second_target: str | None = None
    second_covariates: Sequence[str] = ()
    n_lambda: int = 50
    k_folds: int = 5
    lasso_eps: float = 0.01

    def __post_init__(self) -> None:
        for name in ("covariates", "second_covariates"):
            value = getattr(self, name)
            object.__setattr__(self, name, (value,) if isinstance(value, str) else tuple(value))

    def _side(
        self,
        lines: CodedLines,
        target: str,
        covariates: Sequence[str],
        categorical: bool | None,
        function: str,
    ) -> tuple[np.ndarray, np.ndarray, list[int], bool, list[str]]:
        """A target's model matrix (its columns first, then the covariates'),
        its values (group numbers for a categorical one) and its columns."""
        t_cols, is_cat, groups = _model_columns(lines, target, function, categorical)
        blocks = [t_cols] + [_model_columns(lines, c, function)[0] for c in covariates]
        model_matrix = np.ascontiguousarray(np.hstack(blocks))
        if is_cat:
            text = lines.unit_values(target, function).astype(str).to_numpy()
            place = {g: k for k, g in enumerate(groups)}
            target_values = np.array([place[t] for t in text], dtype=np.float64)
        else:
            target_values = t_cols[:, 0].copy()
        return model_matrix, target_values, list(range(t_cols.shape[1])), is_cat, groups

    def rotate(
        self, centred: np.ndarray, lines: CodedLines, names: list[str], function: str = "fit"
    ) -> RotationOutcome:
        x_model, x_target, x_cols, x_cat, x_groups = self._side(
            lines, self.target, self.covariates, self.categorical, function
        )
        sides = [(x_target, x_cat)]
        if self.second_target is not None:
            y_model, y_target, y_cols, y_cat, y_groups = self._side(
                lines, self.second_target, self.second_covariates, None, function
            )
            sides.append((y_target, y_cat))
        else:
            y_model, y_target, y_cols, y_cat, y_groups = (
                np.zeros((0, 0)),
                np.zeros(0),
                [],
                False,
                [],
            )
        result = _libjov.generalized_means_rotation(
            centred,
            x_model,
            x_target,
            x_cols,
            x_cat,
            len(x_groups),
            EVERY_UNIT,
            self.second_target is not None,
            y_model,
            y_target,
            y_cols,
            y_cat,
            len(y_groups),
            n_lambda=self.n_lambda,
            k_folds=self.k_folds,
            lasso_eps=self.lasso_eps,
        )
        rotation = result["rotation"]
        # GMR axes toward higher values of a numeric target, or toward the first group
        for k, (target, is_cat) in enumerate(sides):
            along = centred @ rotation[:, k]
            if is_cat:  # the points are centred: positive is above the mean of all units
                turn = along[target == 0].mean() < 0
            else:
                turn = float(np.dot(along, target - target.mean())) < 0
            if turn:
                rotation[:, k] = -rotation[:, k]
        return _from_result(result, group_column=self.target if x_cat else None)


@dataclass(frozen=True, eq=False)
class NamedAxes(_Choice):
    """First axes given by the user: label -> one weight per connection (a
    pd.Series over connection names, connections it leaves out weighing 0,
    or a sequence of one weight per connection, in connection order).

    method "orthogonal": the axes are orthonormalised in the order given and
    the rest filled with SVD axes; "complete": each axis is kept as given
    (scaled to unit length) and the rest filled from the SVD of the points
    without them. Each named axis is turned to point along its given vector.

    Parameters
    ----------
    axes : mapping of str to pandas.Series or sequence of float
        The axes in order, by label: each a Series over connection names
        (connections it leaves out weigh 0) or one weight per connection in
        connection order.
    method : {"orthogonal", "complete"}, default "orthogonal"
        Orthonormalise the axes in order, or keep each as given.

    Examples
    --------
    >>> import jov
    >>> lines = jov.read_csv("examples/data/discourse.csv", units="speaker",
    ...                      conversation="conversation", order="line")
    >>> difference = jov.fit(lines, jov.MeansRotation("group")).network_difference(
    ...     "guided", "open")
    >>> jov.fit(lines, jov.NamedAxes({"guided - open": difference})).axes[:2]
    ['guided - open', 'SVD2']
    """

    axes: Mapping[str, Any] = field(default_factory=dict)
    method: Literal["orthogonal", "complete"] = "orthogonal"

    def to_json(self) -> dict[str, Any]:
        return {
            "kind": "NamedAxes",
            "axes": {
                k: [
                    float(x)
                    for x in (
                        v.to_numpy()
                        if isinstance(v, pd.Series)
                        else np.asarray(v, dtype=float).ravel()
                    )
                ]
                for k, v in self.axes.items()
            },
            "method": self.method,
            "index": {
                k: [str(i) for i in v.index]
                for k, v in self.axes.items()
                if isinstance(v, pd.Series)
            },
        }

    @classmethod
    def from_json(cls, data: dict[str, Any]) -> NamedAxes:
        index = data.get("index", {})
        axes: dict[str, Any] = {
            k: (pd.Series(v, index=index[k]) if k in index else v) for k, v in data["axes"].items()
        }
        return cls(axes, data["method"])

    def _vector(self, label: str, given: Any, names: list[str], function: str) -> np.ndarray:
        """One named axis as a unit vector over the connections."""
        if isinstance(given, pd.Series):
            known = set(names)
            unknown = [str(n) for n in given.index if n not in known]
            if unknown or not given.index.is_unique:
                raise JovError(
                    message(
                        "bad_named_axis",
                        function=function,
                        label=label,
                        count=len(names),
                        problem="no connection " + names_list(unknown)
                        if unknown
                        else "a name repeats",
                    )
                )
            vector = given.reindex(names, fill_value=0.0).to_numpy(dtype=np.float64)
        else:
            vector = np.asarray(given, dtype=np.float64).reshape(-1)
            if len(vector) != len(names):
                raise JovError(
                    message(
                        "bad_named_axis",
                        function=function,
                        label=label,
                        count=len(names),
                        problem=f"got {len(vector)}",
                    )
                )
        norm = float(np.linalg.norm(vector))
        if not np.isfinite(vector).all() or norm == 0:
            raise JovError(
                message(
                    "bad_named_axis",
                    function=function,
                    label=label,
                    count=len(names),
                    problem="it must be finite and not zero",
                )
            )
        return vector / norm

    def rotate(
        self, centred: np.ndarray, lines: CodedLines, names: list[str], function: str = "fit"
    ) -> RotationOutcome:
        if self.method not in ("orthogonal", "complete"):
            raise JovError(message("bad_method", function=function, value=self.method))
        if not self.axes:
            raise JovError(message("no_named_axes", function=function))
        labels = [str(k) for k in self.axes]
        given_axes = np.ascontiguousarray(
            np.stack(
                [
                    self._vector(label, given, names, function)
                    for label, given in zip(labels, self.axes.values())
                ],
                axis=1,
            )
        )
        kernel = (
            _libjov.orthogonal_svd if self.method == "orthogonal" else _libjov.complete_rotation
        )
        result = kernel(centred, given_axes, labels)
        rotation = result["rotation"]
        for k in range(len(labels)):
            if float(rotation[:, k] @ given_axes[:, k]) < 0:
                rotation[:, k] = -rotation[:, k]
        return _from_result(result)


Rotation = SVD | MeansRotation | GeneralizedMeansRotation | NamedAxes
ROTATIONS: dict[str, type[Any]] = {
    kind.__name__: kind for kind in (SVD, MeansRotation, GeneralizedMeansRotation, NamedAxes)
}


def check_rotation(choice: object, function: str) -> Rotation:
    if not isinstance(choice, tuple(ROTATIONS.values())):
        raise JovError(message("bad_rotation", function=function, value=choice))
    return choice  # type: ignore[return-value]


def _is_str_list(v: object) -> bool:
    return isinstance(v, list) and all(isinstance(x, str) for x in v)


def _is_number(v: object) -> bool:
    return isinstance(v, (int, float)) and not isinstance(v, bool)


# The JSON type of every field of each rotation's saved form, and what it says.
_JSON_FIELDS: dict[str, dict[str, tuple[Any, str]]] = {
    "SVD": {},
    "MeansRotation": {
        "groups": (lambda v: isinstance(v, str), "a column name"),
        "pairs": (
            lambda v: (
                v is None
                or (isinstance(v, list) and all(_is_str_list(p) and len(p) == 2 for p in v))
            ),
            "null or a list of pairs of names",
        ),
    },
    "GeneralizedMeansRotation": {
        "target": (lambda v: isinstance(v, str), "a column name"),
        "covariates": (_is_str_list, "a list of column names"),
        "categorical": (lambda v: v is None or isinstance(v, bool), "null, true or false"),
        "second_target": (lambda v: v is None or isinstance(v, str), "null or a column name"),
        "second_covariates": (_is_str_list, "a list of column names"),
        "n_lambda": (lambda v: is_whole(v) and v >= 1, "a whole number >= 1"),
        "k_folds": (lambda v: is_whole(v) and v >= 2, "a whole number >= 2"),
        "lasso_eps": (lambda v: _is_number(v) and 0 < v < 1, "a number between 0 and 1"),
    },
    "NamedAxes": {
        "axes": (
            lambda v: (
                isinstance(v, dict)
                and all(isinstance(w, list) and all(_is_number(x) for x in w) for w in v.values())
            ),
            "an object of lists of numbers",
        ),
        "method": (lambda v: v in ("orthogonal", "complete"), '"orthogonal" or "complete"'),
        "index": (
            lambda v: isinstance(v, dict) and all(_is_str_list(w) for w in v.values()),
            "an object of lists of connection names",
        ),
    },
}


def rotation_from_json(data: object) -> Rotation:
    """A rotation from its saved form, every field's JSON type checked; a
    ValueError says which field is wrong."""
    kind = data.get("kind") if isinstance(data, dict) else None
    if not isinstance(data, dict) or not isinstance(kind, str) or kind not in ROTATIONS:
        raise ValueError(f"rotation_spec must name one of {', '.join(ROTATIONS)} as its kind")
    fields = _JSON_FIELDS[kind]
    if set(data) != {"kind", *fields}:
        raise ValueError(
            f"rotation_spec of kind {kind} must have the fields "
            f"{', '.join(fields) or 'none'}; it has {', '.join(sorted(data))}"
        )
    for name, (ok, what) in fields.items():
        if not ok(data[name]):
            raise ValueError(f"rotation_spec field {name} must be {what}; got {brief(data[name])}")
    if kind == "NamedAxes" and not set(data["index"]) <= set(data["axes"]):
        raise ValueError("rotation_spec field index names an axis that axes lacks")
    choice: Rotation = ROTATIONS[kind].from_json(data)
    return choice
