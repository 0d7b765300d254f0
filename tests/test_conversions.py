"""Argument conversion, result ownership and the exception mapping, through
the module's real functions."""

import numpy as np
import pytest

import _libjov
from armadillo_messages import ARMA, incompatible
from calls import NAMES, valid_call
from conftest import raises_exactly

M = np.ones((4, 3))
LW = np.ones((4, 3))  # three undirected connections of three codes


def converts(fn, *args, **kwargs):
    """True when the arguments pass conversion (the kernel may still fail)."""
    try:
        fn(*args, **kwargs)
    except TypeError:
        return False
    except Exception:
        return True
    return True


def test_module_docstring_and_table_order():
    assert _libjov.__doc__ == (
        "_libjov \u2014 nanobind bindings for libjov (JOV rotations, node positions, CCD)"
    )
    names = [n for n in vars(_libjov) if not n.startswith("_")]
    assert names == NAMES


@pytest.mark.parametrize("name", NAMES)
def test_valid_arguments_convert_and_none_never_does(name):
    fn, args = getattr(_libjov, name), valid_call(name)
    assert converts(fn, *args)
    for i in range(len(args)):
        bad = list(args)
        bad[i] = None
        assert not converts(fn, *bad), f"{name} accepted None as argument {i}"


def test_every_function_but_ccd_window_has_a_docstring():
    for name in NAMES:
        doc = getattr(_libjov, name).__doc__
        lines = doc.splitlines()
        assert lines[0].startswith(name + "(")
        assert (len(lines) > 1) == (name != "ccd_window"), name


@pytest.mark.parametrize(
    "array",
    [
        np.asfortranarray(np.arange(12.0).reshape(4, 3)),
        np.arange(24.0).reshape(4, 6)[:, ::2] / 2.0,
        np.arange(12, dtype=np.int64).reshape(4, 3),
        np.arange(12, dtype=np.float32).reshape(4, 3),
    ],
    ids=["fortran", "strided", "int64", "float32"],
)
def test_other_layouts_and_dtypes_convert_like_float64_c_order(array):
    reference = np.ascontiguousarray(array, dtype=np.float64)
    axis = np.array([0.6, 0.0, 0.8])
    np.testing.assert_array_equal(_libjov.deflate(array, axis), _libjov.deflate(reference, axis))
    strided_axis = np.array([0.6, 9.0, 0.0, 9.0, 0.8])[::2]
    np.testing.assert_array_equal(
        _libjov.deflate(reference, strided_axis), _libjov.deflate(reference, axis)
    )


def read_only(a):
    a = a.copy()
    a.setflags(write=False)
    return a


def memmap(a, tmp_path):
    path = tmp_path / "a.bin"
    a.tofile(path)
    return np.memmap(path, dtype=a.dtype, mode="r", shape=a.shape)


# Arrays the caller cannot write to, or that lie in the other byte order:
# each is read as its writable native float64 copy would be.
FOREIGN_ARRAYS = {
    "read-only": lambda a, tmp: read_only(a),
    "broadcast": lambda a, tmp: np.broadcast_to(a[:1], a.shape),
    "memmap-r": memmap,
    "from-bytes": lambda a, tmp: np.frombuffer(a.tobytes(), a.dtype).reshape(a.shape),
    "big-endian": lambda a, tmp: a.astype(a.dtype.newbyteorder(">")),
    "big-endian-int-fortran-read-only": lambda a, tmp: read_only(
        np.asfortranarray((a * 4).astype(">i4"))
    ),
}


@pytest.mark.parametrize("make", list(FOREIGN_ARRAYS.values()), ids=list(FOREIGN_ARRAYS))
def test_read_only_and_byte_swapped_arrays_convert_like_a_native_copy(make, tmp_path):
    data = np.arange(12.0).reshape(4, 3) / 8
    axis = np.array([0.6, 0.0, 0.8])
    x, a = make(data, tmp_path), make(axis, tmp_path)
    native_x, native_a = np.array(x, dtype=np.float64), np.array(a, dtype=np.float64)
    np.testing.assert_array_equal(_libjov.deflate(x, a), _libjov.deflate(native_x, native_a))
    # An element of a list parameter converts as an array parameter does.
    conversation = make(np.arange(60.0).reshape(30, 2) % 7, tmp_path)
    window = _libjov.ccd_window([conversation])
    native = _libjov.ccd_window([np.array(conversation, dtype=np.float64)])
    np.testing.assert_array_equal(window["frob_unbiased_signed"], native["frob_unbiased_signed"])


def test_array_parameter_signature_texts():
    matrix = "ndarray[dtype=float64, shape=(*, *), order='C', device='cpu', writable=False]"
    vector = "ndarray[dtype=float64, shape=(*), order='C', device='cpu', writable=False]"
    assert _libjov.deflate.__doc__.splitlines()[0] == (
        f"deflate(data: {matrix}, axis: {vector}) -> numpy.ndarray[dtype=float64, shape=(*, *)]"
    )


@pytest.mark.parametrize(
    "value",
    [
        [[1.0, 2.0], [3.0, 4.0]],
        (1.0, 2.0),
        3.0,
        np.ones(3),
        np.ones((2, 2, 2)),
        "abc",
        np.ones(3, ">f8"),
        np.ones((2, 2), ">c16"),
    ],
    ids=[
        "nested-list",
        "tuple",
        "scalar",
        "1-d",
        "3-d",
        "str",
        "big-endian-1-d",
        "big-endian-complex",
    ],
)
def test_matrix_parameter_rejects_non_arrays_and_wrong_rank(value):
    with pytest.raises(TypeError):
        _libjov.jov_svd(value)


def test_vector_parameter_rejects_wrong_rank():
    with pytest.raises(TypeError):
        _libjov.deflate(np.ones((2, 2)), np.ones((2, 1)))


@pytest.mark.parametrize(
    "value, ok",
    [
        (3, True),
        (True, True),
        (np.int32(3), True),
        (np.int64(3), True),
        (2147483647, True),
        (-2147483648, True),
        (2147483648, False),
        (-2147483649, False),
        (1.0, False),
        (np.float64(1.0), False),
        ("3", False),
    ],
)
def test_int_parameter(value, ok):
    assert converts(_libjov.directed_connection_key, value) is ok


@pytest.mark.parametrize(
    "value, ok",
    [(True, True), (False, True), (1, False), (0, False), (np.bool_(True), False), ("True", False)],
)
def test_bool_parameter_is_strict(value, ok):
    assert converts(_libjov.undirected_connection_key, 3, value) is ok


@pytest.mark.parametrize(
    "value, ok", [(0.5, True), (2, True), (np.float32(0.5), True), ("0.5", False), ([0.5], False)]
)
def test_float_parameter(value, ok):
    assert converts(_libjov.jov_correlation, M, M, value) is ok


@pytest.mark.parametrize("value, ok", [("radial", True), (b"radial", False), (1, False)])
def test_str_parameter(value, ok):
    assert converts(_libjov.move_nodes_to_unit_circle, LW, M, 0, 1, value) is ok


@pytest.mark.parametrize(
    "value, ok",
    [
        ([0, 0, 1], True),
        ((0, 0, 1), True),
        (np.array([0, 0, 1]), True),
        (range(3), True),
        ("001", False),
        ([0, 0.5, 1], False),
        ([0, 2**31, 1], False),
        (0, False),
    ],
    ids=["list", "tuple", "ndarray", "range", "str", "float-element", "too-big", "scalar"],
)
def test_int_sequence_parameter(value, ok):
    assert converts(_libjov.node_weights_by_key, LW, value, [1, 2, 2], 3) is ok


@pytest.mark.parametrize(
    "value, ok", [(["a"], True), (("a",), True), ("a", False), ([b"a"], False), ([1], False)]
)
def test_str_sequence_parameter(value, ok):
    assert converts(_libjov.orthogonal_svd, M, np.eye(3)[:, :1], value) is ok


def test_list_parameter_refuses_a_tuple():
    assert not converts(_libjov.ccd_window, (np.ones((30, 2)),))
    assert not converts(_libjov.means_rotation, M, (([0], [1]),))
    assert converts(_libjov.ccd_window, [np.ones((30, 2))])


def test_keywords_and_defaults():
    assert converts(_libjov.undirected_connection_key, n_codes=3, diagonal=True)
    assert converts(_libjov.node_weights_by_key, LW, from_=[0, 0, 1], to=[1, 2, 2], n_codes=3)
    assert not converts(_libjov.node_weights_by_key, LW, from_=[0], to=[1], n_codes=3, bogus=1)
    # dim_x, dim_y and mode have no defaults in the keyed move.
    assert not converts(_libjov.move_nodes_to_unit_circle_by_key, LW, M, from_=[0], to=[1])


def test_results_are_fresh_writable_c_arrays_and_arguments_are_untouched():
    data = np.arange(12.0).reshape(4, 3)
    before = data.copy()
    axis = np.array([1.0, 0.0, 0.0])
    first = _libjov.deflate(data, axis)
    second = _libjov.deflate(data, axis)
    np.testing.assert_array_equal(data, before)
    for out in (first, second):
        assert out.dtype == np.float64 and out.flags.c_contiguous and out.flags.writeable
        assert not np.shares_memory(out, data)
    first[:] = -1.0
    np.testing.assert_array_equal(second, _libjov.deflate(data, axis))
    rot = _libjov.jov_svd(data - data.mean(axis=0))
    assert not np.shares_memory(rot["rotation"], rot["eigenvalues"])


def test_empty_extents_round_trip():
    assert _libjov.deflate(np.zeros((0, 3)), np.ones(3)).shape == (0, 3)
    assert _libjov.deflate(np.zeros((3, 0)), np.zeros(0)).shape == (3, 0)


NAN_POINTS = np.array([[np.nan, 1.0], [1.0, 2.0]])


# One real call per row of the exception mapping: what the kernel or the
# matrix library throws, and what Python sees.
@pytest.mark.parametrize(
    "call, kind, message",
    [
        (
            lambda: _libjov.jov_svd(NAN_POINTS),
            ValueError,
            "points contains NaN or Inf \u2014 filter or impute rows with non-finite values "
            "before calling",
        ),
        (lambda: _libjov.node_positions(LW, M[:, :1], 2), IndexError, ARMA["col"]),
        (
            lambda: _libjov.orthogonal_svd(M, np.ones((2, 1)), ["a"]),
            RuntimeError,
            "orthogonal_svd: data.n_cols must equal weights.n_rows",
        ),
        (
            lambda: _libjov.deflate(np.ones((3, 2)), np.ones(3)),
            RuntimeError,
            incompatible("matrix multiplication", (3, 2), (3, 1)),
        ),
        (lambda: _libjov.ccd_window([[[1.0, 2.0], [3.0, 4.0]]]), RuntimeError, None),
        # 100 rows of about 1.07e9 connections each: far beyond any memory.
        (lambda: _libjov.accumulate_stanza(np.zeros((100, 46341))), MemoryError, None),
        (lambda: _libjov.jov_svd([[1.0]]), TypeError, None),  # type: ignore[arg-type]
    ],
    ids=[
        "invalid_argument",
        "out_of_range",
        "runtime_error",
        "logic_error",
        "other-exception",
        "bad_alloc",
        "incompatible-arguments",
    ],
)
def test_exception_mapping(call, kind, message):
    with raises_exactly(kind, message):
        call()


# An entry whose __index__ empties the list it belongs to, while the list is
# converted; the call must see the list as it was when the call began.
@pytest.mark.parametrize(
    "call",
    [
        "_libjov.node_weights_by_key(np.ones((1, N)), seq, list(range(N)), N)",
        "_libjov.node_weights_by_key(np.ones((1, N)), list(range(N)), seq, N)",
        "_libjov.generalized_means_rotation(V, np.ones((N, 1)), np.arange(N * 1.0), [0], False,"
        " 0, seq, False, np.zeros((0, 0)), np.zeros(0), [], False, 0, 5, 2, 0.01)",
    ],
    ids=["from_", "to", "x_subset"],
)
def test_int_sequence_is_converted_from_a_snapshot(call):
    from child_process import run_child

    result = run_child(f"""
        import numpy as np, _libjov
        N = 20_000
        V = np.random.default_rng(0).normal(size=(N, 3))
        seq = []
        class Emptying:
            def __index__(self):
                seq.clear()
                return 0
        seq += [Emptying()] + list(range(1, N))
        got = {call}
        seq = list(range(N))
        want = {call}
        if isinstance(got, dict):
            got, want = got["rotation"], want["rotation"]
        assert np.array_equal(got, want)
    """)
    assert result.returncode == 0, result.stderr
