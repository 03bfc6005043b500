"""Each command through its method, against the built-in simulated camera
(bus 1, address 5, SIM0001, a DC-S5M2 at ISO 400, f/8, 1/250 s, battery
80 %, a card holding P1000001.RW2 and P1000002.JPG)."""
import dataclasses
import time

import pytest

import tavro
from tavro import Helper


# Members a result holds converted, under another name.
CONVERTED = {"jpeg_base64": "jpeg"}


def members_typed(result):
    """Every member of the reply is a field of its result (nested results
    too), so that a member the service answers is never only in `raw`."""
    fields = {f.name for f in dataclasses.fields(result)}
    fields |= {member for member, name in CONVERTED.items() if name in fields}
    untyped = set(result.raw) - fields
    assert not untyped, f"{type(result).__name__} lacks {untyped}"
    for f in dataclasses.fields(result):
        value = getattr(result, f.name)
        for item in value if isinstance(value, list) else [value]:
            if dataclasses.is_dataclass(item) and hasattr(item, "raw"):
                members_typed(item)


def test_every_command_has_a_method(helper):
    assert helper.commands == helper.hello().commands
    assert "import" in helper.commands
    for command in helper.commands:
        assert callable(getattr(Helper, tavro.method_name(command))), command


def test_list_and_connect(helper):
    devices = helper.list()
    assert devices == [tavro.Device(bus=1, address=5, usb_serial="SIM0001")]
    camera = helper.connect(devices[0].address, devices[0].bus)
    assert (camera.model, camera.serial, camera.battery, camera.drive_mode) == (
        "DC-S5M2", "SIM0001", 80, 0)
    members_typed(camera)
    assert helper.connect(usb_serial="SIM0001").serial == "SIM0001"


def test_status_and_fire(connected):
    status = connected.status()
    assert status.settings == tavro.Settings(iso=400, aperture=8.0, shutter_speed=250)
    assert status.confirm_age_s is None
    shot = connected.fire(iso=800, aperture=5.6, shutter_s=1 / 250)
    assert (shot.fired, shot.set_ok, shot.bulb, shot.burst) == (True, True, False, False)
    members_typed(shot)
    refused = connected.fire(aperture=0.5)
    assert (refused.fired, refused.set_ok) == (True, False)
    assert connected.status().settings.iso == 800


def test_bulb_hold_and_at(connected):
    bulb = connected.fire(bulb_s=0.05)
    assert bulb.bulb and not bulb.fired
    hold = connected.fire(hold_s=0.05)
    assert hold.fired and hold.burst
    at = time.time() + 0.05
    timed = connected.fire(at=at)
    assert timed.released_at is not None and timed.released_at >= at - 0.001
    for result in (bulb, hold, timed):
        members_typed(result)


def test_manual_check_and_storage(connected):
    check = connected.manual_check()
    assert (check.is_manual, check.mode_guess, check.reason) == (True, "M", None)
    members_typed(check)
    storage = connected.storage()
    assert storage.storages == 1 and storage.free_bytes > 0 and storage.error is None
    members_typed(storage)


def test_files_download_and_liveview(connected, tmp_path):
    files = connected.files()
    assert [(f.filename, f.format, f.bytes) for f in files] == [
        ("P1000002.JPG", "jpeg", 400000), ("P1000001.RW2", "raw", 1200000)]
    assert connected.files(limit=1) == files[:1]
    members_typed(files[0])
    out = tmp_path / "shot.rw2"
    got = connected.download(out, latest="raw")
    assert (got.path, got.filename, got.bytes) == (str(out), "P1000001.RW2", 1200000)
    assert out.stat().st_size == 1200000
    by_handle = connected.download(tmp_path / "two.jpg", handle=files[0].handle)
    assert by_handle.filename == "P1000002.JPG"
    frame = connected.liveview()
    assert frame.jpeg[:2] == b"\xff\xd8" and len(frame.jpeg) == frame.bytes
    members_typed(frame)
    to_file = connected.liveview(out=tmp_path / "frame.jpg")
    assert to_file.jpeg is None and (tmp_path / "frame.jpg").stat().st_size == to_file.bytes


def test_shoot_and_import(connected, tmp_path):
    shot = connected.shoot(tmp_path, format="raw", name="{serial}-{name}.{ext}")
    assert shot.error is None and shot.fired
    assert [f.format for f in shot.files] == ["raw"]
    saved = shot.files[0]
    assert saved.filename.startswith("SIM0001-") and saved.camera_filename is not None
    assert (tmp_path / saved.filename).stat().st_size == saved.bytes
    members_typed(shot)
    connected.fire()  # its shot is left for import
    imported = connected.import_(tmp_path, wait_s=10)
    assert [f.format for f in imported.files] == ["raw"] and imported.pending == 0
    assert imported.error is None
    members_typed(imported)
    assert connected.import_(tmp_path).files == []


def test_delete_after_empties_the_card(connected, tmp_path):
    before = connected.files()  # the card's files from before "connect"
    shot = connected.shoot(tmp_path, delete_after=True)
    assert shot.error is None
    assert shot.files
    assert [(f.deleted, f.delete_error) for f in shot.files] == [(True, None)] * len(shot.files)
    members_typed(shot)
    assert connected.files() == before
    connected.fire()
    imported = connected.import_(tmp_path, wait_s=10, delete_after=True)
    assert imported.files and all(f.deleted for f in imported.files)
    members_typed(imported)
    assert connected.files() == before
    kept = connected.shoot(tmp_path)
    assert kept.files and [f.deleted for f in kept.files] == [None] * len(kept.files)
    assert len(connected.files()) == len(before) + len(kept.files)


def test_a_refused_deletion_is_told_on_the_file(program, tmp_path):
    cameras = tmp_path / "refusing.cameras"
    cameras.write_text("model=DC-S5M2, capture=raw+jpeg, refuse=0x100B:0x200F\n")
    shots = tmp_path / "shots"
    shots.mkdir()
    with Helper(program, simulated_camera=cameras, timeout=30) as helper:
        helper.connect()
        shot = helper.shoot(shots, delete_after=True)
        assert shot.error is None
        assert {(f.deleted, f.delete_error) for f in shot.files} == {
            (False, "the camera refused: 0x200F AccessDenied")}
        assert sorted(f.filename for f in helper.files()) == sorted(
            f.filename for f in shot.files)
        assert all((shots / f.filename).stat().st_size == f.bytes for f in shot.files)


def test_quit_ends_the_service(program):
    helper = Helper(program, simulated_camera=True)
    assert helper.quit() == 0
    assert helper.returncode == 0
    with pytest.raises(tavro.ServiceEnded):
        helper.status()
    assert helper.close() == 0
