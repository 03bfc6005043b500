"""The service's commands as methods of one object."""
from __future__ import annotations

import keyword
import os
import subprocess
from typing import Any, Dict, List, Optional, Sequence, Union

from . import results
from .errors import CommandError, ServiceDied, TavroError
from .results import (Camera, CardFile, Device, Download, Hello, Import, LiveView, ManualCheck,
                      Release, Settings, Shot, Status, Storage)
from .service import Service, find_program

PathLike = Union[str, "os.PathLike[str]"]

DEFAULT_TIMEOUT = 60.0  # s: more than any step of a silent camera holds a reply
SHOOT_TIMEOUT_S = 30.0  # the service's own default wait for a shot
QUIT_WAIT = 10.0  # s for the service to close the camera and exit


def method_name(command: str) -> str:
    """The method of `Helper` that sends `command` ("import" is `import_`)."""
    return command + "_" if keyword.iskeyword(command) else command


def _members(**members: Any) -> Dict[str, Any]:
    """The request members that were given: None leaves a member out, paths
    become text."""
    return {k: os.fspath(v) if isinstance(v, os.PathLike) else v
            for k, v in members.items() if v is not None}


class Helper:
    """tavro_helper as a child process, one method per command.

    `program` is the tavro_helper to start (else $TAVRO_HELPER, else PATH);
    `simulated_camera` True serves the built-in simulated camera, a path the
    cameras of that description file; `args` are more arguments. Starting
    asks the service "hello", so that a service that cannot start raises
    ServiceDied here, with its standard error.

    Each method takes `timeout`, the seconds its reply may take: by default
    the helper's `timeout` plus what the request itself asks the service to
    wait (an exposure, "timeout_s", "wait_s"). A reply with "ok": false
    raises CommandError with the service's text. Used as a context manager
    it ends the service on leaving.
    """

    def __init__(self, program: Optional[PathLike] = None, *, args: Sequence[str] = (),
                 simulated_camera: Union[bool, PathLike, None] = None,
                 timeout: float = DEFAULT_TIMEOUT, cwd: Optional[PathLike] = None,
                 env: Optional[Dict[str, str]] = None):
        argv = [find_program(os.fspath(program) if program else None)]
        if simulated_camera is True:
            argv.append("--simulated-camera")
        elif simulated_camera:
            argv.append("--simulated-camera=" + os.fspath(simulated_camera))
        argv.extend(args)
        self.timeout = timeout
        self._service = Service(argv, cwd=os.fspath(cwd) if cwd else None, env=env)
        try:
            about = self.hello()
        except TavroError:
            self._service.stop(QUIT_WAIT)
            self._service.close_pipes()
            raise
        self.version = about.version
        self.commands = about.commands

    # ---- the process ----

    @property
    def pid(self) -> int:
        return self._service.proc.pid

    @property
    def returncode(self) -> Optional[int]:
        """The service's exit status once it has ended, else None."""
        return self._service.proc.poll()

    def wait(self, timeout: Optional[float] = None) -> int:
        """Waits for the service to end by itself; its exit status."""
        return self._service.proc.wait(timeout=timeout)

    @property
    def stderr(self) -> str:
        """The last lines the service wrote on standard error (each is also
        logged, on the logger "tavro.helper")."""
        return self._service.stderr

    def __enter__(self) -> "Helper":
        return self

    def __exit__(self, *exc: Any) -> None:
        self.close()

    def close(self) -> Optional[int]:
        """Ends the service if it still runs ("quit", else SIGTERM, else
        SIGKILL) and returns its exit status."""
        service = self._service
        if service.proc.poll() is None and service.ended is None:
            try:
                return self.quit(timeout=QUIT_WAIT)
            except (TavroError, subprocess.TimeoutExpired):
                pass
        try:
            return service.stop(QUIT_WAIT)
        finally:
            service.close_pipes()

    def request(self, cmd: str, *, timeout: Optional[float] = None,
                **members: Any) -> Dict[str, Any]:
        """Any request: the reply's members after "id" and "ok"; "ok": false
        raises CommandError."""
        reply = self._service.request(cmd, _members(**members),
                                      self.timeout if timeout is None else timeout)
        if reply.get("ok") is not True:
            raise CommandError(cmd, str(reply.get("error", "")), reply)
        return {k: v for k, v in reply.items() if k not in ("id", "ok")}

    def _timeout(self, timeout: Optional[float], waits: float = 0.0) -> float:
        return self.timeout + waits if timeout is None else timeout

    # ---- the commands, in the order "hello" lists them ----

    def list(self, *, timeout: Optional[float] = None) -> List[Device]:
        """The cameras on USB."""
        reply = self.request("list", timeout=timeout)
        return [results.build(Device, d) for d in results.member(reply, "devices", "list")]

    def connect(self, address: Optional[int] = None, bus: Optional[int] = None, *,
                usb_serial: Optional[str] = None, timeout: Optional[float] = None) -> Camera:
        """Binds a camera (the first without arguments) and opens its session."""
        reply = self.request("connect", timeout=timeout, address=address, bus=bus,
                             usb_serial=usb_serial)
        return results.build(Camera, reply)

    def status(self, *, timeout: Optional[float] = None) -> Status:
        reply = self.request("status", timeout=timeout)
        return results.build(Status, reply, settings=results.build(
            Settings, results.member(reply, "settings", "status")))

    def fire(self, *, iso: Union[int, str, None] = None, aperture: Optional[float] = None,
             shutter_s: Optional[float] = None, bulb_s: Optional[float] = None,
             hold_s: Optional[float] = None, at: Optional[float] = None,
             timeout: Optional[float] = None, **members: Any) -> Release:
        """A release: a single shot, a timed bulb (`bulb_s`), a press and hold
        (`hold_s`), at an instant (`at`, seconds since the epoch)."""
        waits = max(bulb_s or 0.0, hold_s or 0.0)
        reply = self.request("fire", timeout=self._timeout(timeout, waits), iso=iso,
                             aperture=aperture, shutter_s=shutter_s, bulb_s=bulb_s,
                             hold_s=hold_s, at=at, **members)
        return results.build(Release, reply)

    def manual_check(self, *, timeout: Optional[float] = None) -> ManualCheck:
        return results.build(ManualCheck, self.request("manual_check", timeout=timeout))

    def storage(self, *, timeout: Optional[float] = None) -> Storage:
        return results.build(Storage, self.request("storage", timeout=timeout))

    def hello(self, *, timeout: Optional[float] = None) -> Hello:
        reply = self.request("hello", timeout=timeout)
        return results.build(Hello, reply, commands=tuple(reply.get("commands", ())))

    def shoot(self, dir: PathLike, *, iso: Union[int, str, None] = None,
              aperture: Optional[float] = None, shutter_s: Optional[float] = None,
              at: Optional[float] = None, format: Optional[str] = None,
              name: Optional[str] = None, timeout_s: Optional[float] = None,
              delete_after: Optional[bool] = None, timeout: Optional[float] = None,
              **members: Any) -> Shot:
        """Releases and saves the shot's files into `dir`; the result's
        `error` says when the shot failed in part or whole. With
        `delete_after` each file's object is deleted from the card once the
        file is saved; each file's `deleted` (and `delete_error`) says so."""
        waits = (SHOOT_TIMEOUT_S if timeout_s is None else timeout_s) + (shutter_s or 0.0)
        reply = self.request("shoot", timeout=self._timeout(timeout, waits), dir=dir, iso=iso,
                             aperture=aperture, shutter_s=shutter_s, at=at, format=format,
                             name=name, timeout_s=timeout_s, delete_after=delete_after,
                             **members)
        return results.build(Shot, reply, files=results.saved_files(reply))

    def download(self, out: PathLike, *, handle: Optional[int] = None,
                 latest: Optional[str] = None, timeout: Optional[float] = None) -> Download:
        """One object of the card (by `handle`, or the newest of a kind:
        `latest` "raw", "jpeg" or "any") into the file `out`."""
        reply = self.request("download", timeout=timeout, out=out, handle=handle, latest=latest)
        return results.build(Download, reply)

    def files(self, *, limit: Optional[int] = None,
              timeout: Optional[float] = None) -> List[CardFile]:
        """The newest files of the card, newest first."""
        reply = self.request("files", timeout=timeout, limit=limit)
        return [results.build(CardFile, f) for f in results.member(reply, "files", "files")]

    def liveview(self, *, out: Optional[PathLike] = None,
                 timeout: Optional[float] = None) -> LiveView:
        """One live-view frame: into the file `out`, or as the result's `jpeg`."""
        return results.live_view(self.request("liveview", timeout=timeout, out=out))

    def import_(self, dir: PathLike, *, format: Optional[str] = None,
                name: Optional[str] = None, wait_s: Optional[float] = None,
                limit: Optional[int] = None, delete_after: Optional[bool] = None,
                timeout: Optional[float] = None, **members: Any) -> Import:
        """Saves into `dir` what the camera stored that no "shoot" took
        (waiting up to `wait_s` for a first file); `delete_after` as
        `shoot`."""
        reply = self.request("import", timeout=self._timeout(timeout, wait_s or 0.0), dir=dir,
                             format=format, name=name, wait_s=wait_s, limit=limit,
                             delete_after=delete_after, **members)
        return results.build(Import, reply, files=results.saved_files(reply))

    def quit(self, *, timeout: Optional[float] = None) -> int:
        """Ends the service: the camera is closed; its exit status."""
        self.request("quit", timeout=timeout)
        try:
            return self._service.end(QUIT_WAIT)
        except subprocess.TimeoutExpired:
            raise ServiceDied(self._service.program, None,
                              "did not exit after \"quit\"") from None
