"""Money, decimal and datetime values at the edges of their types, checked
through FreeTDS's ODBC driver: the emulator sends them exactly (never
through a double), refuses what the server refuses with the server's error
and no row begun, rounds datetime to 1/300 second, and decodes a
decimal(38,10) parameter to every digit."""

import datetime
import decimal
import unittest

import pyodbc

from emulator_fixture import Emulator

D = decimal.Decimal

# (expression, value FreeTDS reads, or the server error number)
CASES = [
    ('cast(922337203685477.5807 as money)', D('922337203685477.5807')),
    ('cast(-922337203685477.5808 as money)', D('-922337203685477.5808')),
    ('cast(922337203685477.5808 as money)', 8115),
    ('cast(-922337203685477.5809 as money)', 8115),
    ('cast(214748.3647 as smallmoney)', D('214748.3647')),
    ('cast(214748.3648 as smallmoney)', 8115),
    ('cast(99999999999999999999999999999999999999 as decimal(38,0))', D('9' * 38)),
    ('cast(-99999999999999999999999999999999999999 as decimal(38,0))', D('-' + '9' * 38)),
    ('cast(100000000000000000000000000000000000000 as decimal(38,0))', 8115),
    ('cast(922337203.6854775807 as decimal(19,10))', D('922337203.6854775807')),
    ('cast(1234567890123456789012345678.0123456789 as decimal(38,10))',
     D('1234567890123456789012345678.0123456789')),
    ("cast('1753-01-01' as datetime)", datetime.datetime(1753, 1, 1)),
    ("cast('1752-12-31' as datetime)", 242),
    ("cast('2001-02-03 04:05:06.1234567' as datetime)", 241),
    ("cast('2001-02-03 04:05:06.002' as datetime)", datetime.datetime(2001, 2, 3, 4, 5, 6, 3000)),
    ("cast('2001-02-03 23:59:59.999' as datetime)", datetime.datetime(2001, 2, 4)),
    ("cast('20010203 04:05:06.12' as datetime)", datetime.datetime(2001, 2, 3, 4, 5, 6, 120000)),
]


class ExactNumbersTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.emu = Emulator().start()

    @classmethod
    def tearDownClass(cls):
        cls.emu.stop()

    def test_edge_values_are_sent_exactly_or_refused_before_the_row(self):
        with self.emu.pyodbc_connect(tds='7.0') as c:
            cur = c.cursor()
            for expr, want in CASES:
                with self.subTest(expr=expr):
                    if isinstance(want, int):
                        with self.assertRaisesRegex(pyodbc.Error, r'\(%d\)' % want):
                            cur.execute('select ' + expr).fetchall()
                    else:
                        self.assertEqual([want], [r[0] for r in cur.execute('select ' + expr).fetchall()])
                    # The connection is in step after each: no row was cut short.
                    self.assertEqual(7, cur.execute('select 7').fetchone()[0])

    def test_decimal_parameters_and_variables_keep_every_digit(self):
        value = D('1234567890123456789012345678.0123456789')
        with self.emu.pyodbc_connect(tds='7.0') as c:
            cur = c.cursor()
            self.assertEqual(value, cur.execute('select ?', value).fetchone()[0])
            self.assertEqual(value, cur.execute('select cast(? as decimal(38,10))', value).fetchone()[0])
            cur.execute('declare @d decimal(38,10); set @d = 1234567890123456789012345678.0123456789; select @d')
            self.assertEqual(value, cur.fetchone()[0])
            with self.assertRaisesRegex(pyodbc.Error, r'\(8115\)'):
                cur.execute('declare @m money; set @m = 922337203685477.5808; select @m').fetchall()


if __name__ == '__main__':
    unittest.main()
