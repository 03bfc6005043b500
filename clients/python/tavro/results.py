"""The typed replies of the service's commands.

Each result holds the reply's members under their own names; `raw` is the
reply as it came (without "id" and "ok"), so that a member a newer service
adds is still there to read.
"""
from __future__ import annotations

import base64
import dataclasses
from dataclasses import dataclass, field
from typing import Any, Dict, List, Optional, Tuple, Type, TypeVar, Union

from .errors import ProtocolError

T = TypeVar("T")


def _raw() -> Any:
    return field(default_factory=dict, repr=False, compare=False)


def build(cls: Type[T], members: Dict[str, Any], **converted: Any) -> T:
    """An instance of the dataclass `cls` from a reply's members; `converted`
    gives the members that need more than being taken as they are. A member
    the class requires and the reply lacks is a ProtocolError."""
    values: Dict[str, Any] = {}
    for f in dataclasses.fields(cls):
        if f.name == "raw":
            values["raw"] = members
        elif f.name in converted:
            values[f.name] = converted[f.name]
        elif f.name in members:
            values[f.name] = members[f.name]
        elif f.default is dataclasses.MISSING and f.default_factory is dataclasses.MISSING:
            raise ProtocolError(f"{cls.__name__}: the reply has no {f.name!r}: {members}")
    return cls(**values)


def member(members: Dict[str, Any], name: str, command: str) -> Any:
    """A member the reply to `command` always has."""
    if name not in members:
        raise ProtocolError(f"{command}: the reply has no {name!r}: {members}")
    return members[name]


@dataclass(frozen=True)
class Device:
    """A camera on USB, as "list" finds it."""

    bus: int
    address: int
    usb_serial: Optional[str]
    raw: Dict[str, Any] = _raw()


@dataclass(frozen=True)
class Camera:
    """The camera "connect" bound: its device information, battery and drive
    mode (0 single, 1 burst); None where the camera gave none."""

    model: Optional[str]
    serial: Optional[str]
    device_version: Optional[str]
    battery: Optional[int]
    drive_mode: Optional[int]
    raw: Dict[str, Any] = _raw()


@dataclass(frozen=True)
class Settings:
    """The exposure settings: ISO (a number, or "auto"), f-number, and the
    camera's shutter reading (the denominator up to 1 s)."""

    iso: Union[int, str, None]
    aperture: Optional[float]
    shutter_speed: Optional[int]


@dataclass(frozen=True)
class Status:
    settings: Settings
    battery: Optional[int]
    confirmed: int
    confirm_age_s: Optional[float] = None
    raw: Dict[str, Any] = _raw()


@dataclass(frozen=True)
class Release:
    """The reply to "fire": a single shot has `fired`, a timed bulb `bulb`,
    a press and hold `fired` and `burst`; `released_at` with "at"."""

    latency_ms: float
    set_ok: bool
    confirmed: int
    fired: bool = False
    bulb: bool = False
    burst: bool = False
    released_at: Optional[float] = None
    confirm_age_s: Optional[float] = None
    raw: Dict[str, Any] = _raw()


@dataclass(frozen=True)
class ManualCheck:
    shutter_settable: Optional[bool] = None
    aperture_settable: Optional[bool] = None
    aperture_controllable: Optional[bool] = None
    auto_iso: Optional[bool] = None
    iso_settable: Optional[bool] = None
    is_manual: Optional[bool] = None
    mode_guess: Optional[str] = None
    manual_lens: bool = False
    aperture_unconfirmed: bool = False
    reason: Optional[str] = None
    raw: Dict[str, Any] = _raw()


@dataclass(frozen=True)
class Storage:
    """Free bytes on all cards together; on a failure `free_bytes` is None
    and `error` says why."""

    free_bytes: Optional[int]
    storages: Optional[int] = None
    error: Optional[str] = None
    raw: Dict[str, Any] = _raw()


@dataclass(frozen=True)
class Hello:
    version: str
    commands: Tuple[str, ...]
    raw: Dict[str, Any] = _raw()


@dataclass(frozen=True)
class SavedFile:
    """A file "shoot" or "import" saved; `camera_filename` when the saved
    name differs from the camera's. With "delete_after", `deleted` says
    whether its object left the card, and `delete_error` why not (None
    without "delete_after")."""

    path: str
    filename: str
    bytes: int
    format: str
    camera_filename: Optional[str] = None
    deleted: Optional[bool] = None
    delete_error: Optional[str] = None
    raw: Dict[str, Any] = _raw()


def saved_files(members: Dict[str, Any]) -> List[SavedFile]:
    return [build(SavedFile, f) for f in members.get("files", [])]


@dataclass(frozen=True)
class Shot:
    """The reply to "shoot": the release's fields, the files saved in the
    order stored, and `error` when the shot failed in part or whole."""

    latency_ms: Optional[float] = None
    set_ok: Optional[bool] = None
    fired: bool = False
    released_at: Optional[float] = None
    confirmed: Optional[int] = None
    confirm_age_s: Optional[float] = None
    files: List[SavedFile] = field(default_factory=list)
    ms_to_files: Optional[float] = None
    error: Optional[str] = None
    raw: Dict[str, Any] = _raw()


@dataclass(frozen=True)
class Download:
    path: str
    filename: str
    bytes: int
    format: str
    ms: float
    raw: Dict[str, Any] = _raw()


@dataclass(frozen=True)
class CardFile:
    """A file on the card, as "files" lists it."""

    handle: int
    filename: str
    bytes: int
    format: str
    storage: int
    raw: Dict[str, Any] = _raw()


@dataclass(frozen=True)
class LiveView:
    """A live-view frame: its JPEG bytes (None when it went to a file)."""

    bytes: int
    ms: float
    jpeg: Optional[bytes] = field(default=None, repr=False)
    raw: Dict[str, Any] = _raw()


def live_view(members: Dict[str, Any]) -> LiveView:
    text = members.get("jpeg_base64")
    return build(LiveView, members, jpeg=None if text is None else base64.b64decode(text))


@dataclass(frozen=True)
class Import:
    """The reply to "import": the files saved in the order stored, the
    objects left for the next import, and `error` when something failed."""

    files: List[SavedFile]
    pending: int
    error: Optional[str] = None
    raw: Dict[str, Any] = _raw()
