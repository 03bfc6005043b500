#!/usr/bin/env python3
"""Writes a program's man page from what its --help and --version print.

The build runs it on each program it has just linked, so that the installed
page says what that very program's --help says. The help text is CLI11's: a
description, then "Usage:", then blocks headed "Positionals:", "Options:"
and "Subcommands:", each entry two spaces in, its text from column 30 (on
the next line when the entry is longer). Each subcommand's --help becomes a
part of the page of its own, with the options the program's own list does
not have.

Usage: man_page.py PROGRAM OUT
"""
import os
import re
import subprocess
import sys

TEXT_COLUMN = 30
ENTRY = re.compile(r"^  (\S.*?)(?:\s{2,}(\S.*))?$")
LIST_ITEM = re.compile(r"^  (\S+)\s{2,}(\S.*)$")
HEADING = re.compile(r"^([A-Z][a-z]+):$")
SEE_ALSO = {"tavro_helper": ["tavro-ptp"], "tavro-ptp": ["tavro_helper"]}


def run(argv):
    return subprocess.run(argv, capture_output=True, text=True, check=True, timeout=30).stdout


def parse_help(text):
    """(description lines, usage, {heading: [(entry, text)]})."""
    lines = text.rstrip("\n").split("\n")
    usage_at = next(i for i, line in enumerate(lines) if line.startswith("Usage: "))
    description = [line for line in lines[:usage_at]]
    blocks = {}
    current = None
    for line in lines[usage_at + 1:]:
        heading = HEADING.match(line)
        if heading:
            current = blocks.setdefault(heading.group(1), [])
        elif current is None or not line.strip():
            continue
        elif line.startswith(" " * TEXT_COLUMN) and current:
            entry, said = current[-1]
            current[-1] = (entry, (said + " " + line.strip()).strip())
        elif len(line) > TEXT_COLUMN and line[TEXT_COLUMN - 1] == " " and line[TEXT_COLUMN] != " ":
            current.append((line[:TEXT_COLUMN].strip(), line[TEXT_COLUMN:].strip()))
        else:
            current.append((line.strip(), ""))
    return description, lines[usage_at][len("Usage: "):], blocks


def escape(text):
    text = text.replace("\\", "\\e")
    return "\\&" + text if text[:1] in (".", "'") else text


def option(name):
    return escape(name).replace("-", "\\-")


def description_roff(lines):
    """Text lines as filled paragraphs; lines indented as "  NAME  TEXT" as
    a list."""
    out = []
    in_list = False
    for line in lines:
        item = LIST_ITEM.match(line)
        if item:
            out += [".TP", ".B " + escape(item.group(1)), escape(item.group(2))]
        elif not line.strip() or in_list:
            out.append(".PP")
        if not item and line.strip():
            out.append(escape(line.strip()))
        in_list = bool(item)
    return out


def entries_roff(entries):
    out = []
    for entry, said in entries:
        out += [".TP", ".B " + option(entry), escape(said) if said else ""]
    return [line for line in out if line != ""]


def subcommand_roff(program, name, own_options):
    description, usage, blocks = parse_help(run([program, name, "--help"]))
    out = [".SS " + escape(usage), *description_roff(description)]
    out += entries_roff(blocks.get("Positionals", []))
    out += entries_roff([e for e in blocks.get("Options", []) if e[0] not in own_options])
    return out


def page(program):
    name = os.path.basename(program)
    version = run([program, "--version"]).strip()
    description, usage, blocks = parse_help(run([program, "--help"]))
    summary = description[0]
    if summary.startswith(name + ": "):
        summary = summary[len(name) + 2:]
        description = description[1:]
    out = [f'.TH "{name.upper()}" 1 "" "{escape(version)}" "User Commands"',
           ".nh", ".ad l",
           ".SH NAME", f"{option(name)} \\- {escape(summary.rstrip('.'))}",
           ".SH SYNOPSIS", f".B {option(name)}", escape(usage[len(name):].strip()),
           ".SH DESCRIPTION", *description_roff(description)]
    if blocks.get("Positionals"):
        out += [".SH ARGUMENTS", *entries_roff(blocks["Positionals"])]
    out += [".SH OPTIONS", *entries_roff(blocks.get("Options", []))]
    if blocks.get("Subcommands"):
        own = {entry for entry, _ in blocks.get("Options", [])}
        out.append(".SH COMMANDS")
        for sub, _ in blocks["Subcommands"]:
            out += subcommand_roff(program, sub, own)
    out += [".SH SEE ALSO", *[f".BR {option(o)} (1)" for o in SEE_ALSO.get(name, [])], ".PP", "The README of the tavro sources: the line protocol, the simulated cameras, "
            "building and installing."]
    return "\n".join(out) + "\n"


def main(argv):
    if len(argv) != 3:
        print(__doc__)
        return 2
    text = page(argv[1])
    with open(argv[2] + ".tmp", "w") as f:
        f.write(text)
    os.replace(argv[2] + ".tmp", argv[2])
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
