#!/usr/bin/env python3
"""Runs the README's tavro-ptp examples against a build's built-in simulated camera.

Two kinds of example are taken from the README as they stand:
- the command lines of the section "The driver tool: tavro-ptp" (indented,
  starting "tavro-ptp "; a "#" starts a comment): each runs with
  --simulated-camera and must exit 0, and a file it names with --out or a
  shell redirect must be there and not empty; a "tether" runs with
  --simulated-camera=examples/cameras/tethering.cameras, whose shutter
  button is pressed every 2 s, and must save a file into its folder; one
  without --count, which runs until Ctrl-C, gets SIGINT once a file has
  landed, and must then end with status 0;
- every "$ tavro-ptp ..." line anywhere in the README, with the lines under
  it as its standard output, compared exactly; an output holding
  '"ok": false' must come with exit status 1, any other with 0.
Each example runs through sh in a fresh folder (where "examples" leads to the
source tree's examples), on a fresh simulated camera; the examples run side
by side, and their faults are told in the README's order.

Usage: check_readme_tool.py BINARY [README]
"""
import concurrent.futures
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
TETHERING = "--simulated-camera=examples/cameras/tethering.cameras"
RUNNING_AT_ONCE = 4


def saved_file(folder):
    """A file that landed in `folder` (the writer's temporary files start
    with a dot)."""
    return folder.is_dir() and any(p.is_file() and not p.name.startswith(".")
                                   for p in folder.iterdir())


def interrupted_run(shell, cwd, folder):
    """Runs a command that ends on Ctrl-C: SIGINT once it said on standard
    error that it is tethering and a file landed in `folder`. (exit status,
    standard error) or a fault."""
    proc = subprocess.Popen(["sh", "-c", "exec " + shell], cwd=cwd, stdout=subprocess.DEVNULL,
                            stderr=subprocess.PIPE)
    err = b""
    deadline = time.monotonic() + 60
    try:
        while b"Tethering " not in err or not saved_file(folder):
            left = deadline - time.monotonic()
            if left <= 0 or proc.poll() is not None:
                break
            ready, _, _ = select.select([proc.stderr], [], [], min(left, 0.05))
            if ready:
                chunk = proc.stderr.read1(4096)
                if not chunk:
                    break
                err += chunk
        if b"Tethering " not in err or not saved_file(folder):
            return None, (f"never said it was tethering and saved a file: "
                          f"{err.decode(errors='replace').strip()}")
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
                camera = TETHERING if UNTIL_INTERRUPTED.search(command) else "--simulated-camera"
                found.append((command.replace("tavro-ptp", "tavro-ptp " + camera, 1), None))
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
            status, err = interrupted_run(shell, tmp, pathlib.Path(tmp) / until.group(1))
            if status is None:
                return err
            if status != 0:
                return f"exit status {status} after SIGINT: {err.strip()}"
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
            if folder and not saved_file(folder):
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
    source = readme.resolve().parent
    with concurrent.futures.ThreadPoolExecutor(RUNNING_AT_ONCE) as pool:
        faults = list(pool.map(lambda example: run(binary, source, *example), found))
    for (command, expected), fault in zip(found, faults):
        if fault:
            failures += 1
            print(f"{command}\n  {fault}")
    print(f"README tool examples: {len(found) - failures} passed, {failures} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
