"""plotly.js for the HTML reports: compressed (deflate, then base64) so that
a report is 2 MB rather than 5 and cheap to write; the page inflates it
with the browser's own DecompressionStream.

Compressing takes about 0.13 s, so it is done once per plotly.js file and
kept: in memory for the process, and in a cache file of this user's,
$XDG_CACHE_HOME/c_sdk (else ~/.cache/c_sdk). The folder is used only while
it is a folder of this user's that no one else may enter, and a cache file
only while it is a regular file of this user's that no one else may write
and its content has the hash its first line records. The file is named
for the plotly.js it was made from: its path, device, inode, size and
modification and change times (any change to that file changes its change
time), so a plotly upgrade makes a new one. When no cache can be kept, the
caller embeds plotly.js as it is."""

from __future__ import annotations

import base64
import functools
import hashlib
import importlib.util
import os
import pathlib
import stat
import tempfile
import zlib

FORMAT = b"c_sdk plotly.js deflate base64 1"  # the first line of a cache file, before the content's hash
PACKAGE_FILE = ("package_data", "plotly.min.js")


def source() -> pathlib.Path:
    """The plotly.min.js plotly ships, found without importing plotly."""
    spec = importlib.util.find_spec("plotly")
    if spec is None or not spec.submodule_search_locations:
        raise FileNotFoundError("plotly is not installed")
    return pathlib.Path(next(iter(spec.submodule_search_locations)), *PACKAGE_FILE)


@functools.cache
def plain() -> bytes:
    """plotly.js as plotly ships it."""
    return source().read_bytes()


@functools.cache
def compressed() -> bytes | None:
    """plotly.js deflated and base64-encoded (ASCII), from the cache when it
    holds it, else made and cached; None when no cache can be kept here."""
    path = source()
    folder = cache_folder()
    if folder is None:
        return None
    info = os.stat(path)
    made_from = f"{path.resolve()}|{info.st_dev}|{info.st_ino}|{info.st_size}|{info.st_mtime_ns}|{info.st_ctime_ns}"
    cached = folder / f"plotly-{hashlib.sha256(made_from.encode()).hexdigest()[:32]}.js.b64"
    text = read_cache(cached)
    if text is None:
        text = base64.b64encode(zlib.compress(plain(), 9))
        write_cache(cached, text)
    return text


def private(info: os.stat_result, kind: int, others: int) -> bool:
    """Whether a file of this kind is this user's with none of the `others` mode bits."""
    return stat.S_IFMT(info.st_mode) == kind and info.st_uid == os.getuid() and not info.st_mode & others


def cache_folder() -> pathlib.Path | None:
    """This user's cache folder, made (mode 0700) if missing; None when it
    cannot be made or is not private (a link, another's, open to others)."""
    base = os.environ.get("XDG_CACHE_HOME", "")
    root = pathlib.Path(base) if os.path.isabs(base) else pathlib.Path.home() / ".cache"
    folder = root / "c_sdk"
    try:
        root.mkdir(parents=True, exist_ok=True)
        folder.mkdir(mode=0o700, exist_ok=True)
        info = os.lstat(folder)
    except (OSError, RuntimeError):  # RuntimeError: no home folder
        return None
    return folder if private(info, stat.S_IFDIR, 0o077) else None


def read_cache(path: pathlib.Path) -> bytes | None:
    """The content of a cache file, or None when it is missing, not private
    (a link, another's, writable by others) or not the content its hash says."""
    try:
        fd = os.open(path, os.O_RDONLY | os.O_NOFOLLOW)
    except OSError:
        return None
    with os.fdopen(fd, "rb") as f:
        if not private(os.fstat(fd), stat.S_IFREG, 0o022):
            return None
        kind, _, digest = f.readline(200).rstrip(b"\n").rpartition(b" ")
        text = f.read()  # read apart from the first line: 2 MB not copied again
    if kind != FORMAT or hashlib.sha256(text).hexdigest().encode() != digest:
        return None
    return text


def write_cache(path: pathlib.Path, text: bytes) -> None:
    """Writes a cache file whole (mode 0600, renamed into place); a cache
    that cannot be written is left alone."""
    try:
        fd, scratch = tempfile.mkstemp(dir=path.parent, prefix=".plotly-", suffix=".partial")
    except OSError:
        return
    try:
        with os.fdopen(fd, "wb") as f:
            f.write(FORMAT + b" " + hashlib.sha256(text).hexdigest().encode() + b"\n" + text)
        os.replace(scratch, path)
    except OSError:
        pass
    finally:
        if os.path.exists(scratch):
            os.unlink(scratch)
