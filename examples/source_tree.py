"""Puts what the examples' entry points need on sys.path when they run from
the source tree: this tree's research package (research/) first, and the
project's stand-in host package (tests/host) when no host package kq is
importable (a real kq is never shadowed)."""

import importlib.util
import pathlib
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent

if str(ROOT / "research") not in sys.path:
    sys.path.insert(0, str(ROOT / "research"))
if importlib.util.find_spec("kq") is None:
    sys.path.append(str(ROOT / "tests" / "host"))
