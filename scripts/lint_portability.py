#!/usr/bin/env python3
"""Fails on what a macOS build of the product cannot compile or run.

1. Linux-only calls and headers (/proc, /sys, <linux/...>, epoll, MADV_,
   pipe2, program_invocation_name) outside a preprocessor branch that only
   Linux takes (#if/#ifdef/#elif naming __linux__).
2. Standard-library features that Apple's libc++ lacks from Xcode 15 on
   (jthread, the stop_token family, atomic_ref) or ships only from macOS 13.3
   (floating-point to_chars/from_chars, recognised by chars_format).

Usage: lint_portability.py [DIR...]  (default: the product folders)
"""
import pathlib
import re
import sys

PRODUCT = ["tavro_ptp", "tavro_helper", "selftest", "sim", "tools"]
LINUX_ONLY = re.compile(
    r'"/proc\b|"/sys/|<linux/|\bepoll_?\w*\b|\bMADV_\w+|\bpipe2\b|\bprogram_invocation_name\b')
NOT_ON_APPLE = re.compile(
    r"\bstd::jthread\b|<stop_token>|\bstd::stop_(token|source|callback)\b|\bstd::atomic_ref\b"
    r"|\bchars_format\b")


def strip_comments(text):
    """Blanks out comments, keeping line breaks and string literals."""
    out, i, n = [], 0, len(text)
    while i < n:
        c = text[i]
        if text.startswith("//", i):
            j = text.find("\n", i)
            i = n if j < 0 else j
        elif text.startswith("/*", i):
            j = text.find("*/", i + 2)
            j = n if j < 0 else j + 2
            out.append("\n" * text.count("\n", i, j))
            i = j
        elif c in "\"'":
            j = i + 1
            while j < n and text[j] != c and text[j] != "\n":
                j += 2 if text[j] == "\\" else 1
            out.append(text[i:j + 1])
            i = j + 1
        else:
            out.append(c)
            i += 1
    return "".join(out)


def check(path):
    problems = []
    # One entry per open #if: is the branch being read one that only Linux takes?
    stack = []
    for number, line in enumerate(strip_comments(path.read_text(errors="replace")).splitlines(), 1):
        directive = re.match(r"\s*#\s*(\w+)(.*)", line)
        if directive:
            word, rest = directive.groups()
            if word in ("if", "ifdef", "ifndef"):
                stack.append(word != "ifndef" and "__linux__" in rest and "!" not in rest)
            elif word == "elif" and stack:
                stack[-1] = "__linux__" in rest and "!" not in rest
            elif word == "else" and stack:
                stack[-1] = False
            elif word == "endif" and stack:
                stack.pop()
            if word != "include":
                continue
        if LINUX_ONLY.search(line) and not any(stack):
            problems.append(f"{path}:{number}: Linux-only outside a __linux__ branch: {line.strip()}")
        if NOT_ON_APPLE.search(line):
            problems.append(f"{path}:{number}: missing from Apple's libc++: {line.strip()}")
    return problems


def main(argv):
    root = pathlib.Path(__file__).resolve().parent.parent
    dirs = [pathlib.Path(d) for d in argv[1:]] or [root / d for d in PRODUCT]
    problems = []
    for d in dirs:
        if not d.exists():
            continue
        files = [d] if d.is_file() else sorted(
            p for p in d.rglob("*") if p.suffix in (".cpp", ".hpp", ".h", ".cc"))
        for f in files:
            problems += check(f)
    for p in problems:
        print(p)
    if problems:
        print(f"portability lint: {len(problems)} problem(s)")
        return 1
    print("portability lint: clean")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
