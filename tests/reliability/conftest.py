"""Fixtures of the reliability tests."""

import pathlib
import sys

import pytest

# bindings_table and the helpers beside this file.
for path in (pathlib.Path(__file__).resolve().parent, pathlib.Path(__file__).resolve().parents[1]):
    if str(path) not in sys.path:
        sys.path.insert(0, str(path))


@pytest.fixture
def quiet_journal(sim):
    """The simulator with its journal off: scripts still apply, memory stays flat."""
    sim._lib.kqsim_set_journal(0)
    yield sim
    sim._lib.kqsim_set_journal(1)


_memcheck = None


def pytest_collection_modifyitems(config, items):
    """Starts the valgrind run at once when its test is collected: it runs beside the other tests."""
    global _memcheck
    from _reliability import memcheck_possible, start_memcheck

    if memcheck_possible() and any(item.name.startswith("test_valgrind") for item in items):
        _memcheck = start_memcheck()


@pytest.fixture
def memcheck():
    from _reliability import start_memcheck

    global _memcheck
    process, _memcheck = _memcheck or start_memcheck(), None
    yield process
    if process.poll() is None:
        process.kill()
        process.wait()
