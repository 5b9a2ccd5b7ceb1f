"""Long strings and bytes from pyodbc: it sends them at execution time
(SQLPutData in pieces) once SQLGetTypeInfo answers, and they must read back
exact from varchar(max), nvarchar(max), text, ntext and image columns."""

import hashlib
import os
import unittest

import pyodbc

from emulator_fixture import Emulator, ensure_odbc_ini


def connect(emu):
    ensure_odbc_ini()
    cs = 'DRIVER={marl27};ADDRESS=127.0.0.1,%d;UID=sa;PWD=pw' % emu.port
    # Connection attribute 1061 = 1: wide buffers hold UTF-16, which is what
    # pyodbc puts in them.
    conn = pyodbc.connect(cs, autocommit=True, attrs_before={1061: 1})
    conn.setdecoding(pyodbc.SQL_WCHAR, encoding='utf-16le', ctype=pyodbc.SQL_WCHAR)
    conn.setdecoding(pyodbc.SQL_CHAR, encoding='latin-1')
    return conn


def long_text(n, seed):
    """ASCII with quotes, braces and markers the statement text must not see."""
    alphabet = "abc'def ghij\"klm{fn?}qrstuvwxyz0123456789-/*"
    return ''.join(alphabet[(i * 7 + seed + i // 13) % len(alphabet)] for i in range(n))


def long_wide(n, seed):
    extra = '\u00e9\u0416\u4e2d\''
    return ''.join(extra[(i // 5 + seed) % 4] if i % 5 == 1 else chr(ord('a') + (i + seed) % 26)
                   for i in range(n))


def long_bytes(n, seed):
    return hashlib.sha256(str(seed).encode()).digest() * (n // 32) + bytes(range(n % 32))


def digest(v):
    if isinstance(v, str):
        v = v.encode('utf-8')
    return hashlib.sha256(bytes(v)).hexdigest()


@unittest.skipUnless(os.environ.get('ODBCSYSINI'), 'needs the build tree ini files')
class LongValuesTest(unittest.TestCase):
    # (server arguments, whether wide columns keep characters beyond the
    # server's code page)
    SERVERS = [((), True), (('--refuse-login7', '--version', '6.5'), False)]

    def on_each_server(self, body):
        for args, wide in self.SERVERS:
            with self.subTest(server=' '.join(args) or 'tds 7.0'):
                emu = Emulator(*args)
                emu.start()
                try:
                    conn = connect(emu)
                    if not wide:
                        # No national types there: str goes as code-page text.
                        conn.setencoding(encoding='latin-1', ctype=pyodbc.SQL_CHAR)
                    try:
                        body(conn, wide)
                    finally:
                        conn.close()
                finally:
                    emu.stop()

    def test_long_str_and_bytes_into_every_long_column(self):
        self.on_each_server(self.long_str_and_bytes)

    def long_str_and_bytes(self, conn, wide):
        cur = conn.cursor()
        cur.execute('create table lv (id int, vm varchar(max) null, nm nvarchar(max) null, '
                    't text null, n ntext null, i image null, vb varbinary(max) null)')
        s = long_text(100000, 1)
        w = long_wide(100000, 2) if wide else long_text(100000, 2)
        b = long_bytes(1 << 20, 3)
        cur.execute('insert into lv (id, vm, nm, t, n, i, vb) values (?, ?, ?, ?, ?, ?, ?)',
                    1, s, w, s, w, b, b)
        self.assertEqual(cur.rowcount, 1)
        row = cur.execute('select vm, nm, t, n, i, vb from lv where id = 1').fetchone()
        self.assertEqual([digest(v) for v in row], [digest(v) for v in (s, w, s, w, b, b)])
        # An UPDATE of the same columns with other values.
        s2, b2 = long_text(123457, 4), long_bytes(1 << 20 | 7, 5)
        cur.execute('update lv set vm = ?, t = ?, i = ? where id = ?', s2, s2, b2, 1)
        self.assertEqual(cur.rowcount, 1)
        row = cur.execute('select vm, t, i from lv where id = 1').fetchone()
        self.assertEqual([digest(v) for v in row], [digest(v) for v in (s2, s2, b2)])
        self.assertEqual(cur.execute('select @@trancount').fetchone()[0], 0)

    def test_ten_megabytes_and_executemany(self):
        self.on_each_server(self.ten_megabytes_and_executemany)

    def ten_megabytes_and_executemany(self, conn, _wide):
        cur = conn.cursor()
        cur.execute('create table lm (id int, t text null, i image null)')
        b = long_bytes(10 << 20, 6)
        cur.execute('insert into lm (id, i) values (?, ?)', 0, b)
        self.assertEqual(digest(cur.execute('select i from lm where id = 0').fetchone()[0]), digest(b))
        rows = [(k, long_text(5000 + k, k)) for k in range(1, 1001)]
        cur.executemany('insert into lm (id, t) values (?, ?)', rows)
        back = cur.execute('select id, t from lm where id > 0 order by id').fetchall()
        self.assertEqual(len(back), 1000)
        self.assertEqual([(r[0], digest(r[1])) for r in back], [(k, digest(v)) for k, v in rows])


if __name__ == '__main__':
    unittest.main()
