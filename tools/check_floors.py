#!/usr/bin/env python3
"""Checks that includes inside the driver only go down its floors.

tools/floors.txt names each folder of driver/ and the folders it may
include. An include that goes anywhere else is an exception; today's
exceptions are listed by file pair in tools/floors_baseline.txt. The check
fails on an exception that is not listed, and on a listed one that no longer
exists (so the list only shrinks). The utility library (util/) may include
nothing from driver/.

Usage: check_floors.py [source root] [--write-baseline]
"""
import pathlib
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s+"(driver/([a-z]+)/[A-Za-z0-9_]+\.h)"', re.M)


def read_floors(path):
    allowed = {}
    for line in path.read_text().splitlines():
        line = line.split("#", 1)[0].split()
        if line:
            allowed[line[0]] = set(line[1:]) | {line[0], "messages"}
    return allowed


def exceptions(root, allowed):
    found, unknown = set(), []
    for path in sorted((root / "driver").rglob("*")):
        if path.suffix not in (".h", ".cpp") or not path.is_file():
            continue
        rel = path.relative_to(root).as_posix()
        folder = rel.split("/")[1]
        if folder not in allowed:
            unknown.append(f"{rel}: folder '{folder}' has no floor in tools/floors.txt")
            continue
        for target, target_folder in INCLUDE.findall(path.read_text(errors="replace")):
            if target_folder not in allowed[folder]:
                found.add(f"{rel} -> {target}")
    return found, unknown


def outside_violations(root):
    """util/ includes nothing of the driver; the setup, prompt and Windows
    libraries only its core (and the generated message numbers)."""
    bad = []
    for folder, allowed in (("util", set()), ("setup", {"core", "messages"}),
                            ("windows", {"core", "messages"})):
        if not (root / folder).is_dir():
            continue
        for path in sorted((root / folder).rglob("*")):
            if path.suffix in (".h", ".cpp") and path.is_file():
                for target, target_folder in INCLUDE.findall(path.read_text(errors="replace")):
                    if target_folder not in allowed:
                        bad.append(f"{path.relative_to(root).as_posix()} -> {target}: "
                                   f"{folder}/ may include {', '.join(sorted(allowed)) or 'nothing'} of driver/")
    return bad


def main(argv):
    args = [a for a in argv[1:] if not a.startswith("--")]
    root = pathlib.Path(args[0] if args else pathlib.Path(__file__).resolve().parent.parent)
    allowed = read_floors(root / "tools" / "floors.txt")
    baseline_path = root / "tools" / "floors_baseline.txt"
    found, unknown = exceptions(root, allowed)
    if "--write-baseline" in argv:
        baseline_path.write_text(
            "# Includes that still go up or across a floor, by file pair. Each is\n"
            "# explained in docs/architecture.md. Remove a line when its include goes;\n"
            "# never add one.\n" + "".join(line + "\n" for line in sorted(found)))
        print(f"wrote {len(found)} exceptions")
        return 0
    baseline = set()
    if baseline_path.exists():
        for line in baseline_path.read_text().splitlines():
            if line.strip() and not line.startswith("#"):
                baseline.add(line.strip())
    failures = unknown + outside_violations(root)
    failures += [f"new exception (include goes against the floors): {x}" for x in sorted(found - baseline)]
    failures += [f"listed exception no longer exists, remove it from tools/floors_baseline.txt: {x}"
                 for x in sorted(baseline - found)]
    for line in failures:
        print(line)
    print(f"{len(found)} listed exceptions" if not failures else f"{len(failures)} problems")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
