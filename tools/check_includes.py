#!/usr/bin/env python3
"""Checks the meeting points between the driver's three subsystems.

Each of driver/api, driver/tds and driver/sql offers the other two a small
set of service headers: one header of the functions it lets them call
(<subsystem>_services.h) and the headers of the records and helpers they
share. A file under driver/X may include driver/Y/<h> (Y != X) only when <h>
is one of Y's service headers. Exits 1 and lists the offending includes
otherwise.

Usage: check_includes.py [source root]   (default: the repository root)
"""
import pathlib
import re
import sys

SERVICE_HEADERS = {
    "api": {
        "api_services.h",
        "attribute_numbers.h",  # the driver's own attribute numbers
        "handles.h",          # environment and connection records
        "handle_types.h",     # handle type codes and checks
        "diagnostics.h",      # diagnostic lists and posting
        "heap.h",             # handle-owned memory
        "critical_section.h", # recursive locks
        "string_table.h",     # driver strings and message texts
        "wide_string.h",      # UTF-16 string helpers
    },
    "tds": {
        "tds_services.h",
        "statement.h",        # the statement record
        "growable_buffers.h", # ByteBuffer and ElementArray
        "column_info.h",      # one result column as the server describes it
        "record_head.h",      # leading fields shared by descriptor and column records
        "tds_io_state.h",     # the wire part of a connection
        "token_loop.h",       # the reply loop and the current row it reads
        "compute_rows.h",     # COMPUTE clause records
        "text_format.h",      # comparison and formatting helpers
        "codepage_convert.h", # code-page conversion core
    },
    "sql": {
        "sql_services.h",
        "descriptors.h",      # descriptor records
        "conversion_engine.h",  # Convert, conversion type codes and contexts
    },
}

INCLUDE = re.compile(r'^\s*#\s*include\s+"driver/(api|tds|sql)/([A-Za-z0-9_]+\.h)"', re.M)


def violations(root):
    found = []
    driver = root / "driver"
    for path in sorted(driver.rglob("*")):
        if path.suffix not in (".h", ".cpp") or not path.is_file():
            continue
        rel = path.relative_to(root).as_posix()
        parts = rel.split("/")
        if len(parts) < 3 or parts[1] not in SERVICE_HEADERS:
            continue
        own = parts[1]
        for match in INCLUDE.finditer(path.read_text(encoding="utf-8", errors="replace")):
            other, header = match.groups()
            if other == own or header in SERVICE_HEADERS[other]:
                continue
            target = f"driver/{other}/{header}"
            found.append(f"{rel}: includes {target}, not a service header of driver/{other}")
    return found


def main():
    root = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else pathlib.Path(__file__).resolve().parent.parent)
    missing = [f"driver/{sub}/{h}" for sub, hs in SERVICE_HEADERS.items() for h in hs
               if not (root / "driver" / sub / h).is_file()]
    problems = violations(root) + [f"{m}: listed as a service header but missing" for m in missing]
    for line in problems:
        print(line)
    if problems:
        print(f"{len(problems)} include(s) cross a subsystem boundary outside its service headers")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
