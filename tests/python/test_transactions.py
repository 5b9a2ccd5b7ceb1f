"""Transactions through the driver from pyodbc over unixODBC: a connection
opened with autocommit off, commit and rollback, and switching autocommit
back on, against the TDS emulator."""

import os
import unittest

import pyodbc

from emulator_fixture import Emulator, ensure_odbc_ini


def connect(emu, autocommit):
    ensure_odbc_ini()
    cs = 'DRIVER={marl27};ADDRESS=127.0.0.1,%d;UID=sa;PWD=pw' % emu.port
    # Wide buffers in UTF-8 (connection attribute 1061 = 2), read as such.
    conn = pyodbc.connect(cs, autocommit=autocommit, timeout=10, attrs_before={1061: 2})
    conn.setdecoding(pyodbc.SQL_WCHAR, encoding='utf-8', ctype=pyodbc.SQL_WCHAR)
    conn.setdecoding(pyodbc.SQL_CHAR, encoding='latin-1')
    conn.setencoding(encoding='utf-16le')
    return conn


@unittest.skipUnless(os.environ.get('ODBCSYSINI'), 'needs the build tree ini files')
class TransactionsTest(unittest.TestCase):
    def setUp(self):
        self.emu = Emulator(log=True)
        self.emu.start()
        self.conn = connect(self.emu, autocommit=False)
        self.conn.cursor().execute('create table t (x int)')
        self.conn.commit()

    def tearDown(self):
        self.conn.close()
        self.emu.stop()

    def rows_seen_elsewhere(self):
        other = connect(self.emu, autocommit=True)
        try:
            return other.cursor().execute('select count(*) from t').fetchone()[0]
        finally:
            other.close()

    def test_rollback_and_commit(self):
        cur = self.conn.cursor()
        cur.execute('insert into t values (1)')
        self.assertEqual(cur.execute('select count(*) from t').fetchone()[0], 1)
        self.conn.rollback()
        self.assertEqual(cur.execute('select count(*) from t').fetchone()[0], 0)
        cur.execute('insert into t values (2)')
        self.conn.commit()
        self.assertEqual(self.rows_seen_elsewhere(), 1)
        # A rollback with nothing open changes nothing.
        self.conn.rollback()
        self.assertEqual(self.rows_seen_elsewhere(), 1)

    def test_columns_after_a_rollback(self):
        # SQLColumns reads the catalog views inside the open transaction
        # (opened by the insert); after a rollback they are still there.
        cur = self.conn.cursor()
        for _ in range(3):
            cur.execute('insert into t values (1)')
            self.assertEqual([r.column_name for r in cur.columns(table='t')], ['x'])
            self.conn.rollback()

    def test_switching_autocommit_on_commits(self):
        self.conn.cursor().execute('insert into t values (1)')
        self.conn.autocommit = True
        self.assertEqual(self.rows_seen_elsewhere(), 1)
        self.conn.cursor().execute('insert into t values (2)')
        self.assertEqual(self.rows_seen_elsewhere(), 2)
        self.assertTrue(any('set implicit_transactions off' in line for line in self.emu.requests()))

    def test_closing_without_commit_rolls_back(self):
        self.conn.cursor().execute('insert into t values (1)')
        self.conn.close()
        self.conn = connect(self.emu, autocommit=True)
        self.assertEqual(self.rows_seen_elsewhere(), 0)


if __name__ == '__main__':
    unittest.main()
