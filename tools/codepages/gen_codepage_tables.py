#!/usr/bin/env python3
"""Generate util/text/codepage_tables_data.cpp from codepages.txt.

    gen_codepage_tables.py            rewrite the C++ file
    gen_codepage_tables.py --check    exit 1 when the C++ file is out of date
    gen_codepage_tables.py --stdout   print the C++ text

The lookups are binary searches, so every table is written sorted on its key;
the name tables in the order of ucnvCompareNames (bytewise, A-Z folded).
"""
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
DATA = os.path.join(HERE, 'codepages.txt')
OUTPUT = os.path.join(ROOT, 'util', 'text', 'codepage_tables_data.cpp')


class DataError(Exception):
    pass


def read_sections(path):
    sections = {}
    current = None
    with open(path, encoding='ascii') as f:
        for lineno, raw in enumerate(f, 1):
            line = raw.strip()
            if not line or line.startswith('#'):
                continue
            if line.startswith('[') and line.endswith(']'):
                current = line[1:-1]
                if current in sections:
                    raise DataError('%s:%d: section [%s] repeated' % (path, lineno, current))
                sections[current] = []
                continue
            if current is None:
                raise DataError('%s:%d: row outside a section' % (path, lineno))
            fields = line.split()
            if len(fields) != 2:
                raise DataError('%s:%d: expected two fields' % (path, lineno))
            sections[current].append((lineno, fields))
    return sections


def name_key(name):
    # Only A-Z fold; every other byte compares as itself.
    return bytes(b + 32 if 65 <= b <= 90 else b for b in name.encode('ascii'))


def number(text, where):
    try:
        return int(text)
    except ValueError:
        raise DataError('%s: not a number: %r' % (where, text))


def id_name_rows(sections, section):
    rows = []
    for lineno, (ident, name) in sections[section]:
        rows.append((number(ident, 'line %d' % lineno), None if name == '-' else name))
    return rows


def name_id_rows(sections, section):
    return [(name, number(ident, 'line %d' % lineno)) for lineno, (name, ident) in sections[section]]


def number_rows(sections, section):
    return [(number(a, 'line %d' % lineno), number(b, 'line %d' % lineno))
            for lineno, (a, b) in sections[section]]


def sorted_unique_numbers(rows, what):
    rows = sorted(rows, key=lambda r: r[0])
    for a, b in zip(rows, rows[1:]):
        if a[0] == b[0]:
            raise DataError('%s: key %d appears twice' % (what, a[0]))
    return rows


def sorted_unique_names(rows, what):
    rows = sorted(rows, key=lambda r: name_key(r[0]))
    for a, b in zip(rows, rows[1:]):
        if name_key(a[0]) == name_key(b[0]):
            raise DataError('%s: name %s appears twice' % (what, a[0]))
    return rows


def build(sections):
    for needed in ('converter-names', 'published-names', 'reverse-omit', 'reverse-extra',
                   'published-reverse-extra', 'legacy', 'windows', 'not-in-icu'):
        if needed not in sections:
            raise DataError('section [%s] missing' % needed)
    names = sorted_unique_numbers(id_name_rows(sections, 'converter-names'), 'converter-names')
    published = sorted_unique_numbers(id_name_rows(sections, 'published-names'), 'published-names')
    if any(n is None for _, n in published):
        raise DataError('published-names: every row needs a name')

    omit = set(name_id_rows(sections, 'reverse-omit'))
    forward = set((n, i) for i, n in names if n is not None)
    stray = omit - forward
    if stray:
        raise DataError('reverse-omit: not converter-names rows: %s' % sorted(stray))
    reverse = [(n, i) for i, n in names if n is not None and (n, i) not in omit]
    reverse += name_id_rows(sections, 'reverse-extra')
    reverse = sorted_unique_names(reverse, 'converter name -> identifier')

    documented = [(n, i) for i, n in published] + name_id_rows(sections, 'published-reverse-extra')
    documented = sorted_unique_names(documented, 'published name -> identifier')

    legacy = sorted_unique_numbers(number_rows(sections, 'legacy'), 'legacy')
    windows = sorted_unique_numbers(number_rows(sections, 'windows'), 'windows')

    known = set(n for _, n in names if n) | set(n for n, _ in reverse) | set(n for n, _ in documented)
    for lineno, (name, why) in sections['not-in-icu']:
        if name not in known:
            raise DataError('line %d: %s is in no table' % (lineno, name))
        if why not in ('iana', 'private', 'variant'):
            raise DataError('line %d: unknown reason %r' % (lineno, why))
    return [
        ('CodePageIdName', 'IANAtoICUTable', 'kIANAtoICUTableRows', names, 'id_name'),
        ('CodePageIdName', 'IANAtoICUTableExport', 'kIANAtoICUTableExportRows', published, 'id_name'),
        ('CodePageNameId', 'ICUtoIANATable', 'kICUtoIANATableRows', reverse, 'name_id'),
        ('CodePageNameId', 'DocumentedICUtoIANATable', 'kDocumentedICUtoIANATableRows', documented, 'name_id'),
        ('CodePageNumberId', 'UnilibToIANATable', 'kUnilibToIANATableRows', legacy, 'num'),
        ('CodePageNumberId', 'WindowsToIANATable', 'kWindowsToIANATableRows', windows, 'num'),
    ]


def c_string(s):
    return 'nullptr' if s is None else '"%s"' % s


def c_number(v):
    if not -2**31 <= v < 2**31:
        raise DataError('%d does not fit the tables\' 32-bit literals' % v)
    return '%d' % v


def render(tables):
    out = ['// Generated by tools/codepages/gen_codepage_tables.py from',
           '// tools/codepages/codepages.txt. Do not edit; edit the data and regenerate.',
           '#include "util/text/codepage_tables.h"',
           '',
           'extern "C" {',
           '']
    for row_type, name, rows_const, rows, kind in tables:
        out.append('const %s %s[%s] = {' % (row_type, name, rows_const))
        for row in rows:
            if kind == 'id_name':
                out.append('    {%s, %s},' % (c_number(row[0]), c_string(row[1])))
            elif kind == 'name_id':
                out.append('    {%s, %s},' % (c_string(row[0]), c_number(row[1])))
            else:
                out.append('    {%s, %s},' % (c_number(row[0]), c_number(row[1])))
        out.append('};')
        out.append('')
    out.append('}  // extern "C"')
    return '\n'.join(out) + '\n'


def main(argv):
    try:
        text = render(build(read_sections(DATA)))
    except DataError as e:
        sys.stderr.write('codepages.txt: %s\n' % e)
        return 2
    if '--stdout' in argv:
        sys.stdout.write(text)
        return 0
    if '--check' in argv:
        try:
            with open(OUTPUT, encoding='ascii') as f:
                current = f.read()
        except OSError:
            current = None
        if current != text:
            sys.stderr.write('%s is out of date; run %s\n' % (OUTPUT, os.path.relpath(__file__, ROOT)))
            return 1
        return 0
    with open(OUTPUT, 'w', encoding='ascii') as f:
        f.write(text)
    return 0


if __name__ == '__main__':
    sys.exit(main(sys.argv[1:]))
