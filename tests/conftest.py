"""Helpers shared by the test modules (import them from here)."""

import contextlib

import numpy as np
import pytest


def under_asan():
    """Whether the process runs with the address sanitizer's runtime."""
    with open("/proc/self/maps") as maps:
        return "libasan" in maps.read()


UNDER_ASAN = under_asan()


def assert_same_axes(a, b, atol=1e-10):
    """Columns equal up to the sign of each column."""
    signs = np.sign(np.sum(a * b, axis=0))
    signs[signs == 0] = 1
    np.testing.assert_allclose(a * signs, b, atol=atol)


@contextlib.contextmanager
def raises_exactly(kind, message=None):
    """The block raises `kind` itself, not a subclass of it, with a message:
    exactly `message` when one is given."""
    with pytest.raises(kind) as info:
        yield info
    assert type(info.value) is kind
    assert str(info.value) == message if message is not None else str(info.value)
