"""The service's errors, a service that dies, and replies that take too long."""
import os
import signal

import pytest

import tavro
from tavro import Helper

from conftest import fake_service


def test_a_refusal_carries_the_services_text(helper):
    with pytest.raises(tavro.CommandError) as refused:
        helper.status()
    assert refused.value.text == "No camera connected"
    assert refused.value.command == "status"
    assert refused.value.reply["ok"] is False
    with pytest.raises(tavro.CommandError) as unknown:
        helper.request("nope")
    assert unknown.value.text == "unknown cmd nope"
    helper.connect()
    with pytest.raises(tavro.CommandError) as bad:
        helper.fire(iso="abc")
    assert bad.value.text == 'invalid value for "iso": "abc"'
    assert helper.status().settings.iso == 400  # the service goes on


def test_a_service_that_cannot_start_says_why(program, tmp_path):
    missing = tmp_path / "none.cameras"
    with pytest.raises(tavro.ServiceDied) as died:
        Helper(program, simulated_camera=missing)
    assert died.value.returncode == 2
    assert str(missing) in died.value.stderr
    assert died.value.stderr.strip() in str(died.value)
    with pytest.raises(tavro.ServiceDied) as bad_option:
        Helper(program, args=["--no-such-option"])
    assert bad_option.value.returncode == 2
    assert "--no-such-option" in str(bad_option.value)


def test_a_service_that_dies_between_replies(tmp_path):
    script = fake_service(tmp_path, """\
        next(requests)
        sys.stderr.write("tavro_helper: the camera's driver gave up\\n")
        sys.exit(3)
        """)
    with Helper(script) as helper:
        with pytest.raises(tavro.ServiceDied) as died:
            helper.status()
        assert died.value.returncode == 3
        assert "exited with status 3: tavro_helper: the camera's driver gave up" in str(
            died.value)
        with pytest.raises(tavro.ServiceDied):  # and every request after it
            helper.storage()


def test_a_killed_service(helper):
    helper.connect()
    os.kill(helper.pid, signal.SIGKILL)
    helper.wait(timeout=10)
    with pytest.raises(tavro.ServiceDied) as died:
        helper.status()
    assert died.value.returncode == -signal.SIGKILL
    assert f"was ended by signal {int(signal.SIGKILL)}" in str(died.value)


def test_a_late_reply_is_passed_over(connected):
    with pytest.raises(tavro.ReplyTimeout) as late:
        connected.fire(bulb_s=1.0, timeout=0.05)
    assert late.value.command == "fire"
    # The bulb's reply comes first, and the next request gets its own.
    status = connected.status()
    assert status.settings.iso == 400
    assert connected.storage().storages == 1


def test_a_reply_out_of_step(tmp_path):
    script = fake_service(tmp_path, """\
        for line in requests:
            send({"id": 999, "ok": True})
        """)
    with Helper(script) as helper:
        with pytest.raises(tavro.ProtocolError, match="out of step"):
            helper.status()


def test_a_reply_without_a_member_it_always_has(tmp_path):
    script = fake_service(tmp_path, """\
        for line in requests:
            send({"id": json.loads(line)["id"], "ok": True})
        """)
    with Helper(script) as helper:
        with pytest.raises(tavro.ProtocolError, match="no 'model'"):
            helper.connect()
        with pytest.raises(tavro.ProtocolError, match="no 'devices'"):
            helper.list()
