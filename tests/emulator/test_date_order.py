"""Date text read by the session's date order, as a server reads it: SET
DATEFORMAT, SET LANGUAGE and the login's language decide how numeric dates
go into datetime and smalldatetime; date and datetime2 read a leading
four-digit year as year-month-day; the unseparated form and ISO 8601 with T
read alike under every order. Checked through FreeTDS."""

import datetime
import unittest

import pyodbc

from emulator_fixture import EmulatorCase

D = datetime.datetime
OUT_OF_RANGE, BAD_TEXT = 242, 241


class DateOrderTest(EmulatorCase, unittest.TestCase):
    def setUp(self):
        self.emu = self.emulator()
        self.cx = self.emu.pyodbc_connect()
        self.addCleanup(self.cx.close)
        self.cx.execute('create table t (k int, a datetime, b smalldatetime, c date, d datetime2)')

    def store(self, cx, setting, column, text):
        """The value stored by one insert of text after the SET, read back
        through the first connection (default order); or the error number."""
        cur = cx.cursor()
        if setting:
            cur.execute(setting)
        self.key = getattr(self, 'key', 0) + 1
        try:
            cur.execute('insert into t (k, %s) values (?, ?)' % column, self.key, text)
        except pyodbc.Error as e:
            for number in (OUT_OF_RANGE, BAD_TEXT):
                if '(%d)' % number in str(e):
                    return number
            raise
        return self.cx.execute('select %s from t where k = ?' % column, self.key).fetchone()[0]

    def test_text_read_by_date_order(self):
        cases = [
            # setting, column, text, stored
            ('set dateformat mdy', 'a', '2024-02-03 10:20:00', D(2024, 2, 3, 10, 20)),
            ('set dateformat dmy', 'a', '2024-02-03 10:20:00', D(2024, 3, 2, 10, 20)),
            ('set dateformat dmy', 'a', '2024-02-13', OUT_OF_RANGE),
            ('set dateformat dmy', 'a', '20240213 10:20:00.123', D(2024, 2, 13, 10, 20, 0, 123000)),
            ('set dateformat dmy', 'a', '2024-02-13T10:20:00', D(2024, 2, 13, 10, 20)),
            ('set dateformat dmy', 'a', '13/02/2024', D(2024, 2, 13)),
            ('set dateformat mdy', 'a', '13/02/2024', OUT_OF_RANGE),
            ('set dateformat ymd', 'a', '24/02/13', D(2024, 2, 13)),
            ('set dateformat mdy', 'a', '2024-02-13 10:20:00.1234', BAD_TEXT),
            ('set dateformat mdy', 'a', 'tomorrow', BAD_TEXT),
            ('set dateformat dmy', 'b', '2024-02-03 10:20', D(2024, 3, 2, 10, 20)),
            ('set dateformat mdy', 'b', '02/13/2024 10:20', D(2024, 2, 13, 10, 20)),
            ('set dateformat dmy', 'b', '20240213', D(2024, 2, 13)),
            # The newer types read a leading four-digit year as y-m-d.
            ('set dateformat dmy', 'c', '2024-02-13', '2024-02-13'),
            ('set dateformat dmy', 'c', '13.02.2024', '2024-02-13'),
            ('set dateformat mdy', 'c', '13.02.2024', BAD_TEXT),
            ('set dateformat dmy', 'd', '2024-02-13 10:20:00.1234567', '2024-02-13 10:20:00.1234567'),
            ('set dateformat dmy', 'd', '20240213 10:20', '2024-02-13 10:20:00.0000000'),
            # A language brings its order.
            ('set language british', 'a', '2024-02-03', D(2024, 3, 2)),
            ('set language deutsch', 'a', '03.02.2024', D(2024, 2, 3)),
            ('set language us_english', 'a', '03.02.2024', D(2024, 3, 2)),
        ]
        cx = self.emu.pyodbc_connect()
        self.addCleanup(cx.close)
        for setting, column, text, stored in cases:
            with self.subTest(setting=setting, column=column, text=text):
                self.assertEqual(stored, self.store(cx, setting, column, text))

    def test_stored_values_copy_alike_under_every_order(self):
        # What a day-first session stored, and copies of it, read the same.
        cx = self.emu.pyodbc_connect()
        self.addCleanup(cx.close)
        cx.execute("set dateformat dmy")
        cx.execute("insert into t (k, a, b, c, d) values (1, '13/02/2024 10:20', '13/02/2024 10:20', "
                   "'13/02/2024', '13/02/2024 10:20')")
        cx.execute("insert into t (k, a, b, c, d) select 2, a, b, c, d from t where k = 1")
        cx.execute("update t set a = b where k = 2")
        rows = self.cx.execute('select a, b, c, d from t order by k').fetchall()
        want = (D(2024, 2, 13, 10, 20), D(2024, 2, 13, 10, 20), '2024-02-13', '2024-02-13 10:20:00.0000000')
        self.assertEqual([want, want], [tuple(r) for r in rows])

    def test_invalid_date_order_is_refused(self):
        with self.assertRaises(pyodbc.Error) as caught:
            self.cx.execute('set dateformat xyz')
        self.assertIn('2741', str(caught.exception))

    def test_login_language_brings_its_order(self):
        cx = self.emu.pyodbc_connect(extra='Language=british;')
        self.addCleanup(cx.close)
        self.assertEqual('british', cx.execute('select @@language').fetchone()[0])
        self.assertEqual(D(2024, 3, 2), self.store(cx, '', 'a', '2024-02-03'))


    def test_escapes_read_alike_under_every_order(self):
        # A server reads {d} and {ts} as ODBC defines them, whatever the
        # order (tsql sends the escapes as written; FreeTDS ODBC unwraps them).
        for key, setting in enumerate(('set dateformat dmy', 'set language british', 'set dateformat ydm'), 1):
            with self.subTest(setting=setting):
                rc, out, err = self.emu.tsql(
                    "%s\ninsert into t (k, a, b, c, d) values (%d, {ts '2024-02-03 10:20:00.123'}, "
                    "{ts '2024-02-03 10:20:00'}, {d '2024-02-03'}, {ts '2024-02-03 10:20:00.1234567'})"
                    % (setting, key))
                self.assertEqual(0, rc, err)
                row = self.cx.execute('select a, b, c, d from t where k = ?', key).fetchone()
                self.assertEqual((D(2024, 2, 3, 10, 20, 0, 123000), D(2024, 2, 3, 10, 20), '2024-02-03',
                                  '2024-02-03 10:20:00.1234567'), tuple(row) if row else None, out + err)

    def test_binary_datetime_of_a_cursor_change_is_stored_as_a_date(self):
        # FreeTDS sends the new values of sp_cursor as binary datetime; the
        # session's order must not read them again as text.
        import odbc_ctypes as odbc
        SQL_ATTR_CURSOR_TYPE, SQL_ATTR_CONCURRENCY, SQL_CURSOR_KEYSET_DRIVEN, SQL_CONCUR_LOCK = 6, 7, 1, 2
        SQL_FETCH_ABSOLUTE, SQL_UPDATE, SQL_NTS = 5, 2, -3
        self.cx.execute('insert into t (k) values (1)')
        conn = odbc.Connection(self.emu.odbc_connection_string())
        self.addCleanup(conn.close)
        first = conn.statement()
        first.execute('set dateformat dmy')
        first.close()
        stmt = conn.statement()
        stmt.set_attr(SQL_ATTR_CURSOR_TYPE, SQL_CURSOR_KEYSET_DRIVEN)
        stmt.set_attr(SQL_ATTR_CONCURRENCY, SQL_CONCUR_LOCK)
        stmt.execute('select k, a, b from t')
        stmt.bind_col_text(1)
        a, a_ind = stmt.bind_col_text(2)
        b, b_ind = stmt.bind_col_text(3)
        self.assertEqual(0, stmt.fetch_scroll(SQL_FETCH_ABSOLUTE, 1))
        a.value, a_ind.value = b'2024-02-03 10:20:30.123', SQL_NTS
        b.value, b_ind.value = b'2024-02-03 10:20:40', SQL_NTS
        self.assertEqual(0, stmt.set_pos(1, SQL_UPDATE))
        stmt.close_cursor()
        stmt.close()
        self.assertIn("('@a', 'datetime', datetime.datetime(2024, 2, 3, 10, 20, 30, 123000)", self.log(self.emu))
        # smalldatetime holds the minute, rounded.
        self.assertEqual((D(2024, 2, 3, 10, 20, 30, 123000), D(2024, 2, 3, 10, 21)),
                         tuple(self.cx.execute('select a, b from t where k = 1').fetchone()))

    def test_values_at_the_ends_of_the_types(self):
        cases = [
            # column, text, stored
            ('b', '20240229 23:59:59.997', D(2024, 3, 1)),   # smalldatetime rounds to the minute
            ('b', '20240229 23:59:29.998', D(2024, 2, 29, 23, 59)),
            ('b', '20790606 23:59:30', OUT_OF_RANGE),
            ('d', '00010101', '0001-01-01 00:00:00.0000000'),  # datetime2 from year 1
            ('a', '99991231 23:59:59.997', D(9999, 12, 31, 23, 59, 59, 997000)),
            ('a', '99991231 23:59:59.999', OUT_OF_RANGE),   # rounds past the last day
            ('a', 'Sep 11 2001 10:00AM', D(2001, 9, 11, 10)),  # a datetime's own text
            ('c', 'Sep 11 2001 10:00AM', '2001-09-11'),
        ]
        cx = self.emu.pyodbc_connect()
        self.addCleanup(cx.close)
        for column, text, stored in cases:
            with self.subTest(column=column, text=text):
                self.assertEqual(stored, self.store(cx, 'set dateformat dmy', column, text))
                if stored in (OUT_OF_RANGE, BAD_TEXT):
                    continue
                # What is stored is that value, not only read back as it.
                value = stored.strftime('%Y%m%d %H:%M:%S.%f')[:-3] if isinstance(stored, D) else stored
                self.assertEqual(1, self.cx.execute('select count(*) from t where k = ? and %s = ?' % column,
                                                    self.key, value).fetchone()[0])

    def test_a_date_column_compares_with_text_as_its_type(self):
        # The text parameter is converted to the column's type first, as a
        # server does by type precedence: '20261231' is that day, no number.
        self.cx.execute("insert into t (k, a, c, d) values (1, '20261231', '20261231', '20261231')")
        for column in ('a', 'c', 'd'):
            with self.subTest(column=column):
                self.assertEqual([1], [r[0] for r in self.cx.execute(
                    'select k from t where %s = ?' % column, '20261231').fetchall()])
                self.assertEqual([1], [r[0] for r in self.cx.execute(
                    "select k from t where %s = '20261231'" % column).fetchall()])


if __name__ == '__main__':
    unittest.main()
