#!/usr/bin/env python3
"""Runs the type-information generator on the real table and on copies that
each lack one entry (215's second row among them): the first must pass,
every copy must fail naming the entry.

    type_info_missing_entry.py GENERATOR TSV WORKDIR
"""
import os
import subprocess
import sys

generator, tsv, work = sys.argv[1:]
with open(tsv, encoding='utf-8') as f:
    lines = f.read().split('\n')
ok = subprocess.run([sys.executable, generator, tsv, os.path.join(work, 'type_info_ok.rc')],
                    capture_output=True, text=True)
if ok.returncode != 0:
    sys.exit('the real table was refused: ' + ok.stderr)
data = [i for i, line in enumerate(lines) if line[:3].isdigit()]
failures = []
for drop in (data[0], data[6], data[-1], data[len(data) // 2]):  # 210, 215's xml row, 271, one between
    entry = lines[drop].split('\t')[0]
    path = os.path.join(work, 'type_info_without_%s.tsv' % entry)
    with open(path, 'w', encoding='utf-8') as f:
        f.write('\n'.join(lines[:drop] + lines[drop + 1:]))
    run = subprocess.run([sys.executable, generator, path, os.path.join(work, 'type_info_bad.rc')],
                         capture_output=True, text=True)
    if run.returncode == 0 or ('entry %s' % entry) not in run.stderr:
        failures.append('without a row of %s: exit %d, %r' % (entry, run.returncode, run.stderr))
if failures:
    sys.exit('\n'.join(failures))
print('every missing entry refused')
