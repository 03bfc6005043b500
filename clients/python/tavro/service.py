"""tavro_helper as a child process: request lines out, reply lines in.

Two threads read the child's output: one queues the reply lines, so that a
reply can be waited for with a time-out; one keeps the last of its standard
error (which must be read, or the child would block on a full pipe) and logs
each line, so that a service that dies can say why.
"""
from __future__ import annotations

import collections
import json
import logging
import os
import queue
import shutil
import subprocess
import threading
import time
from typing import IO, Any, Deque, Dict, Optional, Sequence, Set

from .errors import HelperNotFound, ProtocolError, ReplyTimeout, ServiceDied, ServiceEnded

log = logging.getLogger("tavro.helper")

STDERR_LINES = 200  # kept for the message of a service that died


def find_program(program: Optional[str] = None) -> str:
    """The tavro_helper to start: `program` when given, else the environment's
    TAVRO_HELPER, else tavro_helper on PATH."""
    if program:
        return os.fspath(program)
    from_env = os.environ.get("TAVRO_HELPER")
    if from_env:
        return from_env
    on_path = shutil.which("tavro_helper")
    if on_path:
        return on_path
    raise HelperNotFound("tavro_helper was not found: give its path, set TAVRO_HELPER, "
                         "or put it on PATH")


class Service:
    """The running child and the reading of its replies."""

    def __init__(self, argv: Sequence[str], cwd: Optional[str] = None,
                 env: Optional[Dict[str, str]] = None):
        self.program = argv[0]
        try:
            self.proc = subprocess.Popen(list(argv), stdin=subprocess.PIPE,
                                         stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                         cwd=cwd, env=env)
        except OSError as e:
            raise HelperNotFound(f"{self.program} could not be started: {e}") from e
        self._replies: "queue.Queue[Optional[bytes]]" = queue.Queue()
        self._stderr: Deque[str] = collections.deque(maxlen=STDERR_LINES)
        self._next_id = 0
        self._abandoned: Set[int] = set()  # requests whose reply came too late
        self._ended: Optional[Exception] = None
        self._lock = threading.Lock()
        self._readers = [
            threading.Thread(target=self._read_replies, args=(self.proc.stdout,), daemon=True),
            threading.Thread(target=self._read_stderr, args=(self.proc.stderr,), daemon=True),
        ]
        for reader in self._readers:
            reader.start()

    def _read_replies(self, pipe: IO[bytes]) -> None:
        for line in pipe:
            self._replies.put(line)
        self._replies.put(None)

    def _read_stderr(self, pipe: IO[bytes]) -> None:
        for raw in pipe:
            line = raw.decode("utf-8", "replace").rstrip("\n")
            self._stderr.append(line)
            log.warning("%s", line)

    @property
    def ended(self) -> Optional[Exception]:
        """What a request now raises: the service died, or was ended."""
        return self._ended

    @property
    def stderr(self) -> str:
        """The last lines the service wrote on standard error."""
        return "\n".join(self._stderr)

    def request(self, cmd: str, members: Dict[str, Any], timeout: float) -> Dict[str, Any]:
        """Sends one request and returns its reply, whatever its "ok"."""
        with self._lock:
            if self._ended:
                raise self._ended
            self._next_id += 1
            rid = self._next_id
            self._send({"id": rid, "cmd": cmd, **members})
            return self._reply(rid, cmd, timeout)

    def _send(self, request: Dict[str, Any]) -> None:
        line = json.dumps(request).encode("utf-8") + b"\n"
        try:
            self.proc.stdin.write(line)
            self.proc.stdin.flush()
        except (BrokenPipeError, ConnectionResetError, ValueError, OSError):
            raise self._died() from None

    def _reply(self, rid: int, cmd: str, timeout: float) -> Dict[str, Any]:
        deadline = time.monotonic() + timeout
        while True:
            try:
                line = self._replies.get(timeout=max(0.0, deadline - time.monotonic()))
            except queue.Empty:
                self._abandoned.add(rid)
                raise ReplyTimeout(cmd, timeout) from None
            if line is None:
                raise self._died()
            try:
                reply = json.loads(line)
            except ValueError:
                raise ProtocolError(f"{cmd}: a reply that is not JSON: {line!r}") from None
            if not isinstance(reply, dict):
                raise ProtocolError(f"{cmd}: a reply that is not an object: {line!r}")
            if reply.get("id") in self._abandoned:
                self._abandoned.discard(reply.get("id"))
                continue
            if reply.get("id") != rid:
                raise ProtocolError(f"{cmd}: a reply out of step: {line!r}")
            return reply

    def _died(self) -> ServiceDied:
        """The service went away unasked: its status and standard error."""
        try:
            self.proc.wait(timeout=5)
        except subprocess.TimeoutExpired:
            pass
        self._readers[1].join(timeout=1)
        self._ended = ServiceDied(self.program, self.proc.returncode, self.stderr)
        return self._ended

    def end(self, wait: float) -> int:
        """After "quit": closes its input and waits for it to exit."""
        with self._lock:
            self._ended = ServiceEnded("the service has ended")
            try:
                self.proc.stdin.close()
            except OSError:
                pass
        return self.wait(wait)

    def wait(self, wait: float) -> int:
        try:
            return self.proc.wait(timeout=wait)
        finally:
            for reader in self._readers:
                reader.join(timeout=1)

    def stop(self, wait: float) -> int:
        """Ends the service by SIGTERM (which closes the camera as "quit"
        does), then by SIGKILL when it does not exit within `wait`."""
        if self._ended is None:
            self._ended = ServiceEnded("the service has ended")
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                return self.wait(wait)
            except subprocess.TimeoutExpired:
                self.proc.kill()
        return self.wait(wait)

    def close_pipes(self) -> None:
        for pipe in (self.proc.stdin, self.proc.stdout, self.proc.stderr):
            try:
                pipe.close()
            except OSError:
                pass
