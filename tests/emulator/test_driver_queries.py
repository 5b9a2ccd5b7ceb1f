"""The fixed setup and property queries a driver sends, answered the way a
server would, and RPCs in the exact forms the driver writes."""

import struct
import unittest

import pyodbc

from emulator_fixture import Emulator
from tds_client import RawClient, done_tokens, payload_of

CHARSET_504 = ("select 504,c.name,c.description,c.definition,convert(sysname,DatabasePropertyEx(db_name(),'Collation')) "
               "from master.dbo.syscharsets c where c.id = convert(tinyint, databasepropertyex( db_name(), 'sqlcharset'))")
SETUP_42 = ("exec sp_server_info 1 exec sp_server_info 2 exec sp_server_info 500 select 501,NULL,1 where 'a'='A' "
            "select 504,c.name,c.description,c.definition from master.dbo.syscharsets c,master.dbo.syscharsets c1,"
            "master.dbo.sysconfigures f where f.config=123 and f.value=c1.id and c1.csid=c.id "
            "set textsize 2147483647 set arithabort on")


def results(cur):
    """Every result set of the current statement as lists of tuples."""
    out = []
    while True:
        if cur.description is not None:
            out.append([tuple(r) for r in cur.fetchall()])
        if not cur.nextset():
            return out


class SetupQueryTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.emu = Emulator('--version', '9', '--databases', 'pubs').start()

    @classmethod
    def tearDownClass(cls):
        cls.emu.stop()

    def test_charset_query_of_a_7_0_connection(self):
        cur = self.emu.pyodbc_connect().cursor()
        cur.execute(CHARSET_504)
        self.assertEqual(results(cur), [[(504, 'iso_1', 'ISO 8859-1 (Latin-1) - Western European 8-bit character set.',
                                          None, 'SQL_Latin1_General_CP1_CI_AS')]])

    def test_setup_batch_of_a_4_2_connection(self):
        cur = self.emu.pyodbc_connect(tds='4.2').cursor()
        cur.execute(SETUP_42)
        sets = results(cur)
        self.assertEqual(sets[0], [(1, 'DBMS_NAME', 'Microsoft SQL Server')])
        self.assertEqual(sets[1], [(2, 'DBMS_VER', '09.00.1399')])
        self.assertEqual(sets[2][0][0], 500)
        self.assertGreaterEqual(int(sets[2][0][2].replace('.', '')), 7000523)
        self.assertEqual(sets[3], [(501, None, 1)])  # case-insensitive server
        self.assertEqual(sets[4][0][:2], (504, 'iso_1'))
        self.assertEqual(len(sets[4][0]), 4)

    def test_session_queries(self):
        cur = self.emu.pyodbc_connect().cursor()
        cases = [
            ("select substring('NY',status/1024&1+1,1) from master..sysdatabases where name=DB_NAME()", [[('N',)]]),
            ('select USER_NAME() select usertype,type,name from systypes where usertype>=257', [[('dbo',)], []]),
            ('sp_server_info 16', [[(16, 'IDENTIFIER_CASE', 'MIXED')]]),
            ('IF @@TRANCOUNT > 0 COMMIT TRAN', []),
            ('SET ROWCOUNT 0 SET TEXTSIZE 2147483647 SET NO_BROWSETABLE ON', []),
            ('set quoted_identifier on use "pubs" select db_name()', [[('pubs',)]]),
        ]
        for sql, want in cases:
            with self.subTest(sql=sql):
                cur.execute(sql)
                self.assertEqual(results(cur), want)

    def test_noexec_and_parseonly_run_nothing(self):
        cur = self.emu.pyodbc_connect().cursor()
        cur.execute('create table quiet (n int)')
        cur.execute('SET NOEXEC ON insert into quiet values (1) SET NOEXEC OFF')
        cur.execute('SET PARSEONLY ON insert into quiet values (2) SET PARSEONLY OFF')
        self.assertEqual(cur.execute('select count(*) from quiet').fetchone()[0], 0)
        # A prepare check still learns about missing objects.
        with self.assertRaises(pyodbc.Error) as cm:
            cur.execute('SET NOEXEC ON select nothere from quiet SET NOEXEC OFF')
        self.assertIn("Invalid column name 'nothere'", str(cm.exception))
        self.assertEqual(cur.execute('select 1').fetchone()[0], 1)  # and NOEXEC went off again

    def test_fmtonly_describes_a_procedure_result(self):
        cur = self.emu.pyodbc_connect().cursor()
        cur.execute('create table fmt_p (a int, b nvarchar(12))')
        cur.execute("create proc fmt_proc as insert into fmt_p values (1, 'x') select a, b from fmt_p")
        cur.execute('SET FMTONLY ON EXEC   fmt_proc  SET FMTONLY OFF')
        self.assertEqual([(d[0], d[3]) for d in cur.description], [('a', 10), ('b', 12)])
        self.assertEqual(cur.fetchall(), [])
        self.assertEqual(cur.execute('select count(*) from fmt_p').fetchone()[0], 0)

    def test_4_2_abandon_marker_gives_a_syntax_error_and_done(self):
        c = RawClient(self.emu.port)
        self.addCleanup(c.close)
        c.login42()
        data = payload_of(c.batch('select 1 from t where a = \'x"\'!', tds7=False))
        self.assertEqual(data[0], 0xAA)
        self.assertEqual(done_tokens(data)[-1][1] & 0x02, 0x02)


def rpc_name(name):
    return struct.pack('<H', len(name)) + name.encode('utf-16-le') + b'\x00\x00'


def ntext_param(text):
    data = text.encode('utf-16-le')
    return b'\x00\x00\x63' + struct.pack('<ii', len(data), len(data)) + data


class DriverRpcFormTest(unittest.TestCase):
    """RPCs built byte for byte as the driver writes them."""

    def setUp(self):
        self.emu = Emulator()
        self.emu.start()
        self.addCleanup(self.emu.stop)
        self.c = RawClient(self.emu.port)
        self.addCleanup(self.c.close)
        self.c.login7()
        self.c.batch('create table rpc_t (a int, b varchar(10)) insert into rpc_t values (5, \'five\')')

    def rpc(self, payload):
        self.c.send(3, payload)
        return payload_of(self.c.read_reply())

    def test_prepare_execute_unprepare(self):
        prepare = (rpc_name('sp_prepare') + b'\x00\x01\x26\x04\x00' + ntext_param('@P1 int')
                   + ntext_param('select a, b from rpc_t where a = @P1') + b'\x00\x00\x38' + struct.pack('<i', 1))
        data = self.rpc(prepare)
        self.assertEqual(data[0], 0x81)                  # description, no rows
        self.assertNotIn(b'\xd1\x04\x05\x00\x00\x00', data)
        rv = data[-25:-9]                               # RETURNVALUE before DONEPROC
        self.assertEqual(rv[0], 0xAC)
        self.assertEqual(rv[3:5], b'\x00\x01')          # unnamed, output
        handle = struct.unpack('<i', rv[12:16])[0]
        self.assertEqual(done_tokens(data)[-1][0], 0xFE)

        execute = rpc_name('sp_execute') + b'\x00\x00\x38' + struct.pack('<i', handle) + b'\x00\x00\x38' + struct.pack('<i', 5)
        data = self.rpc(execute)
        self.assertIn(b'\xd1\x04\x05\x00\x00\x00\x04\x00five', data)
        # DONEINPROC (MORE|COUNT, SELECT, 1 row), RETURNSTATUS 0, final DONEPROC.
        self.assertIn(b'\xff\x11\x00\xc1\x00\x01\x00\x00\x00\x79\x00\x00\x00\x00\xfe\x00\x00', data)

        unprepare = rpc_name('sp_unprepare') + b'\x00\x00\x38' + struct.pack('<i', handle)
        self.assertEqual(done_tokens(self.rpc(unprepare))[-1][1] & 0x02, 0)
        self.assertEqual(self.rpc(unprepare)[0], 0xAA)   # handle is gone

    def test_several_calls_in_one_request(self):
        call = rpc_name('sp_executesql') + ntext_param('select count(*) from rpc_t')
        data = self.rpc(call + b'\x80' + call)
        # Each call ends with RETURNSTATUS 0 and DONEPROC; MORE on all but the last.
        marker = b'\x79\x00\x00\x00\x00\xfe'
        statuses = [data[i + 6:i + 8] for i in range(len(data)) if data[i:i + 6] == marker]
        self.assertEqual(statuses, [b'\x01\x00', b'\x00\x00'])

    def test_text_params_and_null_forms(self):
        # NTEXT statement, NTEXT declarations, INTN NULL value.
        call = (rpc_name('sp_executesql') + ntext_param('select isnull(@P1, 9)') + ntext_param('@P1 int')
                + b'\x00\x00\x26\x04\x00')
        data = self.rpc(call)
        self.assertIn(b'\xd1\x04\x09\x00\x00\x00', data)


if __name__ == '__main__':
    unittest.main()
