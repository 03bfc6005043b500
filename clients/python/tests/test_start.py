"""Which tavro_helper is started: the path given, else TAVRO_HELPER, else
PATH; and the service's life as a context manager."""
import pytest

import tavro
from tavro import Helper

from conftest import fake_service

ANSWERS = """\
    for line in requests:
        request = json.loads(line)
        send({"id": request["id"], "ok": True})
        if request["cmd"] == "quit":
            break
    """


@pytest.fixture
def programs(tmp_path, monkeypatch):
    """Three stand-ins, each named by the version it answers: one given,
    one in TAVRO_HELPER, one named tavro_helper on PATH."""
    for where in ("given", "env", "path"):
        (tmp_path / where).mkdir()
    made = {
        "given": fake_service(tmp_path / "given", ANSWERS, version="given"),
        "env": fake_service(tmp_path / "env", ANSWERS, version="env"),
        "path": fake_service(tmp_path / "path", ANSWERS, version="path", name="tavro_helper"),
    }
    monkeypatch.setenv("PATH", str(tmp_path / "path"))
    monkeypatch.setenv("TAVRO_HELPER", str(made["env"]))
    return made


def started(*args):
    with Helper(*args) as helper:
        return helper.version


def test_the_path_given_first(programs):
    assert started(programs["given"]) == "given"


def test_then_tavro_helper_from_the_environment(programs):
    assert started() == "env"


def test_then_path(programs, monkeypatch):
    monkeypatch.delenv("TAVRO_HELPER")
    assert started() == "path"


def test_none_to_start(programs, monkeypatch, tmp_path):
    monkeypatch.delenv("TAVRO_HELPER")
    monkeypatch.setenv("PATH", str(tmp_path / "given"))  # holds no tavro_helper
    with pytest.raises(tavro.HelperNotFound, match="TAVRO_HELPER"):
        Helper()
    with pytest.raises(tavro.HelperNotFound, match="could not be started"):
        Helper(tmp_path / "missing" / "tavro_helper")


def test_leaving_the_block_ends_the_service(program):
    with Helper(program, simulated_camera=True) as helper:
        helper.connect()
        assert helper.returncode is None
    assert helper.returncode == 0
    with pytest.raises(tavro.ServiceEnded):
        helper.status()


def test_an_exception_in_the_block_still_ends_it(program):
    with pytest.raises(ZeroDivisionError):
        with Helper(program, simulated_camera=True) as helper:
            helper.connect()
            1 / 0
    assert helper.returncode == 0
