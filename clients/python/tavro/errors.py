"""The exceptions the client raises."""
from __future__ import annotations

from typing import Any, Dict, Optional


class TavroError(Exception):
    """Every error of the client derives from this one."""


class HelperNotFound(TavroError, FileNotFoundError):
    """No tavro_helper program to start: none given, none in TAVRO_HELPER,
    none on PATH."""


class CommandError(TavroError):
    """The service answered a request with "ok": false.

    `text` is the service's error text as it gave it, `command` the request's
    "cmd", `reply` the whole reply.
    """

    def __init__(self, command: str, text: str, reply: Dict[str, Any]):
        super().__init__(f"{command}: {text}")
        self.command = command
        self.text = text
        self.reply = reply


class ServiceDied(TavroError):
    """The service ended without being asked to (at start, or between two
    replies). `returncode` is its exit status (negative: the signal that ended
    it; None: it had not exited yet), `stderr` the last of its standard error."""

    def __init__(self, program: str, returncode: Optional[int], stderr: str):
        if returncode is None:
            how = "closed its output"
        elif returncode < 0:
            how = f"was ended by signal {-returncode}"
        else:
            how = f"exited with status {returncode}"
        message = f"{program} {how}"
        if stderr.strip():
            message += ": " + stderr.strip()
        super().__init__(message)
        self.program = program
        self.returncode = returncode
        self.stderr = stderr


class ReplyTimeout(TavroError, TimeoutError):
    """No reply came within the request's time-out. The service goes on with
    the request; its late reply is passed over when it comes, and the next
    request's reply follows it."""

    def __init__(self, command: str, timeout: float):
        super().__init__(f"{command}: no reply within {timeout:g} s")
        self.command = command
        self.timeout = timeout


class ProtocolError(TavroError):
    """A reply that is not what the line protocol says: not JSON, out of
    step, or without a member its command always answers."""


class ServiceEnded(TavroError):
    """A request after "quit" or close()."""
