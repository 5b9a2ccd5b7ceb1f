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


if __name__ == '__main__':
    unittest.main()
