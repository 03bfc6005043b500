#!/usr/bin/env python3
"""Keeps the README's command tables equal to what a build's service answers.

Asks `BINARY` (tavro_helper, no camera needed) for "hello" and compares its
"commands" with the first column of every README table headed `"cmd"`: the
overview under "The line protocol", the typed reference and the time-out
table of each command. Each table must name every command, once each (a
command may take several rows in a row, as "fire" does), in hello's order,
and nothing else.

Usage: check_readme_commands.py BINARY [README]
"""
import json
import pathlib
import re
import subprocess
import sys

HEADER = re.compile(r'^\| `"cmd"` \|')
NAME = re.compile(r"^\| `([a-z_]+)`")


def command_tables(text):
    """The first-column command names of each table headed `"cmd"`."""
    tables = []
    lines = text.splitlines()
    for i, line in enumerate(lines):
        if not HEADER.match(line):
            continue
        names = []
        for row in lines[i + 2:]:
            if not row.startswith("|"):
                break
            m = NAME.match(row)
            names.append(m.group(1) if m else row)
        tables.append((i + 1, names))
    return tables


def main(argv):
    if len(argv) < 2:
        print(__doc__)
        return 2
    readme = pathlib.Path(argv[2] if len(argv) > 2 else
                          pathlib.Path(__file__).resolve().parent.parent / "README.md")
    run = subprocess.run([argv[1]], input='{"id": 1, "cmd": "hello"}\n', capture_output=True,
                         text=True, timeout=30)
    reply = json.loads(run.stdout.splitlines()[0])
    commands = reply["commands"]
    tables = command_tables(readme.read_text())
    if len(tables) < 3:
        print(f"README commands: {len(tables)} tables headed \"cmd\", expected 3")
        return 1
    failures = 0
    for line, names in tables:
        listed = []
        for name in names:  # a command's rows stand together
            if not listed or listed[-1] != name:
                listed.append(name)
        if listed != commands:
            failures += 1
            print(f"README line {line}: the table lists {listed}\n  hello answers {commands}")
    print(f"README commands: {len(tables) - failures} of {len(tables)} tables match hello")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
