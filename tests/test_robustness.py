"""Bad input never crashes the module.

Every function of the registry (tests/calls.py) is called with arguments
drawn by its strategy (tests/strategies.py): shapes with zero extents, other
dtypes and memory orders, NaN, infinities, huge and tiny values, negative,
huge and out-of-range indices, mismatched shapes, wrong Python types. Each
call must return a result or raise one of the exceptions that the module's
error mapping produces, with a message; it must not crash, abort or hang,
and must leave its arguments as they were. TypeError is the binding's
refusal of an argument and is allowed only when some argument is of a kind
the parameter does not accept (the model in tests/strategies.py says which).

`./dev fuzz` runs the same test long (LIBJOV_FUZZ_EXAMPLES per function),
writing each call to LIBJOV_FUZZ_LAST before it is made.
"""

import faulthandler
import os
import re
import resource
import sys
import threading

import numpy as np
import pytest
from hypothesis import HealthCheck, event, given, settings
from hypothesis import strategies as st

import _libjov
from calls import FUNCTIONS, NAMES, REGISTRY, parameters, same_result, valid_call
from conftest import UNDER_ASAN
from strategies import JUNK, accepts, misaligned

FUZZ_EXAMPLES = int(os.environ.get("LIBJOV_FUZZ_EXAMPLES", "0"))
FUZZ_LAST = os.environ.get("LIBJOV_FUZZ_LAST")
HANG_SECONDS = 60

if FUZZ_EXAMPLES:
    SETTINGS = settings(
        max_examples=FUZZ_EXAMPLES, deadline=None, suppress_health_check=list(HealthCheck)
    )
else:
    SETTINGS = settings(
        max_examples=150,
        deadline=None,
        derandomize=True,
        database=None,
        suppress_health_check=list(HealthCheck),
    )


ALLOWED = (TypeError, ValueError, IndexError, OverflowError, MemoryError, RuntimeError)

RESULT_KEYS = {
    "positions": ["nodes", "centroids", "weights", "points", "singular"],
    "moved": ["nodes", "centroids"],
    "rotation": ["rotation", "eigenvalues", "column_names"],
    "window": [
        "window_size",
        "peak_lag",
        "lag",
        "frob",
        "frob_sq_unbiased",
        "frob_unbiased_signed",
        "total_weight",
    ],
}


@st.composite
def calls(draw, case):
    """(args, kwargs) of one call: the drawn arguments, one of them now and
    then replaced by junk, some trailing defaults left out, some passed by
    keyword."""
    args = list(draw(case.args))
    params = parameters(case.name)
    if draw(st.integers(0, 7)) == 5:
        i = draw(st.integers(0, len(args) - 1))
        args[i] = draw(st.sampled_from(JUNK[params[i][1]]))()
    n = len(args)
    while n and params[n - 1][2] and draw(st.integers(0, 5)) == 3:
        n -= 1
    by_keyword = n - draw(st.integers(0, n))
    kwargs = {params[i][0]: args[i] for i in range(by_keyword, n)}
    return args[:by_keyword], kwargs


def snapshot(v):
    """A comparable picture of v, down to the bytes of every array."""
    if isinstance(v, np.ndarray):
        data = v.tobytes() if v.dtype != object else repr(v.tolist())
        return ("array", v.dtype.str, v.shape, v.strides, v.flags.writeable, data)
    if isinstance(v, (list, tuple)):
        return (type(v).__name__, [snapshot(x) for x in v])
    if isinstance(v, dict):
        return ("dict", [(k, snapshot(x)) for k, x in v.items()])
    return (type(v).__name__, repr(v))


def arrays_in(v):
    if isinstance(v, np.ndarray):
        return [v]
    if isinstance(v, (list, tuple)):
        return [a for x in v for a in arrays_in(x)]
    if isinstance(v, dict):
        return [a for x in v.values() for a in arrays_in(x)]
    return []


def check_result(kind, result, inputs):
    if kind == "R":
        assert isinstance(result, np.ndarray) and result.ndim == 2 and result.dtype == np.float64
    elif kind == "key":
        assert isinstance(result, tuple) and len(result) == 2
        assert all(a.ndim == 1 and a.dtype == np.int64 for a in result)
        assert len(result[0]) == len(result[1])
    else:
        assert isinstance(result, dict) and list(result) == RESULT_KEYS[kind]
        if kind == "rotation":
            assert all(isinstance(s, str) for s in result["column_names"])
        if kind == "window":
            assert type(result["window_size"]) is int and type(result["peak_lag"]) is int
    outputs = arrays_in(result)
    for i, a in enumerate(outputs):
        assert a.flags.c_contiguous and a.flags.writeable
        assert not any(np.shares_memory(a, b) for b in inputs if b.size and a.size)
        assert not any(np.shares_memory(a, b) for b in outputs[i + 1 :] if b.size and a.size)


def vm_size():
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmSize:"):
                return int(line.split()[1]) * 1024
    raise RuntimeError("no VmSize")


@pytest.fixture(scope="module", autouse=True)
def memory_ceiling():
    """Caps the address space a few GiB above its present size, so that a
    huge allocation fails at once with MemoryError."""
    if UNDER_ASAN:
        yield
        return
    soft, hard = resource.getrlimit(resource.RLIMIT_AS)
    ceiling = vm_size() + (4 << 30)
    if hard != resource.RLIM_INFINITY:
        ceiling = min(ceiling, hard)
    resource.setrlimit(resource.RLIMIT_AS, (ceiling, hard))
    yield
    resource.setrlimit(resource.RLIMIT_AS, (soft, hard))


def call_text(name, args, kwargs):
    with np.printoptions(threshold=sys.maxsize, floatmode="unique"):
        return f"{name}(*{args!r}, **{kwargs!r})\n"


@pytest.fixture(scope="module")
def terminal(pytestconfig):
    """A descriptor of the run's standard error that output capture leaves
    alone (the one pytest's fault handler writes to)."""
    try:
        from _pytest.faulthandler import fault_handler_stderr_fd_key

        return pytestconfig.stash[fault_handler_stderr_fd_key]
    except (ImportError, KeyError):
        return sys.__stderr__.fileno()


def hang(fd, name, args, kwargs):
    os.write(fd, f"\n{name} did not return within {HANG_SECONDS} s:\n".encode())
    os.write(fd, call_text(name, args, kwargs).encode())
    faulthandler.dump_traceback(file=fd)
    os._exit(1)


@pytest.mark.parametrize("case", REGISTRY, ids=lambda c: c.name)
@SETTINGS
@given(data=st.data())
def test_bad_input_never_crashes(case, data, terminal):
    args, kwargs = data.draw(calls(case))
    params = parameters(case.name)
    values = list(args) + [kwargs[p[0]] for p in params[len(args) :] if p[0] in kwargs]
    well_typed = all(accepts(p[1], v) for p, v in zip(params, values))
    before = snapshot((args, kwargs))
    if FUZZ_LAST:
        with open(FUZZ_LAST, "w") as f:
            f.write(call_text(case.name, args, kwargs))
    # A hang ends the process with the call on the terminal. Kernels run
    # without the interpreter lock, so the timer thread runs meanwhile; the
    # fault handler's timer covers a hang that keeps the lock.
    watchdog = threading.Timer(HANG_SECONDS, hang, (terminal, case.name, args, kwargs))
    watchdog.start()
    faulthandler.dump_traceback_later(HANG_SECONDS + 30, exit=True, file=terminal)
    try:
        result = getattr(_libjov, case.name)(*args, **kwargs)
        error = None
    except ALLOWED as e:
        error = e
    finally:
        watchdog.cancel()
        faulthandler.cancel_dump_traceback_later()
    assert snapshot((args, kwargs)) == before, "an argument was modified"
    if error is None:
        event("result")
        check_result(case.result, result, arrays_in((args, kwargs)))
    else:
        first_line = str(error).splitlines()[0] if str(error) else ""
        event(f"{type(error).__name__}: {re.sub(r'[0-9]+', 'N', first_line)[:60]}")
        assert str(error).strip(), f"{type(error).__name__} without a message"
        assert not (well_typed and isinstance(error, TypeError)), (
            f"well-typed arguments refused: {error}"
        )


@pytest.mark.parametrize("name", NAMES)
def test_registry_valid_call_is_well_typed_and_gives_its_result_kind(name):
    args = valid_call(name)
    params = parameters(name)
    assert len(args) == len(params)
    assert all(accepts(kind, v) for (_, kind, _), v in zip(params, args))
    check_result(FUNCTIONS[name].result, getattr(_libjov, name)(*args), arrays_in(args))


def misaligned_copy(v):
    if isinstance(v, np.ndarray) and v.dtype == np.float64:
        return misaligned(v)
    if isinstance(v, list):
        return [misaligned_copy(x) for x in v]
    return v


@pytest.mark.parametrize("name", NAMES)
def test_misaligned_arrays_give_the_aligned_results(name):
    args = valid_call(name)
    moved = [misaligned_copy(a) for a in args]
    assert all(not m.flags.aligned for m in arrays_in(moved) if m.size)
    func = getattr(_libjov, name)
    assert same_result(func(*moved), func(*args))
