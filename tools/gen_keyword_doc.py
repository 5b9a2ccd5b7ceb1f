#!/usr/bin/env python3
"""Writes docs/connection-keywords.md from the driver's keyword table.

The names, aliases, defaults and where each keyword is taken from (the
connection string of SQLDriverConnect, the browse string of
SQLBrowseConnect, the data source's odbc.ini section) are read from the
driver source named by KEYWORD_SOURCE and the header of the keyword
numbers; only the one-line meanings are kept here, in MEANINGS. A keyword
without a meaning is an error, so a new keyword cannot reach the table
undocumented.

    gen_keyword_doc.py [ROOT]           rewrite ROOT/docs/connection-keywords.md
    gen_keyword_doc.py --check [ROOT]   exit 1 when that file is stale

ROOT defaults to the repository this script lies in.
"""
import pathlib
import re
import sys

# The source file that holds kKeywordTable, kDefaults, the accept masks and
# ReadConnectionAttributes. The keyword numbers are read from the driver
# header that declares enum KeywordNumber, wherever it lies.
# The first of these paths that exists is read (the second is the file's
# place before the driver's folders were renamed; drop it once merged).
KEYWORD_SOURCE = ("driver/odbc/connection_keywords.cpp",)
DOC = "docs/connection-keywords.md"

MEANINGS = {
    "SaveFile": "File DSN to save to; handled by the driver manager, not read by the driver.",
    "FileDSN": "File DSN to read; handled by the driver manager, not read by the driver.",
    "DSN": "Data source: the odbc.ini section the other values are read from.",
    "Description": "Free text describing the data source.",
    "Driver": "Driver name as registered in odbcinst.ini (`{marl27}`); whichever of DSN and Driver comes first wins.",
    "Server": "Not read: the server is given by `Address`. In a connection string it is an unknown keyword (01S00).",
    "UID": "Login name. `SQLDriverConnect` without a prompt (as pyodbc calls it) takes it from the connection string only: a `UID` of the data source is not used then.",
    "PWD": "Password for the login; the record that held it is wiped when the connect ends.",
    "APP": "Application name sent in the login record.",
    "WSID": "Workstation id sent in the login record; default the host name.",
    "Database": "Database to use after login. An application's `SQL_ATTR_CURRENT_CATALOG` set before connecting stands for it.",
    "Language": "Session language; `(Default)` keeps the login's.",
    "Network": "Not read from a string or data source (a value of the connect prompt's record).",
    "Address": "`host,port` (a comma before the port), or `host\\instance` or a bare host, looked up over UDP port 1434.",
    "AutoTranslate": "Not read from a string or data source (a value of the connect prompt's record).",
    "QueryLog_On": "Not read by this driver.",
    "QueryLogFile": "Not read by this driver.",
    "QueryLogTime": "Not read by this driver.",
    "StatsLog_On": "Not read by this driver.",
    "StatsLogFile": "Not read by this driver.",
    "Trusted_Connection": "Not read from a string or data source (a value of the connect prompt's record).",
    "Regional": "Not read by this driver.",
    "ServerIPAddress": "Host used when the data source has no `Address`.",
    "ServerPortNumber": "Port used with `ServerIPAddress` when the data source has no `Address`.",
    "ODBCAppCompat": "Yes/no; on: log in with the TDS 4.2 login record first. Process-wide: the last connect sets it.",
    "ODBCQIBehavior": "`new`: keep double quotes around procedure names in `{call}` on servers from 6.5 with quoted identifiers on. Process-wide: the last connect sets it.",
    "APPCODEPAGE": "Not read through this table: the code page comes from `IANAAppCodePage`/`AppCodePage` (see below).",
    "InstallDir": "Not read through this table: `InstallDir` of the `[ODBC]` section locates the message catalog (see below).",
    "ConversionTableLocation": "Not read by this driver.",
    "UseProcForPrepare": "`1`: `SQLPrepare` prepares on the server (`sp_prepare`, generated procedures on TDS 4.2); `0`: nothing is prepared on the server. Sets connection attribute 1202 unless the application set it.",
    "Fallback": "Not read by this driver.",
    "QuotedId": "Yes/no; yes: `SET QUOTED_IDENTIFIER ON` for the session (unless the application set the attribute).",
    "AnsiNPW": "Yes/no; yes: ANSI nulls, padding and warnings on for the session (unless the application set the attribute).",
    "AttachDBFileName": "Not read from a string or data source.",
    "AlternateServers": "Servers to try after `Address`: `(Address=\"host,port\", Address=\"host2,port\")`; `ADDR` is accepted for `Address`.",
    "ConnectionRetryCount": "Further rounds over the servers when none could be reached (a refused login is not retried).",
    "ConnectionRetryDelay": "Seconds between those rounds (at most 65535).",
    "LoadBalancing": "Yes/no: with alternate servers, start each connect at a different server (on when empty).",
    "ReportCodePageConversionErrors": "A character the code page cannot hold: empty or `0` substitutes silently; `1` and `2` fail the call with a conversion error.",
    "UseCodePageFallback": "`1`: ICU's fallback mappings for the EUC-JP client code page (IANA 18).",
    "EnableSQLWCHAR": "`1`: nchar, nvarchar and ntext columns are described as the SQL_W* types; `0`: as the character types, sized in bytes of the client code page (at most 2147483647).",
    "SnapshotSerializable": "`1`: on servers after version 8, `SQL_TXN_SERIALIZABLE` asks for SNAPSHOT isolation.",
    "SupportNumericPrecisionGreaterThan38": "`1`: numeric values wider than 38 digits in statement text are carried through an emulation.",
    "PadVarbinary": "`1`: varbinary values are padded to the column's length.",
    "EnableBigint": "`1`: `SQLGetTypeInfo` lists bigint (not for SQL Server 7).",
    "OctetSizeCalculation": "Read and kept; no effect yet.",
    "ReportDateTimeType": "`1`: on servers after version 9, date, time, datetime2 and datetimeoffset columns are reported with their date/time types; `0`: as text.",
    "FetchTWFVudTime": "`1`: a time column is reported as `SQL_TYPE_TIME`; `0`: as a timestamp that keeps the fractional seconds.",
    "FetchTSWTZasTimestamp": "`1`: a datetimeoffset column is reported as a timestamp; `0`: as text.",
    "SendTimestampEscapeAsString": "`1`: time and timestamp escapes are sent as string literals (always for servers up to version 9).",
    "QueryTimeout": "Default `SQL_ATTR_QUERY_TIMEOUT` of the connection's statements, in seconds; `0` and `-1` mean none.",
    "EnableCancelTimeout": "`1`: the wait for a cancel's acknowledgement is the query time-out itself; `0`: that time-out held between 2 and 10 seconds.",
    "OutOfBandBehavior": "How a cancel is sent: `1` as TCP urgent data, `0` as ordinary data, `2` by server version (urgent up to version 10).",
}

HEADER = """\
# Connection keywords

<!-- Generated by tools/gen_keyword_doc.py from the keyword table in
     connection_keywords.cpp; do not edit.
     Run `python3 tools/gen_keyword_doc.py` after changing the table; the
     ctest `docs_connection_keywords` fails while this file is stale. -->

A connection takes its values from the connection string of
`SQLDriverConnect`, then the data source's section in odbc.ini, then the
defaults below. `SQLConnect` reads the data source only (its user and
password arguments stand for `UID` and `PWD`); `SQLBrowseConnect` accepts
the smaller set marked "browse". Keywords and aliases are matched without
regard to case. A value holding `;`, or starting with `{`, goes in braces
(`PWD={a;b}`); inside braces `}}` stands for one `}` (`PWD={a}}b}` is the
password `a}b`), and a single `}` ends the value. The output connection
string of `SQLDriverConnect` and `SQLBrowseConnect` braces every value that
holds `;`, `{`, `}` or `=` or starts or ends with a blank, doubling each
`}` inside, so that each value reads back as itself when the string is
used to connect again.

A keyword of the table that a connection string may not carry, or one the
driver does not know, is passed over with the warning 01S00 naming it; a
value longer than 4,095 characters refuses the connect (08001).

Yes/no keywords (`QuotedId`, `AnsiNPW`, `ODBCAppCompat`, `LoadBalancing`
and those whose meaning below starts with `1`: or `0`:) all take `1`/`0`,
`Yes`/`No`, `True`/`False` and `On`/`Off` in any case (the setup dialog
writes `YES` and `NO`). Any other value keeps the keyword's default, with
the warning 01S00 naming the keyword and the value.

Columns: **string**: accepted in a `SQLDriverConnect` string; **browse**:
accepted by `SQLBrowseConnect` (optional ones marked `*`); **odbc.ini**:
read from the data source's section. A value that equals its default is
left out of the output connection string.

| # | Keyword | Aliases | Default | string | browse | odbc.ini | Meaning |
|---|---|---|---|---|---|---|---|
"""

FOOTER = """
## Values read outside the table

- `IANAAppCodePage` (alias `IACP`) or `AppCodePage` (alias `ACP`, the legacy
  numbers): the client code page of 8-bit text, as an IANA MIBenum number
  (4 ISO-8859-1, 106 UTF-8). Looked up in the connection string, then in the
  data source's section and the `[ODBC]` sections of odbc.ini and
  odbcinst.ini (as they were when the driver was loaded); without one, the
  locale's codeset (`LC_ALL`, else `LC_CTYPE`, else `LANG`), else
  ISO-8859-1. In the connection string they are read as every keyword is
  (a braced value of another keyword that holds `IACP=4` is only that
  value); a value that is not the number of a known code page (`IACP=abc`,
  `0`, `4x`) is passed over with a 01S00 warning that names it. A code page
  whose converter table ICU lacks is opened by its IANA name (17 as
  Shift_JIS, 36 as KS_C_5601-1987); one that opens under no name, or does
  not hold ASCII as single bytes, fails the connect with a record naming it.
- `TDS` (data source only): `7.0` (default) or `4.2`, the login record
  tried first; the other is the fallback.
- `ZURizuzging` (data source only): `1` turns the driver's trace on (see
  the README's troubleshooting section).
- `InstallDir` of the `[ODBC]` section of odbc.ini, else of odbcinst.ini:
  an absolute directory whose `locale/` tree holds the message catalog;
  without it the driver looks beside its own library.

## Text of odbc.ini

Data-source names, keys and values are read as UTF-8, the encoding the
setup library writes. A name or value that is not UTF-8 (a file written by
hand in another encoding) is read in the locale's 8-bit code page instead
(ISO-8859-1 when the locale's is UTF-8 or cannot serve), and the connect
answers SQL_SUCCESS_WITH_INFO with a 01000 record naming the keyword (the
data-source name as `DSN`).
"""


def fail(message):
    sys.exit(f"gen_keyword_doc.py: {message}")


def block(text, start_pattern, what):
    """The text from start_pattern to the first ';' at the end of a line."""
    m = re.search(start_pattern + r"(.*?);\s*$", text, re.S | re.M)
    if not m:
        fail(f"cannot find {what} in the keyword source")
    return m.group(1)


def function_body(text, name):
    m = re.search(r"^\w[^\n]*\b" + name + r"\(.*?\)\s*\{", text, re.S | re.M)
    if not m:
        fail(f"cannot find the function {name} in the keyword source")
    depth, i = 1, m.end()
    while depth and i < len(text):
        depth += {"{": 1, "}": -1}.get(text[i], 0)
        i += 1
    return text[m.end():i]


def mask(text, name):
    bits = re.findall(r"Bit\((\d+)\)", block(text, r"\b" + name + r"\s*=", name))
    if not bits:
        fail(f"no bits in {name}")
    return {int(b) for b in bits}


def render(root):
    found = [root / path for path in KEYWORD_SOURCE if (root / path).exists()]
    if not found:
        fail("the keyword table is in none of " + ", ".join(KEYWORD_SOURCE))
    source_path = found[0]
    try:
        source = source_path.read_text(encoding="utf-8")
    except OSError as e:
        fail(f"{e.filename}: {e.strerror}")
    # The keyword numbers: the driver header that declares enum KeywordNumber.
    headers = [h for h in sorted((root / "driver").rglob("*.h"))
               if re.search(r"\benum\s+KeywordNumber\b", h.read_text(encoding="utf-8", errors="replace"))]
    if len(headers) != 1:
        fail(f"expected one driver header declaring enum KeywordNumber, found {len(headers)}")
    header_path = headers[0]
    header = block(header_path.read_text(encoding="utf-8"), r"\benum\s+KeywordNumber\s*\{", "enum KeywordNumber")

    rows = re.findall(r'\{u"([^"]+)",\s*(\d+)\}', block(source, r"kKeywordTable\[\]\s*=\s*\{", "kKeywordTable"))
    defaults = {int(n): v for n, v in
                re.findall(r'\{(\d+),\s*u"([^"]*)"\}', block(source, r"kDefaults\[\]\s*=\s*\{", "kDefaults"))}
    names, aliases = {}, {}
    for name, number in rows:
        number = int(number)
        if number in names:
            aliases.setdefault(number, []).append(name)
        else:
            names[number] = name
    if len(names) < 40:
        fail(f"only {len(names)} keywords read from kKeywordTable")

    enum = {m.group(1): int(m.group(2)) for m in re.finditer(r"\b(kKw\w+)\s*=\s*(\d+)", header)}
    if len(enum) != len(names):
        fail(f"{header_path.name} numbers {len(enum)} keywords, the table {len(names)}")

    body = function_body(source, "ReadConnectionAttributes")
    read = set(re.findall(r"\bRead\(connection,\s*dsn,\s*s,\s*(kKw\w+)\)", body))
    for group in re.findall(r"for\s*\(int n\s*:\s*\{([^}]*)\}\)\s*Read\(connection,\s*dsn,\s*s,\s*n\)", body):
        read.update(re.findall(r"kKw\w+", group))
    unknown = read - enum.keys()
    if unknown or len(read) < 10:
        fail(f"data-source reads not understood in ReadConnectionAttributes: {sorted(unknown) or len(read)}")
    from_ini = {enum[k] for k in read}

    string = mask(source, "kDriverConnectKeywords")
    browse = mask(source, "kBrowseConnectKeywords")
    optional = mask(source, "kBrowseOptionalKeywords")

    missing = [names[n] for n in sorted(names) if names[n] not in MEANINGS]
    if missing:
        fail("no meaning for " + ", ".join(missing) + " (add it to MEANINGS in tools/gen_keyword_doc.py)")
    stale = sorted(set(MEANINGS) - set(names.values()))
    if stale:
        fail("MEANINGS names keywords the table no longer has: " + ", ".join(stale))

    def cell(value):
        return value.replace("|", "\\|")

    out = [HEADER]
    for n in sorted(names):
        default = defaults.get(n, "")
        out.append("| {} | `{}` | {} | {} | {} | {} | {} | {} |\n".format(
            n, names[n],
            ", ".join(f"`{a}`" for a in aliases.get(n, [])),
            f"`{cell(default)}`" if default else "",
            "yes" if n in string else "",
            ("yes*" if n in optional else "yes") if n in browse else "",
            "yes" if n in from_ini else "",
            cell(MEANINGS[names[n]])))
    out.append(FOOTER)
    return "".join(out)


def main(argv):
    check = "--check" in argv
    args = [a for a in argv if a != "--check"]
    root = pathlib.Path(args[0]) if args else pathlib.Path(__file__).resolve().parent.parent
    text = render(root)
    doc = root / DOC
    if check:
        current = doc.read_text(encoding="utf-8") if doc.exists() else ""
        if current != text:
            sys.exit(f"{DOC} is stale: run python3 tools/gen_keyword_doc.py")
        return 0
    doc.parent.mkdir(parents=True, exist_ok=True)
    doc.write_text(text, encoding="utf-8")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
