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


class OnOneEmulator(unittest.TestCase):
    """One emulator for the tests of a class."""

    @classmethod
    def setUpClass(cls):
        cls.emu = Emulator().start()

    @classmethod
    def tearDownClass(cls):
        cls.emu.stop()


class ExactNumbersTest(OnOneEmulator):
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


# Table columns at the edges of their types: (column type, values that must
# come back exactly, a neighbour a double cannot tell from the first).
COLUMNS = [
    ('decimal(19,10)', [D('922337203.6854775807'), D('-922337203.6854775807'), D('0.0000000001')],
     D('922337203.6854775806')),
    ('decimal(38,0)', [D('9' * 38), D('-' + '9' * 38), D('12345678901234567890')], D('9' * 37 + '8')),
    ('decimal(38,10)', [D('1234567890123456789012345678.0123456789'), D('-0.1234567891')],
     D('1234567890123456789012345678.0123456788')),
    ('money', [D('922337203685477.5807'), D('-922337203685477.5808'), D('0.0001')], D('922337203685477.5806')),
    ('smallmoney', [D('214748.3647'), D('-214748.3648')], D('214748.3646')),
]


class ExactColumnsTest(OnOneEmulator):
    """Decimal and money table columns keep every digit however a value
    arrives, compare and order as numbers, and refuse what the server
    refuses."""

    def table(self, cur, name, typ):
        cur.execute('create table %s (id int, v %s null)' % (name, typ))
        self.addCleanup(lambda: cur.execute('drop table %s' % name))

    def test_values_are_stored_exactly_as_literals_parameters_and_updates(self):
        with self.emu.pyodbc_connect(tds='7.0') as c:
            cur = c.cursor()
            for n, (typ, values, neighbour) in enumerate(COLUMNS):
                with self.subTest(type=typ):
                    name = 'exact_store_%d' % n
                    self.table(cur, name, typ)
                    for i, v in enumerate(values):
                        cur.execute('insert into %s values (%d, %s)' % (name, i, v))
                        cur.execute('insert into %s values (?, ?)' % name, 100 + i, v)
                    cur.execute('insert into %s values (200, 0)' % name)
                    cur.execute('update %s set v = %s where id = 200' % (name, neighbour))
                    cur.execute('insert into %s values (201, cast(%s as %s))' % (name, neighbour, typ))
                    rows = cur.execute('select id, v from %s order by id' % name).fetchall()
                    want = [(i, v) for i, v in enumerate(values)] + \
                        [(100 + i, v) for i, v in enumerate(values)] + [(200, neighbour), (201, neighbour)]
                    self.assertEqual(want, [(r[0], r[1]) for r in rows])

    def test_values_compare_and_order_as_numbers(self):
        with self.emu.pyodbc_connect(tds='7.0') as c:
            cur = c.cursor()
            for n, (typ, values, neighbour) in enumerate(COLUMNS):
                with self.subTest(type=typ):
                    name = 'exact_cmp_%d' % n
                    self.table(cur, name, typ)
                    small = [D(10), D('9.5'), D(-100), D(0)]
                    every = small + values + [neighbour]
                    for i, v in enumerate(every):
                        cur.execute('insert into %s values (?, ?)' % name, i, v)
                    cur.execute('insert into %s values (99, null)' % name)
                    first = values[0]
                    self.assertEqual([4], [r[0] for r in cur.execute(
                        'select id from %s where v = %s' % (name, first))])
                    self.assertEqual([4], [r[0] for r in cur.execute(
                        'select id from %s where v = ?' % name, first)])
                    self.assertEqual([0], [r[0] for r in cur.execute(
                        'select id from %s where v = 10.00' % name)])
                    self.assertEqual(sorted(i for i, v in enumerate(every) if v > 9), sorted(r[0] for r in cur.execute(
                        'select id from %s where v > 9' % name)))
                    order = [i for i, _ in sorted(enumerate(every), key=lambda p: p[1])]
                    self.assertEqual(order, [r[0] for r in cur.execute(
                        'select id from %s where v is not null order by v' % name)])
                    self.assertEqual((max(every), min(every)), tuple(cur.execute(
                        'select max(v), min(v) from %s' % name).fetchone()))

    def test_values_past_a_column_are_refused_and_nothing_is_stored(self):
        cases = [
            ('decimal(3,1)', '100'),
            ('decimal(38,0)', '1' + '0' * 38),
            ('money', '922337203685477.5808'),
            ('smallmoney', '-214748.3649'),
            ('decimal(5,2)', "'abc'"),
        ]
        with self.emu.pyodbc_connect(tds='7.0') as c:
            cur = c.cursor()
            for n, (typ, literal) in enumerate(cases):
                with self.subTest(type=typ, value=literal):
                    name = 'exact_refuse_%d' % n
                    self.table(cur, name, typ)
                    number = 8114 if literal.startswith("'") else 8115
                    with self.assertRaisesRegex(pyodbc.Error, r'\(%d\)' % number):
                        cur.execute('insert into %s values (1, %s)' % (name, literal))
                    self.assertEqual(0, cur.execute('select count(*) from %s' % name).fetchone()[0])

    def test_columns_added_later_are_kept_alike(self):
        with self.emu.pyodbc_connect(tds='7.0') as c:
            cur = c.cursor()
            self.table(cur, 'exact_added', 'int')
            cur.execute('alter table exact_added add m money null, d decimal(38,0) null')
            cur.execute('insert into exact_added values (1, 2, 922337203685477.5807, %s)' % ('9' * 38))
            self.assertEqual((D('922337203685477.5807'), D('9' * 38)),
                             tuple(cur.execute('select m, d from exact_added').fetchone()))
            with self.assertRaisesRegex(pyodbc.Error, r'\(8115\)'):
                cur.execute('insert into exact_added (id, m) values (2, 922337203685477.5808)')

    def test_a_key_column_compares_values_not_their_text(self):
        with self.emu.pyodbc_connect(tds='7.0') as c:
            cur = c.cursor()
            cur.execute('create table exact_key (k decimal(10,2) primary key)')
            self.addCleanup(lambda: cur.execute('drop table exact_key'))
            cur.execute('insert into exact_key values (1.5)')
            with self.assertRaisesRegex(pyodbc.Error, r'\(2627\)'):
                cur.execute("insert into exact_key values ('1.50')")
            self.assertEqual([D('1.50')], [r[0] for r in cur.execute('select k from exact_key')])


if __name__ == '__main__':
    unittest.main()
