"""The client's tests run the tavro_helper that TAVRO_HELPER names (CTest
sets it to the build's) with its built-in simulated camera."""
import os
import pathlib
import sys
import textwrap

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


def fake_service(folder, body, version="0", name="fake_helper"):
    """A program standing in for tavro_helper: it answers "hello" with
    `version`, then runs `body` (Python, with `send`, `requests`, `json` and
    `sys` at hand)."""
    script = pathlib.Path(folder) / name
    script.write_text(f"#!{sys.executable}\n" + textwrap.dedent(f"""\
        import json, sys
        requests = iter(sys.stdin)
        def send(reply):
            sys.stdout.write(json.dumps(reply) + "\\n")
            sys.stdout.flush()
        first = json.loads(next(requests))
        send({{"id": first["id"], "ok": True, "version": {version!r}, "commands": ["quit"]}})
        """) + textwrap.dedent(body))
    script.chmod(0o755)
    return script
