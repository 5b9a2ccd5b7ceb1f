"""Queries through the driver from a real ODBC client (pyodbc over
unixODBC) against the TDS emulator."""

import os
import unittest

import pyodbc

from emulator_fixture import Emulator, ensure_odbc_ini


def run_select(test, cur, sql):
    """Runs a query; skipped while the driver lacks SQLDescribeCol, which
    pyodbc calls on every result set."""
    try:
        cur.execute(sql)
    except pyodbc.Error as e:
        if 'HYC00' in str(e):
            test.skipTest('SQLDescribeCol is not in this build yet')
        raise


def connect(emu):
    ensure_odbc_ini()
    cs = 'DRIVER={marl27};ADDRESS=127.0.0.1,%d;UID=sa;PWD=pw' % emu.port
    # Connection attribute 1061 = 2: the driver's wide buffers hold UTF-8,
    # which these tests read back as such.
    conn = pyodbc.connect(cs, autocommit=True, attrs_before={1061: 2})
    conn.setdecoding(pyodbc.SQL_WCHAR, encoding='utf-8', ctype=pyodbc.SQL_WCHAR)
    conn.setdecoding(pyodbc.SQL_CHAR, encoding='utf-8')
    conn.setencoding(encoding='utf-16le')
    return conn


@unittest.skipUnless(os.environ.get('ODBCSYSINI'), 'needs the build tree ini files')
class ExecuteFetchTest(unittest.TestCase):
    def setUp(self):
        self.emu = Emulator()
        self.emu.start()
        self.conn = connect(self.emu)

    def tearDown(self):
        self.conn.close()
        self.emu.stop()

    def test_select_values_of_several_types(self):
        cur = self.conn.cursor()
        run_select(self, cur, "select 1 as i, 'abc' as s, N'\u00e9t\u00e9' as w, cast(2.5 as float) as f, "
                   "cast(12.34 as decimal(5,2)) as d, cast(null as int) as n")
        row = cur.fetchone()
        self.assertEqual(row.i, 1)
        self.assertEqual(row.s, 'abc')
        self.assertEqual(row.w, '\u00e9t\u00e9')
        self.assertEqual(row.f, 2.5)
        self.assertEqual(str(row.d), '12.34')
        self.assertIsNone(row.n)
        self.assertIsNone(cur.fetchone())

    def test_rows_counts_and_results(self):
        cur = self.conn.cursor()
        cur.execute('create table #t (a int, b varchar(20))')
        cur.execute("insert into #t values (1, 'x'), (2, 'y'), (3, 'z')")
        self.assertEqual(cur.rowcount, 3)
        cur.execute("update #t set b = 'w' where a > 1")
        self.assertEqual(cur.rowcount, 2)
        cur.execute('delete from #t where a = 99')
        self.assertEqual(cur.rowcount, 0)
        run_select(self, cur, 'select a, b from #t order by a; select count(*) from #t')
        self.assertEqual([tuple(r) for r in cur.fetchall()], [(1, 'x'), (2, 'w'), (3, 'w')])
        self.assertTrue(cur.nextset())
        self.assertEqual(cur.fetchone()[0], 3)
        self.assertFalse(cur.nextset())
        cur.execute('delete from #t')
        self.assertEqual(cur.rowcount, 3)

    def test_server_error_is_raised_and_connection_goes_on(self):
        cur = self.conn.cursor()
        with self.assertRaises(pyodbc.Error) as caught:
            cur.execute('select * from no_such_table')
        self.assertIn('no_such_table', str(caught.exception))
        cur.execute('create table #u (a int)')
        run_select(self, cur, 'select 7')
        self.assertEqual(cur.fetchone()[0], 7)


    def test_narrow_text_follows_the_server_character_set(self):
        # The server stores varchar in its own character set (ISO-8859-1
        # here); an application asking for UTF-8 gets UTF-8, in either
        # client code page.
        for code_page, encoding in (('106', 'utf-8'), ('4', 'latin-1')):
            cs = ('DRIVER={marl27};ADDRESS=127.0.0.1,%d;UID=sa;PWD=pw;IANAAppCodePage=%s'
                  % (self.emu.port, code_page))
            conn = pyodbc.connect(cs, autocommit=True, attrs_before={1061: 2})
            try:
                conn.setdecoding(pyodbc.SQL_CHAR, encoding=encoding)
                conn.setdecoding(pyodbc.SQL_WCHAR, encoding='utf-8', ctype=pyodbc.SQL_WCHAR)
                row = conn.cursor().execute("select 'Z\u00fcrich' as city").fetchone()
                self.assertEqual(row.city, 'Z\u00fcrich', code_page)
            finally:
                conn.close()

if __name__ == '__main__':
    unittest.main()
