"""Wire-level behaviour seen by a raw client: packet sizes, attention,
abandoned requests, scripted replies and faults, the bench result and the
named-instance responder."""

import socket
import struct
import time
import unittest

import pyodbc

from emulator_fixture import Emulator
from tds_client import RawClient, done_tokens, payload_of

DONE_ATTN = 0x20


class RawMixin:
    def raw(self, port):
        c = RawClient(port)
        self.addCleanup(c.close)
        return c


class PacketTest(RawMixin, unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.emu = Emulator().start()

    @classmethod
    def tearDownClass(cls):
        cls.emu.stop()

    def test_replies_never_exceed_the_negotiated_packet_size(self):
        for login, asked, granted in [('login7', 512, 512), ('login7', 0, 4096), ('login42', 0, 512),
                                      ('login42', 1024, 1024)]:
            with self.subTest(login=login, asked=asked):
                c = self.raw(self.emu.port)
                reply = getattr(c, login)(packet_size=asked)
                # The login reply itself fits a 4.2 client's 512-byte buffer.
                self.assertTrue(all(p.length <= (512 if login == 'login42' else 4096) for p in reply))
                self.assertEqual(c.packet_size, granted)
                reply = c.batch("select replicate('x', 200) as a, 1 as b union all select replicate('y', 200), 2 "
                                "union all select replicate('z', 200), 3", tds7=login == 'login7')
                self.assertTrue(all(8 <= p.length <= granted for p in reply))
                self.assertEqual([p.status for p in reply], [0] * (len(reply) - 1) + [1])
                self.assertEqual([p.payload for p in reply if p.length != len(p.payload) + 8], [])
                self.assertEqual(done_tokens(payload_of(reply))[-1], (0xFD, 0x10, 193, 3))

    def test_attention_idle_and_during_a_wait(self):
        # An emulator of its own that announces requests: the attention is
        # sent once the batch is in and its wait begun.
        emu = Emulator(events=True).start()
        self.addCleanup(emu.stop)
        c = self.raw(emu.port)
        c.login7()
        c.attention()
        self.assertEqual(done_tokens(payload_of(c.read_reply()))[-1][1] & DONE_ATTN, DONE_ATTN)
        c.send(1, "waitfor delay '00:00:30' select 1".encode('utf-16-le'))
        emu.wait_request('batch')
        start = time.monotonic()
        c.attention()
        reply = c.read_reply()
        self.assertLess(time.monotonic() - start, 5)
        self.assertEqual(done_tokens(payload_of(reply))[-1][1] & DONE_ATTN, DONE_ATTN)
        # Urgent data stays in the stream (SO_OOBINLINE), so an attention
        # sent that way is seen too.
        c.send(1, "waitfor delay '00:00:30'".encode('utf-16-le'))
        emu.wait_request('batch')
        c.attention(urgent=True)
        self.assertEqual(done_tokens(payload_of(c.read_reply()))[-1][1] & DONE_ATTN, DONE_ATTN)
        # The connection still works afterwards.
        self.assertEqual(done_tokens(payload_of(c.batch('select 1')))[-1][3], 1)

    def test_abandoned_request_still_gets_a_final_done(self):
        c = self.raw(self.emu.port)
        c.login7()
        c.send(1, 'select 1 from nowhere'.encode('utf-16-le'), status=0x03)
        reply = c.read_reply()
        self.assertEqual(reply[-1].status & 1, 1)
        self.assertEqual(done_tokens(payload_of(reply))[-1][1] & 0x01, 0)
        self.assertEqual(done_tokens(payload_of(c.batch('select 2')))[-1][3], 1)

    def test_old_server_refuses_login7_with_4002(self):
        with Emulator('--refuse-login7') as emu:
            c = self.raw(emu.port)
            data = payload_of(c.login7())
            self.assertEqual(data[0], 0xAA)
            self.assertEqual(struct.unpack('>i', data[3:7])[0], 4002)
            c2 = self.raw(emu.port)
            self.assertIn(b'\xad', payload_of(c2.login42()))


ODD_BATCHES = [
    '', 'select', 'select (', 'if', 'begin', 'end', 'else select 1', 'exec', 'exec @', 'declare @x', 'set @y = 1',
    'select @z', 'create table', 'create proc p as', 'insert into', '{fn', 'select cast(1 as)', 'select convert()',
    "waitfor delay 'x'", 'raiserror()', 'select top', 'use', 'select [unclosed', 'select 1 /* open comment',
    "exec sp_executesql N'select @a', N'@a int'", 'exec sp_execute 99', 'exec sp_prepare', 'select 0x',
    'begin tran begin tran commit', 'rollback', 'select 1 union', "select N'", 'select a = ', "exec ('')",
    'set language klingon',
]


class RobustnessTest(RawMixin, unittest.TestCase):
    def test_malformed_input_gets_an_answer_and_the_server_survives(self):
        with Emulator() as emu:
            c = self.raw(emu.port)
            c.login7()
            for sql in ODD_BATCHES:
                with self.subTest(sql=sql):
                    self.assertTrue(done_tokens(payload_of(c.batch(sql))), 'reply without a final DONE')
            c.send(3, b'\x05\x00s\x00p\x00\xff\xff\x00\x00\x26')       # RPC cut inside a parameter
            reply = payload_of(c.read_reply())
            self.assertEqual(reply[0], 0xAA)
            self.assertEqual(struct.unpack('<i', reply[3:7])[0], 8009)
            garbage = self.raw(emu.port)
            garbage.send(16, b'\x01\x02\x03')                              # a login record that is too short
            with self.assertRaises((EOFError, ConnectionError)):
                garbage.read_packet()
            self.assertEqual(done_tokens(payload_of(c.batch('select 1')))[-1][3], 1)
            fresh = self.raw(emu.port)
            fresh.login7()
            self.assertEqual(done_tokens(payload_of(fresh.batch('select 1')))[-1][3], 1)


def loginack(data, tds7):
    """(TDS version bytes, program name, version bytes) of the LOGINACK."""
    i = data.index(b'\xad')
    body = data[i + 3:i + 3 + struct.unpack('<H', data[i + 1:i + 3])[0]]
    n = body[5] * (2 if tds7 else 1)
    name = body[6:6 + n].decode('utf-16-le' if tds7 else 'latin-1')
    return body[1:5], name, body[6 + n:10 + n]


class LoginAckTest(RawMixin, unittest.TestCase):
    def test_claimed_versions(self):
        cases = [
            ('15.0', True, b'\x07\x00\x00\x00', bytes([15, 0, 0x07, 0xD0])),
            ('9', True, b'\x07\x00\x00\x00', bytes([9, 0, 0x05, 0x77])),
            ('7.0.490', True, b'\x07\x00\x00\x00', bytes([7, 0, 0x01, 0xEA])),
            ('6.5', False, b'\x04\x02\x00\x00', bytes([0x5F, 6, 50, 416 & 0xFF])),
            ('6.50.224', False, b'\x04\x02\x00\x00', bytes([0x5F, 6, 50, 224])),
        ]
        for version, tds7, tds_bytes, version_bytes in cases:
            with self.subTest(version=version):
                with Emulator('--version', version) as emu:
                    c = self.raw(emu.port)
                    reply = payload_of(c.login7() if tds7 else c.login42())
                    self.assertEqual(loginack(reply, tds7), (tds_bytes, 'Microsoft SQL Server', version_bytes))

    def test_scripted_login_replies(self):
        script = {'login': {'tds7': {'reply': [{'raw': '5a0000'}], 'close': True}}}
        with Emulator(script=script) as emu:
            c = self.raw(emu.port)
            self.assertEqual(payload_of(c.login7()), b'\x5a\x00\x00')
            with self.assertRaises((EOFError, ConnectionError)):
                c.batch('select 1')
            c42 = self.raw(emu.port)
            self.assertIn(b'\xad', payload_of(c42.login42()))
            self.assertEqual(done_tokens(payload_of(c42.batch('select 1', tds7=False)))[-1][3], 1)


class ScriptedTest(RawMixin, unittest.TestCase):
    SCRIPT = {
        'default': 'sql',
        'rules': [
            {'match': {'type': 'query', 'contains': 'scripted_rows'},
             'reply': [{'columns': [{'name': 'n', 'type': 'int'}, {'name': 's', 'type': 'varchar', 'length': 5}]},
                       {'rows': [[1, 'a'], [2, None]]},
                       {'done': {'status': 0x10, 'cmd': 193, 'count': 2}}],
             'split': [3, 10, 11]},
            {'match': {'type': 'query', 'contains': 'scripted_error'},
             'reply': [{'error': {'number': 547, 'text': 'scripted constraint failure', 'class': 16, 'state': 0}},
                       {'done': {'status': 0x02}}]},
            {'match': {'type': 'query', 'contains': 'scripted_unknown'},
             'reply': [{'raw': '5a0100'}, {'done': {}}]},
            {'match': {'type': 'query', 'contains': 'scripted_drop'}, 'drop': 6,
             'reply': [{'columns': [{'name': 'n', 'type': 'int'}]}, {'row': [1]}, {'done': {}}]},
            {'match': {'type': 'query', 'contains': 'scripted_slow'}, 'delay': 30,
             'reply': [{'done': {}}]},
            {'match': {'type': 'query', 'contains': 'scripted_compute'}, 'reply': [
                {'columns': [{'name': 'g', 'type': 'int'}, {'name': 'v', 'type': 'int'}]},
                {'rows': [[1, 10], [1, 20]]},
                {'altmetadata': {'id': 1, 'by': [1], 'columns': [[0x4D, 2, {'type': 'int'}], [0x4F, 2, {'type': 'int'}]]}},
                {'altrow': {'id': 1, 'values': [30, 15]}},
                {'rows': [[2, 5]]},
                {'altrow': {'id': 1, 'values': [5, 5]}},
                {'done': {'status': 0x10, 'cmd': 193, 'count': 3}}]},
            {'match': {'type': 'query', 'contains': 'scripted_browse'}, 'reply': [
                {'columns': [{'name': 'a', 'type': 'int'}, {'name': 'b', 'type': 'varchar', 'length': 5}]},
                {'order': [1]}, {'tabname': ['dbo.t']}, {'colinfo': [[1, 1, 0x08, 'base_a'], [2, 1, 0]]},
                {'rows': [[1, 'x'], [2, 'y']]},
                {'done': {'status': 0x10, 'cmd': 193, 'count': 2}}]},
            {'match': {'type': 'query', 'contains': 'scripted_once'}, 'times': 1,
             'reply': [{'columns': [{'name': 'x', 'type': 'int'}]}, {'row': [7]}, {'done': {'status': 0x10, 'count': 1}}]},
        ],
    }

    @classmethod
    def setUpClass(cls):
        cls.emu = Emulator(script=cls.SCRIPT, log=True).start()

    @classmethod
    def tearDownClass(cls):
        cls.emu.stop()

    def test_split_reply_reaches_odbc_client_whole(self):
        cur = self.emu.pyodbc_connect().cursor()
        self.assertEqual([tuple(r) for r in cur.execute('select scripted_rows').fetchall()], [(1, 'a'), (2, None)])

    def test_compute_rows_read_by_freetds_on_both_versions(self):
        for tds in ('7.0', '4.2'):
            with self.subTest(tds=tds):
                cur = self.emu.pyodbc_connect(tds=tds).cursor()
                cur.execute('select g, v from t order by g compute sum(v), avg(v) by g -- scripted_compute')
                sets = []
                while True:
                    sets.append(([d[0] for d in cur.description], [tuple(r) for r in cur.fetchall()]))
                    if not cur.nextset():
                        break
                self.assertEqual(sets, [(['g', 'v'], [(1, 10), (1, 20)]), (['sum', 'avg'], [(30, 15)]),
                                        (['g', 'v'], [(2, 5)]), (['sum', 'avg'], [(5, 5)])])

    def test_order_tabname_colinfo_are_read_through(self):
        for tds in ('7.0', '4.2'):
            with self.subTest(tds=tds):
                cur = self.emu.pyodbc_connect(tds=tds).cursor()
                self.assertEqual([tuple(r) for r in cur.execute('select scripted_browse').fetchall()],
                                 [(1, 'x'), (2, 'y')])

    def test_raw_split_points_are_kept(self):
        c = self.raw(self.emu.port)
        c.login7()
        reply = c.batch('scripted_rows')
        self.assertEqual([len(p.payload) for p in reply][:3], [3, 7, 1])

    def test_scripted_error_and_fallback_to_sql(self):
        cur = self.emu.pyodbc_connect().cursor()
        with self.assertRaises(pyodbc.Error) as cm:
            cur.execute('scripted_error')
        self.assertIn('scripted constraint failure', str(cm.exception))
        self.assertEqual(cur.execute('select 40 + 2').fetchone()[0], 42)

    def test_rule_used_a_limited_number_of_times(self):
        cur = self.emu.pyodbc_connect().cursor()
        self.assertEqual(cur.execute('select 1 as scripted_once').fetchone()[0], 7)
        self.assertEqual(cur.execute('select 1 as scripted_once').fetchone()[0], 1)

    def test_faults_unknown_token_and_dropped_connection(self):
        c = self.raw(self.emu.port)
        c.login7()
        self.assertEqual(payload_of(c.batch('scripted_unknown'))[:3], b'\x5a\x01\x00')
        c.send(1, 'scripted_drop'.encode('utf-16-le'))
        p = c.read_packet()
        self.assertEqual((len(p.payload), p.status), (6, 0))
        with self.assertRaises((EOFError, ConnectionError)):
            c.read_packet()

    def test_delay_is_cut_short_by_a_query_timeout(self):
        c = self.emu.pyodbc_connect()
        c.timeout = 1
        start = time.monotonic()
        with self.assertRaises(pyodbc.Error):
            c.cursor().execute('scripted_slow')
        self.assertLess(time.monotonic() - start, 10)


class ScriptedPacketFaultTest(RawMixin, unittest.TestCase):
    DONE = [{'done': {'status': 0x10, 'cmd': 193, 'count': 1}}]

    def test_packet_level_faults(self):
        rules = [
            {'match': {'equals': 'f_type'}, 'reply': self.DONE, 'packet_type': 11},
            {'match': {'equals': 'f_oversize'}, 'reply': self.DONE, 'oversize': 9000},
            {'match': {'equals': 'f_truncate'}, 'reply': self.DONE, 'truncate': 5},
            {'match': {'equals': 'f_small'}, 'reply': [{'info': {'number': 1, 'text': 'x' * 40}}] + self.DONE,
             'packet_size': 16},
            {'match': {'equals': 'select 3 -- f_then_sql'}, 'reply': [{'info': {'number': 16954, 'text': 'no cursor'}}],
             'then_sql': True},
        ]
        with Emulator(script={'rules': rules}) as emu:
            c = self.raw(emu.port)
            c.login7()
            self.assertEqual([p.type for p in c.batch('f_type')], [11])
            c.send(1, 'f_oversize'.encode('utf-16-le'))
            head = c.sock.recv(8)
            self.assertEqual(struct.unpack('>H', head[2:4])[0], 9000)
            c.sock.recv(9)
            reply = c.batch('f_truncate')
            self.assertEqual([(len(p.payload), p.status) for p in reply], [(5, 1)])
            reply = c.batch('f_small')
            self.assertGreater(len(reply), 5)
            self.assertTrue(all(p.length <= 16 for p in reply))
            data = payload_of(c.batch('select 3 -- f_then_sql'))
            self.assertEqual((data[0], struct.unpack('<i', data[3:7])[0]), (0xAB, 16954))
            self.assertEqual(done_tokens(data)[-1], (0xFD, 0x10, 193, 1))

    def test_python_script_with_a_computed_reply(self):
        source = (
            "def echo(w, text):\n"
            "    from tdsserver.sqltypes import Column\n"
            "    cols = [Column('echo', 'varchar', 50)]\n"
            "    w.columns(cols).row(cols, [text.upper()]).done(0x10, 193, 1)\n"
            "SCRIPT = {'default': 'error', 'rules': [{'match': {'contains': 'echo'}, 'reply': [echo]}]}\n")
        emu = Emulator()
        path = emu.tmp + '/script.py'
        with open(path, 'w') as fh:
            fh.write(source)
        emu.args += ['--script', path]
        with emu:
            cur = emu.pyodbc_connect().cursor()
            self.assertEqual(cur.execute('select echo').fetchone()[0], 'SELECT ECHO')
            with self.assertRaises(pyodbc.Error) as cm:
                cur.execute('select 1')
            self.assertIn('No scripted reply', str(cm.exception))


class BenchTest(RawMixin, unittest.TestCase):
    def test_bench_result_streams_fast_and_is_a_valid_result(self):
        with Emulator() as emu:
            c = self.raw(emu.port)
            c.login7(packet_size=32767)
            query = "exec tds_bench_result 300000, 'int,varchar(20),float'".encode('utf-16-le')
            c.send(1, query)
            first = c.read_reply()  # encodes once
            self.assertEqual(done_tokens(payload_of(first))[-1], (0xFD, 0x10, 193, 300000))
            rates = []
            for _ in range(3):  # best of three, so a busy machine does not decide
                c.send(1, query)
                start = time.monotonic()
                total = read_raw_until_eom(c.sock)
                rates.append(total / (time.monotonic() - start) / 1e6)
                self.assertEqual(total, sum(p.length for p in first))
            self.assertGreater(max(rates), 200, 'MB/s')
            # An independent client reads the same result.
            cur = emu.pyodbc_connect().cursor()
            rows = cur.execute("exec tds_bench_result 1500, 'int,varchar(20),float'").fetchall()
            self.assertEqual(len(rows), 1500)
            self.assertEqual(tuple(rows[1001]), (1, 'row 1 row 1 row 1 ro', 0.5))


def read_raw_until_eom(sock):
    """Counts bytes up to the end-of-message packet, parsing only headers."""
    buf = bytearray(1 << 20)
    view = memoryview(buf)
    total = 0
    left = 0
    header = b''
    last = False
    while True:
        n = sock.recv_into(view)
        if not n:
            raise EOFError
        total += n
        pos = 0
        while pos < n:
            if left == 0:
                take = min(8 - len(header), n - pos)
                header += bytes(view[pos:pos + take])
                pos += take
                if len(header) == 8:
                    last = header[1] & 1
                    left = struct.unpack('>H', header[2:4])[0] - 8
                    header = b''
            else:
                take = min(left, n - pos)
                left -= take
                pos += take
            if left == 0 and not header and last:
                return total


class InstanceLookupTest(unittest.TestCase):
    def lookup(self, addr, port, request, timeout=5.0):
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.settimeout(timeout)
        try:
            s.sendto(request, (addr, port))
            return s.recvfrom(65535)[0]
        except socket.timeout:
            return None
        finally:
            s.close()

    def start(self, *args):
        emu = Emulator('--udp', '127.0.0.23', '--udp-port', '0', *args)
        emu.start()
        self.addCleanup(emu.stop)
        line = emu.proc.stdout.readline().split()
        return emu, line[1], int(line[2])

    def test_records_for_all_and_for_one_instance(self):
        emu, addr, port = self.start('--instance', 'SQLEXPRESS', '--instance', 'OTHER:1999')
        reply = self.lookup(addr, port, b'\x03')
        self.assertEqual(reply[0], 5)
        self.assertEqual(struct.unpack('<H', reply[1:3])[0], len(reply) - 3)
        text = reply[3:].decode()
        self.assertIn('ServerName;MARLEMU;InstanceName;SQLEXPRESS;IsClustered;No;', text)
        self.assertIn('tcp;%d;;' % emu.port, text)
        self.assertIn('InstanceName;OTHER;', text)
        one = self.lookup(addr, port, b'\x04other\x00')[3:].decode()
        self.assertIn('tcp;1999;;', one)
        self.assertNotIn('SQLEXPRESS', one)
        self.assertIsNone(self.lookup(addr, port, b'\x04missing\x00', timeout=1.0))

    def test_silent_and_no_tcp_modes(self):
        _, addr, port = self.start('--udp-mode', 'silent')
        self.assertIsNone(self.lookup(addr, port, b'\x03', timeout=1.0))
        _, addr, port = self.start('--udp-mode', 'no-tcp')
        self.assertNotIn(';tcp;', self.lookup(addr, port, b'\x03')[3:].decode())


if __name__ == '__main__':
    unittest.main()
