"""Dask clusters: reaching a scheduler, checking its workers, explaining lost
work, and a cluster on this machine. The permutation test and the fit of a
Parquet corpus share these helpers.

Dask's Client retries a refused address until its connect timeout and waits
without limit on a port that accepts the connection but never answers, so an
address is first tried with a plain socket and then asked for its identity,
both within the caller's timeout.
"""

from __future__ import annotations

import asyncio
import os
import threading
import time
from collections.abc import Iterator
from contextlib import contextmanager
from typing import Any

from ._validation import check_count
from .errors import SchedulerError, message

DEFAULT_TIMEOUT = 8.0
SCHEMES = ("tcp", "tls")  # the transports whose address can be tried before connecting


def connect(address: str, timeout: float = DEFAULT_TIMEOUT, function: str = "connect") -> Any:
    """A dask.distributed Client for the scheduler at `address`, checked first.

    Parameters
    ----------
    address : str
        "tcp://host:port" or "tls://host:port" ("host:port" means tcp).
    timeout : float
        Seconds within which the scheduler, and then a worker, must answer.
    function : str
        The name that messages start with.

    Returns
    -------
    distributed.Client

    Raises
    ------
    SchedulerError
        Within `timeout` seconds, in one line saying what was tried: a
        refused, unknown or silent address, one that is not a scheduler, a
        scheduler without workers, or workers that cannot import jov.

    Examples
    --------
    >>> from jov.cluster import connect
    >>> client = connect("tcp://127.0.0.1:1", timeout=2)  # doctest: +SKIP
    Traceback (most recent call last):
    jov.errors.SchedulerError: connect: no Dask scheduler at tcp://127.0.0.1:1: connection refused
    """
    from distributed import Client

    began = time.monotonic()
    address = _identify(address, timeout, function)
    client = Client(address, timeout=max(timeout - (time.monotonic() - began), 1.0))
    try:
        check_client(
            client, max(timeout - (time.monotonic() - began), 0.1), function, address, timeout
        )
    except BaseException:
        client.close()
        raise
    return client


def _identify(address: str, timeout: float, function: str) -> str:
    """The scheduler's own address, once it has answered at `address`."""
    from distributed.comm.addressing import parse_address, parse_host_port

    try:
        scheme, location = parse_address(address)
        if scheme not in SCHEMES:
            raise ValueError(f"scheme {scheme!r} is not supported; use tcp:// or tls://")
        host, port = parse_host_port(location, 8786)
    except (ValueError, TypeError) as e:
        raise SchedulerError(
            message("scheduler_address", function=function, address=address, detail=e)
        ) from None
    full = f"{scheme}://{location}" if "://" not in address else address
    outcome: dict[str, Any] = {}

    def ask() -> None:
        try:
            import socket

            socket.create_connection((host, port), timeout=timeout).close()
            outcome["identity"] = asyncio.run(_ask_identity(full, timeout))
        except BaseException as e:  # reported by the caller's thread
            outcome["error"] = e

    # A thread of its own, so that a slow name lookup is bounded as well.
    asking = threading.Thread(target=ask, name="jov-scheduler-check", daemon=True)
    asking.start()
    asking.join(timeout)
    error = outcome.get("error")
    if asking.is_alive() or isinstance(error, TimeoutError):
        raise SchedulerError(
            message("scheduler_silent", function=function, address=full, timeout=timeout)
        )
    if isinstance(error, ConnectionRefusedError):
        raise SchedulerError(message("scheduler_refused", function=function, address=full))
    if isinstance(error, OSError):
        reason = error.strerror or str(error) or type(error).__name__
        raise SchedulerError(
            message("scheduler_unreachable", function=function, address=full, detail=reason)
        )
    identity = outcome.get("identity")
    kind = identity.get("type") if isinstance(identity, dict) else None
    if error is not None or kind != "Scheduler":
        what = f"a Dask {kind}" if isinstance(kind, str) else "something else"
        raise SchedulerError(message("not_scheduler", function=function, address=full, what=what))
    return full


async def _ask_identity(address: str, timeout: float) -> Any:
    from distributed.comm import connect as open_comm

    async def ask() -> Any:
        comm = await open_comm(address, timeout=timeout)
        try:
            await comm.write({"op": "identity", "reply": True})
            return await comm.read()
        finally:
            comm.abort()

    return await asyncio.wait_for(ask(), timeout)


def check_client(
    client: Any,
    timeout: float,
    function: str,
    address: str | None = None,
    reported: float | None = None,
) -> None:
    """A client that is connected, has at least one worker within `timeout`
    (`reported`: the whole time allowed, as the message says), and whose
    workers can all import jov.

    Parameters
    ----------
    client : distributed.Client
    timeout : float
        Seconds to wait for a first worker.
    function : str
        The name that messages start with.
    address, reported : optional
        The address and the whole time allowed, as the messages name them.

    Raises
    ------
    SchedulerError
        A client that is not running, no worker in time, or a worker that
        cannot import jov.

    Examples
    --------
    >>> from jov.cluster import check_client, local_client
    >>> with local_client(1) as client:  # doctest: +SKIP
    ...     check_client(client, 8.0, "fit")
    """
    scheduler = getattr(client, "scheduler", None)
    where = address or getattr(scheduler, "address", "an unknown address")
    status = getattr(client, "status", "not a client")
    if status != "running":
        raise SchedulerError(
            message("client_not_running", function=function, address=where, status=status)
        )
    try:
        client.wait_for_workers(1, timeout=timeout)
    except TimeoutError:
        raise SchedulerError(
            message("no_workers", function=function, address=where, timeout=reported or timeout)
        ) from None
    # A builtin runs the import, so that a worker without jov can still
    # unpickle the call and say why the import fails.
    found = client.run(eval, "__import__('jov') and None", on_error="return")
    for worker, outcome in sorted(found.items()):
        if isinstance(outcome, BaseException):
            raise SchedulerError(
                message(
                    "worker_without_jov",
                    function=function,
                    worker=worker,
                    detail=_one_line(outcome),
                )
            )


def lost_work(client: Any, error: BaseException, function: str) -> SchedulerError | None:
    """What a task's failure means when it is the cluster's doing: every
    worker lost, or the workers running a task lost too often. None for any
    other failure (the task's own error, which the caller re-raises).

    Parameters
    ----------
    client : distributed.Client
    error : BaseException
        What waiting for the task raised.
    function : str
        The name that messages start with.

    Returns
    -------
    SchedulerError or None

    Examples
    --------
    >>> from concurrent.futures import CancelledError
    >>> from jov.cluster import lost_work
    >>> lost_work(None, ValueError("the task's own"), "fit") is None
    True
    """
    from concurrent.futures import CancelledError

    from distributed.scheduler import KilledWorker

    task_gone = isinstance(error, (CancelledError, KilledWorker))
    # waiting for a worker that never comes (scatter with none left) times out
    if not task_gone and not isinstance(error, TimeoutError):
        return None
    address = getattr(getattr(client, "scheduler", None), "address", "an unknown address")
    try:
        workers = len(client.scheduler_info()["workers"])
    except Exception:  # the scheduler is gone as well
        workers = 0
    if workers == 0:
        return SchedulerError(message("workers_lost", function=function, address=address))
    if not task_gone:
        return None
    return SchedulerError(
        message("task_lost", function=function, address=address, detail=_one_line(error))
    )


@contextmanager
def reporting_lost_work(client: Any, function: str) -> Iterator[None]:
    """Within the block, a failure that is the cluster's doing (see
    `lost_work`) is raised as its one-line SchedulerError; any other error
    passes as it is.

    Parameters
    ----------
    client : distributed.Client
    function : str
        The name that messages start with.

    Yields
    ------
    None

    Examples
    --------
    >>> from jov.cluster import reporting_lost_work
    >>> with reporting_lost_work(None, "fit"):
    ...     pass
    """
    try:
        yield
    except Exception as e:
        lost = lost_work(client, e, function)
        if lost is None:
            raise
        raise lost from None


def _one_line(error: BaseException) -> str:
    text = " ".join(str(error).split())
    return f"{type(error).__name__}: {text}" if text else type(error).__name__


def current_client() -> Any:
    """The dask.distributed Client in effect (Dask's own convention), or None
    when there is none or distributed is not installed.

    Returns
    -------
    distributed.Client or None

    Examples
    --------
    >>> from jov.cluster import current_client
    >>> current_client() is None  # no client started here
    True
    """
    try:
        from distributed import get_client
    except ImportError:
        return None
    try:
        return get_client()
    except ValueError:
        return None


@contextmanager
def scheduler(
    address: str | None, function: str, timeout: float = DEFAULT_TIMEOUT
) -> Iterator[Any]:
    """The Client of the scheduler at `address`, checked as `connect` does and
    in effect (Dask's default) until the block ends, then closed; nothing
    for None.

    Parameters
    ----------
    address : str or None
    function : str
        The name that messages start with.
    timeout : float
        Seconds within which the scheduler and a worker must answer.

    Yields
    ------
    distributed.Client or None

    Examples
    --------
    >>> from jov.cluster import scheduler
    >>> with scheduler(None, "fit") as client:
    ...     client is None
    True
    """
    if address is None:
        yield None
        return
    client = connect(address, timeout, function)
    try:
        yield client
    finally:
        client.close()


# A cluster on this machine.


def local_cores() -> int:
    """The cores this process may run on.

    Returns
    -------
    int

    Examples
    --------
    >>> from jov.cluster import local_cores
    >>> local_cores() >= 1
    True
    """
    try:
        return len(os.sched_getaffinity(0))
    except AttributeError:
        return os.cpu_count() or 1


def _quiet_closing_heartbeats() -> None:
    """Run on every worker of a local cluster just before it is closed: a
    worker whose heartbeat is under way when it is told to stop logs that
    heartbeat as a failure, with a traceback, although nothing failed."""
    import logging

    logging.getLogger("distributed.worker").addFilter(
        lambda record: (
            not record.getMessage().startswith(
                "Failed to communicate with scheduler during heartbeat"
            )
        )
    )


@contextmanager
def local_client(n_workers: int | None = None, **cluster: Any) -> Iterator[Any]:
    """A Client for a LocalCluster of single-threaded worker processes,
    closed again on exit.

    Parameters
    ----------
    n_workers : int, optional
        Worker processes (default: one per core).
    **cluster
        More arguments of LocalCluster, such as memory_limit="2GB".

    Yields
    ------
    distributed.Client

    Examples
    --------
    >>> from jov.cluster import local_client
    >>> with local_client(2) as client:  # doctest: +SKIP
    ...     len(client.scheduler_info()["workers"])
    2
    """
    import dask
    from distributed import Client, LocalCluster

    if n_workers is not None:
        check_count(n_workers, "n_workers", "local_client")
    # Every refit allocates and frees matrices of units x dimensions doubles.
    # Dask's default trim threshold for its workers' allocator hands that
    # memory back to the system each time, and faulting it in again costs
    # more than half as much as the refit itself at 2,000 units.
    with dask.config.set({"distributed.nanny.pre-spawn-environ.MALLOC_TRIM_THRESHOLD_": None}):
        local = LocalCluster(
            n_workers=n_workers or local_cores(),
            threads_per_worker=1,
            processes=True,
            dashboard_address=None,
            **cluster,
        )
    client = Client(local)
    try:
        client.wait_for_workers(1, timeout=60)
        yield client
    finally:
        if client.status == "running":
            client.run(_quiet_closing_heartbeats)
        client.close()
        local.close()
