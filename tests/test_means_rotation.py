import numpy as np
import pytest

import _libjov
from armadillo_messages import ARMA


def assert_is_means_rotation(points, group_pairs, result, atol=1e-12):
    """The result against the definition: each MR axis follows its pair's
    mean difference in the centred points deflated by the axes before it;
    the remaining axes are principal axes of the points deflated by all MR
    axes, with their variances (divisor n - 1) as eigenvalues, largest
    first; MR axes have eigenvalue 0; the rotation is orthonormal."""
    rotation, ev = result["rotation"], result["eigenvalues"]
    n, p = points.shape
    k = len(group_pairs)
    np.testing.assert_allclose(rotation.T @ rotation, np.eye(p), atol=atol)
    x = points - points.mean(axis=0)
    for i, (a, b) in enumerate(group_pairs):
        d = x[list(a)].mean(axis=0) - x[list(b)].mean(axis=0)
        axis = rotation[:, i]
        np.testing.assert_allclose(abs(axis @ d), np.linalg.norm(d), rtol=1e-12)
        x = x - np.outer(x @ axis, axis)
    np.testing.assert_array_equal(ev[:k], 0.0)
    rest = rotation[:, k:]
    covariance = x.T @ x / (n - 1)
    np.testing.assert_allclose(covariance @ rest, rest * ev[k:], atol=atol)
    assert np.all(np.diff(ev[k:]) <= atol)


@pytest.fixture
def points():
    rng = np.random.default_rng(11)
    x = rng.normal(size=(40, 5)) * np.linspace(2.0, 0.5, 5)
    x[:20] += [1.0, -0.5, 0.2, 0.0, 0.3]  # rows 0..19 apart from 20..39
    x[::2] += [0.0, 0.4, 0.0, -0.6, 0.0]  # even rows apart from odd ones
    return x


TWO_PAIRS = [(list(range(20)), list(range(20, 40))), (list(range(0, 40, 2)), list(range(1, 40, 2)))]


def test_follows_the_definition(points):
    result = _libjov.means_rotation(points, TWO_PAIRS)
    assert list(result) == ["rotation", "eigenvalues", "column_names"]
    assert result["column_names"] == ["MR1", "MR2", "SVD3", "SVD4", "SVD5"]
    assert_is_means_rotation(points, TWO_PAIRS, result)


def test_axes_and_eigenvalues_describe_the_centred_points(points):
    result = _libjov.means_rotation(points, TWO_PAIRS)
    rotation, ev = result["rotation"], result["eigenvalues"]
    mr1, mr2 = rotation[:, 0], rotation[:, 1]
    assert abs(mr1 @ mr2) < 1e-12
    centred = points - points.mean(axis=0)
    np.testing.assert_array_equal(ev[:2], 0.0)
    np.testing.assert_allclose(ev[2:], np.var(centred @ rotation[:, 2:], axis=0, ddof=1),
                               atol=1e-12)
    # MR1 is the normalised difference of the first pair's means, up to sign.
    d = centred[:20].mean(axis=0) - centred[20:].mean(axis=0)
    np.testing.assert_allclose(abs(mr1 @ d), np.linalg.norm(d), rtol=1e-12)


def test_independent_of_uniform_shift(points):
    a = _libjov.means_rotation(points, TWO_PAIRS)
    b = _libjov.means_rotation(points + [100.0, -40.0, 7.0, 0.5, 1e3], TWO_PAIRS)
    np.testing.assert_allclose(a["rotation"], b["rotation"], atol=1e-9)
    np.testing.assert_allclose(a["eigenvalues"], b["eigenvalues"], rtol=1e-9)


@pytest.mark.parametrize("swap", [False, True], ids=["a-b", "b-a"])
def test_first_axis_takes_householder_sign(points, swap):
    a, b = TWO_PAIRS[0]
    pair = (b, a) if swap else (a, b)
    mr1 = _libjov.means_rotation(points, [pair])["rotation"][:, 0]
    centred = points - points.mean(axis=0)
    d = centred[pair[0]].mean(axis=0) - centred[pair[1]].mean(axis=0)
    w = d / np.linalg.norm(d)
    # The first entry always comes out negative: -w when w's is positive.
    np.testing.assert_allclose(mr1, -w if w[0] > 0 else w, atol=1e-12)
    assert mr1[0] < 0


@pytest.mark.parametrize("pair", [([0, 1], [2, 3]), ([2, 3], [0, 1])], ids=["a-b", "b-a"])
def test_difference_along_first_coordinate_gives_first_unit_vector(pair):
    x = np.array([[1.0, 0.5], [1.0, -0.5], [-1.0, 1.0], [-1.0, -1.0]])
    result = _libjov.means_rotation(x, [pair])
    rotation = result["rotation"]
    np.testing.assert_allclose(rotation[:, 0], [1.0, 0.0], atol=1e-15)
    np.testing.assert_allclose(np.abs(rotation[:, 1]), [0.0, 1.0], atol=1e-15)
    assert result["column_names"] == ["MR1", "SVD2"]


def test_as_many_pairs_as_dimensions():
    x = np.random.default_rng(12).normal(size=(12, 2))
    pairs = [([0, 1, 2], [3, 4, 5]), ([6, 7], [8, 9])]
    result = _libjov.means_rotation(x, pairs)
    assert_is_means_rotation(x, pairs, result)
    assert result["column_names"] == ["MR1", "MR2"]


def test_repeated_and_shared_indices_count_each_time(points):
    pairs = [([0, 0, 0, 5], [5, 7, 9]), ([1, 2, 2], [2, 3])]
    assert_is_means_rotation(points, pairs, _libjov.means_rotation(points, pairs))


@pytest.mark.parametrize(
    "group_pairs",
    [
        [[list(range(20)), list(range(20, 40))]],
        [(tuple(range(20)), tuple(range(20, 40)))],
        [(range(20), range(20, 40))],
        [(np.arange(20), np.arange(20, 40, dtype=np.uint8))],
        [np.array([np.arange(20), np.arange(20, 40)])],
        [([False] + list(range(1, 20)), [np.int32(i) for i in range(20, 40)])],
    ],
    ids=["lists", "tuples", "ranges", "numpy-arrays", "numpy-2d-array", "bool-and-numpy-scalars"],
)
def test_accepted_pair_forms(points, group_pairs):
    expected = _libjov.means_rotation(points, [TWO_PAIRS[0]])
    result = _libjov.means_rotation(points, group_pairs)
    np.testing.assert_array_equal(result["rotation"], expected["rotation"])
    np.testing.assert_array_equal(result["eigenvalues"], expected["eigenvalues"])


class UnreadableLength:
    def __len__(self):
        raise KeyError("no length")

    def __getitem__(self, i):
        return [0]


@pytest.mark.parametrize(
    "group_pairs, error, message",
    [
        ([([0], [1], [2])], RuntimeError, "group_pairs[0] must be a length-2 sequence (a, b)"),
        ([([0], [1]), ([0],)], RuntimeError, "group_pairs[1] must be a length-2 sequence (a, b)"),
        ([([0], [1.0])], RuntimeError, None),
        ([([0], [np.float64(1.0)])], RuntimeError, None),
        ([([0], [-1])], RuntimeError, None),
        ([([0], [2**64])], RuntimeError, None),
        ([([0], ["1"])], RuntimeError, None),
        ([([0], 1)], RuntimeError, None),
        ([5], RuntimeError, None),
        ([{0: [0], 1: [1]}], RuntimeError, None),
        ([UnreadableLength()], KeyError, None),
        ([([0], [99]), ([0], [1], [2])], RuntimeError, "group_pairs[1] must be a length-2 sequence (a, b)"),
        ([], RuntimeError, "Unable to rotate without 2 groups."),
        ([([0], [40])], IndexError, ARMA["elem"]),
        ([([0], [99]), ([0], [])], ValueError, "means_rotation: group_pairs[1] has an empty index list"),
        ([([], [1])], ValueError, "means_rotation: group_pairs[0] has an empty index list"),
    ],
    ids=["length-3", "length-1-at-1", "float", "numpy-float", "negative", "too-large", "str-entry",
         "int-group", "int-pair", "dict-pair", "python-error", "conversion-before-kernel",
         "no-pairs", "index-out-of-range", "empty-group-before-computing", "empty-first-group"],
)
def test_refused_group_pairs(points, group_pairs, error, message):
    with pytest.raises(error) as info:
        _libjov.means_rotation(points, group_pairs)
    if message is not None:
        assert str(info.value) == message


def test_group_pairs_must_be_a_list(points):
    with pytest.raises(TypeError):
        _libjov.means_rotation(points, tuple(TWO_PAIRS))


@pytest.mark.parametrize("p", [5, 2], ids=["k<p", "k=p"])
@pytest.mark.parametrize(
    "second", [([3, 4], [3, 4]), ([3, 4], [4, 3])], ids=["same-rows", "same-rows-reordered"]
)
def test_coinciding_means_are_refused(points, p, second):
    with pytest.raises(RuntimeError) as info:
        _libjov.means_rotation(points[:, :p], [TWO_PAIRS[0], second])
    assert str(info.value) == "means_rotation: group_pairs[1] has a zero-length mean difference"


@pytest.mark.parametrize("scale", [1e160, 1e-170])
def test_mean_differences_whose_squared_length_over_or_underflows(points, scale):
    expected = _libjov.means_rotation(points, TWO_PAIRS)["rotation"]
    rotation = _libjov.means_rotation(points * scale, TWO_PAIRS)["rotation"]
    np.testing.assert_allclose(rotation[:, :2], expected[:, :2], rtol=1e-12, atol=1e-15)


def test_non_finite_points_give_no_nan_axes(points):
    # With as many pairs as dimensions no SVD step would catch them.
    x = points[:, :1].copy()
    x[7, 0] = np.nan
    with pytest.raises(ValueError) as info:
        _libjov.means_rotation(x, [TWO_PAIRS[0]])
    assert str(info.value) == (
        "means_rotation: group_pairs[0] has a non-finite mean difference"
        " (points contain NaN or Inf)"
    )


@pytest.mark.parametrize(
    "x, group_pairs, error, message",
    [
        (np.zeros((0, 3)), [([0], [1])], RuntimeError,
         "each_row(): incompatible size; expected 1x3, got 0x3"),
        (np.random.default_rng(13).normal(size=(10, 2)), [([0], [1]), ([2], [3]), ([4], [5])],
         IndexError, ARMA["cols"]),
    ],
    ids=["no-units", "more-pairs-than-dimensions"],
)
def test_shape_errors(x, group_pairs, error, message):
    with pytest.raises(error) as info:
        _libjov.means_rotation(x, group_pairs)
    assert str(info.value) == message


def test_a_long_rotation_is_interrupted_by_sigint():
    from child_process import assert_interruptible

    assert_interruptible(
        "x = rng.normal(size=(20000, 300)); "
        "pairs = [(list(range(i, 20000, 7)), list(range(i + 3, 20000, 11))) for i in range(300)]",
        "_libjov.means_rotation(x, pairs)")
