#!/usr/bin/python3
"""pyodbc workloads against one driver, one line of key=value figures in
the form odbc_bench prints:

    pyodbc_bench.py "CONNECTION-STRING" WORKLOAD [SIZE]

Workloads:
  py_executemany       executemany of SIZE rows (int, varchar(40), float)
                       into a temporary table, fast_executemany False
                       (20,000): one execution per row
  py_executemany_fast  the same with fast_executemany True (one parameter
                       array)
  py_fetchmany         fetchmany(1000) over the emulator's bench result of
                       SIZE rows (200,000) of eight mixed columns, every
                       column of every row checked

The inserts are read back (count and every value) after the measured part.
Each run has a time limit (SIGALRM): a driver that stops answering gives
status=error instead of a hang.
"""

import datetime
import decimal
import resource
import signal
import sys
import time

import pyodbc

SHAPE = 'int,bigint,float,decimal(18,4),datetime,varchar(40),nvarchar(40),varbinary(16)'
CYCLE = 1000
TIME_LIMIT = 900


class TimeLimit(Exception):
    pass


def on_alarm(signum, frame):
    raise TimeLimit('no answer within %d s' % TIME_LIMIT)


def connect(cs):
    # Wide buffers hold UTF-16 with both drivers (attribute 1061 = 1); a
    # driver that does not know the attribute refuses it.
    try:
        return pyodbc.connect(cs, autocommit=True, attrs_before={1061: 1})
    except pyodbc.Error:
        return pyodbc.connect(cs, autocommit=True)


def driver_ver(cn):
    try:
        return cn.getinfo(pyodbc.SQL_DRIVER_VER)
    except pyodbc.Error:
        return ''


def expected_row(i):
    """The bench result's row i (tools/tdsserver/bench.py)."""
    return (i, i, i * 0.5, decimal.Decimal('%d.%02d' % (i, i % 100)),
            datetime.datetime(2024, 1, 1 + i % 28, 10, i % 60, 0),
            ('row %d ' % i * 8)[:40], ('row %d ' % i * 8)[:40], bytes([i & 0xFF]) * 8)


def insert_rows(n):
    return [(i, 'value %d' % i, i * 0.25) for i in range(n)]


def executemany(cn, size, fast):
    cur = cn.cursor()
    cur.execute('create table #em (a int, b varchar(40), c float)')
    rows = insert_rows(size)
    cur.fast_executemany = fast
    start = measure_start()
    cur.executemany('insert into #em (a, b, c) values (?, ?, ?)', rows)
    figures = measure_end(start)
    got = cur.execute('select a, b, c from #em order by a').fetchall()
    mismatches = sum(1 for want, row in zip(rows, got) if tuple(row) != want) + abs(len(got) - size)
    return figures, size, size, mismatches


def fetchmany(cn, size):
    cur = cn.cursor()
    expected = [expected_row(i) for i in range(CYCLE)]
    start = measure_start()
    cur.execute("EXEC tds_bench_result %d,'%s'" % (size, SHAPE))
    seen = 0
    mismatches = 0
    while True:
        batch = cur.fetchmany(1000)
        if not batch:
            break
        for row in batch:
            if tuple(row) != expected[seen % CYCLE]:
                mismatches += 1
            seen += 1
    figures = measure_end(start)
    return figures, seen, seen, mismatches + abs(seen - size)


def measure_start():
    r = resource.getrusage(resource.RUSAGE_SELF)
    return (r.ru_utime + r.ru_stime, time.perf_counter())


def measure_end(start):
    r = resource.getrusage(resource.RUSAGE_SELF)
    return (r.ru_utime + r.ru_stime - start[0], time.perf_counter() - start[1])


def peak_rss_kb():
    with open('/proc/self/status') as fh:
        for line in fh:
            if line.startswith('VmHWM:'):
                return int(line.split()[1])
    return 0


def main():
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    cs, workload = sys.argv[1], sys.argv[2]
    defaults = {'py_executemany': 20000, 'py_executemany_fast': 20000, 'py_fetchmany': 200000}
    if workload not in defaults:
        sys.exit('unknown workload %s' % workload)
    size = int(sys.argv[3]) if len(sys.argv) > 3 else defaults[workload]
    signal.signal(signal.SIGALRM, on_alarm)
    signal.alarm(TIME_LIMIT)
    try:
        cn = connect(cs)
        ver = driver_ver(cn)
        if workload == 'py_fetchmany':
            (cpu, wall), rows, calls, mismatches = fetchmany(cn, size)
        else:
            (cpu, wall), rows, calls, mismatches = executemany(cn, size, workload == 'py_executemany_fast')
        cn.close()
    except (pyodbc.Error, TimeLimit) as e:
        print('workload=%s status=error message="%s"' % (workload, str(e).replace('"', "'")[:300]))
        return
    finally:
        signal.alarm(0)
    per = 1e9 / max(calls, 1)
    print('workload=%s status=ok size=%d rows=%d calls=%d mismatches=%d cpu_s=%.6f wall_s=%.6f '
          'cpu_ns_per_call=%.1f wall_ns_per_call=%.1f maxrss_kb=%d driver_ver="%s"' % (
              workload, size, rows, calls, mismatches, cpu, wall, cpu * per, wall * per, peak_rss_kb(), ver))


if __name__ == '__main__':
    main()
