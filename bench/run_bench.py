#!/usr/bin/python3
"""Runs the ODBC client benchmark with this driver and with FreeTDS's ODBC
driver against one TDS emulator, and prints per workload both figures and
their ratio (this driver / FreeTDS; below 1 is better).

    bench/run_bench.py [--build DIR] [--quick] [--workloads a,b] [--repeat N]
                       [--no-callgrind] [--json FILE]

Each workload runs --repeat times per driver, the two drivers taking turns,
and every figure is the median with its lowest and highest run. FreeTDS's
version is read from the system (dpkg, and the driver's SQL_DRIVER_VER).
Figures: client CPU (user+system, and the system part alone) and wall time per row, MiB or call,
peak RSS;
then instructions per row of each fetch workload (and the keyset cursor) and per connect of the
connect workloads from callgrind (the difference between two small runs, so start-up drops
out), and this driver's
instructions per MiB of each long-value size and per set of each parameter-array size (the
measured part of the client only);
then whether peak RSS of a forward-only fetch grows with the row count.
"""

import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile
import threading

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(HERE)
FREETDS_DRIVER = '/usr/lib/x86_64-linux-gnu/odbc/libtdsodbc.so'
PYTHON = '/usr/bin/python3' if os.path.exists('/usr/bin/python3') else sys.executable

# (workload, full size, quick size); a workload may run at several sizes.
SPECS = [
    ('fetch_bound1', 1000000, 100000), ('fetch_bound100', 1000000, 100000),
    ('fetch_getdata', 1000000, 100000),
    ('insert_array', 100, 100), ('insert_array', 10000, 1000), ('insert_array', 100000, 5000),
    ('prepared_select', 10000, 1000), ('connect', 200, 50),
    ('prepared_execute', 100000, 10000), ('connect_disconnect', 1000, 100),
    ('long_text_char', 65536, 65536), ('long_text_char', 1 << 20, 1 << 20),
    ('long_text_char', 4 << 20, 4 << 20), ('long_text_char', 16 << 20, 4 << 20),
    ('long_text_wchar', 65536, 65536), ('long_text_wchar', 1 << 20, 1 << 20),
    ('long_text_wchar', 4 << 20, 4 << 20), ('long_text_wchar', 16 << 20, 4 << 20),
    ('long_binary', 65536, 65536), ('long_binary', 1 << 20, 1 << 20),
    ('long_binary', 4 << 20, 4 << 20), ('long_binary', 16 << 20, 4 << 20),
    ('py_executemany', 20000, 2000), ('py_executemany_fast', 20000, 2000), ('py_fetchmany', 200000, 20000),
    ('put_image', 64 << 20, 4 << 20),
    ('columns200', 200, 50),
    ('keyset_fetch', 100000, 20000),
]
WORKLOADS = list(dict.fromkeys(w for w, _, _ in SPECS))
DRIVERS = ['marl27', 'FreeTDS']
CALLGRIND_ROWS = 10000
# Connects per callgrind run of the connect workloads (two runs, n and 2n).
CALLGRIND_CONNECTS = 20


class Emulator:
    """The emulator with --events: a thread reads its standard output to
    the end (a pipe nobody reads would stop it once full) and counts the
    requests, so a run's round trips are known."""

    def __init__(self):
        env = dict(os.environ, PYTHONPATH=os.path.join(SOURCE, 'tools'))
        self.proc = subprocess.Popen([PYTHON, '-m', 'tdsserver', '--port', '0', '--events'],
                                     stdout=subprocess.PIPE, env=env, text=True)
        self.port = int(self.proc.stdout.readline().strip())
        self.requests = 0
        self.reader = threading.Thread(target=self._count, daemon=True)
        self.reader.start()

    def _count(self):
        for line in self.proc.stdout:
            if line.startswith('request '):
                self.requests += 1

    def stop(self):
        self.proc.terminate()
        self.proc.wait(10)
        self.reader.join(10)


def private_ini(build):
    """odbcinst.ini naming both drivers, in a directory of its own, so the
    machine's ODBC set-up is never read."""
    d = tempfile.mkdtemp(prefix='marl-bench-')
    ours = os.path.join(build, 'stage', 'lib', 'marl27.so')
    with open(os.path.join(d, 'odbcinst.ini'), 'w') as fh:
        fh.write('[marl27]\nDriver = %s\nThreading = 1\n\n[FreeTDS]\nDriver = %s\n' % (ours, FREETDS_DRIVER))
    open(os.path.join(d, 'odbc.ini'), 'w').close()
    env = dict(os.environ, ODBCSYSINI=d, ODBCINSTINI='odbcinst.ini', ODBCINI=os.path.join(d, 'odbc.ini'),
               HOME=d)
    return d, env


def connection_string(driver, port):
    if driver == 'FreeTDS':
        return 'DRIVER={FreeTDS};SERVER=127.0.0.1;PORT=%d;TDS_Version=7.0;UID=sa;PWD=pw;' % port
    return 'DRIVER={marl27};ADDRESS=127.0.0.1,%d;UID=sa;PWD=pw;' % port


def parse(line):
    out = {}
    rest = line.strip()
    while rest:
        key, _, rest = rest.partition('=')
        if rest.startswith('"'):
            value, _, rest = rest[1:].partition('"')
        else:
            value, _, rest = rest.partition(' ')
        out[key.strip()] = value
        rest = rest.strip()
    return out


PYODBC_CLIENT = os.path.join(HERE, 'pyodbc_bench.py')
EMULATOR = None  # the running emulator, whose request count a run reads


def array_requests(size):
    """Times insert_array sends its array: until 100,000 sets have gone. One
    request of a small array is mostly the client's first use of the array
    code, which an application pays once, not per request."""
    return max(1, 100000 // size)


def workload_args(workload, size):
    args = [workload, str(size)]
    if workload == 'insert_array':
        args.append(str(array_requests(size)))
    return args


def run_client(client, env, driver, port, workload, size, prefix=()):
    if workload.startswith('py_'):
        client = PYODBC_CLIENT
        prefix = [PYTHON] + list(prefix)
    cmd = list(prefix) + [client, connection_string(driver, port)] + workload_args(workload, size)
    before = EMULATOR.requests if EMULATOR else 0
    try:
        p = subprocess.run(cmd, env=env, capture_output=True, text=True, timeout=1800)
    except subprocess.TimeoutExpired:
        return {'status': 'error', 'message': 'no result within 1800 s (killed)'}
    lines = [l for l in p.stdout.splitlines() if l.startswith('workload=')]
    if not lines:
        why = 'crashed (signal %d)' % -p.returncode if p.returncode < 0 else 'failed'
        return {'status': 'error', 'message': (why + ': ' + (p.stderr or p.stdout).strip())[-300:]}
    out = parse(lines[-1])
    if out.get('status') == 'ok' and out.get('mismatches', '0') != '0':
        return {'status': 'error', 'message': '%s values did not read back as generated' % out['mismatches']}
    # Requests the emulator received during the run (connecting included).
    out['requests'] = (EMULATOR.requests - before) if EMULATOR else 0
    return out


def median(values):
    values = sorted(values)
    return values[len(values) // 2]


def run_raw(client, port, workload, size):
    """The raw client (no ODBC): the same bench rows read, or the same
    parameter array sent."""
    raw = os.path.join(os.path.dirname(client), 'raw_reader')
    args = [str(size)]
    if workload == 'insert_array':
        args = ['--array', str(size), str(array_requests(size))]
    try:
        p = subprocess.run([raw, '127.0.0.1', str(port)] + args, capture_output=True, text=True, timeout=1800)
    except subprocess.TimeoutExpired:
        return {'status': 'error', 'message': 'no result within 1800 s (killed)'}
    lines = [l for l in p.stdout.splitlines() if l.startswith('status=')]
    out = parse(lines[-1]) if lines else {'status': 'error', 'message': (p.stderr or p.stdout)[-300:]}
    if out.get('status') == 'ok' and out.get('mismatches', '0') != '0':
        return {'status': 'error', 'message': 'values did not read back as generated'}
    return out


def measure(client, env, port, workload, size, repeat):
    """`repeat` runs per driver, the drivers taking turns; the median of
    each figure and its lowest and highest. A bound fetch takes turns with
    the raw reader too, and a parameter array the raw writer."""
    runs = {d: [] for d in DRIVERS}
    raw = []
    with_raw = workload in ('fetch_bound1', 'fetch_bound100', 'insert_array') and os.path.exists(
        os.path.join(os.path.dirname(client), 'raw_reader'))
    for _ in range(repeat):
        for driver in DRIVERS:
            runs[driver].append(run_client(client, env, driver, port, workload, size))
        if with_raw:
            raw.append(run_raw(client, port, workload, size))
    results = {}
    ok = [r for r in raw if r.get('status') == 'ok']
    if with_raw and len(ok) == len(raw):
        results['raw'] = {}
        for key in ('cpu_ns', 'sys_ns'):
            values = [float(r[key + '_per_call']) for r in ok if key + '_per_call' in r]
            if values:
                results['raw'][key] = median(values)
                results['raw'][key + '_range'] = (min(values), max(values))
    for driver in DRIVERS:
        ok = [r for r in runs[driver] if r.get('status') == 'ok']
        if len(ok) < len(runs[driver]):
            results[driver] = next(r for r in runs[driver] if r.get('status') != 'ok')
            continue
        entry = {'status': 'ok', 'rows': int(ok[0]['rows']), 'runs': len(ok),
                 'driver_ver': ok[0].get('driver_ver', '')}
        for key, field, cast in (('cpu_ns', 'cpu_ns_per_call', float), ('wall_ns', 'wall_ns_per_call', float),
                                 ('maxrss_kb', 'maxrss_kb', int), ('requests', 'requests', int),
                                 ('sys_ns', 'sys_ns_per_call', float)):
            values = [cast(r[field]) for r in ok if field in r]
            if not values:
                continue
            entry[key] = median(values)
            entry[key + '_range'] = (min(values), max(values))
        results[driver] = entry
    return results


def package_version(name):
    """The installed version of a Debian package, read from dpkg."""
    try:
        p = subprocess.run(['dpkg-query', '-W', '-f=${Version}', name], capture_output=True, text=True)
        return p.stdout.strip() or '?'
    except OSError:
        return '?'


def callgrind_total(client, env, port, workload, driver, size, options=()):
    """Instructions callgrind collected in one run of the client (None when
    the run failed)."""
    out = tempfile.mktemp(prefix='marl-cg-')
    p = subprocess.run(['valgrind', '--tool=callgrind', '--callgrind-out-file=' + out] + list(options) +
                       [client, connection_string(driver, port)] + workload_args(workload, size),
                       env=env, capture_output=True, text=True, timeout=1800)
    total = None
    for line in p.stderr.splitlines():
        if 'Collected :' in line:
            total = int(line.split(':')[-1].strip())
    if os.path.exists(out):
        os.unlink(out)
    return total if 'status=ok' in p.stdout else None


def instructions(client, env, port, workload, driver, rows):
    """Instructions per row: two callgrind runs, n and 2n rows."""
    counts = [callgrind_total(client, env, port, workload, driver, n) for n in (rows, 2 * rows)]
    if None in counts:
        return None
    return (counts[1] - counts[0]) / rows


def instructions_inside(client, env, port, workload, driver, size, function):
    """Instructions the client spends inside one function of odbc_bench (the
    measured part of a workload, so start-up and connecting drop out)."""
    return callgrind_total(client, env, port, workload, driver, size, ['--toggle-collect=*' + function + '*'])


def ratio(a, b):
    return '%.2f' % (a / b) if b else '-'


def fmt(x):
    return '%.0f' % x if x >= 100 else '%.1f' % x


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument('--build', default=os.path.join(SOURCE, 'build'))
    ap.add_argument('--quick', action='store_true', help='smaller sizes (a tenth or less)')
    ap.add_argument('--workloads', default=','.join(WORKLOADS))
    ap.add_argument('--size', type=int, help='one size for every workload')
    ap.add_argument('--repeat', type=int, default=3, help='runs per driver and figure (median, at least 3)')
    ap.add_argument('--no-callgrind', action='store_true')
    ap.add_argument('--json', help='write the figures here as JSON too')
    args = ap.parse_args()

    client = os.path.join(args.build, 'bench', 'odbc_bench')
    if not os.path.exists(client):
        sys.exit('no %s: build the tree first' % client)
    workloads = [w for w in args.workloads.split(',') if w]
    for w in workloads:
        if w not in WORKLOADS:
            sys.exit('unknown workload %s' % w)
    specs = [(w, args.size or (quick if args.quick else full)) for w, full, quick in SPECS if w in workloads]
    specs = list(dict.fromkeys(specs))
    inidir, env = private_ini(args.build)
    load_start = os.getloadavg()
    global EMULATOR
    emu = EMULATOR = Emulator()
    report = {'workloads': [], 'instructions_per_row': {}, 'instructions_flat': [], 'rss': {},
              'peer': {'package': 'tdsodbc ' + package_version('tdsodbc')}}
    try:
        # The emulator encodes each bench result once; these runs pay for it.
        for w, size in specs:
            if w.startswith('fetch_') or w.startswith('long_') or w == 'py_fetchmany':
                for d in DRIVERS:
                    run_client(client, env, d, emu.port, w, size)
            report['workloads'].append({'workload': w, 'size': size,
                                        'results': measure(client, env, emu.port, w, size, args.repeat)})

        if not args.no_callgrind and shutil.which('valgrind'):
            for w in workloads:
                if w.startswith('fetch_') or w == 'keyset_fetch':
                    report['instructions_per_row'][w] = {
                        d: instructions(client, env, emu.port, w, d, CALLGRIND_ROWS) for d in DRIVERS}
                elif w in ('connect', 'connect_disconnect'):
                    report['instructions_per_row'][w] = {
                        d: instructions(client, env, emu.port, w, d, CALLGRIND_CONNECTS) for d in DRIVERS}

            # Whether this driver's work per MiB and per parameter set is
            # flat across sizes, free of the timing noise of a shared machine.
            for w, size in specs:
                if w.startswith('long_'):
                    total = instructions_inside(client, env, emu.port, w, 'marl27', size, 'MeasuredPart')
                    # Four passes over 64 MiB.
                    report['instructions_flat'].append((w, size, 'MiB', total / 256.0 if total else None))
                elif w == 'insert_array':
                    total = instructions_inside(client, env, emu.port, w, 'marl27', size, 'MeasuredPart')
                    sets = size * array_requests(size)
                    report['instructions_flat'].append((w, size, 'set', total / sets if total else None))

        # Peak RSS of a forward-only fetch at two row counts.
        if any(w.startswith('fetch_') for w in workloads):
            big = args.size or (100000 if args.quick else 1000000)
            for d in DRIVERS:
                small = run_client(client, env, d, emu.port, 'fetch_bound100', max(big // 10, 1))
                large = run_client(client, env, d, emu.port, 'fetch_bound100', big)
                if small.get('status') == 'ok' and large.get('status') == 'ok':
                    report['rss'][d] = {'rows_small': max(big // 10, 1), 'kb_small': int(small['maxrss_kb']),
                                        'rows_large': big, 'kb_large': int(large['maxrss_kb'])}
    finally:
        emu.stop()
        shutil.rmtree(inidir, True)

    versions = {d: next((e['results'][d].get('driver_ver') for e in report['workloads']
                         if e['results'].get(d, {}).get('driver_ver')), '?') for d in DRIVERS}
    print('Peer: FreeTDS (%s, SQL_DRIVER_VER %s); marl27 SQL_DRIVER_VER %s. Medians of %d interleaved runs '
          'per driver, lowest-highest in brackets.' % (report['peer']['package'], versions['FreeTDS'],
                                                       versions['marl27'], args.repeat))
    # The machine's load over the run: shared machines make CPU figures move.
    load_end = os.getloadavg()
    report['load_average'] = {'start': load_start, 'end': load_end}
    print('Load average (1, 5, 15 min): %.2f %.2f %.2f at the start, %.2f %.2f %.2f at the end.' %
          (load_start + load_end))
    print()
    print('| workload | size | figure | marl27 | FreeTDS | ratio |')
    print('|---|---|---|---|---|---|')

    def spread(r, key):
        lo, hi = r[key + '_range']
        return '%s [%s-%s]' % (fmt(r[key]), fmt(lo), fmt(hi))

    for entry in report['workloads']:
        w = entry['workload']
        res = entry['results']
        a, b = res.get('marl27', {}), res.get('FreeTDS', {})
        if a.get('status') != 'ok' or b.get('status') != 'ok':
            def say(r):
                if r.get('status') == 'unsupported':
                    return 'not supported by this driver yet'
                return r.get('status', '?') + ': ' + r.get('message', '')[:80]
            print('| %s | %d | status | %s | %s | - |' % (w, entry['size'],
                                                           say(a) if a.get('status') != 'ok' else 'ok',
                                                           say(b) if b.get('status') != 'ok' else 'ok'))
            continue
        unit = ('MiB' if w.startswith('long_') else
                'row' if w.startswith('fetch_') or w.startswith('py_') else
                'set' if w == 'insert_array' else 'call')
        print('| %s | %d | CPU ns/%s | %s | %s | %s |' % (w, entry['size'], unit, spread(a, 'cpu_ns'),
                                                        spread(b, 'cpu_ns'), ratio(a['cpu_ns'], b['cpu_ns'])))
        print('| %s | %d | wall ns/%s | %s | %s | %s |' % (w, entry['size'], unit, spread(a, 'wall_ns'),
                                                         spread(b, 'wall_ns'), ratio(a['wall_ns'], b['wall_ns'])))
        print('| %s | %d | peak RSS KiB | %d | %d | %s |' % (w, entry['size'], a['maxrss_kb'], b['maxrss_kb'],
                                                           ratio(a['maxrss_kb'], b['maxrss_kb'])))
        if w.startswith('py_executemany'):
            print('| %s | %d | requests (all of the run) | %d | %d | %s |' % (
                w, entry['size'], a['requests'], b['requests'], ratio(a['requests'], b['requests'])))
        if 'sys_ns' in a and 'sys_ns' in b:
            print('| %s | %d | system CPU ns/%s | %s | %s | %s |' % (
                w, entry['size'], unit, spread(a, 'sys_ns'), spread(b, 'sys_ns'), ratio(a['sys_ns'], b['sys_ns'])))
        if 'raw' in res:
            floor = 'writer' if w == 'insert_array' else 'reader'
            print('| %s | %d | CPU ns/%s against the raw %s (no ODBC) | %s | %s | %s |' % (
                w, entry['size'], unit, floor, spread(a, 'cpu_ns'), spread(res['raw'], 'cpu_ns'),
                ratio(a['cpu_ns'], res['raw']['cpu_ns'])))
            if 'sys_ns' in a and 'sys_ns' in res['raw']:
                print('| %s | %d | system CPU ns/%s against the raw %s | %s | %s | %s |' % (
                    w, entry['size'], unit, floor, spread(a, 'sys_ns'), spread(res['raw'], 'sys_ns'),
                    ratio(a['sys_ns'], res['raw']['sys_ns'])))
        if a['rows'] != b['rows']:
            print('| %s | %d | rows differ | %d | %d | - |' % (w, entry['size'], a['rows'], b['rows']))
    for w, per in report['instructions_per_row'].items():
        a, b = per.get('marl27'), per.get('FreeTDS')
        connects = w in ('connect', 'connect_disconnect')
        print('| %s | %d | instructions/%s (callgrind) | %s | %s | %s |' % (
            w, CALLGRIND_CONNECTS if connects else CALLGRIND_ROWS, 'call' if connects else 'row',
            fmt(a) if a else '-', fmt(b) if b else '-', ratio(a, b) if a and b else '-'))
    if report['instructions_flat']:
        print()
        print('| this driver (callgrind, the timed part only) | size | instructions per | instructions |')
        print('|---|---|---|---|')
        for w, size, unit, per in report['instructions_flat']:
            print('| %s | %d | %s | %s |' % (w, size, unit, fmt(per) if per else '-'))
    if report['rss']:
        print()
        print('| peak RSS of fetch_bound100 | rows | KiB | rows | KiB | growth |')
        print('|---|---|---|---|---|---|')
        for d, r in report['rss'].items():
            print('| %s | %d | %d | %d | %d | %s |' % (d, r['rows_small'], r['kb_small'], r['rows_large'],
                                                    r['kb_large'], ratio(r['kb_large'], r['kb_small'])))
    if args.json:
        with open(args.json, 'w') as fh:
            json.dump(report, fh, indent=1)


if __name__ == '__main__':
    main()
