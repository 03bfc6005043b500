#!/usr/bin/env python3
"""Checks that a man page says what its program's --help says.

Renders PAGE with groff (warnings are faults) to plain text and looks in it
for every line of `PROGRAM --help`, of `PROGRAM --version` and of each
subcommand's --help: each piece of a line (the entry and its text, split
where CLI11 puts two spaces or more) must stand in the page, white space
aside. Headings ("Options:") and the "Usage: " before a usage line are
left out; the first line's "PROGRAM: " is the page's NAME.

Usage: check_man_page.py PROGRAM PAGE [PROGRAM PAGE ...]
"""
import os
import re
import shutil
import subprocess
import sys

HEADING = re.compile(r"^[A-Z][a-z]+:$")


def words(text):
    # groff may break a line after a hyphen: "camera-" / "control".
    return " ".join(re.sub(r"-\n\s*", "-", text).split())


def rendered(page):
    groff = shutil.which("groff")
    if not groff:
        raise SystemExit("groff was not found (Debian: groff-base)")
    run = subprocess.run([groff, "-man", "-Tascii", "-ww", "-P", "-cbou", page],
                         capture_output=True, text=True, env=dict(os.environ, LC_ALL="C"))
    if run.returncode != 0 or run.stderr.strip():
        raise SystemExit(f"{page}: groff: {run.stderr.strip()} (status {run.returncode})")
    return words(run.stdout)


def help_texts(program):
    """(what was asked, its output) for --version, --help and each
    subcommand's --help."""
    def run(*args):
        return subprocess.run([program, *args], capture_output=True, text=True, check=True,
                              timeout=30).stdout
    main = run("--help")
    texts = [("--version", run("--version")), ("--help", main)]
    lines = main.splitlines()
    if "Subcommands:" in lines:
        for line in lines[lines.index("Subcommands:") + 1:]:
            if not line.startswith("  "):
                break
            sub = line.split()[0]
            texts.append((f"{sub} --help", run(sub, "--help")))
    return texts


def usage(text):
    return next(line[len("Usage: "):] for line in text.splitlines() if line.startswith("Usage: "))


def pieces(program, text):
    name = os.path.basename(program)
    for line in text.splitlines():
        line = line.strip()
        if not line or HEADING.match(line):
            continue
        if line.startswith(name + ": "):
            line = line[len(name) + 2:].rstrip(".")
        elif line.startswith("Usage: "):
            line = line[len("Usage: "):]
        yield from (p for p in re.split(r"\s{2,}", line) if p)


def scopes(text, texts):
    """Where in the page each help text's pieces must stand: the program's
    own anywhere; a subcommand's in the part before COMMANDS (the options
    every subcommand shares) or in its own part, from its usage line to the
    next."""
    head = text.split(" COMMANDS ", 1)[0]
    starts = [text.find(words(usage(out))) for _, out in texts[2:]]
    found = [(asked, text) for asked, _ in texts[:2]]
    for i, (asked, _) in enumerate(texts[2:]):
        end = starts[i + 1] if i + 1 < len(starts) else len(text)
        own = text[starts[i]:end] if starts[i] >= 0 else ""
        found.append((asked, head + " | " + own))
    return found


def check(program, page):
    text = rendered(page)
    texts = help_texts(program)
    missing = [(asked, piece) for (asked, out), (_, scope) in zip(texts, scopes(text, texts))
               for piece in pieces(program, out) if words(piece) not in scope]
    for asked, piece in missing:
        print(f"{page}: lacks what {os.path.basename(program)} {asked} says: {piece!r}")
    return not missing


def main(argv):
    if len(argv) < 3 or len(argv) % 2 == 0:
        print(__doc__)
        return 2
    pairs = list(zip(argv[1::2], argv[2::2]))
    good = [check(program, page) for program, page in pairs]
    print(f"man pages: {sum(good)} of {len(good)} say what --help says")
    return 0 if all(good) else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv))
