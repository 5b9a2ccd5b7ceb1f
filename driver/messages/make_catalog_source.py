#!/usr/bin/env python3
"""Writes what the build makes of messages.tsv.

Usage: make_catalog_source.py messages.tsv out.msg [out.h [states.h]]
out.msg is the gencat source of the driver's message catalog: every text goes
into set 1 under its id; a driver message's text is its ODBC 2 and ODBC 3
SQLSTATEs followed by the message, a plain text ("-" states) is written alone.
out.h, when given, is the header of the named message numbers: one constant
per row whose name column is not "-". states.h, when given, is the driver's
built-in table of every id with its two SQLSTATEs (null for a plain text):
the states must not depend on finding the catalog.
"""
import re
import sys

STATE = re.compile(r"^[0-9A-Z]{5}$")
NAME = re.compile(r"^kMsg[A-Z][A-Za-z0-9]*$")


def quote(text):
    # gencat reads C-style escapes inside the quotes; "\n" in the data file
    # stays an escape, a literal backslash or quote is escaped here.
    out = []
    i = 0
    while i < len(text):
        c = text[i]
        if c == "\\" and i + 1 < len(text) and text[i + 1] in "nt":
            out.append(text[i:i + 2])
            i += 2
            continue
        if c in "\\\"":
            out.append("\\" + c)
        else:
            out.append(c)
        i += 1
    return '"' + "".join(out) + '"'


def main(source, target, header=None, states_header=None):
    seen = set()
    states = {}
    names = {}
    lines = ["$ message catalog of the marl27 driver, generated from messages.tsv",
             '$quote "', "$set 1"]
    with open(source, encoding="utf-8") as f:
        for number, raw in enumerate(f, 1):
            raw = raw.rstrip("\n")
            if not raw.strip() or raw.startswith("#"):
                continue
            fields = raw.split("\t")
            if len(fields) != 5:
                sys.exit(f"{source}:{number}: expected 5 tab-separated fields")
            ident, name, odbc2, odbc3, text = fields
            if not ident.isdigit() or int(ident) in seen:
                sys.exit(f"{source}:{number}: bad or repeated id {ident!r}")
            seen.add(int(ident))
            if name != "-":
                if not NAME.match(name) or name in names.values():
                    sys.exit(f"{source}:{number}: bad or repeated name {name!r}")
                names[int(ident)] = name
            if (odbc2, odbc3) == ("-", "-"):
                body = text
                states[int(ident)] = None
            elif STATE.match(odbc2) and STATE.match(odbc3):
                body = odbc2 + odbc3 + text
                states[int(ident)] = odbc2 + odbc3
            else:
                sys.exit(f"{source}:{number}: SQLSTATEs must be 5 characters or '-'")
            lines.append(f"{int(ident)} {quote(body)}")
    with open(target, "w", encoding="utf-8") as f:
        f.write("\n".join(lines) + "\n")
    if header:
        out = ["// Generated from driver/messages/messages.tsv: edit that file, not this one.",
               "// Driver message numbers, as posted on a handle's diagnostic list.",
               "#pragma once", ""]
        out += [f"inline constexpr int {names[i]} = {i};" for i in sorted(names)]
        with open(header, "w", encoding="utf-8") as f:
            f.write("\n".join(out) + "\n")
    if states_header:
        out = ["// Generated from driver/messages/messages.tsv: edit that file, not this one.",
               "// Every message id with its ODBC 2 and ODBC 3 SQLSTATEs (null for a plain",
               "// text), in ascending order of id.",
               "#pragma once", "",
               "struct MessageStateEntry {",
               "  int id;",
               "  const char* states;",
               "};", "",
               "inline constexpr MessageStateEntry kMessageStateTable[] = {"]
        for i in sorted(states):
            out.append(f'    {{{i}, "{states[i]}"}},' if states[i] else f"    {{{i}, nullptr}},")
        out.append("};")
        with open(states_header, "w", encoding="utf-8") as f:
            f.write("\n".join(out) + "\n")


if __name__ == "__main__":
    if len(sys.argv) not in (3, 4, 5):
        sys.exit(__doc__)
    main(*sys.argv[1:])
