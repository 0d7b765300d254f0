import numpy as np
import pytest

import _libjov


def as_lists(key):
    assert isinstance(key, tuple) and len(key) == 2
    for array in key:
        assert array.dtype == np.int64 and array.ndim == 1
    return key[0].tolist(), key[1].tolist()


@pytest.mark.parametrize(
    "n, diagonal, from_, to",
    [
        (0, False, [], []),
        (0, True, [], []),
        (1, False, [], []),
        (1, True, [0], [0]),
        (2, False, [0], [1]),
        (2, True, [0, 0, 1], [0, 1, 1]),
        (3, False, [0, 0, 1], [1, 2, 2]),
        (3, True, [0, 0, 1, 0, 1, 2], [0, 1, 1, 2, 2, 2]),
    ],
)
def test_undirected_key_examples(n, diagonal, from_, to):
    assert as_lists(_libjov.undirected_connection_key(n, diagonal)) == (from_, to)


@pytest.mark.parametrize(
    "n, from_, to",
    [
        (0, [], []),
        (1, [0], [0]),
        (2, [0, 1, 0, 1], [0, 0, 1, 1]),
        (3, [0, 1, 2, 0, 1, 2, 0, 1, 2], [0, 0, 0, 1, 1, 1, 2, 2, 2]),
    ],
)
def test_directed_key_examples(n, from_, to):
    assert as_lists(_libjov.directed_connection_key(n)) == (from_, to)


@pytest.mark.parametrize("n", [4, 7, 12])
def test_layout_index_formulas(n):
    from_, to = _libjov.undirected_connection_key(n_codes=n)
    assert len(from_) == n * (n - 1) // 2
    assert np.all(from_ < to)
    assert np.array_equal(to * (to - 1) // 2 + from_, np.arange(len(from_)))

    dfrom, dto = _libjov.undirected_connection_key(n_codes=n, diagonal=True)
    assert len(dfrom) == len(from_) + n
    assert np.array_equal(dto * (dto + 1) // 2 + dfrom, np.arange(len(dfrom)))
    off = dfrom != dto
    assert np.array_equal(dfrom[off], from_) and np.array_equal(dto[off], to)

    gfrom, gto = _libjov.directed_connection_key(n)
    k = np.arange(n * n)
    assert np.array_equal(gfrom, k % n) and np.array_equal(gto, k // n)


def test_results_are_independent_copies():
    first = _libjov.undirected_connection_key(3)
    first[0][:] = 99
    assert as_lists(first)[1] == [1, 2, 2]
    assert as_lists(_libjov.undirected_connection_key(3)) == ([0, 0, 1], [1, 2, 2])
    d = _libjov.directed_connection_key(2)
    d[1][:] = -1
    assert as_lists(_libjov.directed_connection_key(2)) == ([0, 1, 0, 1], [0, 0, 1, 1])


@pytest.mark.parametrize("n", [-1, -2147483648])
@pytest.mark.parametrize(
    "call, name",
    [
        (lambda n: _libjov.undirected_connection_key(n), "undirected_connection_key"),
        (lambda n: _libjov.undirected_connection_key(n, True), "undirected_connection_key"),
        (lambda n: _libjov.directed_connection_key(n), "directed_connection_key"),
    ],
)
def test_negative_count_rejected(call, name, n):
    with pytest.raises(ValueError) as info:
        call(n)
    assert str(info.value) == f"{name}: n_codes must be >= 0"
