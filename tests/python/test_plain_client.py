"""A client that sets nothing: pyodbc with no attributes, the driver as
copied elsewhere, connection strings a user may get wrong.
Text of every kind round-trips, SQLSTATEs stand without the message
catalog, and a connect with nothing to reach fails at once."""

import os
import shutil
import tempfile
import time
import unittest

import pyodbc

from emulator_fixture import Emulator, ensure_odbc_ini

BUILD = os.environ.get('MARL_BUILD_DIR', '')
DRIVER = os.path.join(BUILD, 'stage', 'lib', 'marl27.so')
TEXTS = ['hello', 'caf\u00e9', 'emoji \U0001F600 and \u20ac', '', 'x' * 300]


@unittest.skipUnless(os.environ.get('ODBCSYSINI'), 'needs the build tree ini files')
class PlainPyodbcTest(unittest.TestCase):
    def setUp(self):
        ensure_odbc_ini()
        self.emu = Emulator()
        self.emu.start()
        self.cs = 'DRIVER={marl27};ADDRESS=127.0.0.1,%d;UID=sa;PWD=pw' % self.emu.port
        self.saved_locale = os.environ.get('LC_ALL')

    def tearDown(self):
        if self.saved_locale is None:
            os.environ.pop('LC_ALL', None)
        else:
            os.environ['LC_ALL'] = self.saved_locale
        self.emu.stop()

    def test_str_parameters_and_results_round_trip_without_attributes(self):
        # pyodbc's defaults: str parameters and SQL_WCHAR results as UTF-16.
        conn = pyodbc.connect(self.cs, autocommit=True)
        try:
            cur = conn.cursor()
            cur.execute('create table words (i int, w nvarchar(400))')
            cur.executemany('insert into words values (?, ?)', list(enumerate(TEXTS)))
            rows = cur.execute('select i, w from words order by i').fetchall()
            self.assertEqual([r.w for r in rows], TEXTS)
            self.assertEqual(cur.execute("select count(*) from words where w = ?", 'caf\u00e9').fetchone()[0], 1)
            self.assertEqual(cur.execute("select N'\U0001F600\u00e9' as t").fetchone().t, '\U0001F600\u00e9')
            self.assertEqual(cur.execute('select db_name()').fetchone()[0], 'master')
        finally:
            conn.close()

    def test_narrow_text_follows_the_locale(self):
        # No code page configured: a UTF-8 locale makes 8-bit text UTF-8,
        # as pyodbc reads it by default.
        os.environ['LC_ALL'] = 'C.UTF-8'
        conn = pyodbc.connect(self.cs, autocommit=True)
        try:
            row = conn.cursor().execute("select 'Z\u00fcrich' as city").fetchone()
            self.assertEqual(row.city, 'Z\u00fcrich')
        finally:
            conn.close()

    def test_sqlstates_of_a_copied_driver_without_its_catalog(self):
        # The driver copied alone: its texts are numbers, its states are not.
        copy = tempfile.mkdtemp(prefix='marl-copy-')
        self.addCleanup(shutil.rmtree, copy, True)
        shutil.copy(DRIVER, copy)
        driver = 'DRIVER={%s}' % os.path.join(copy, 'marl27.so')
        cs = '%s;ADDRESS=127.0.0.1,%d;UID=sa;PWD=pw' % (driver, self.emu.port)
        conn = pyodbc.connect(cs, autocommit=True)
        try:
            conn.timeout = 1  # the query time-out of the cursors made from now on
            cur = conn.cursor()
            with self.assertRaises(pyodbc.OperationalError) as caught:
                cur.execute("waitfor delay '00:00:05'")
            self.assertEqual(caught.exception.args[0], 'HYT00')
            self.assertIn('20179', caught.exception.args[1])
            cur = conn.cursor()
            with self.assertRaises(pyodbc.Error) as caught:
                cur.execute('select ?')  # a marker and no value bound
            self.assertEqual(caught.exception.args[0], '07002')
        finally:
            conn.close()
        closed = self.emu.port
        self.emu.stop()
        with self.assertRaises(pyodbc.OperationalError) as caught:
            pyodbc.connect('%s;ADDRESS=127.0.0.1,%d;UID=sa;PWD=pw' % (driver, closed), timeout=1, ansi=True)
        self.assertEqual(caught.exception.args[0], '08001')

    def test_connect_without_an_address_fails_at_once(self):
        # pyodbc tries twice (wide, then 8-bit): both fail at once.
        cases = [
            ('Server=127.0.0.1,%d' % self.emu.port, 'No server address was given'),
            ('ADDRESS=', 'No server address was given'),
            ('ADDRESS=127.0.0.1:%d' % self.emu.port, 'write it as host,port'),
        ]
        for keywords, text in cases:
            with self.subTest(keywords):
                start = time.monotonic()
                with self.assertRaises(pyodbc.Error) as caught:
                    pyodbc.connect('DRIVER={marl27};%s;UID=sa;PWD=pw' % keywords, timeout=15)
                took = time.monotonic() - start
                self.assertEqual(caught.exception.args[0], '08001')
                self.assertIn(text, caught.exception.args[1])
                # At once: no attempt waits for the 15 s login timeout (the
                # bound leaves room for a loaded machine and a sanitized run).
                self.assertLess(took, 5.0)


if __name__ == '__main__':
    unittest.main()
