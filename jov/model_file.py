"""The saved model's folder: CSV tables and one JSON file of settings.

  model.json        format name and version, the settings of the fit, the
                    rotation choice, the dtypes of the unit metadata, and a
                    SHA-256 checksum of every table
  units.csv         one row per unit: unit label(s), metadata, points, centroids
  line_weights.csv  units x connections
  nodes.csv         codes x node axes
  connections.csv   connection name, from code, to code
  rotation.csv      connections x axes: the rotation matrix
  center.csv        the mean line weights that were subtracted (one row)
  variance.csv      per axis: eigenvalue, variance, share
  fit.csv           per node axis: r, lower, upper
  lines.csv         (with save(..., lines=True)) the coded lines and their words

A save never changes an existing model in place: the new folder is written
beside it, flushed to disk, and exchanged with the old one in one rename, so
that the path holds the old model or the new one at every moment. No file
is ever written or read through a link. This module knows files and bytes;
`jov.model` turns them into a Model and back.
"""

from __future__ import annotations

import ctypes
import errno
import hashlib
import io
import json
import os
import shutil
import stat
import tempfile
from collections.abc import Callable
from dataclasses import dataclass
from pathlib import Path
from typing import Any

import pandas as pd

from .errors import JovError, ModelFileError, brief, message

FORMAT = "jov-model"
FORMAT_VERSION = 1
SETTINGS = "model.json"
FLOAT_FORMAT = "%.17g"  # 17 significant digits read back to the same double
TABLES = ("units", "line_weights", "nodes", "connections", "rotation", "center", "variance", "fit")
OPTIONAL_TABLES = ("lines",)  # saved on request: read when model.json lists them
TEMPORARY = ".{name}.jov-saving-"  # the prefix of a save's folder beside the model
# Bounds of a file's size before it is read: a number cell as written (at most
# "-1.2345678901234567e-308" and its comma), a text cell (a label or a text
# metadata value, quoted), and the settings.
NUMBER_CELL = 25
TEXT_CELL = 64 << 10
SETTINGS_BYTES = 64 << 20


def table_bytes(frame: pd.DataFrame) -> bytes:
    """A table as the CSV bytes of the saved model, its index as columns."""
    return (
        frame.reset_index()
        .to_csv(index=False, float_format=FLOAT_FORMAT, na_rep="NaN", lineterminator="\n")
        .encode()
    )


def write_folder(
    path: Path, tables: dict[str, bytes], settings: dict[str, Any], function: str = "save"
) -> Path:
    """Write the tables and the settings (with the tables' checksums) as the
    model folder `path`, replacing a model there whole or not at all."""
    if path.is_symlink():
        raise JovError(message("save_link", function=function, path=path))
    if path.exists() and (
        not path.is_dir() or (any(path.iterdir()) and not (path / SETTINGS).exists())
    ):
        raise JovError(message("save_exists", function=function, path=path))
    try:
        path.parent.mkdir(parents=True, exist_ok=True)
        new = Path(tempfile.mkdtemp(prefix=TEMPORARY.format(name=path.name), dir=path.parent))
    except OSError as e:
        raise _save_error(e, path, function) from None
    try:
        checksums = {}
        for name, data in tables.items():
            _write_new(new / f"{name}.csv", data)
            checksums[f"{name}.csv"] = hashlib.sha256(data).hexdigest()
        text = json.dumps({**settings, "tables": checksums}, indent=1, allow_nan=False) + "\n"
        _write_new(new / SETTINGS, text.encode())
        os.chmod(new, 0o777 & ~_umask())  # mkdtemp makes it private
        _sync(new)
        if path.exists():
            _exchange(new, path)  # `new` now names the old model
            shutil.rmtree(new, ignore_errors=True)
        else:
            os.rename(new, path)
        _sync(path.parent)
    except BaseException as e:
        shutil.rmtree(new, ignore_errors=True)
        if isinstance(e, OSError):
            raise _save_error(e, path, function) from None
        raise
    return path


def _write_new(file: Path, data: bytes) -> None:
    """Write a file that must not exist yet (never through a link), to disk."""
    fd = os.open(file, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW, 0o666)
    try:
        view = memoryview(data)
        while view:
            view = view[os.write(fd, view) :]
        os.fsync(fd)
    finally:
        os.close(fd)


def _sync(folder: Path) -> None:
    fd = os.open(folder, os.O_RDONLY | os.O_DIRECTORY)
    try:
        os.fsync(fd)
    finally:
        os.close(fd)


def _umask() -> int:
    mask = os.umask(0)
    os.umask(mask)
    return mask


_RENAME_EXCHANGE = 2
_AT_FDCWD = -100


def _exchange(a: Path, b: Path) -> None:
    """Swap two folders in one step (renameat2 with RENAME_EXCHANGE); where
    the system lacks it, b is moved aside and a put in its place."""
    libc = ctypes.CDLL(None, use_errno=True)
    renameat2 = getattr(libc, "renameat2", None)
    if renameat2 is not None:
        if renameat2(_AT_FDCWD, os.fsencode(a), _AT_FDCWD, os.fsencode(b), _RENAME_EXCHANGE) == 0:
            return
        code = ctypes.get_errno()
        if code not in (errno.ENOSYS, errno.EINVAL, errno.ENOTSUP):
            raise OSError(code, os.strerror(code), str(b))
    aside = Path(tempfile.mkdtemp(prefix=TEMPORARY.format(name=b.name), dir=b.parent))
    os.rmdir(aside)
    os.rename(b, aside)
    os.rename(a, b)
    os.rename(aside, a)


def _save_error(error: OSError, path: Path, function: str) -> JovError:
    if error.errno == errno.ENOSPC:
        return JovError(message("save_no_space", function=function, path=path))
    return JovError(
        message("save_failed", function=function, path=path, detail=error.strerror or str(error))
    )


@dataclass(frozen=True)
class TableShape:
    """What a table's settings declare: its rows, its columns of numbers and
    of text, and the bytes its header can take."""

    rows: int
    numbers: int
    texts: int
    header: int

    @property
    def columns(self) -> int:
        return self.numbers + self.texts

    @property
    def most_bytes(self) -> int:
        """The largest file such a table can be, with room to spare."""
        return self.header + (self.rows + 1) * (
            self.numbers * NUMBER_CELL + self.texts * TEXT_CELL + 1
        )


def read_folder(
    path: Path,
    function: str = "jov.load",
    shapes: Callable[[dict[str, Any]], dict[str, TableShape]] | None = None,
) -> tuple[dict[str, Any], dict[str, pd.DataFrame]]:
    """The settings and the tables (cells as text) of the model folder `path`,
    each file read once, refused if it is a link, larger than the shape that
    `shapes` finds in the settings allows, or fails its checksum."""
    settings_file = path / SETTINGS
    if not settings_file.is_file() and not settings_file.is_symlink():
        raise ModelFileError(
            message("not_a_model", function=function, path=path, settings=SETTINGS)
        )

    def damaged(detail: str) -> ModelFileError:
        return ModelFileError(message("damaged", function=function, path=path, detail=detail))

    raw = _read_plain(
        settings_file,
        damaged,
        lambda size: (
            damaged(
                f"{SETTINGS} holds {size:,} bytes, more than any model's settings "
                f"({SETTINGS_BYTES:,}); "
                "it was not read"
            )
            if size > SETTINGS_BYTES
            else None
        ),
    )
    try:
        settings = json.loads(raw.decode())
    except (UnicodeDecodeError, ValueError, RecursionError) as e:
        detail = (
            str(e)
            if isinstance(e, (UnicodeDecodeError, json.JSONDecodeError))
            else (
                "nested too deep"
                if isinstance(e, RecursionError)
                else "a number has too many digits"
            )
        )
        raise damaged(f"{SETTINGS} is not valid JSON ({detail})") from None
    if not isinstance(settings, dict) or settings.get("format") != FORMAT:
        raise ModelFileError(
            message(
                "not_a_model",
                function=function,
                path=path,
                settings=f"{FORMAT} settings in {SETTINGS}",
            )
        )
    if settings.get("format_version") != FORMAT_VERSION:
        raise ModelFileError(
            message(
                "other_version",
                function=function,
                path=path,
                found=brief(settings.get("format_version")),
                expected=FORMAT_VERSION,
            )
        )
    checksums = settings.get("tables")
    if not isinstance(checksums, dict):
        raise damaged(f"{SETTINGS} lists no checksums of the tables")
    layout = shapes(settings) if shapes is not None else {}
    tables: dict[str, pd.DataFrame] = {}
    optional = [name for name in OPTIONAL_TABLES if f"{name}.csv" in checksums]
    for name in (*TABLES, *optional):
        file = path / f"{name}.csv"
        if not file.exists() and not file.is_symlink():
            raise damaged(f"{file.name} is missing")
        shape = layout.get(name)

        def too_large(
            size: int, shape: TableShape | None = shape, file: Path = file
        ) -> ModelFileError | None:
            if shape is None or size <= shape.most_bytes:
                return None
            return ModelFileError(
                message(
                    "load_too_large",
                    function=function,
                    path=path,
                    file=file.name,
                    size=size,
                    rows=shape.rows,
                    columns=shape.columns,
                    bound=shape.most_bytes,
                )
            )

        data = _read_plain(file, damaged, too_large)
        if hashlib.sha256(data).hexdigest() != checksums.get(file.name):
            raise damaged(f"{file.name} does not match its checksum in {SETTINGS}")
        try:
            tables[name] = pd.read_csv(io.BytesIO(data), dtype=str, keep_default_na=False)
        except (ValueError, pd.errors.ParserError) as e:
            raise damaged(f"{file.name} cannot be read as CSV ({e})") from None
    return settings, tables


def _read_plain(
    file: Path, damaged: Any, too_large: Callable[[int], ModelFileError | None]
) -> bytes:
    """A regular file's bytes, opened without following a link; refused
    before reading when `too_large` finds its size too large."""
    try:
        fd = os.open(file, os.O_RDONLY | os.O_NOFOLLOW)
    except OSError as e:
        if e.errno == errno.ELOOP:
            raise damaged(f"{file.name} is a link; a saved model holds plain files only") from None
        raise damaged(f"{file.name} cannot be read ({e.strerror})") from None
    try:
        info = os.fstat(fd)
        if not stat.S_ISREG(info.st_mode):
            raise damaged(f"{file.name} is not a plain file")
        refusal = too_large(info.st_size)
        if refusal is not None:
            raise refusal
        with os.fdopen(fd, "rb", closefd=False) as f:
            data = f.read(info.st_size + 1)
        refusal = too_large(len(data))  # a file that grew while it was read
        if refusal is not None:
            raise refusal
        return data
    finally:
        os.close(fd)
