"""What a result was made from, for its record: the data (the CSV's SHA-256)
and the code (the SHA-256 of the strategy's sources and of this package's,
and the git commit when the strategy's file is in a checkout)."""

from __future__ import annotations

import functools
import hashlib
import inspect
import pathlib
import subprocess
from collections.abc import Iterable
from typing import Any

PACKAGE = pathlib.Path(__file__).resolve().parent
SHIPPED = PACKAGE / "strategies"  # where an installed package keeps the shipped strategies: not tools
GIT_TIMEOUT = 10  # seconds; a git that does not answer leaves the commit unknown


def files_sha256(files: Iterable[pathlib.Path], root: pathlib.Path | None = None) -> str:
    """The SHA-256 of files, each by its name (relative to root, or its own
    name) and content, in the order of their names."""
    digest = hashlib.sha256()
    named = sorted((p.relative_to(root).as_posix() if root else p.name, p) for p in files)
    for name, path in named:
        digest.update(name.encode() + b"\0" + path.read_bytes() + b"\0")
    return digest.hexdigest()


def csv_sha256(path: str | None) -> str | None:
    """The SHA-256 of a CSV file's bytes (None for the seeded market)."""
    if path is None:
        return None
    digest = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            digest.update(block)
    return digest.hexdigest()


@functools.cache
def tools_sha256() -> str:
    """The SHA-256 of this package's modules (the tools: host layer, backtest,
    sweep, results, charts, reports, command lines), the shipped strategies
    left out; its first 16 digits are the sweep's version of the package."""
    return files_sha256((p for p in PACKAGE.rglob("*.py") if SHIPPED not in p.parents), PACKAGE)


def strategy_files(strategy_class: type) -> list[pathlib.Path]:
    """The source files of a strategy's classes that are not this package's."""
    files = set()
    for cls in strategy_class.__mro__:
        try:
            path = pathlib.Path(inspect.getfile(cls)).resolve()
        except (TypeError, OSError):  # built-in, or made at run time
            continue
        if PACKAGE not in path.parents or SHIPPED in path.parents:
            files.add(path)
    return sorted(files)


@functools.cache
def git_commit(folder: pathlib.Path) -> tuple[str | None, bool | None]:
    """The commit checked out where folder is, and whether tracked files
    differ from it; (None, None) outside a git checkout or without git."""
    def git(*args: str) -> str | None:
        try:
            done = subprocess.run(["git", "-C", str(folder), *args], capture_output=True, text=True,
                                  timeout=GIT_TIMEOUT, check=False)
        except (OSError, subprocess.SubprocessError):
            return None
        return done.stdout if done.returncode == 0 else None

    commit = git("rev-parse", "HEAD")
    if commit is None:
        return None, None
    status = git("status", "--porcelain", "--untracked-files=no")
    return commit.strip(), None if status is None else bool(status.strip())


def code_identity(strategy_class: type) -> dict[str, Any]:
    """The identity of a run's code: the strategy's sources, the tools', and
    the commit of the checkout holding the strategy's file."""
    files = strategy_files(strategy_class)
    commit, modified = git_commit(files[0].parent if files else PACKAGE)
    return {"strategy_sha256": files_sha256(files) if files else None, "tools_sha256": tools_sha256(),
            "commit": commit, "modified": modified}


def identity(strategy_class: type, csv: str | None) -> dict[str, Any]:
    """The identity of a run's data and code."""
    return {"csv_sha256": csv_sha256(csv), **code_identity(strategy_class)}
