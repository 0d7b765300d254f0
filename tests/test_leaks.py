"""Thousands of calls of each function, results dropped, leave the process's
memory where it was: on success and when the kernel throws."""

import ctypes
import gc
import sys

import pytest

import _libjov
from calls import NAMES, failing_call, valid_call
from conftest import UNDER_ASAN

CALLS = 3000


class MallInfo2(ctypes.Structure):
    _fields_ = [
        (f, ctypes.c_size_t)
        for f in (
            "arena",
            "ordblks",
            "smblks",
            "hblks",
            "hblkhd",
            "usmblks",
            "fsmblks",
            "uordblks",
            "fordblks",
            "keepcost",
        )
    ]


def _libc():
    libc = ctypes.CDLL(None)
    libc.mallinfo2.restype = MallInfo2
    return libc


pytestmark = pytest.mark.skipif(
    UNDER_ASAN, reason="the sanitizer's allocator keeps freed memory in quarantine"
)


def heap_in_use():
    """Bytes handed out by malloc (C++ buffers, NumPy data) and the count of
    live Python object blocks."""
    gc.collect()
    info = _libc().mallinfo2()
    return info.uordblks + info.hblkhd, sys.getallocatedblocks()


def repeat(func, args, times):
    for _ in range(times):
        try:
            func(*args)
        except Exception:
            pass


@pytest.mark.parametrize("name", NAMES)
def test_memory_stays_flat(name):
    func = getattr(_libjov, name)
    calls = [valid_call(name, 1)]
    if failing_call(name, 1) is not None:
        calls.append(failing_call(name, 1))
    for args in calls:
        repeat(func, args, 200)
    heap0, blocks0 = heap_in_use()
    for args in calls:
        repeat(func, args, CALLS)
    heap1, blocks1 = heap_in_use()
    # A result array of these calls holds at least 80 bytes; losing one per
    # call would add over 240 kB, and one Python object per call 3000 blocks.
    assert heap1 - heap0 < 64 * 1024, f"heap grew by {heap1 - heap0} bytes"
    assert blocks1 - blocks0 < 300, f"{blocks1 - blocks0} Python blocks more"
