#!/usr/bin/env python3
"""Runs the README's tavro-ptp examples against a build's built-in simulated camera.

Two kinds of example are taken from the README as they stand:
- the command lines of the section "The driver tool: tavro-ptp" (indented,
  starting "tavro-ptp "; a "#" starts a comment): each runs with
  --simulated-camera and must exit 0, and a file it names with --out or a
  shell redirect must be there and not empty; a "tether" without --count,
  which runs until Ctrl-C, gets SIGINT once it has said on standard error
  that it is tethering, and must then end with status 0, its folder made;
- every "$ tavro-ptp ..." line anywhere in the README, with the lines under
  it as its standard output, compared exactly; an output holding
  '"ok": false' must come with exit status 1, any other with 0.
Each example runs through sh in a fresh folder (where "examples" leads to the
source tree's examples), on a fresh simulated camera.

Usage: check_readme_tool.py BINARY [README]
"""
import pathlib
import re
import select
import shlex
import signal
import subprocess
import sys
import tempfile
import time

SECTION = re.compile(r"^## The driver tool: tavro-ptp\n(.*?)^## ", re.MULTILINE | re.DOTALL)
OUT = re.compile(r"--out (\S+)|> (\S+)")
UNTIL_INTERRUPTED = re.compile(r"\btether (\S+)")


def interrupted_run(shell, cwd):
    """Runs a command that ends on Ctrl-C: SIGINT once it said on standard
    error that it is tethering. (exit status, standard error) or a fault."""
    proc = subprocess.Popen(["sh", "-c", "exec " + shell], cwd=cwd, stdout=subprocess.DEVNULL,
                            stderr=subprocess.PIPE)
    err = b""
    deadline = time.monotonic() + 60
    try:
        while b"Tethering " not in err:
            left = deadline - time.monotonic()
            if left <= 0 or proc.poll() is not None:
                break
            ready, _, _ = select.select([proc.stderr], [], [], left)
            if ready:
                chunk = proc.stderr.read1(4096)
                if not chunk:
                    break
                err += chunk
        if b"Tethering " not in err:
            return None, f"never said it was tethering: {err.decode(errors='replace').strip()}"
        proc.send_signal(signal.SIGINT)
        rest = proc.communicate(timeout=60)[1]
        return proc.returncode, (err + rest).decode(errors="replace")
    except subprocess.TimeoutExpired:
        return None, "still running 60 s after SIGINT"
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()


def examples(text):
    """(command line, expected output or None) for every example."""
    found = []
    section = SECTION.search(text)
    if section:
        for line in section.group(1).splitlines():
            if line.startswith("    tavro-ptp "):
                command = line[4:].split("#", 1)[0].strip()
                found.append((command.replace("tavro-ptp", "tavro-ptp --simulated-camera", 1),
                              None))
    lines = text.splitlines()
    for i, line in enumerate(lines):
        if line.startswith("    $ tavro-ptp "):
            output = []
            for after in lines[i + 1:]:
                if not after.startswith("    ") or after.startswith("    $ "):
                    break
                output.append(after[4:])
            found.append((line[6:], output))
    return found


def run(binary, source, command, expected):
    """A fault found in the example, or None."""
    with tempfile.TemporaryDirectory() as tmp:
        (pathlib.Path(tmp) / "examples").symlink_to(source / "examples")
        shell = shlex.quote(binary) + command[len("tavro-ptp"):]
        until = UNTIL_INTERRUPTED.search(command)
        if expected is None and until and "--count" not in command:
            status, err = interrupted_run(shell, tmp)
            if status is None:
                return err
            if status != 0:
                return f"exit status {status} after SIGINT: {err.strip()}"
            if not (pathlib.Path(tmp) / until.group(1)).is_dir():
                return f"made no folder {until.group(1)}"
            return None
        try:
            done = subprocess.run(["sh", "-c", shell], cwd=tmp, capture_output=True, text=True,
                                  timeout=60)
        except subprocess.TimeoutExpired:
            return "still running after 60 s"
        if expected is None:
            if done.returncode != 0:
                return f"exit status {done.returncode}: {done.stderr.strip()}"
            folder = pathlib.Path(tmp) / until.group(1) if until else None
            if folder and not any(p.is_file() for p in folder.glob("*")):
                return f"saved no file in {until.group(1)}"
            for m in OUT.finditer(command):
                name = m.group(1) or m.group(2)
                if name == "-":
                    continue
                path = pathlib.Path(tmp) / name
                numbered = sorted(path.parent.glob(path.stem + "_*" + path.suffix))
                written = [p for p in [path] + numbered if p.exists() and p.stat().st_size > 0]
                if not written:
                    return f"wrote no {name}"
            return None
        got = done.stdout.splitlines()
        want_status = 1 if any('"ok": false' in line for line in expected) else 0
        if got != expected or done.returncode != want_status:
            return (f"exit status {done.returncode} (expected {want_status})\n"
                    f"  expected: {expected}\n  printed:  {got}\n  stderr: {done.stderr.strip()}")
        return None


def main(argv):
    if len(argv) < 2:
        print(__doc__)
        return 2
    binary = str(pathlib.Path(argv[1]).resolve())  # the examples run elsewhere
    readme = pathlib.Path(argv[2] if len(argv) > 2 else
                          pathlib.Path(__file__).resolve().parent.parent / "README.md")
    found = examples(readme.read_text())
    if not found:
        print("README tool examples: none found")
        return 1
    failures = 0
    for command, expected in found:
        fault = run(binary, readme.resolve().parent, command, expected)
        if fault:
            failures += 1
            print(f"{command}\n  {fault}")
    print(f"README tool examples: {len(found) - failures} passed, {failures} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
