import pathlib
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parent.parent
# The stand-in host package and the simulator's control module; neither is
# installed, so that a real host package is never shadowed.
for path in (ROOT / "tests" / "host", ROOT / "sim" / "python"):
    if str(path) not in sys.path:
        sys.path.insert(0, str(path))

import c_sdk  # noqa: E402
import kqsim  # noqa: E402


@pytest.fixture
def sim():
    """The simulated SDK, reset before and after the test."""
    simulator = kqsim.Simulator()
    simulator.reset()
    yield simulator
    simulator.reset()


@pytest.fixture
def restore_globals():
    """Puts back the module globals that a test rebinds or deletes."""
    saved = dict(vars(c_sdk))
    yield
    for name in list(vars(c_sdk)):
        if name not in saved:
            delattr(c_sdk, name)
    for name, value in saved.items():
        setattr(c_sdk, name, value)
