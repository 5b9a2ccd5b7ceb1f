"""Statements with parameters from a real ODBC client: pyodbc sends each of
them through SQLPrepare and SQLExecute. Values of the common Python types go
in and come back unchanged, executemany repeats one prepared statement, and
the prepared handles are released when the connection closes."""

import datetime
import decimal
import os
import unittest

import pyodbc

from emulator_fixture import Emulator, ensure_odbc_ini


def connect(emu, *extra):
    ensure_odbc_ini()
    cs = 'DRIVER={marl27};ADDRESS=127.0.0.1,%d;UID=sa;PWD=pw;%s' % (emu.port, ''.join(extra))
    # Connection attribute 1061 = 1: wide buffers hold UTF-16, which is what
    # pyodbc puts in them (statement text and str parameters alike).
    conn = pyodbc.connect(cs, autocommit=True, attrs_before={1061: 1})
    conn.setdecoding(pyodbc.SQL_WCHAR, encoding='utf-16le', ctype=pyodbc.SQL_WCHAR)
    conn.setdecoding(pyodbc.SQL_CHAR, encoding='latin-1')
    return conn


def held_handles(emu):
    """Prepared handles the emulator gave out and nobody released."""
    conn = connect(emu)
    try:
        return conn.cursor().execute('exec tds_prepared_count').fetchone()[0]
    finally:
        conn.close()


ROWS = [
    (1, 2 ** 40, 2.5, decimal.Decimal('12.34'), 'plain', 'wide \u00e9\u20ac', b'\x00\x01\xff',
     datetime.datetime(2001, 2, 3, 4, 5, 6)),
    (2, -7, -0.125, decimal.Decimal('-0.01'), "it's", '', b'', datetime.datetime(1999, 12, 31, 23, 59, 59)),
    (3, None, None, None, None, None, None, None),
]


@unittest.skipUnless(os.environ.get('ODBCSYSINI'), 'needs the build tree ini files')
class PreparedThroughPyodbcTest(unittest.TestCase):
    def setUp(self):
        self.emu = Emulator(log=True)
        self.emu.start()
        self.conn = connect(self.emu)
        self.cur = self.conn.cursor()
        self.cur.execute('create table pv (i int, b bigint, f float, d decimal(10,2), s varchar(40), '
                         'w nvarchar(40), v varbinary(20), t datetime)')

    def tearDown(self):
        self.conn.close()
        self.emu.stop()

    def insert_rows(self):
        for row in ROWS:
            self.cur.execute('insert into pv values (?, ?, ?, ?, ?, ?, ?, ?)', *row)
            self.assertEqual(1, self.cur.rowcount)

    def test_values_of_each_type_round_trip(self):
        self.insert_rows()
        got = [tuple(r) for r in self.cur.execute('select i, b, f, d, s, w, v, t from pv order by i')]
        self.assertEqual(ROWS, got)
        # Parameters in a WHERE clause, one prepared statement run with each value.
        for row in ROWS[:2]:
            for column, value in zip(('i', 'b', 'f', 'd', 's', 'w', 'v', 't'), row):
                with self.subTest(column=column, value=value):
                    found = self.cur.execute('select i from pv where %s = ?' % column, value).fetchall()
                    self.assertEqual([(row[0],)], [tuple(r) for r in found])

    def test_update_and_delete_report_their_row_counts(self):
        self.insert_rows()
        self.cur.execute('update pv set s = ?, f = ? where i >= ?', 'changed', 9.75, 2)
        self.assertEqual(2, self.cur.rowcount)
        self.assertEqual([('plain', 2.5), ('changed', 9.75), ('changed', 9.75)],
                         [tuple(r) for r in self.cur.execute('select s, f from pv order by i')])
        self.cur.execute('delete from pv where i = ? or s = ?', 1, 'nothing')
        self.assertEqual(1, self.cur.rowcount)
        self.cur.execute('delete from pv where i = ?', 99)
        self.assertEqual(0, self.cur.rowcount)
        self.assertEqual([(2,), (3,)], [tuple(r) for r in self.cur.execute('select i from pv order by i')])

    def test_executemany_with_and_without_fast_executemany(self):
        for fast in (False, True):
            with self.subTest(fast_executemany=fast):
                self.cur.execute('delete from pv')
                self.cur.fast_executemany = fast
                rows = [(n, n * 10, 'row %d' % n) for n in range(1, 8)] + [(8, None, None)]
                self.cur.executemany('insert into pv (i, b, s) values (?, ?, ?)', rows)
                self.cur.fast_executemany = False
                got = [tuple(r) for r in self.cur.execute('select i, b, s from pv order by i')]
                self.assertEqual(rows, got)

    def test_executemany_prepares_once(self):
        """pyodbc binds every row afresh, with the same definitions: the plan
        stays, so each row after the first is one sp_execute."""
        self.cur.fast_executemany = False
        before = len(self.emu.requests())
        rows = [(n, 'name %02d' % n) for n in range(20)]  # one length: one definition
        self.cur.executemany('insert into pv (i, s) values (?, ?)', rows)
        sent = self.emu.requests()[before:]
        self.assertEqual(1, sum('rpc sp_prepare ' in line for line in sent), sent)
        self.assertEqual(0, sum('sp_unprepare' in line for line in sent), sent)
        self.assertEqual(len(rows), sum('rpc sp_execute ' in line for line in sent), sent)
        got = [tuple(r) for r in self.cur.execute('select i, s from pv order by i')]
        self.assertEqual(rows, got)

    def test_fast_executemany_after_execute_stores_whole_values(self):
        """pyodbc keeps the statement prepared by execute() for an
        executemany() of the same text, and with fast_executemany describes
        its parameters first and binds the sizes described: the plan made for
        the first value's length (or precision) does not fit those, so the
        statement is prepared again and every value is stored whole."""
        self.cur.execute('create table pg (id int, s nvarchar(30), n numeric(10,0))')
        sql = 'insert into pg values (?, ?, ?)'
        before = len(self.emu.requests())
        self.cur.execute(sql, 0, 'a', decimal.Decimal('7'))
        self.cur.fast_executemany = True
        rows = [(n, 'long text number %d' % n, decimal.Decimal(1234567890 - n)) for n in range(1, 31)]
        self.cur.executemany(sql, rows)
        self.cur.fast_executemany = False
        sent = self.emu.requests()[before:]
        got = [tuple(r) for r in self.cur.execute('select id, s, n from pg order by id')]
        self.assertEqual([(0, 'a', decimal.Decimal('7'))] + rows, got)
        self.assertEqual(2, sum('rpc sp_prepare ' in line for line in sent), sent)
        self.assertEqual(1, sum('rpc sp_unprepare ' in line for line in sent), sent)

    def test_repeated_execute_holds_one_handle_released_at_close(self):
        for n in range(5):
            self.assertEqual(n + 1, self.cur.execute('select ? + 1', n).fetchone()[0])
        self.assertGreaterEqual(sum('rpc sp_prepare ' in line for line in self.emu.requests()), 1)
        self.assertEqual(1, held_handles(self.emu))
        self.conn.close()
        self.assertEqual(0, held_handles(self.emu))
        self.conn = connect(self.emu)


@unittest.skipUnless(os.environ.get('ODBCSYSINI'), 'needs the build tree ini files')
class DateTimeParametersThroughPyodbcTest(unittest.TestCase):
    """fast_executemany binds what SQLDescribeParam answers: a datetime2
    column is described as a timestamp with its fraction digits whatever
    the INSERT's form, so its value is stored with its microseconds."""

    def setUp(self):
        self.emu = Emulator('--version', '10', log=True)
        self.emu.start()
        self.conn = connect(self.emu, 'ReportDateTimeType=1;')
        self.cur = self.conn.cursor()
        self.cur.execute('create table dt2 (k int, a varchar(10), d datetime2(7))')

    def tearDown(self):
        self.conn.close()
        self.emu.stop()

    def test_datetime2_fraction_survives_fast_executemany(self):
        value = datetime.datetime(2024, 5, 6, 23, 59, 59, 123456)
        forms = ['insert into dt2 values (?, ?, ?)', 'insert into dt2 (k, a, d) values (?, ?, ?)']
        for k, sql in enumerate(forms):
            with self.subTest(sql=sql):
                self.cur.fast_executemany = True
                self.cur.executemany(sql, [(k, 'x', value)])
                self.cur.fast_executemany = False
                got = self.cur.execute('select convert(varchar(30), d) from dt2 where k = ?', k).fetchone()[0]
                self.assertEqual('2024-05-06 23:59:59.1234560', got.replace('T', ' '))


TRIGGER_ERROR = {'error': {'number': 50000, 'text': 'no rows for t', 'class': 16, 'proc': 'trg_t', 'line': 3}}
TRIGGER_PRINT = {'info': {'number': 0, 'text': 'one row inserted', 'class': 0, 'proc': 'trg_t'}}
STATEMENT_END = [{'doneinproc': {'status': 1, 'cmd': 0}},
                 {'doneinproc': {'status': 17, 'cmd': 195, 'count': 1}},
                 {'returnstatus': 0}, {'doneproc': {'status': 0, 'cmd': 224}}]


@unittest.skipUnless(os.environ.get('ODBCSYSINI'), 'needs the build tree ini files')
class TriggerMessagesThroughPyodbcTest(unittest.TestCase):
    """An insert whose trigger raises an error, then one whose trigger
    prints, each answered by the server as sp_execute's reply: the error is
    raised, the connection stays free for its other cursors, and the row
    count of the insert is seen."""

    def setUp(self):
        script = {'default': 'sql', 'rules': [
            {'match': {'type': 'rpc', 'proc': 'sp_execute'}, 'times': 2, 'reply': [TRIGGER_ERROR] + STATEMENT_END},
            {'match': {'type': 'rpc', 'proc': 'sp_execute'}, 'reply': [TRIGGER_PRINT] + STATEMENT_END},
        ]}
        self.emu = Emulator(script=script, log=True)
        self.emu.start()
        self.conn = connect(self.emu)

    def tearDown(self):
        self.conn.close()
        self.emu.stop()

    def test_errors_and_row_counts_of_an_insert_with_a_trigger(self):
        cur = self.conn.cursor()
        cur.execute('create table t (a int)')
        for n in (1, 2):
            with self.subTest(execution=n):
                with self.assertRaises(pyodbc.Error) as raised:
                    cur.execute('insert into t values (?)', n)
                self.assertIn('no rows for t', str(raised.exception))
                self.assertEqual(1, self.conn.cursor().execute('select 1').fetchone()[0])
        cur.execute('insert into t values (?)', 3)
        self.assertEqual(1, cur.rowcount)
        self.assertEqual(1, sum('rpc sp_prepare ' in line for line in self.emu.requests()))


AUDIT_ROWS = {'doneinproc': {'status': 17, 'cmd': 195, 'count': 7}}
ROLLED_BACK = {'error': {'number': 3609, 'class': 16,
                         'text': 'The transaction ended in the trigger. The batch has been aborted.'}}


@unittest.skipUnless(os.environ.get('ODBCSYSINI'), 'needs the build tree ini files')
class TriggerThatWritesThenRollsBackTest(unittest.TestCase):
    """A trigger that writes its audit rows, then raises and rolls back:
    execute() raises with both messages, as a prepared statement and as a
    batch, and the connection stays free."""

    def setUp(self):
        trigger = [AUDIT_ROWS, TRIGGER_ERROR, {'doneinproc': {'status': 1, 'cmd': 0}}, ROLLED_BACK]
        script = {'default': 'sql', 'rules': [
            {'match': {'type': 'rpc', 'proc': 'sp_execute'},
             'reply': trigger + [{'doneinproc': {'status': 19, 'cmd': 195, 'count': 1}},
                                 {'returnstatus': 0}, {'doneproc': {'status': 2, 'cmd': 224}}]},
            {'match': {'type': 'query', 'contains': 'insert into t values (9)'},
             'reply': trigger + [{'done': {'status': 18, 'cmd': 195, 'count': 1}}]},
        ]}
        self.emu = Emulator(script=script, log=True)
        self.emu.start()
        self.conn = connect(self.emu)

    def tearDown(self):
        self.conn.close()
        self.emu.stop()

    def test_execute_raises(self):
        cur = self.conn.cursor()
        cur.execute('create table t (a int)')
        for form, run in (('prepared', lambda: cur.execute('insert into t values (?)', 1)),
                          ('batch', lambda: cur.execute('insert into t values (9)'))):
            with self.subTest(form=form):
                with self.assertRaises(pyodbc.Error) as raised:
                    run()
                self.assertIn('no rows for t', str(raised.exception))
                self.assertNotEqual(7, cur.rowcount)
                self.assertEqual(1, self.conn.cursor().execute('select 1').fetchone()[0])


if __name__ == '__main__':
    unittest.main()
