#!/usr/bin/env python3
"""Writes the resource script of the resource library marl27R.DLL.

    make_resources.py STRINGS.TSV OUT.rc ICON_DIR

Each row of the TSV (number, SQLSTATE or "-", text) becomes resource string
`number`; a row with a SQLSTATE also makes string number - 149 hold it (the
mapper reads a message's SQLSTATE there). Two rows that make the same string
are an error: the build stops rather than ship one of them silently. The
script also draws the icons (601-604 and "CancelBehaviour") into ICON_DIR and
adds the dialog templates 3, 4, 10 and 12.
"""
import struct
import sys

SQLSTATE_OFFSET = 149


def read_strings(path):
    strings = {}  # number -> (text, origin)
    with open(path, encoding="utf-8") as f:
        for line_no, line in enumerate(f, 1):
            line = line.rstrip("\n")
            if not line or line.startswith("#"):
                continue
            fields = line.split("\t")
            if len(fields) != 3:
                raise SystemExit(f"{path}:{line_no}: expected number, SQLSTATE and text")
            number, state, text = int(fields[0]), fields[1], fields[2]
            made = [(number, text)]
            if state != "-":
                if len(state) != 5:
                    raise SystemExit(f"{path}:{line_no}: SQLSTATE {state!r} is not five characters")
                made.append((number - SQLSTATE_OFFSET, state))
            for n, t in made:
                if not 0 <= n <= 65535:
                    raise SystemExit(f"{path}:{line_no}: string {n} is outside 0..65535")
                if n in strings:
                    raise SystemExit(
                        f"{path}:{line_no}: string {n} collides with the one made by line {strings[n][1]}")
                strings[n] = (t, line_no)
    return strings


def rc_quote(text):
    out = []
    for ch in text:
        if ch == '"':
            out.append('""')
        elif ch == "\\":
            out.append("\\\\")
        elif ord(ch) < 0x20 or ord(ch) > 0x7E:
            out.append("\\x%04x" % ord(ch))
        else:
            out.append(ch)
    return "L\"" + "".join(out) + "\""


def write_icon(path, colour, mark):
    """A 32x32 32-bit icon: a filled square in colour with a lighter band
    at row `mark`, so that the four animation pictures differ."""
    size = 32
    pixels = bytearray()
    for y in range(size - 1, -1, -1):  # bottom-up rows
        for x in range(size):
            r, g, b = colour
            if mark * 8 <= y < mark * 8 + 8:
                r, g, b = min(255, r + 96), min(255, g + 96), min(255, b + 96)
            edge = x in (0, size - 1) or y in (0, size - 1)
            pixels += bytes((b, g, r, 255)) if not edge else bytes((0, 0, 0, 255))
    mask = bytes(size * 4)  # AND mask: 32 rows of 4 bytes, all opaque
    header = struct.pack("<IiiHHIIiiII", 40, size, size * 2, 1, 32, 0, len(pixels) + len(mask), 0, 0, 0, 0)
    image = header + pixels + mask
    directory = struct.pack("<HHH", 0, 1, 1) + struct.pack("<BBBBHHII", size, size, 0, 0, 1, 32, len(image), 22)
    with open(path, "wb") as f:
        f.write(directory + image)


DIALOGS = """
// The setup pages (General 3, Advanced 4, About 10) and the logon dialog
// (12).
3 DIALOGEX 0, 0, 260, 170
STYLE DS_SHELLFONT | WS_CHILD | WS_CAPTION
CAPTION "General"
FONT 8, "MS Shell Dlg"
BEGIN
    LTEXT "Data source &name:", 403, 7, 9, 80, 10
    EDITTEXT 401, 90, 7, 163, 12, ES_AUTOHSCROLL
    LTEXT "&Description:", -1, 7, 27, 80, 10
    EDITTEXT 402, 90, 25, 163, 12, ES_AUTOHSCROLL
    LTEXT "&Server:", -1, 7, 45, 80, 10
    EDITTEXT 304, 90, 43, 163, 12, ES_AUTOHSCROLL
    LTEXT "The data source is saved with OK or Apply. Test Connect tries the values shown without saving them.", -1, 7, 70, 246, 20
END

4 DIALOGEX 0, 0, 260, 190
STYLE DS_SHELLFONT | WS_CHILD | WS_CAPTION
CAPTION "Advanced"
FONT 8, "MS Shell Dlg"
BEGIN
    GROUPBOX "Connection", 306, 7, 3, 246, 104
    LTEXT "Data&base:", -1, 14, 17, 70, 10
    EDITTEXT 305, 90, 15, 156, 12, ES_AUTOHSCROLL
    AUTOCHECKBOX "&Trusted connection", 324, 14, 32, 150, 10
    LTEXT "&Login ID:", -1, 14, 47, 70, 10
    EDITTEXT 308, 90, 45, 156, 12, ES_AUTOHSCROLL
    LTEXT "Lan&guage:", -1, 14, 62, 70, 10
    EDITTEXT 309, 90, 60, 156, 12, ES_AUTOHSCROLL
    LTEXT "&Application:", -1, 14, 77, 70, 10
    EDITTEXT 310, 90, 75, 156, 12, ES_AUTOHSCROLL
    LTEXT "&Workstation ID:", -1, 14, 92, 70, 10
    EDITTEXT 313, 90, 90, 156, 12, ES_AUTOHSCROLL
    AUTOCHECKBOX "&Quoted identifiers", 322, 7, 112, 120, 10
    AUTOCHECKBOX "Snapshot for &serializable", 328, 7, 125, 120, 10
    AUTOCHECKBOX "datetimeoffset as ti&mestamp", 331, 7, 138, 120, 10
    AUTOCHECKBOX "time as T&IME", 332, 7, 151, 120, 10
    PUSHBUTTON "T&ranslator...", 303, 190, 110, 63, 14
    LISTBOX 311, 133, 128, 120, 56, LBS_OWNERDRAWFIXED | LBS_HASSTRINGS | LBS_NOINTEGRALHEIGHT | WS_VSCROLL | WS_TABSTOP
END

10 DIALOGEX 0, 0, 260, 170
STYLE DS_SHELLFONT | WS_CHILD | WS_CAPTION
CAPTION "About"
FONT 8, "MS Shell Dlg"
BEGIN
    ICON 601, 601, 6, 8, 21, 20
    ICON 602, 602, 6, 28, 21, 20
    ICON 603, 603, 6, 48, 21, 20
    ICON 604, 604, 6, 68, 21, 20
    LTEXT "", 609, 40, 7, 213, 10
    LTEXT "", 616, 40, 19, 213, 10
    LTEXT "", 610, 40, 31, 213, 10
    LTEXT "", 611, 40, 43, 213, 10
    LTEXT "Driver:", -1, 40, 64, 40, 10
    LTEXT "", 605, 85, 64, 168, 20
    LTEXT "Version:", -1, 40, 88, 40, 10
    LTEXT "", 606, 85, 88, 168, 10
    LTEXT "Date:", -1, 40, 102, 40, 10
    LTEXT "", 607, 85, 102, 168, 10
    LTEXT "Size:", -1, 40, 116, 40, 10
    LTEXT "", 608, 85, 116, 168, 10
END

12 DIALOGEX 0, 0, 236, 128
STYLE DS_SHELLFONT | DS_MODALFRAME | WS_POPUP | WS_CAPTION | WS_SYSMENU
CAPTION "SQL Server Login"
FONT 8, "MS Shell Dlg"
BEGIN
    LTEXT "&Server:", -1, 7, 9, 60, 10
    EDITTEXT 304, 70, 7, 159, 12, ES_AUTOHSCROLL
    AUTOCHECKBOX "Use &Trusted Connection", 324, 70, 24, 159, 10
    LTEXT "&Login ID:", -1, 7, 41, 60, 10
    EDITTEXT 308, 70, 39, 159, 12, ES_AUTOHSCROLL
    LTEXT "&Password:", -1, 7, 58, 60, 10
    EDITTEXT 300, 70, 56, 159, 12, ES_AUTOHSCROLL | ES_PASSWORD
    LTEXT "&Database:", -1, 7, 75, 60, 10
    EDITTEXT 305, 70, 73, 159, 12, ES_AUTOHSCROLL
    DEFPUSHBUTTON "OK", 1, 65, 104, 50, 14
    PUSHBUTTON "Cancel", 2, 122, 104, 50, 14
    PUSHBUTTON "&Help", 9, 179, 104, 50, 14
END
"""


def main():
    if len(sys.argv) != 4:
        raise SystemExit(__doc__)
    tsv, out_rc, icon_dir = sys.argv[1:]
    strings = read_strings(tsv)
    icons = [(601, (200, 40, 40), 0), (602, (40, 160, 40), 1), (603, (40, 40, 200), 2), (604, (200, 160, 0), 3)]
    lines = ["// Generated by make_resources.py: edit strings.tsv instead.",
             "#include <windows.h>", ""]
    lines.append("STRINGTABLE")
    lines.append("BEGIN")
    for n in sorted(strings):
        lines.append(f"    {n}, {rc_quote(strings[n][0])}")
    lines.append("END")
    lines.append("")
    for number, colour, mark in icons:
        path = f"{icon_dir}/icon{number}.ico"
        write_icon(path, colour, mark)
        lines.append(f'{number} ICON "{path}"')
    path = f"{icon_dir}/cancel_behaviour.ico"
    write_icon(path, (120, 120, 120), 2)
    lines.append(f'CancelBehaviour ICON "{path}"')
    lines.append(DIALOGS)
    with open(out_rc, "w", encoding="utf-8") as f:
        f.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
