"""Ordinary T-SQL answered as a server answers it, checked through FreeTDS's
tsql and ODBC driver (clients nobody here wrote): optional INTO and FROM,
the object catalog scripts test for existence, the server's arithmetic and
date errors (after the columns of the query that meets them), the
NULL-elimination warning, RAISERROR with variables; and no statement text,
however broken, costs the connection."""

import re
import unittest

import pyodbc

from emulator_fixture import Emulator
from tds_client import RawClient, done_tokens, payload_of

TDS_VERSIONS = ('7.0', '4.2')
MSG = re.compile(r'Msg (\d+) \(severity (\d+), state (\d+)\)')

# (set-up, statement, expected (number, severity, state))
ERRORS = [
    ('', 'select 1/0', (8134, 16, 1)),
    ('create table #d (a int, b int); insert #d values (4, 0)', 'select a % b from #d', (8134, 16, 1)),
    ('', 'select cast(300 as tinyint)', (220, 16, 2)),
    ('', 'select convert(smallint, 40000)', (220, 16, 2)),
    ('', 'select cast(3000000000 as int)', (8115, 16, 2)),
    ('declare @i int', 'set @i = 2147483647; set @i = @i + 1', (8115, 16, 2)),
    ('create table #o (t tinyint)', 'insert #o values (256)', (220, 16, 2)),
    ('create table #p (i int)', 'insert #p values (1); update #p set i = 2147483648', (8115, 16, 2)),
    ('', "select dateadd(year, 9000, '2000-01-01')", (517, 16, 1)),
    ('', "select dateadd(day, -1, '1753-01-01')", (517, 16, 1)),
    ('', "select cast('2020-13-45' as datetime)", (242, 16, 3)),  # a numeric date, no such month
    ('create table #w (d datetime)', "insert #w values ('not a date')", (241, 16, 1)),
    ('', 'if exists (select * from no_such_table) print 1', (208, 16, 1)),
    ('', 'while exists (select * from no_such_table) print 1', (208, 16, 1)),
    ('create table #n (a int); insert #n values (null); insert #n values (2)', 'select sum(a) from #n', (8153, 10, 1)),
    ('declare @s int, @st int; select @s = 16, @st = 3', "raiserror('failed %d', @s, @st, 7)", (50000, 16, 3)),
    ('create table #t8 (s varchar(5))', "insert #t8 values ('abcdefg')", (8152, 16, 14)),
    ('create table #t9 (b varbinary(2)); insert #t9 values (0x01)', 'update #t9 set b = 0x010203', (8152, 16, 14)),
]


def run_tsql(emu, batches, tds):
    """One tsql session running each batch, then a marker query after it."""
    script = ''.join("%s\ngo\nselect 'alive%d'\ngo\n" % (b, i) for i, b in enumerate(batches))
    rc, out, err = emu.tsql(script, tds=tds, timeout=120)
    return rc, out, [tuple(int(x) for x in m) for m in MSG.findall(err)]


class TsqlAnswersTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.emu = Emulator('--version', '9').start()

    @classmethod
    def tearDownClass(cls):
        cls.emu.stop()

    def test_server_errors_carry_number_class_and_state_and_the_session_lives(self):
        batches = [('%s; %s' % (setup, stmt)) if setup else stmt for setup, stmt, _ in ERRORS]
        for tds in TDS_VERSIONS:
            with self.subTest(tds=tds):
                rc, out, msgs = run_tsql(self.emu, batches, tds)
                self.assertEqual(msgs, [want for _, _, want in ERRORS], out)
                for i in range(len(batches)):
                    self.assertIn('alive%d' % i, out)

    def test_optional_into_and_from_and_the_object_catalog(self):
        setup = ["create table tq_items (a int)\n"
                 "insert tq_items values (1)\ninsert tq_items values (2)\ndelete tq_items where a = 1\n",
                 "create procedure tq_proc as select 1\n"]
        batch = ("select count(*) from tq_items\n"
                 "select name, rtrim(xtype) from sysobjects where name like 'tq%' order by name\n"
                 "select name, type_desc from sys.objects where name like 'tq%' order by name\n"
                 "select name from sys.tables where name = 'tq_items'\n"
                 "if exists (select * from dbo.sysobjects where id = object_id(N'[dbo].[tq_items]') "
                 "and objectproperty(id, N'IsUserTable') = 1) select 'table exists'\n"
                 "if object_id('tq_proc', 'P') is not null select 'proc exists'\n"
                 "if object_id('no_such') is null select 'no such object'\n"
                 "drop table tq_items\ndrop procedure tq_proc\n")
        for tds in TDS_VERSIONS:
            with self.subTest(tds=tds):
                rc, out, msgs = run_tsql(self.emu, setup + [batch], tds)
                self.assertEqual(msgs, [])
                for want in ('\n1\n', 'tq_items\tU', 'tq_proc\tP', 'tq_items\tUSER_TABLE',
                             'tq_proc\tSQL_STORED_PROCEDURE', 'table exists', 'proc exists', 'no such object'):
                    self.assertIn(want, out)

    def test_arithmetic_keeps_server_semantics(self):
        rc, out, msgs = run_tsql(self.emu, ['select 7/2, -7/2, 7%3, 2*3/4, 1.0/4'], '7.0')
        self.assertEqual(msgs, [])
        self.assertIn('3\t-3\t1\t1\t0.25', out)

    def test_plus_beside_a_text_call_or_parenthesised_text_concatenates(self):
        # The operand's type decides, not the token next to '+': a call that
        # gives text or a parenthesised text concatenates; numbers still add.
        c = self.emu.pyodbc_connect(tds='7.0')
        cur = c.cursor()
        cur.execute("create table #pc (s varchar(5), n int); insert #pc values ('x', 2)")
        for stmt, want in (("select upper('a' --c\n) + ('b'\n)", 'Ab'),
                           ("select ('a') + ('b')", 'ab'),
                           ("select upper('a') + upper('b')", 'AB'),
                           ("select cast(1 as varchar(5)) + ((N'x'))", '1x'),
                           ("select ltrim(s) + (rtrim(s)) from #pc", 'xx'),
                           ("select (1) + (2)", 3),
                           ("select (n) + len('abc') from #pc", 5)):
            with self.subTest(stmt=stmt):
                self.assertEqual(cur.execute(stmt).fetchone()[0], want)
        c.close()

    def test_comments_are_read_as_the_server_reads_them(self):
        # Block comments nest, a line comment ends at CR or LF, and a block
        # comment left open fails the batch.
        c = self.emu.pyodbc_connect(tds='7.0')
        cur = c.cursor()
        self.assertEqual(list(cur.execute("select 1 /* a /* b */ , 2 */, 3").fetchone()), [1, 3])
        self.assertEqual(list(cur.execute("select 1 -- a\r, 2").fetchone()), [1, 2])
        with self.assertRaises(pyodbc.Error) as cm:
            cur.execute("select 1 /* a /* b */ c").fetchall()
        self.assertIn('(113)', str(cm.exception))
        self.assertEqual(cur.execute('select 42').fetchone()[0], 42)
        c.close()

    def test_errors_reach_an_odbc_client_with_the_connection_alive(self):
        for tds in TDS_VERSIONS:
            with self.subTest(tds=tds):
                c = self.emu.pyodbc_connect(tds=tds)
                cur = c.cursor()
                for stmt, number in (('select 1/0', 8134), ("select cast('x' as datetime)", 241),
                                     ('if exists (select * from no_such_table) print 1', 208)):
                    with self.assertRaises(pyodbc.Error) as cm:
                        cur.execute(stmt).fetchall()
                    if tds == '7.0':
                        self.assertIn('(%d)' % number, str(cm.exception))
                    self.assertEqual(cur.execute('select 42').fetchone()[0], 42)
                c.close()

    def test_a_batch_with_a_syntax_error_runs_nothing(self):
        # A server compiles the whole batch first: the inserts before the
        # broken statement never run. A missing table is no syntax error:
        # the statements before it run.
        for tds in TDS_VERSIONS:
            with self.subTest(tds=tds):
                c = self.emu.pyodbc_connect(tds=tds)
                c.autocommit = True
                cur = c.cursor()
                table = 'tq_syntax_%s' % tds.replace('.', '')
                cur.execute('create table %s (a int)' % table)
                for broken in ('select * frm %s where', 'update %s set a = = 1', 'delete from %s where a in (1'):
                    with self.assertRaises(pyodbc.Error):
                        cur.execute('insert %s values (1)\ninsert %s values (2)\n' % (table, table) +
                                    broken % table).fetchall()
                    self.assertEqual(cur.execute('select count(*) from %s' % table).fetchone()[0], 0)
                try:
                    cur.execute('insert %s values (1)\nselect * from tq_no_such_table' % table)
                    while cur.nextset():
                        pass
                except pyodbc.Error:
                    pass
                self.assertEqual(cur.execute('select count(*) from %s' % table).fetchone()[0], 1)
                c.close()

    def test_declared_lengths_refuse_or_cut_as_ansi_warnings_say(self):
        # With ANSI_WARNINGS on a value longer than its column is refused
        # (trailing blanks of character data aside), nothing stored; with it
        # off the value is cut to the column.
        for tds in TDS_VERSIONS:
            with self.subTest(tds=tds):
                c = self.emu.pyodbc_connect(tds=tds)
                cur = c.cursor()
                cur.execute('create table #dl (v varchar(5) null, n nvarchar(3) null, b varbinary(2) null)')
                for stmt in ("insert #dl (v) values ('abcdefg')", "insert #dl (n) values ('abcd')",
                             'insert #dl (b) values (0x010203)'):
                    with self.assertRaises(pyodbc.Error, msg=stmt):
                        cur.execute(stmt)
                self.assertEqual(cur.execute('select count(*) from #dl').fetchone()[0], 0)
                cur.execute("insert #dl (v, n, b) values ('abc     ', 'xyz', 0x0102)")
                cur.execute('set ansi_warnings off')
                cur.execute("insert #dl (v, n, b) values ('abcdefg', 'abcd', 0x010203)")
                cur.execute('set ansi_warnings on')
                rows = [tuple(r) for r in cur.execute('select v, n, b from #dl').fetchall()]
                self.assertEqual(rows, [('abc  ', 'xyz', b'\x01\x02'), ('abcde', 'abc', b'\x01\x02')])
                c.close()

    def test_an_error_met_computing_rows_follows_the_columns(self):
        # A query's columns are described before its rows are computed: a
        # division by zero comes after them. An error of the text (an unknown
        # table) comes alone.
        for tds7 in (True, False):
            with self.subTest(tds7=tds7):
                client = RawClient(self.emu.port)
                client.login7() if tds7 else client.login42()
                client.batch('create table #z (a int, b int) insert #z values (1, 0)', tds7)
                first = payload_of(client.batch('select a / b from #z', tds7))
                self.assertEqual(first[0], 0x81 if tds7 else 0xA0, first.hex())
                self.assertIn(b'\xaa', first)
                self.assertTrue(done_tokens(first)[-1][1] & 2, first.hex())
                alone = payload_of(client.batch('select * from no_such_table', tds7))
                self.assertEqual(alone[0], 0xAA, alone.hex())
                client.close()


# Statements a server refuses; each must be answered with an error and leave
# the session usable.
MALFORMED = [
    'select (', 'selec 1', 'insert', 'update no_such set', 'create table', 'select * from', 'if', 'while',
    'declare @', "select 'unterminated", 'select [unterminated', 'select 1 +', 'raiserror(', 'set',
    'drop table no_such', 'select * from sysobjects where', 'alter table no_such add c int',
    'select 1 from no_such', 'merge into x using y on 1 = 1', 'select cast(1 as no_such_type)',
    "waitfor delay 'zz'", 'use', 'select N\'', 'select {fn no_such(1)}', 'select ' + '(' * 2000 + '1' + ')' * 2000,
    'exec no_such_procedure', 'select 1 where', 'delete', 'case when', 'begin', 'end', 'else',
    'select x from (select 1)', 'create procedure', 'fetch next from no_such', "insert #none values ('a')",
    'select \x01\x02', 'select convert(int)', 'select dateadd(no_such_part, 1, getdate())',
]


class MalformedTextTest(unittest.TestCase):
    def test_every_refused_statement_gets_an_error_and_the_session_lives(self):
        with Emulator('--version', '9') as emu:
            for tds7 in (True, False):
                with self.subTest(tds7=tds7):
                    client = RawClient(emu.port)
                    client.login7() if tds7 else client.login42()
                    texts = [t.encode('utf-16-le' if tds7 else 'latin-1') for t in MALFORMED]
                    texts.append(b'\x00\xd8s\x00' if tds7 else b'\xff\xfe')  # not text at all
                    for raw in texts:
                        client.send(1, raw)
                        done = done_tokens(payload_of(client.read_reply()))
                        self.assertTrue(done and any(status & 2 for _, status, _, _ in done), raw)
                        self.assertIn(b'alive', payload_of(client.batch("select 'alive'", tds7)), raw)
                    client.close()


if __name__ == '__main__':
    unittest.main()
