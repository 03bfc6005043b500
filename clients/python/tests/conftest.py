"""The client's tests run the tavro_helper that TAVRO_HELPER names (CTest
sets it to the build's) with its built-in simulated camera."""
import os
import pathlib

import pytest

from tavro import Helper

EXAMPLES = pathlib.Path(__file__).resolve().parents[3] / "examples" / "cameras"


@pytest.fixture(scope="session")
def program():
    path = os.environ.get("TAVRO_HELPER")
    if not path:
        pytest.fail("set TAVRO_HELPER to the tavro_helper to test")
    return path


@pytest.fixture
def helper(program):
    with Helper(program, simulated_camera=True, timeout=30) as h:
        yield h


@pytest.fixture
def connected(helper):
    helper.connect()
    return helper
