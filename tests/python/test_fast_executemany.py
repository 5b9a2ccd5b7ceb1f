"""pyodbc's executemany into varchar(max), nvarchar(max), text and image
columns, the ways docs/using.md gives: with fast_executemany and a size
for each such parameter through cursor.setinputsizes (a longer value is
refused, nothing cut or sent), or without fast_executemany; and an array
whose rows partly fail, which fast_executemany does not raise."""

import os
import unittest

import pyodbc

from emulator_fixture import Emulator, ensure_odbc_ini

INSERT = 'insert into m (id, v, w, t, b) values (?, ?, ?, ?, ?)'


def rows_of(lengths):
    return [(i, 'v' * n, 'w\u00e9' * (n // 2), 't' * n, b'\x01\xff' * (n // 2)) for i, n in enumerate(lengths, 1)]


# The documented sizes: characters for the text types, bytes for image.
def sizes(n):
    return [None, (pyodbc.SQL_WLONGVARCHAR, n, 0), (pyodbc.SQL_WLONGVARCHAR, n, 0),
            (pyodbc.SQL_WLONGVARCHAR, n, 0), (pyodbc.SQL_LONGVARBINARY, n, 0)]


@unittest.skipUnless(os.environ.get('ODBCSYSINI'), 'needs the build tree ini files')
class FastExecuteManyTest(unittest.TestCase):
    def setUp(self):
        ensure_odbc_ini()
        self.emu = Emulator()
        self.emu.start()
        self.conn = pyodbc.connect('DRIVER={marl27};ADDRESS=127.0.0.1,%d;UID=sa;PWD=pw' % self.emu.port,
                                   autocommit=True, timeout=10)
        self.cur = self.conn.cursor()
        self.cur.execute('create table m (id int primary key, v varchar(max), w nvarchar(max), t text, b image)')

    def tearDown(self):
        self.conn.close()
        self.emu.stop()

    def stored(self):
        return [tuple(r) for r in self.cur.execute('select id, v, w, t, b from m order by id').fetchall()]

    def test_sizes_given_with_setinputsizes(self):
        rows = rows_of([1, 500, 9000, 20000, 3])
        self.cur.fast_executemany = True
        self.cur.setinputsizes(sizes(20000))
        self.cur.executemany(INSERT, rows)
        self.assertEqual(self.stored(), rows)

    def test_a_value_longer_than_its_size_is_refused_before_anything_is_sent(self):
        self.cur.fast_executemany = True
        self.cur.setinputsizes(sizes(5000))
        with self.assertRaises(pyodbc.Error) as cm:
            self.cur.executemany(INSERT, rows_of([10, 9000]))
        self.assertIn('truncation', str(cm.exception))
        self.assertEqual(self.stored(), [])

    def test_without_fast_executemany(self):
        rows = rows_of([1, 70000, 3])
        self.cur.fast_executemany = False
        self.cur.executemany(INSERT, rows)
        self.assertEqual(self.stored(), rows)

    def test_rows_the_server_refuses_are_skipped_without_an_exception(self):
        self.cur.execute('create table k (id int primary key)')
        self.cur.fast_executemany = True
        self.cur.executemany('insert into k values (?)', [(1,), (2,), (2,), (3,)])
        self.assertEqual([r[0] for r in self.cur.execute('select id from k order by id')], [1, 2, 3])
        # Without fast_executemany the refused row raises; the rows before it stay.
        self.cur.execute('delete from k')
        self.cur.fast_executemany = False
        with self.assertRaises(pyodbc.IntegrityError):
            self.cur.executemany('insert into k values (?)', [(1,), (2,), (2,), (3,)])
        self.assertEqual([r[0] for r in self.cur.execute('select id from k order by id')], [1, 2])


if __name__ == '__main__':
    unittest.main()
