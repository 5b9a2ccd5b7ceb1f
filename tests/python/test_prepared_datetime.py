"""Date and time values through pyodbc on servers with the newer date/time
types: a SELECT with a parameter (which pyodbc prepares) returns the same
Python types as the same SELECT without one, and fast_executemany of
`insert ... select ?, ?` stores the fractions of its values (the markers
describe as the INSERT's columns)."""

import datetime
import os
import unittest

import pyodbc

from emulator_fixture import Emulator, ensure_odbc_ini


def connect(emu):
    ensure_odbc_ini()
    cs = 'DRIVER={marl27};ADDRESS=127.0.0.1,%d;UID=sa;PWD=pw;' % emu.port
    conn = pyodbc.connect(cs, autocommit=True, attrs_before={1061: 1})
    conn.setdecoding(pyodbc.SQL_WCHAR, encoding='utf-16le', ctype=pyodbc.SQL_WCHAR)
    conn.setdecoding(pyodbc.SQL_CHAR, encoding='latin-1')
    return conn


@unittest.skipUnless(os.environ.get('ODBCSYSINI'), 'needs the build tree ini files')
class PreparedDateTimeTest(unittest.TestCase):
    def test_prepared_select_returns_date_time_types(self):
        for version in ('10.0', '15.0'):
            with self.subTest(version=version):
                emu = Emulator('--version', version)
                emu.start()
                try:
                    conn = connect(emu)
                    cur = conn.cursor()
                    cur.execute('create table ct (id int, a datetime2, b date, t datetime)')
                    cur.execute("insert into ct values (1, '2024-01-05 10:11:12.1234567', '2024-01-05', "
                                "'2024-01-05 10:11:12.500')")
                    direct = cur.execute('select a, b, t from ct where id = 1').fetchone()
                    prepared = cur.execute('select a, b, t from ct where id = ?', 1).fetchone()
                    # Executed again through the same prepared statement.
                    again = cur.execute('select a, b, t from ct where id = ?', 1).fetchone()
                    expected = (datetime.datetime(2024, 1, 5, 10, 11, 12, 123456), datetime.date(2024, 1, 5),
                                datetime.datetime(2024, 1, 5, 10, 11, 12, 500000))
                    self.assertEqual(expected, tuple(direct))
                    self.assertEqual(expected, tuple(prepared))
                    self.assertEqual(expected, tuple(again))
                    self.assertEqual([datetime.datetime, datetime.date, datetime.datetime],
                                     [d[1] for d in cur.description])
                    conn.close()
                finally:
                    emu.stop()

    def test_fast_executemany_insert_select_keeps_fractions(self):
        emu = Emulator('--version', '15.0')
        emu.start()
        try:
            conn = connect(emu)
            cur = conn.cursor()
            cur.execute('create table fi (k datetime2, a datetime)')
            cur.fast_executemany = True
            k = datetime.datetime(2024, 1, 5, 10, 11, 12, 123456)
            a = datetime.datetime(2024, 1, 5, 10, 11, 12, 500000)
            cur.executemany('insert into fi (k, a) select ?, ?', [(k, a)])
            cur.fast_executemany = False
            row = cur.execute('select k, a from fi').fetchone()
            self.assertEqual(k, row[0])
            self.assertEqual(a, row[1])
            conn.close()
        finally:
            emu.stop()


if __name__ == '__main__':
    unittest.main()
