import ctypes
import os

import numpy as np
import pytest
import scipy.linalg

import _libjov
from child_process import assert_refused_in_child
from conftest import assert_same_axes


def centred(rng, n, p):
    x = rng.normal(size=(n, p)) * np.linspace(3.0, 0.5, p)
    return x - x.mean(axis=0)


@pytest.mark.parametrize(
    "n, p",
    [(200, 5), (50, 50), (51, 50), (1000, 40), (3, 7), (1, 4), (300, 300), (777, 500)],
    ids=["tall", "square", "near-square", "long", "wide", "one-unit", "merged-square",
         "merged-tall"],
)
def test_rotation_and_eigenvalues_match_full_svd(n, p):
    x = centred(np.random.default_rng(n * 100 + p), n, p)
    result = _libjov.jov_svd(x)
    _, s, vt = scipy.linalg.svd(x, full_matrices=True, lapack_driver="gesdd")
    expected = np.zeros(p)
    expected[: s.size] = s**2 / max(n - 1, 1)
    np.testing.assert_allclose(result["eigenvalues"], expected, rtol=1e-12, atol=1e-12)
    rotation = result["rotation"]
    assert rotation.shape == (p, p)
    np.testing.assert_allclose(rotation.T @ rotation, np.eye(p), atol=1e-12)
    # Axes with distinct non-zero singular values are determined up to sign.
    k = s.size if n >= p else n
    assert_same_axes(rotation[:, :k], vt.T[:, :k])
    assert list(result) == ["rotation", "eigenvalues", "column_names"]
    assert result["column_names"] == [f"SVD{i}" for i in range(1, p + 1)]


@pytest.mark.parametrize("order", ["C", "F"])
@pytest.mark.parametrize("n, p", [(4727, 40), (2000, 64), (30_000, 3)])
def test_tall_narrow_points_keep_the_signs_of_the_whole_factorisation(n, p, order):
    # Tall narrow points are reduced a block of rows at a time (here in
    # several blocks, the last of 4727 x 40 shorter than p); the axes keep
    # the signs that one factorisation of all rows gives, as LAPACK's gesdd
    # does, whichever memory order the points come in. A NaN in the last
    # block is refused as one in the first.
    x = np.asarray(centred(np.random.default_rng(p), n, p), order=order)
    result = _libjov.jov_svd(x)
    _, s, vt = scipy.linalg.svd(x, full_matrices=False, lapack_driver="gesdd")
    np.testing.assert_allclose(result["rotation"], vt.T, atol=1e-12)
    np.testing.assert_allclose(result["eigenvalues"], s**2 / (n - 1), rtol=1e-12)
    x[-1, -1] = np.nan
    with pytest.raises(ValueError, match=r"^points contains NaN or Inf"):
        _libjov.jov_svd(x)


def wide_points(rng, n, p, rank, centre):
    x = rng.normal(size=(n, rank)) @ rng.normal(size=(rank, p)) * np.linspace(3.0, 0.5, p)
    return x - x.mean(axis=0) if centre else x


# Fewer units than dimensions, on either side of p = 11/6 n (where the
# decomposition starts from the LQ factorisation rather than from the
# bidiagonalisation), with fewer and more units than the factorisations
# take without blocks (128).
@pytest.mark.parametrize(
    "n, p, rank, centre",
    [
        (40, 1000, 40, False),
        (150, 400, 150, False),
        (60, 100, 60, False),
        (300, 400, 300, False),
        (150, 400, 150, True),
        (300, 400, 300, True),
        (50, 600, 20, False),
        (200, 300, 90, False),
        (200, 600, 150, True),
    ],
    ids=[
        "lq", "lq-blocked", "bidiagonal", "bidiagonal-blocked", "lq-centred",
        "bidiagonal-centred", "lq-low-rank", "bidiagonal-low-rank", "lq-blocked-low-rank",
    ],
)
def test_wide_rotation_matches_full_svd(n, p, rank, centre):
    x = wide_points(np.random.default_rng(n + p + rank), n, p, rank, centre)
    result = _libjov.jov_svd(x)
    _, s, vt = np.linalg.svd(x, full_matrices=True)
    np.testing.assert_allclose(result["eigenvalues"][:n], s**2 / (n - 1), rtol=1e-12,
                               atol=1e-12 * s[0] ** 2)
    np.testing.assert_array_equal(result["eigenvalues"][n:], 0.0)
    rotation = result["rotation"]
    np.testing.assert_allclose(rotation.T @ rotation, np.eye(p), atol=1e-12)
    # The axes of non-zero singular values, with the signs of the reference's
    # decomposition where the data have no null direction among the first n
    # (the signs then follow rounding in those directions, which differs
    # between builds of the library). The rest span the null space.
    nonzero = int(np.sum(s > 1e-10 * s[0]))
    if nonzero >= n - 1:
        np.testing.assert_allclose(rotation[:, :nonzero], vt.T[:, :nonzero], atol=1e-10)
    else:
        assert_same_axes(rotation[:, :nonzero], vt.T[:, :nonzero])
    np.testing.assert_allclose(x @ rotation[:, nonzero:], 0.0, atol=1e-12 * s[0])
    # Of full rank, the completion is determined by the factorisation's
    # reflectors, and is the reference's.
    if nonzero == n:
        np.testing.assert_allclose(rotation[:, n:], vt.T[:, n:], atol=1e-10)

def test_clustered_singular_values_match_full_svd():
    # Clusters of close singular values make the divide and conquer's
    # merges deflate many of their terms.
    rng = np.random.default_rng(8)
    n, p = 400, 360
    values = np.repeat([5.0, 3.0, 2.0, 1.0], p // 4) * (1.0 + 1e-3 * np.arange(p) / p)
    left, _ = np.linalg.qr(rng.normal(size=(n, p)))
    right, _ = np.linalg.qr(rng.normal(size=(p, p)))
    x = (left * values) @ right.T
    result = _libjov.jov_svd(x)
    _, s, vt = scipy.linalg.svd(x, lapack_driver="gesdd")
    np.testing.assert_allclose(result["eigenvalues"], s**2 / (n - 1), rtol=1e-12)
    assert_same_axes(result["rotation"], vt.T, atol=1e-9)


def linked_lapack():
    """The scipy-openblas32 library that _libjov calls, loaded in this
    process; skips where the module was built against another one."""
    scipy_openblas32 = pytest.importorskip("scipy_openblas32")
    path = os.path.realpath(os.path.join(scipy_openblas32.get_lib_dir(), "libscipy_openblas.so"))
    with open("/proc/self/maps") as maps:
        if not any(line.split()[-1] == path for line in maps if "/" in line):
            pytest.skip("_libjov does not call scipy-openblas32")
    return ctypes.CDLL(path)


def bidiagonal_svd(d, e):
    """LAPACK's dbdsdc on the upper bidiagonal (d, e): its singular values
    and right vectors (as rows)."""
    lib = linked_lapack()
    n = d.size
    d = d.copy()
    e = np.append(e, 0.0)
    u = np.zeros((n, n), order="F")
    vt = np.zeros((n, n), order="F")
    work = np.zeros(3 * n * n + 4 * n)
    iwork = np.zeros(8 * n, dtype=np.int32)
    size, info = ctypes.c_int32(n), ctypes.c_int32(0)
    pointers = [a.ctypes.data_as(ctypes.c_void_p) for a in (d, e, u, vt, work, iwork)]
    lib.scipy_dbdsdc_(
        b"U", b"I", ctypes.byref(size), pointers[0], pointers[1], pointers[2], ctypes.byref(size),
        pointers[3], ctypes.byref(size), None, None, pointers[4], pointers[5], ctypes.byref(info),
        ctypes.c_size_t(1), ctypes.c_size_t(1))
    assert info.value == 0
    return d, vt


@pytest.mark.parametrize(
    "d, e",
    [
        (np.random.default_rng(1).normal(size=300), np.random.default_rng(2).normal(size=299)),
        (np.random.default_rng(3).normal(size=1201), np.random.default_rng(4).normal(size=1200)),
        (np.ones(1000), np.ones(999)),
        (np.logspace(0, -12, 600), np.logspace(0, -12, 599)),
        (np.repeat([3.0, 2.0, 1.0, 0.5], 101)[:401], np.full(400, 1e-7)),
        # Negligible off-diagonal entries split the bidiagonal into pieces,
        # each decomposed apart: large ones and a single row between them,
        # and a last row of its own; or many pieces smaller than a leaf.
        (np.random.default_rng(5).normal(size=700),
         np.where(np.isin(np.arange(699), [200, 201, 500, 698]), 0.0,
                  np.random.default_rng(6).normal(size=699))),
        (np.random.default_rng(7).normal(size=300),
         np.where(np.arange(299) % 7 == 6, 1e-300, np.random.default_rng(8).normal(size=299))),
        # Off-diagonal entries just above negligible and many tiny diagonal
        # ones: merges that deflate every term, equal values of one half
        # rotated together, and a joining row too small to keep.
        (np.where(np.random.default_rng(9).random(300) < 0.3, 1e-20,
                  np.random.default_rng(10).uniform(1.0, 2.0, 300)),
         np.full(299, 1e-15)),
        # Values equal to rounding, with couplings of many magnitudes: merges
        # that rotate equal values of the two halves together, and of one.
        (np.random.default_rng(27).choice([1.0, 1.0 + 1e-15, 2.0], 300),
         np.random.default_rng(28).choice([1e-15, 1e-12, 1e-8, 1e-4], 299)),
    ],
    ids=["random", "random-odd", "constant", "graded", "clusters", "split", "split-small",
         "weakly-coupled", "near-repeated"],
)
def test_bidiagonal_decomposition_is_lapacks_bit_for_bit(d, e):
    # A bidiagonal matrix is its own bidiagonal form (every reflector is the
    # identity), so the rotation is the bidiagonal's right vectors as they
    # come from the divide and conquer, which must be dbdsdc's exactly. The
    # call also leaves the library on one thread, as it runs its own calls.
    n = d.size
    result = _libjov.jov_svd(np.diag(d) + np.diag(e, 1))
    s, vt = bidiagonal_svd(d, e)
    np.testing.assert_array_equal(result["rotation"], vt.T)
    np.testing.assert_array_equal(result["eigenvalues"], s * s / (n - 1))


def lapack_svd(x):
    """LAPACK's dgesdd (JOBZ='S') on x: its singular values and right
    vectors (as rows)."""
    lib = linked_lapack()
    a = np.asfortranarray(x, dtype=np.float64).copy(order="F")
    m, n = a.shape
    k = min(m, n)
    s = np.zeros(k)
    u = np.zeros((m, k), order="F")
    vt = np.zeros((k, n), order="F")
    iwork = np.zeros(8 * k, dtype=np.int32)
    rows, cols, info = ctypes.c_int32(m), ctypes.c_int32(n), ctypes.c_int32(0)
    ldvt = ctypes.c_int32(k)

    def call(work, lwork):
        lib.scipy_dgesdd_(
            b"S", ctypes.byref(rows), ctypes.byref(cols), a.ctypes.data_as(ctypes.c_void_p),
            ctypes.byref(rows), s.ctypes.data_as(ctypes.c_void_p),
            u.ctypes.data_as(ctypes.c_void_p), ctypes.byref(rows),
            vt.ctypes.data_as(ctypes.c_void_p), ctypes.byref(ldvt),
            work.ctypes.data_as(ctypes.c_void_p), ctypes.byref(ctypes.c_int32(lwork)),
            iwork.ctypes.data_as(ctypes.c_void_p), ctypes.byref(info), ctypes.c_size_t(1))
        assert info.value == 0

    size = np.zeros(1)
    call(size, -1)
    call(np.zeros(int(size[0])), int(size[0]))
    return s, vt


@pytest.mark.parametrize(
    "n, p",
    # Shapes whose bidiagonal form comes by panels from the matrix itself:
    # square, tall but short of the QR route's 11/6, and wide short of the
    # LQ route's, which is reduced to a lower bidiagonal.
    [(300, 300), (500, 400), (400, 600)],
    ids=["square", "near-square", "wide"],
)
def test_bidiagonalisation_by_panels_is_lapacks_bit_for_bit(n, p):
    # The same reflectors, bidiagonal and divide and conquer as LAPACK's
    # driver give the same singular values to the last bit; a step of a
    # panel out of place or order would not. With n >= p the rotation is
    # carried back by P's blocks of reflectors as the driver's dormbr does,
    # here in one piece of rows, and so is the driver's to the last bit too.
    x = np.random.default_rng(n + p).normal(size=(n, p))
    result = _libjov.jov_svd(x)
    s, vt = lapack_svd(x)
    np.testing.assert_array_equal(result["eigenvalues"][: s.size], s * s / (n - 1))
    if n >= p:
        np.testing.assert_array_equal(result["rotation"], vt.T)


# A shape on each route of the decomposition: the triangle of blocks of
# rows, the bidiagonal by panels of a square matrix, that of a wide one (a
# lower bidiagonal), and the LQ factorisation of a much wider one.
ROUTE_SHAPES = pytest.mark.parametrize(
    "n, p", [(300, 20), (200, 200), (150, 220), (40, 100)],
    ids=["tall", "square", "wide", "much-wider"],
)

# Powers of two from the smallest magnitudes (subnormal) to the largest.
EXTREME_POWERS = [-1060, -400, -340, 340, 400, 1000]


@ROUTE_SHAPES
def test_extreme_magnitudes_are_decomposed_as_if_scaled_to_one(n, p):
    # Entries with few significant bits stay exact when multiplied by
    # 2**-1060, where they are subnormal. Any two extreme scalings give the
    # same working matrix, hence the same rotation to the last bit, and
    # eigenvalues in the ratio of the squares of the scales, rounded once
    # (to Inf or to zero where the true ones are beyond the range). Against
    # the matrix as it is, they agree to rounding.
    x = np.random.default_rng(n + p).integers(-1000, 1001, size=(n, p)) / 1024.0
    plain = _libjov.jov_svd(x)
    reference_power = 400
    reference = _libjov.jov_svd(x * 2.0**reference_power)
    tiny = np.finfo(float).tiny
    for power in EXTREME_POWERS:
        result = _libjov.jov_svd(x * 2.0**power)
        np.testing.assert_array_equal(result["rotation"], reference["rotation"])
        with np.errstate(over="ignore"):
            expected = np.ldexp(reference["eigenvalues"], 2 * (power - reference_power))
            scaled = np.ldexp(plain["eigenvalues"], 2 * power)
        np.testing.assert_array_equal(result["eigenvalues"], expected)
        np.testing.assert_allclose(result["rotation"], plain["rotation"], atol=1e-9)
        finite = np.isfinite(scaled) & (scaled >= tiny)
        np.testing.assert_allclose(result["eigenvalues"][finite], scaled[finite], rtol=1e-12,
                                   atol=1e-12 * scaled.max(where=finite, initial=0.0))
        assert np.array_equal(np.isinf(result["eigenvalues"]), np.isinf(scaled))


def test_an_eigenvalue_overflows_only_where_it_does():
    # Five equal points c: singular value c sqrt(5), eigenvalue 5 c^2 / 4,
    # below the largest double though 5 c^2 is above it.
    c = np.sqrt(0.5 * np.finfo(float).max)
    result = _libjov.jov_svd(np.full((5, 1), c))
    np.testing.assert_allclose(result["eigenvalues"], [1.25 * c * c], rtol=1e-15)


@ROUTE_SHAPES
def test_zero_points_have_zero_eigenvalues(n, p):
    result = _libjov.jov_svd(np.zeros((n, p)))
    np.testing.assert_array_equal(result["eigenvalues"], np.zeros(p))
    r = result["rotation"]
    np.testing.assert_allclose(r.T @ r, np.eye(p), atol=1e-14)


def test_rank_deficient_tall_input():
    rng = np.random.default_rng(5)
    x = centred(rng, 30, 8)
    x[:, 3] = 0.0
    x[:, 5] = 2 * x[:, 1]
    result = _libjov.jov_svd(x)
    ev = result["eigenvalues"]
    assert np.all(ev[-2:] < 1e-20 * ev[0])
    r = result["rotation"]
    np.testing.assert_allclose(r.T @ r, np.eye(8), atol=1e-12)
    # Eigenvalues are the variances of the projected (centred) points.
    np.testing.assert_allclose(np.var(x @ r, axis=0, ddof=1), ev, atol=1e-12)


def test_one_unit_uses_divisor_one():
    x = np.array([[3.0, 4.0, 0.0]])
    result = _libjov.jov_svd(x)
    np.testing.assert_allclose(result["eigenvalues"], [25.0, 0.0, 0.0], atol=1e-12)


def test_empty_shapes():
    no_units = _libjov.jov_svd(np.zeros((0, 3)))
    np.testing.assert_array_equal(no_units["rotation"], np.eye(3))
    np.testing.assert_array_equal(no_units["eigenvalues"], np.zeros(3))
    assert no_units["column_names"] == ["SVD1", "SVD2", "SVD3"]
    no_dims = _libjov.jov_svd(np.zeros((4, 0)))
    assert no_dims["rotation"].shape == (0, 0)
    assert no_dims["eigenvalues"].shape == (0,)
    assert no_dims["column_names"] == []


# Empty points whose p x p rotation would hold 2^64 elements, a count the
# matrix library's own size check lets through.
@pytest.mark.parametrize(
    "call",
    [
        "_libjov.jov_svd(np.zeros((0, 2**32)))",
        "_libjov.orthogonal_svd(np.zeros((0, 2**32)), np.zeros((2**32, 0)), [])",
        "_libjov.complete_rotation(np.zeros((0, 2**32)), np.zeros((2**32, 0)), [])",
    ],
    ids=["jov_svd", "orthogonal_svd", "complete_rotation"],
)
def test_rotation_too_large_to_count_is_refused(call):
    assert_refused_in_child(call, RuntimeError, "Mat::init(): requested size is too large")


@pytest.mark.parametrize(
    "shape, scale",
    [("(1500, 1500)", "1.0"), ("(100_000, 200)", "1.0"), ("(1200, 2000)", "1.0"),
     ("(1000, 4000)", "1.0"), ("(40, 6000)", "1.0"), ("(1500, 1500)", "1e300"),
     ("(100_000, 200)", "2.0**-1040")],
    ids=["square", "tall", "wide", "much-wider", "few-units", "square-huge", "tall-subnormal"],
)
def test_a_long_decomposition_is_interrupted_by_sigint(shape, scale):
    # Each takes over a second on one core; the signal comes in the
    # bidiagonalisation (square, wide), the QR or LQ factorisation (tall,
    # much-wider), or the product of the LQ factorisation's reflectors that
    # forms the full rotation (few-units). Data of extreme magnitude take
    # the same steps, scaled.
    from child_process import assert_interruptible

    assert_interruptible(f"x = rng.normal(size={shape}) * {scale}", "_libjov.jov_svd(x)",
                         delay=0.3)


def test_labels_have_no_leading_zeros():
    names = _libjov.jov_svd(np.eye(12))["column_names"]
    assert names[8:11] == ["SVD9", "SVD10", "SVD11"]


def test_scaling_scales_eigenvalues_by_square():
    x = centred(np.random.default_rng(2), 40, 4)
    a, b = _libjov.jov_svd(x), _libjov.jov_svd(3.0 * x)
    np.testing.assert_allclose(b["eigenvalues"], 9.0 * a["eigenvalues"], rtol=1e-12)
    assert_same_axes(b["rotation"], a["rotation"])


@pytest.mark.parametrize("bad", [np.nan, np.inf, -np.inf])
def test_non_finite_points_rejected(bad):
    x = np.ones((3, 2))
    x[1, 1] = bad
    with pytest.raises(ValueError) as err:
        _libjov.jov_svd(x)
    assert str(err.value) == (
        "points contains NaN or Inf \u2014 filter or impute rows with non-finite values"
        " before calling"
    )


RNG_DEFLATE = np.random.default_rng(9)
UNIT_AXIS = RNG_DEFLATE.normal(size=5)
UNIT_AXIS /= np.linalg.norm(UNIT_AXIS)


# deflate is data - (data @ axis) axis^T with the axis as given: not
# normalised, and non-finite values passed through rather than refused.
@pytest.mark.parametrize(
    "data, axis",
    [
        (RNG_DEFLATE.normal(size=(20, 5)), UNIT_AXIS),
        (np.arange(6.0).reshape(2, 3), np.zeros(3)),
        (np.arange(6.0).reshape(2, 3), np.array([2.0, 0.0, 0.0])),
        (np.array([[np.nan, 1.0], [2.0, 3.0]]), np.array([0.0, 1.0])),
    ],
    ids=["unit-axis", "zero-axis", "non-unit-axis", "non-finite-data"],
)
def test_deflate_removes_the_axis_as_given(data, axis):
    out = _libjov.deflate(data, axis)
    np.testing.assert_allclose(out, data - np.outer(data @ axis, axis), rtol=1e-15, atol=1e-14)
    if np.isfinite(data).all() and np.linalg.norm(axis) == pytest.approx(1.0):
        np.testing.assert_allclose(out @ axis, 0.0, atol=1e-13)


def test_deflate_of_many_units_without_dimensions():
    assert _libjov.deflate(np.zeros((2**34, 0)), np.zeros(0)).shape == (2**34, 0)
