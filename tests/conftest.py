"""Helpers shared by the test modules (import them from here)."""

import numpy as np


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
