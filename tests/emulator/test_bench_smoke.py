"""The ODBC client benchmark at tiny sizes, with this driver and with
FreeTDS's, against the emulator: every workload runs and sees the rows it
should. No timing is checked."""

import os
import subprocess
import unittest

from emulator_fixture import Emulator, PYTHON, SOURCE_DIR

BUILD = os.environ.get('MARL_BUILD_DIR', os.path.join(SOURCE_DIR, 'build'))
CLIENT = os.path.join(BUILD, 'bench', 'odbc_bench')
RAW = os.path.join(BUILD, 'bench', 'raw_reader')


def parse(line):
    out = {}
    for part in line.split(' '):
        key, _, value = part.partition('=')
        out[key] = value
    return out


def child_env(driver):
    env = dict(os.environ)
    if driver == 'FreeTDS':
        # A sanitized client loads FreeTDS too: its own leaks are not ours.
        env['ASAN_OPTIONS'] = 'detect_leaks=0'
    return env


@unittest.skipUnless(os.path.exists(CLIENT), 'odbc_bench not built')
class BenchSmoke(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.emu = Emulator().start()

    @classmethod
    def tearDownClass(cls):
        cls.emu.stop()

    def connection_string(self, driver):
        if driver == 'FreeTDS':
            return self.emu.odbc_connection_string()
        return 'DRIVER={marl27};ADDRESS=127.0.0.1,%d;UID=sa;PWD=pw;' % self.emu.port

    def run_client(self, driver, workload, size):
        p = subprocess.run([CLIENT, self.connection_string(driver), workload, str(size)], capture_output=True,
                           text=True, timeout=300, env=child_env(driver))
        lines = [l for l in p.stdout.splitlines() if l.startswith('workload=')]
        self.assertTrue(lines, p.stdout + p.stderr)
        return p.returncode, parse(lines[-1]), p.stdout + p.stderr

    def test_every_workload_sees_its_rows_with_both_drivers(self):
        # size, then the rows the workload must report (fetched, inserted,
        # selected one per call) and the calls it divides by.
        cases = [
            ('fetch_bound1', 250, 250, 250),
            ('fetch_bound100', 250, 250, 250),   # two full rowsets and a part
            ('fetch_getdata', 250, 250, 250),
            ('insert_array', 30, 30, 30),
            ('prepared_select', 15, 15, 15),
            ('prepared_execute', 15, 15, 15),
            ('connect', 3, 0, 3),
            ('connect_disconnect', 3, 0, 3),
            # 1024 values of 3000 bytes read four times over: 11 MiB (what the
            # per-call figures divide by)
            ('long_text_char', 3000, 4096, 11),
            ('long_text_wchar', 3000, 4096, 11),
            ('long_binary', 3000, 4096, 11),
            # one value of 300,000 bytes in pieces (per-call figures per MiB, at least 1)
            ('put_image', 300000, 1, 1),
            # 200 column rows per SQLColumns call
            ('columns200', 2, 400, 2),
        ]
        for driver in ('marl27', 'FreeTDS'):
            for workload, size, rows, calls in cases:
                with self.subTest(driver=driver, workload=workload):
                    rc, fig, text = self.run_client(driver, workload, size)
                    self.assertEqual('ok', fig['status'], text)
                    self.assertEqual(0, rc, text)
                    self.assertEqual(str(rows), fig['rows'], text)
                    self.assertEqual(str(calls), fig['calls'], text)
                    self.assertEqual('0', fig['mismatches'], text)
                    for key in ('cpu_s', 'wall_s', 'cpu_ns_per_call', 'wall_ns_per_call', 'sys_ns_per_call'):
                        self.assertGreaterEqual(float(fig[key]), 0.0, text)
                    self.assertGreater(int(fig['maxrss_kb']), 0, text)

    def test_a_fetch_larger_than_one_packet_of_rows_and_an_empty_one(self):
        for driver in ('marl27', 'FreeTDS'):
            for size in (1, 5000):
                with self.subTest(driver=driver, size=size):
                    rc, fig, text = self.run_client(driver, 'fetch_bound100', size)
                    self.assertEqual((0, 'ok', str(size)), (rc, fig['status'], fig['rows']), text)

    @unittest.skipUnless(os.path.exists(RAW), 'raw_reader not built')
    def test_raw_clients_read_and_send_every_row(self):
        for args, rows in ((['250'], 250), (['--array', '30', '3'], 90), (['--array', '1', '1'], 1)):
            with self.subTest(args=args):
                p = subprocess.run([RAW, '127.0.0.1', str(self.emu.port)] + args, capture_output=True, text=True,
                                   timeout=120)
                fig = parse(p.stdout.strip().splitlines()[-1])
                self.assertEqual((0, 'ok', str(rows), '0'), (p.returncode, fig['status'], fig['rows'],
                                                             fig['mismatches']), p.stdout + p.stderr)
        p = subprocess.run([RAW, '127.0.0.1', str(self.emu.port), '--array', '0', '1'], capture_output=True,
                           text=True, timeout=30)
        self.assertEqual(2, p.returncode)

    def test_usage_errors(self):
        for args in ([], ['DRIVER={x};', 'no_such_workload'], ['DRIVER={x};', 'connect', '-4']):
            with self.subTest(args=args):
                p = subprocess.run([CLIENT] + args, capture_output=True, text=True, timeout=30)
                self.assertEqual(2, p.returncode)
                self.assertEqual('', p.stdout)


@unittest.skipUnless(os.path.exists(CLIENT), 'odbc_bench not built')
class BenchRunner(unittest.TestCase):
    def test_runner_prints_both_drivers_figures_for_every_workload(self):
        env = dict(os.environ)
        env['ASAN_OPTIONS'] = 'detect_leaks=0'
        p = subprocess.run([PYTHON, os.path.join(SOURCE_DIR, 'bench', 'run_bench.py'), '--build', BUILD,
                            '--size', '40', '--repeat', '1', '--no-callgrind'],
                           capture_output=True, text=True, timeout=600, env=env)
        self.assertEqual(0, p.returncode, p.stdout + p.stderr)
        for workload in ('fetch_bound1', 'fetch_bound100', 'fetch_getdata', 'insert_array', 'prepared_select',
                         'prepared_execute', 'connect', 'connect_disconnect', 'columns200', 'py_executemany',
                         'py_fetchmany'):
            with self.subTest(workload=workload):
                rows = [l for l in p.stdout.splitlines() if l.startswith('| %s |' % workload)]
                self.assertTrue(any('CPU ns/' in l for l in rows), p.stdout)
                self.assertFalse(any('| status |' in l for l in rows), p.stdout)
        self.assertIn('| peak RSS of fetch_bound100 |', p.stdout)
        if os.path.exists(RAW):
            self.assertIn('| insert_array | 40 | CPU ns/set against the raw writer', p.stdout)
        # pyodbc's executemany with this driver: one request per row, plus
        # those of connecting, the table and the read-back.
        counts = [l for l in p.stdout.splitlines() if l.startswith('| py_executemany | 40 | requests')]
        self.assertEqual(1, len(counts), p.stdout)
        self.assertLess(int(counts[0].split('|')[4]), 40 + 30, counts[0])


if __name__ == '__main__':
    unittest.main()
