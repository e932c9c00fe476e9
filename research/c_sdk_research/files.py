"""Writing the output files of the research tools: every path checked before
a run starts, each file written whole, and a file that is no regular file
(a device, a pipe) or a symbolic link's target written in place, never
replaced by a new file."""

from __future__ import annotations

import csv
import io
import json
import os
import pathlib
import stat
from collections.abc import Callable, Mapping
from typing import Any

WRITE_FAILED = 4  # the exit status when a result file could not be written (the others were)


class OutputError(Exception):
    """An output path that cannot be written; the message is one line naming it."""


def check_output(path: pathlib.Path, option: str) -> None:
    """Raises OutputError when `path` could not be written: a folder, a
    parent that is no folder, or no permission to write there. Folders
    missing on the way are made at the write."""
    target = path.resolve()  # a link's target is the file written
    try:
        mode = target.stat().st_mode
    except FileNotFoundError:
        mode = None
    except OSError as e:
        raise OutputError(f"{option} {path}: {e.strerror}") from None
    if mode is not None:
        if stat.S_ISDIR(mode):
            raise OutputError(f"{option} {path}: is a folder")
        if not os.access(target, os.W_OK):
            raise OutputError(f"{option} {path}: no permission to write it")
        return
    folder = target.parent
    while not folder.exists():  # the nearest folder that exists: the others are made
        folder = folder.parent
    if not folder.is_dir():
        raise OutputError(f"{option} {path}: {folder} is not a folder")
    if not os.access(folder, os.W_OK | os.X_OK):
        raise OutputError(f"{option} {path}: no permission to write in {folder}")


def check_outputs(paths: Mapping[str, pathlib.Path]) -> None:
    """check_output of each path, by the option that names it."""
    for option, path in paths.items():
        check_output(path, option)


def write_bytes(path: pathlib.Path, data: bytes) -> None:
    """Writes the file whole: a regular file (or a new one) through a
    scratch file renamed over it, so that a reader or a stop midway sees
    the old content or the new, never a part; anything else (a device, a
    pipe) in place. A symbolic link's target is the file written."""
    target = path.resolve()
    try:
        mode: int | None = target.stat().st_mode
    except FileNotFoundError:
        mode = None
    if mode is not None and not stat.S_ISREG(mode):
        with open(target, "wb") as f:
            f.write(data)
        return
    target.parent.mkdir(parents=True, exist_ok=True)
    scratch = target.with_name(f".{target.name}.{os.getpid()}.partial")
    try:
        scratch.write_bytes(data)
        if mode is not None:
            os.chmod(scratch, stat.S_IMODE(mode))
        os.replace(scratch, target)
    finally:
        scratch.unlink(missing_ok=True)


def write_text(path: pathlib.Path, text: str) -> None:
    write_bytes(path, text.encode())


def to_json(document: Any) -> str:
    """A result document as JSON text; ValueError for a figure that is NaN or
    infinite, which JSON cannot hold (Python's json would write a bare NaN)."""
    return json.dumps(document, indent=2, allow_nan=False)


def csv_text(rows: Any) -> str:
    """Rows (sequences of cells) as CSV text."""
    buffer = io.StringIO(newline="")
    csv.writer(buffer).writerows(rows)
    return buffer.getvalue()


class Outputs:
    """The output files of one run: each written by its own function, a
    failure reported in one line (naming the option and the file) and the
    others written all the same."""

    def __init__(self, program: str, report: Callable[[str], Any]) -> None:
        self.program = program
        self.report = report
        self.failed: list[str] = []

    def write(self, option: str, path: pathlib.Path, write: Callable[[pathlib.Path], Any]) -> bool:
        try:
            write(path)
        except (OSError, ValueError) as e:
            reason = (e.strerror if isinstance(e, OSError) else None) or str(e) or type(e).__name__
            self.failed.append(f"{option} {path}")
            self.report(f"{self.program}: could not write {option} {path}: {reason}")
            return False
        return True
