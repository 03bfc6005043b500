#!/usr/bin/env python3
"""Runs the README's Python host client against a build's simulated camera.

Takes the README's one ```python code block as it stands, writes it to a
temporary file and runs it with `BINARY --simulated-camera` as the program it
starts and the client package of clients/python (beside the README) on its
path, so the example a host developer copies is the one CI runs. Fails when
there is not exactly one such block, or when the client exits non-zero (a
reply with "ok": false raises in it) or runs past a minute.

Usage: check_readme_client.py BINARY [README]
"""
import os
import pathlib
import re
import subprocess
import sys
import tempfile

BLOCK = re.compile(r"^```python\n(.*?)^```$", re.MULTILINE | re.DOTALL)


def main(argv):
    if len(argv) < 2:
        print(__doc__)
        return 2
    binary = argv[1]
    readme = pathlib.Path(argv[2] if len(argv) > 2 else
                          pathlib.Path(__file__).resolve().parent.parent / "README.md")
    blocks = BLOCK.findall(readme.read_text())
    if len(blocks) != 1:
        print(f"README client: {len(blocks)} python code blocks in {readme}, expected 1")
        return 1
    with tempfile.TemporaryDirectory() as tmp:
        client = pathlib.Path(tmp) / "client.py"
        client.write_text(blocks[0])
        env = dict(os.environ, PYTHONPATH=str(readme.resolve().parent / "clients" / "python"),
                   PYTHONDONTWRITEBYTECODE="1")
        try:
            run = subprocess.run([sys.executable, str(client), binary, "--simulated-camera"],
                                 capture_output=True, text=True, timeout=60, env=env)
        except subprocess.TimeoutExpired:
            print("README client: still running after 60 s")
            return 1
    sys.stdout.write(run.stdout)
    sys.stdout.write(run.stderr)
    print(f"README client: exit status {run.returncode}")
    return 0 if run.returncode == 0 else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv))
