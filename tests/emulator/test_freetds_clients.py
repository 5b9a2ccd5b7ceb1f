"""The emulator proven with clients nobody here wrote: FreeTDS tsql and the
FreeTDS ODBC driver (through unixODBC, pyodbc and a ctypes binding), over
TDS 7.0 and 4.2."""

import datetime
import decimal
import threading
import time
import unittest

import pyodbc

import odbc_ctypes as oc
from emulator_fixture import Emulator, ensure_odbc_ini

TDS_VERSIONS = ('7.0', '4.2')


class EmulatorCase(unittest.TestCase):
    ARGS = ('--version', '9', '--user', 'sa:secret', '--databases', 'testdb')

    @classmethod
    def setUpClass(cls):
        cls.emu = Emulator(*cls.ARGS, log=True).start()

    @classmethod
    def tearDownClass(cls):
        cls.emu.stop()

    def connect(self, tds, **kw):
        kw.setdefault('password', 'secret')
        return self.emu.pyodbc_connect(tds=tds, **kw)


class LoginTest(EmulatorCase):
    def test_tsql_logs_in_and_runs_a_batch(self):
        for tds in TDS_VERSIONS:
            with self.subTest(tds=tds):
                rc, out, err = self.emu.tsql("select 'ok' as answer, @@servername", tds=tds, password='secret')
                self.assertEqual(rc, 0, err)
                self.assertIn('ok\tMARLEMU', out)

    def test_login_failures_carry_the_server_error(self):
        cases = [
            ({'password': 'wrong'}, '18456', "Login failed for user 'sa'"),
            # 7.0 names the database in the login; FreeTDS on 4.2 sends USE.
            ({'database': 'nosuchdb'}, '4060', 'nosuchdb'),
        ]
        for tds in TDS_VERSIONS:
            for kw, number, text in cases:
                with self.subTest(tds=tds, number=number):
                    with self.assertRaises(pyodbc.Error) as cm:
                        self.connect(tds, **kw)
                    self.assertIn(text, str(cm.exception))
                    self.assertIn('(%s)' % number if tds == '7.0' else '', str(cm.exception))

    def test_login_database_and_use_switch_the_current_database(self):
        for tds in TDS_VERSIONS:
            with self.subTest(tds=tds):
                c = self.connect(tds, database='testdb')
                self.assertEqual(c.getinfo(pyodbc.SQL_DATABASE_NAME), 'testdb')
                c.cursor().execute('use master')
                self.assertEqual(c.getinfo(pyodbc.SQL_DATABASE_NAME), 'master')
                with self.assertRaises(pyodbc.Error) as cm:
                    c.cursor().execute('use nowhere')
                self.assertIn("Database 'nowhere' does not exist", str(cm.exception))
                c.close()

    def test_concurrent_connections_see_shared_data(self):
        setup = self.connect('7.0')
        setup.cursor().execute('create table shared_counts(n int)')
        errors = []

        def worker(k):
            try:
                c = self.connect(TDS_VERSIONS[k % 2])
                for _ in range(5):
                    c.cursor().execute('insert into shared_counts values (?)', k)
                c.close()
            except Exception as e:  # reported below
                errors.append(e)

        threads = [threading.Thread(target=worker, args=(k,)) for k in range(8)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(60)
        self.assertEqual(errors, [])
        self.assertEqual(setup.cursor().execute('select count(*) from shared_counts').fetchone()[0], 40)


class BatchTest(EmulatorCase):
    def test_multiple_results_row_counts_and_messages(self):
        for tds in TDS_VERSIONS:
            with self.subTest(tds=tds):
                c = self.connect(tds)
                cur = c.cursor()
                t = 'multi_' + tds[0]
                cur.execute('create table %s (id int identity(1,1), name varchar(20))' % t)
                cur.execute("insert into %s (name) values ('a') insert into %s (name) values ('b')" % (t, t))
                cur.execute("update %s set name = 'z' where id >= 1" % t)
                self.assertEqual(cur.rowcount, 2)
                cur.execute("select id, name from %s order by id select count(*) from %s print 'done here'" % (t, t))
                self.assertEqual([tuple(r) for r in cur.fetchall()], [(1, 'z'), (2, 'z')])
                self.assertTrue(cur.nextset())
                self.assertEqual(cur.fetchone()[0], 2)
                cur.execute('select @@identity, @@rowcount')
                self.assertEqual(cur.fetchone()[0], 2)

    def test_errors_keep_number_and_text_and_the_batch_continues(self):
        for tds in TDS_VERSIONS:
            with self.subTest(tds=tds):
                cur = self.connect(tds).cursor()
                for sql, text in [
                    ('select * from missing_table', "Invalid object name 'missing_table'"),
                    ("raiserror('custom failure %d', 16, 3, 42)", 'custom failure 42'),
                    ('commit', 'no corresponding BEGIN TRANSACTION'),
                    ("select 'unterminated", 'Unclosed quotation mark'),
                ]:
                    with self.assertRaises(pyodbc.Error) as cm:
                        cur.execute(sql)
                    self.assertIn(text, str(cm.exception))

    def test_severity_20_error_closes_the_connection(self):
        c = self.connect('7.0')
        with self.assertRaises(pyodbc.Error) as cm:
            c.cursor().execute("raiserror('fatal trouble', 20, 1) with log")
        self.assertIn('fatal trouble', str(cm.exception))
        with self.assertRaises(pyodbc.Error):
            c.cursor().execute('select 1').fetchall()

    def test_transactions_roll_back(self):
        for tds in TDS_VERSIONS:
            with self.subTest(tds=tds):
                c = self.connect(tds, autocommit=False)
                cur = c.cursor()
                t = 'txn_' + tds[0]
                cur.execute('create table %s (n int)' % t)
                c.commit()
                cur.execute('insert into %s values (1)' % t)
                c.rollback()
                cur.execute('insert into %s values (2)' % t)
                c.commit()
                self.assertEqual([r[0] for r in cur.execute('select n from %s' % t).fetchall()], [2])

    def test_tsql_layer(self):
        # (batch, every result set's rows)
        cases = [
            ('declare @i int set @i = 0 while @i < 5 set @i = @i + 1 select @i', [[(5,)]]),
            ("declare @s varchar(20) select @s = 'abc' select @s + 'd', N'x' + N'y'", [[('abcd', 'xy')]]),
            ("if 1 = 0 select 'a' else select 'b'", [[('b',)]]),
            ("if exists (select 1) begin select 'x' select 'y' end", [[('x',)], [('y',)]]),
            ('select top 2 n from (select 1 n union all select 2 union all select 3) t order by n desc',
             [[(3,), (2,)]]),
            ("select isnull(null, 'z'), len('abc  '), left('hello', 2), {fn ucase('q')}", [[('z', 3, 'he', 'Q')]]),
            ("select cast('2024-01-02 10:11:12' as datetime), convert(varchar(5), 123456)",
             [[(datetime.datetime(2024, 1, 2, 10, 11, 12), '12345')]]),
            ('select 1.5, 12345678901, -3, 0x0a0b, $12.5',
             [[(decimal.Decimal('1.5'), decimal.Decimal('12345678901'), -3, b'\n\x0b', decimal.Decimal('12.5'))]]),
            ('create table #tmp (a int) insert into #tmp values (4) select a from #tmp with (nolock) where a = 4',
             [[(4,)]]),
            ("select [my col] = 5, upper('q') as other", [[(5, 'Q')]]),
            ("exec ('select 99') print 'note'", [[(99,)]]),
            ("select {fn concat('a','b')}, {fn locate('l','hello')}, {fn insert('abcdef',2,3,'X')}, {fn soundex('Robert')}",
             [[('ab', 3, 'aXef', 'R163')]]),
            ("select {fn timestampadd(SQL_TSI_DAY, 3, '2024-01-30')}, {fn dayname('2024-03-05')}, "
             "datediff(dd, '2024-01-01', '2024-03-01'), dateadd(mm, 1, '2024-01-31')",
             [[(datetime.datetime(2024, 2, 2), 'Tuesday', 60, datetime.datetime(2024, 2, 29))]]),
            ('select a.x, b.y from {oj (select 1 x) a left outer join (select 2 y) b on a.x = b.y}', [[(1, None)]]),
            ("create table tx (t text) insert into tx values ('abcdef') set textsize 3 select t from tx "
             "set textsize 0 select t from tx", [[('abc',)], [('abcdef',)]]),
            ("create table ci (s varchar(5)) insert into ci values ('ABC') select count(*) from ci where s = 'abc'",
             [[(1,)]]),
        ]
        cur = self.connect('7.0').cursor()
        for sql, want in cases:
            with self.subTest(sql=sql):
                cur.execute(sql)
                got = []
                while True:
                    if cur.description is not None:
                        got.append([tuple(bytes(v) if isinstance(v, bytearray) else v for v in r)
                                    for r in cur.fetchall()])
                    if not cur.nextset():
                        break
                self.assertEqual(got, want)

    def test_fmtonly_describes_without_rows(self):
        cur = self.connect('7.0').cursor()
        cur.execute('create table fmt (a int, b varchar(7))')
        cur.execute("insert into fmt values (1, 'x')")
        cur.execute('SET FMTONLY ON select a, b from fmt SET FMTONLY OFF')
        self.assertEqual([d[0] for d in cur.description], ['a', 'b'])
        self.assertEqual(cur.description[1][3], 7)
        self.assertEqual(cur.fetchall(), [])
        # The flag does not leak into the next batch.
        self.assertEqual(len(cur.execute('select a from fmt').fetchall()), 1)


# (declared type, literal, value FreeTDS reports, value on 4.2 where it differs)
TYPE_CASES = [
    ('int', '42', 42, None),
    ('smallint', '-7', -7, None),
    ('tinyint', '200', 200, None),
    ('bigint', '9000000000', decimal.Decimal('9000000000'), None),
    ('bit', '1', True, None),
    ('real', '1.5', 1.5, None),
    ('float', '2.25', 2.25, None),
    ('decimal(10,2)', '-123.45', decimal.Decimal('-123.45'), None),
    ('numeric(5,0)', '42', decimal.Decimal('42'), None),
    ('money', '12.3456', decimal.Decimal('12.3456'), None),
    ('smallmoney', '-3.5', decimal.Decimal('-3.5'), None),
    ('datetime', "'2024-01-02 03:04:05.123'", datetime.datetime(2024, 1, 2, 3, 4, 5, 123000), None),
    ('smalldatetime', "'2024-01-02 03:04:00'", datetime.datetime(2024, 1, 2, 3, 4), None),
    ('char(5)', "'ab'", 'ab   ', 'ab'),
    ('varchar(10)', "'hello'", 'hello', None),
    ('nchar(4)', "N'\u00e9t'", '\u00e9t  ', '\u00e9t'),
    ('nvarchar(10)', "N'\u00e9x'", '\u00e9x', None),
    ('text', "'long text'", 'long text', None),
    ('ntext', "N'wide text'", 'wide text', None),
    ('image', '0x0102ff', b'\x01\x02\xff', None),
    ('binary(4)', '0x0102', b'\x01\x02\x00\x00', b'\x01\x02'),
    ('varbinary(10)', '0xdeadbeef', b'\xde\xad\xbe\xef', None),
    ('uniqueidentifier', "'6F9619FF-8B86-D011-B42D-00C04FC964FF'", '6F9619FF-8B86-D011-B42D-00C04FC964FF', None),
    ('timestamp', '0x0000000000000001', b'\x00' * 7 + b'\x01', None),
    ('date', "'2024-05-06'", '2024-05-06', None),
    ('time', "'12:34:56.1234567'", '12:34:56.1234567', None),
    ('datetime2', "'2024-05-06 12:34:56.1234567'", '2024-05-06 12:34:56.1234567', None),
    ('datetimeoffset', "'2024-05-06 12:34:56.1234567 +02:00'", '2024-05-06 12:34:56.1234567 +02:00', None),
]


class DataTypeTest(EmulatorCase):
    # FreeTDS reads 4.2 decimals in the Sybase byte order.
    ARGS = EmulatorCase.ARGS + ('--numeric-order-42', 'be')

    def test_every_type_round_trips_with_nulls(self):
        for tds in TDS_VERSIONS:
            cur = self.connect(tds).cursor()
            for i, (decl, literal, want, want42) in enumerate(TYPE_CASES):
                with self.subTest(tds=tds, type=decl):
                    t = 'ty_%d_%s' % (i, tds[0])
                    cur.execute('create table %s (c %s)' % (t, decl))
                    cur.execute('insert into %s values (%s) insert into %s values (NULL)' % (t, literal, t))
                    rows = [r[0] for r in cur.execute('select c from %s' % t).fetchall()]
                    expect = want42 if tds == '4.2' and want42 is not None else want
                    if decl == 'bit' and tds == '4.2':
                        self.assertEqual(rows, [True, False])  # 4.2 has no nullable bit
                        continue
                    got = bytes(rows[0]) if isinstance(rows[0], bytearray) else rows[0]
                    self.assertEqual(got, expect)
                    self.assertIsNone(rows[1])

    def test_declared_sizes_reach_the_client(self):
        cur = self.connect('7.0').cursor()
        cur.execute('create table sizes (a varchar(17), b nvarchar(9), c decimal(12,3), d char(4))')
        cur.execute('select * from sizes')
        self.assertEqual([(d[0], d[3], d[5]) for d in cur.description],
                         [('a', 17, 0), ('b', 9, 0), ('c', 12, 3), ('d', 4, 0)])

    def test_tsql_shows_values_over_both_versions(self):
        for tds in TDS_VERSIONS:
            with self.subTest(tds=tds):
                rc, out, err = self.emu.tsql(
                    "select convert(datetime, '2001-02-03 04:05:06') as d, cast(5 as money) m, N'wide' w", tds=tds,
                    password='secret')
                self.assertEqual(rc, 0, err)
                self.assertIn('Feb  3 2001 04:05AM\t5.0000\twide', out)


class RpcTest(EmulatorCase):
    def test_parameters_go_through_prepare_and_executesql(self):
        for tds in TDS_VERSIONS:
            with self.subTest(tds=tds):
                cur = self.connect(tds).cursor()
                t = 'prm_' + tds[0]
                cur.execute('create table %s (a int, b varchar(20), c float)' % t)
                cur.executemany('insert into %s values (?, ?, ?)' % t, [(1, 'one', 1.5), (2, None, None)])
                rows = cur.execute('select a, b, c from %s where a >= ? order by a' % t, 1).fetchall()
                self.assertEqual([tuple(r) for r in rows], [(1, 'one', 1.5), (2, None, None)])
        # On 7.0 FreeTDS prepares on the server.
        self.assertTrue(any('rpc sp_prepare' in line for line in self.emu.requests()))
        self.assertTrue(any('rpc sp_execute' in line for line in self.emu.requests()))

    def test_output_parameters_and_return_status(self):
        ensure_odbc_ini()
        for tds in TDS_VERSIONS:
            with self.subTest(tds=tds):
                c = oc.Connection(self.emu.odbc_connection_string(tds, password='secret'))
                s = c.statement()
                s.execute("create proc doubler_%s @a int, @b int output, @c varchar(20) output as "
                          "begin set @b = @a * 2 set @c = 'got ' + convert(varchar(10), @a) "
                          "select @a as a return 7 end" % tds[0])
                s.close()
                s = c.statement()
                status, _ = s.bind_int(1, oc.SQL_PARAM_OUTPUT)
                s.bind_int(2, value=21)
                b, _ = s.bind_int(3, oc.SQL_PARAM_OUTPUT)
                text, _ = s.bind_text(4, oc.SQL_PARAM_OUTPUT)
                s.execute('{? = call doubler_%s(?, ?, ?)}' % tds[0])
                self.assertEqual(s.fetch_all_text(), [['21']])
                s.drain()
                self.assertEqual((status.value, b.value, text.value), (7, 42, b'got 21'))
                s.close()
                c.close()

    def test_procedures_in_language_batches(self):
        for tds in TDS_VERSIONS:
            with self.subTest(tds=tds):
                cur = self.connect(tds).cursor()
                cases = [
                    ('create proc #odbc#t1(@P1 int, @P2 varchar(10)) as select @P1, @P2', []),
                    ("exec #odbc#t1 1, 'a'", [[(1, 'a')]]),
                    ("exec #odbc#t1 @P2 = 'b', @P1 = 2", [[(2, 'b')]]),
                    ('create proc grp_%s;1 @a int = 5 as return @a' % tds[0], []),
                    ('declare @r int exec @r = grp_%s;1 select @r' % tds[0], [[(5,)]]),
                    ('declare @r int exec @r = grp_%s 9 select @r' % tds[0], [[(9,)]]),
                    ('drop proc grp_%s;1 drop proc #odbc#t1' % tds[0], []),
                ]
                for sql, want in cases:
                    cur.execute(sql)
                    got = []
                    while True:
                        if cur.description is not None:
                            got.append([tuple(r) for r in cur.fetchall()])
                        if not cur.nextset():
                            break
                    self.assertEqual(got, want, sql)
                with self.assertRaises(pyodbc.Error):
                    cur.execute("exec #odbc#t1 1, 'a'")
        # A #procedure is private to the connection that made it.
        first, second = self.connect('7.0').cursor(), self.connect('7.0').cursor()
        first.execute('create proc #mine as select 1')
        second.execute('create proc #mine as select 2')
        self.assertEqual(first.execute('exec #mine').fetchone()[0], 1)
        self.assertEqual(second.execute('exec #mine').fetchone()[0], 2)

    def test_executesql_with_output_parameter(self):
        cur = self.connect('7.0').cursor()
        row = cur.execute("declare @o int exec sp_executesql N'select @x = @y + 1', N'@x int output, @y int', "
                          "@x = @o output, @y = 4 select @o").fetchone()
        self.assertEqual(row[0], 5)

    def test_unknown_procedure(self):
        cur = self.connect('7.0').cursor()
        with self.assertRaises(pyodbc.Error) as cm:
            cur.execute('{call no_such_proc(?)}', 1)
        self.assertIn("Could not find stored procedure 'no_such_proc'", str(cm.exception))


class CancelTest(EmulatorCase):
    def test_query_timeout_sends_attention_and_the_connection_stays_usable(self):
        for tds in TDS_VERSIONS:
            with self.subTest(tds=tds):
                c = self.connect(tds)
                c.timeout = 1
                cur = c.cursor()
                start = time.monotonic()
                with self.assertRaises(pyodbc.Error) as cm:
                    cur.execute("waitfor delay '00:00:20'")
                self.assertLess(time.monotonic() - start, 10)
                self.assertIn('HYT00', str(cm.exception))
                c.timeout = 0
                self.assertEqual(cur.execute('select 5').fetchone()[0], 5)
        self.assertTrue(any('attention' in line for line in self.emu.requests()))

    def test_cancel_from_another_thread(self):
        c = self.connect('7.0')
        cur = c.cursor()
        threading.Timer(0.5, cur.cancel).start()
        start = time.monotonic()
        with self.assertRaises(pyodbc.Error):
            cur.execute("waitfor delay '00:00:20'")
        self.assertLess(time.monotonic() - start, 10)
        self.assertEqual(cur.execute('select 6').fetchone()[0], 6)


if __name__ == '__main__':
    unittest.main()


class CatalogProceduresTest(EmulatorCase):
    """FreeTDS's ODBC driver calls the same catalog procedures: sp_tables,
    sp_columns, sp_pkeys, sp_fkeys, sp_statistics, sp_special_columns,
    sp_stored_procedures, sp_datatype_info and the privilege procedures."""

    def test_catalog_calls_answer_with_the_documented_shapes(self):
        conn = self.connect('7.0')
        cur = conn.cursor()
        cur.execute('create table fk_parent (id int not null primary key, label varchar(20) not null)')
        cur.execute('create table fk_child (cid int primary key, pid int references fk_parent(id), ts timestamp)')
        try:
            self.assertEqual([(r[2], r[3]) for r in cur.tables(table='fk_%')],
                             [('fk_child', 'TABLE'), ('fk_parent', 'TABLE')])
            cols = cur.columns(table='fk_parent').fetchall()
            self.assertEqual([(c[3], c[4], c[10]) for c in cols], [('id', 4, 0), ('label', 12, 0)])
            self.assertEqual([r[3] for r in cur.primaryKeys('fk_parent')], ['id'])
            self.assertEqual([(r[2], r[6], r[7]) for r in cur.foreignKeys(table='fk_parent')],
                             [('fk_parent', 'fk_child', 'pid')])
            self.assertIn('PK_fk_parent', [r[5] for r in cur.statistics('fk_parent')])
            self.assertEqual([r[1] for r in cur.rowVerColumns('fk_child')], ['ts'])
            self.assertEqual(cur.getTypeInfo(12).fetchone()[:3], ('varchar', 12, 8000))
            self.assertEqual([r[5] for r in cur.execute("exec sp_table_privileges 'fk_parent'")],
                             ['DELETE', 'INSERT', 'REFERENCES', 'SELECT', 'UPDATE'])
            self.assertEqual(cur.procedures().fetchall(), [])
        finally:
            cur.execute('drop table fk_child')
            cur.execute('drop table fk_parent')
        self.assertTrue(any('rpc sp_columns' in line for line in self.emu.requests()))
        conn.close()

    def test_unknown_procedure_is_2812(self):
        conn = self.connect('7.0')
        with self.assertRaises(pyodbc.Error) as cm:
            conn.cursor().execute('exec sp_no_such_thing')
        self.assertIn('2812', str(cm.exception))
        conn.close()
