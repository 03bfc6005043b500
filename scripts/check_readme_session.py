#!/usr/bin/env python3
"""Runs the README's example session against a build's simulated camera.

Sends the README's request lines (those starting "    > ") one at a time to
`BINARY --simulated-camera`, pausing between them as a person would, and
compares each reply with the README's (the "    < " lines). Latencies and
confirmation counts are measured, not fixed: only their form is compared.

Usage: check_readme_session.py BINARY [README]
"""
import pathlib
import re
import subprocess
import sys

MEASURED = re.compile(r'("latency_ms": )[0-9][0-9.e+-]*')
# The confirmation fields count the camera's stored-object events, which the
# simulated camera sends at once: whether one was counted before a reply was
# written is a matter of thread timing. Their form is checked, not the count.
CONFIRMATION = re.compile(r', "confirmed": (0|[1-9][0-9]*)(, "confirm_age_s": [0-9][0-9.e+-]*)?')


def masked(line):
    line = MEASURED.sub(r"\1<n>", line)
    m = CONFIRMATION.search(line)
    if m and (m.group(1) == "0") != (m.group(2) is None):
        return line  # an age without a shot, or a shot without an age: compared as is
    return CONFIRMATION.sub(', "confirmed": <n>', line)


def main(argv):
    binary = argv[1]
    readme = pathlib.Path(argv[2] if len(argv) > 2 else
                          pathlib.Path(__file__).resolve().parent.parent / "README.md")
    lines = readme.read_text().splitlines()
    requests = [l[6:] for l in lines if l.startswith("    > ")]
    expected = [l[6:] for l in lines if l.startswith("    < ")]
    if not requests or len(requests) != len(expected):
        print(f"README example: {len(requests)} requests, {len(expected)} replies")
        return 1
    proc = subprocess.Popen([binary, "--simulated-camera"], stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, text=True)
    failures = 0
    for request, want in zip(requests, expected):
        proc.stdin.write(request + "\n")
        proc.stdin.flush()
        got = proc.stdout.readline().rstrip("\n")
        if masked(got) != masked(want):
            failures += 1
            print(f"request:  {request}\nexpected: {want}\nreplied:  {got}")
        # The camera stores a shot a moment after the release; a host asks later.
        subprocess.run(["sleep", "0.3"])
    proc.stdin.close()
    rc = proc.wait(timeout=10)
    if rc != 0:
        failures += 1
        print(f"exit status {rc}")
    print(f"README session: {len(requests) - failures} passed, {failures} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
