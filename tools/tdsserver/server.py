"""Listening socket, per-connection sessions and the login exchange."""

import itertools
import os
import socket
import sys
import threading
import time

from . import login as login_mod
from . import datetext, wire
from .connection import Attention, Closed, Connection, ReplyStream

VERSIONS = {
    '6.0': (6, 0, 121), '6.5': (6, 50, 416), '7.0': (7, 0, 623), '7': (7, 0, 623),
    '8': (8, 0, 2039), '8.0': (8, 0, 2039), '9': (9, 0, 1399), '9.0': (9, 0, 1399),
    '10': (10, 0, 1600), '10.0': (10, 0, 1600), '15': (15, 0, 2000), '15.0': (15, 0, 2000),
}

CHARSETS = {
    'iso_1': ('latin-1', 'ISO 8859-1 (Latin-1) - Western European 8-bit character set.', 'SQL_Latin1_General_CP1_CI_AS'),
    'cp1252': ('cp1252', 'Code page 1252 (Windows Latin-1) character set.', 'SQL_Latin1_General_CP1_CI_AS'),
    'cp850': ('cp850', 'Code page 850 (Multilingual) character set.', 'SQL_Latin1_General_CP850_CI_AS'),
    'cp437': ('cp437', 'Code page 437 (United States) character set.', 'SQL_Latin1_General_CP437_CI_AS'),
    'cp1251': ('cp1251', 'Code page 1251 (Cyrillic) character set.', 'Cyrillic_General_CI_AS'),
    'cp932': ('cp932', 'Code page 932 (Japanese) character set.', 'Japanese_CI_AS'),
    'cp936': ('gbk', 'Code page 936 (Simplified Chinese) character set.', 'Chinese_PRC_CI_AS'),
    'cp949': ('cp949', 'Code page 949 (Korean) character set.', 'Korean_Wansung_CI_AS'),
    'cp950': ('cp950', 'Code page 950 (Traditional Chinese) character set.', 'Chinese_Taiwan_Stroke_CI_AS'),
    # Multibyte code pages a client may be asked to speak though no server
    # collation uses them; each is named by its Windows code page.
    'cp20936': ('gb2312', 'Code page 20936 (GB2312) character set.', 'Chinese_PRC_CI_AS'),
    'cp51932': ('euc_jp', 'Code page 51932 (EUC-JP) character set.', 'Japanese_CI_AS'),
    'cp51949': ('euc_kr', 'Code page 51949 (EUC-KR) character set.', 'Korean_Wansung_CI_AS'),
    'cp54936': ('gb18030', 'Code page 54936 (GB18030) character set.', 'Chinese_PRC_CI_AS'),
}


def parse_version(text):
    if text in VERSIONS:
        return VERSIONS[text]
    parts = [int(p) for p in text.split('.')]
    while len(parts) < 3:
        parts.append(0)
    return tuple(parts[:3])


class Config:
    def __init__(self):
        self.host = '127.0.0.1'
        self.port = 0
        self.version = VERSIONS['15.0']
        self.database = 'master'
        self.databases = ['master', 'tempdb', 'model', 'msdb']
        self.db_file = None
        self.users = None          # None: any login accepted
        self.charset = 'iso_1'
        self.packet_size = None    # None: what the client asks, else 4096
        self.server_name = 'MARLEMU'
        self.program_name = 'Microsoft SQL Server'
        self.language = 'us_english'
        self.case_sensitive = False
        self.refuse_login7 = False  # answer LOGIN7 with error 4002 (an old server)
        self.login_error = None     # (number, text) to fail every login with
        self.delay = 0.0            # seconds before each reply
        self.script = None
        self.log_file = None
        self.events = False        # announce each request on standard output
        self.packet_events = False  # and the packet count of its message
        self.stall_partial = False  # hold a request after its first partial packet until released
        self.stall_packets = 1      # ... after this many packets of it (smaller requests pass)
        self.numeric_order_42 = 'le'
        self.textsize = 2147483647  # @@TEXTSIZE before a client sets it
        self.udp = None
        self.udp_port = 1434
        self.instances = []
        self.udp_mode = 'normal'
        self.udp_delay = 0.0  # seconds before the responder answers
        self.cursor_row_count = None  # row count reported for keyset and static cursors; None: the true one

    @property
    def codec(self):
        return CHARSETS.get(self.charset, (self.charset,))[0]


class Server:
    def __init__(self, config):
        self.config = config
        self.spids = itertools.count(51)
        self.lock = threading.Lock()
        self.shared = {}         # state shared across sessions (procedures, prepared plans...)
        self.sessions = set()
        self.listener = None
        self.stopping = False
        self.log_lock = threading.Lock()
        self.log_fh = open(config.log_file, 'a', encoding='utf-8') if config.log_file else None
        self.db = None
        self.script = None
        self.events_out = None     # where request events go (set by main_loop)
        self.sessions_ended = 0
        self.request_count = 0
        self.released = threading.Semaphore(0)  # one per "release" line on stdin

    def prepare(self):
        """Loads the SQL layer and the script; done after the port is
        announced, since clients may queue on the listening socket meanwhile."""
        from .sqlmode import Database
        self.db = Database(self.config)
        if self.config.script:
            from .script import Script
            self.script = Script.load(self.config.script)

    def log(self, *parts):
        if self.log_fh:
            with self.log_lock:
                self.log_fh.write(' '.join(str(p) for p in parts) + '\n')
                self.log_fh.flush()

    def event(self, kind, packets=0):
        """With --events, tells the test a request arrived, before any delay
        or answer: a line `request N KIND` (N counts requests of all
        sessions from 1), flushed at once; with --packet-events a line
        `packets P` follows (the packets its message came in)."""
        if self.events_out is None:
            return
        with self.log_lock:
            self.request_count += 1
            self.events_out.write('request %d %s\n' % (self.request_count, kind))
            if self.config.packet_events:
                self.events_out.write('packets %d\n' % packets)
            self.events_out.flush()

    def stall(self):
        """With --stall-partial: a request has sent its first packet and
        more are coming. Prints `partial` and stops reading until the test
        writes a line `release` to standard input."""
        if self.events_out is not None:
            with self.log_lock:
                self.events_out.write('partial\n')
                self.events_out.flush()
        self.released.acquire()

    def announce(self, line):
        """Prints an event line for the test (with --events)."""
        if self.events_out is None:
            return
        with self.log_lock:
            self.events_out.write(line + '\n')
            self.events_out.flush()

    def hold(self, conn):
        """A scripted reply stops here: prints `held` and waits for a line
        `release` on standard input; an attention ends the wait early."""
        from .connection import Attention
        import time
        self.announce('held')
        end = time.monotonic() + 30
        while not self.released.acquire(timeout=0.05):
            if conn.poll_attention():
                raise Attention()
            if time.monotonic() > end:
                self.announce('held expired')
                return

    def session_ended(self):
        """With --events, tells the test a session is gone and its state
        (temporary procedures, prepared handles) released: a line
        `session ended N`, N counting ended sessions from 1."""
        if self.events_out is None:
            return
        with self.log_lock:
            self.sessions_ended += 1
            self.events_out.write('session ended %d\n' % self.sessions_ended)
            self.events_out.flush()

    def bind(self):
        fam = socket.AF_INET6 if ':' in self.config.host else socket.AF_INET
        s = socket.socket(fam, socket.SOCK_STREAM)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        if self.config.stall_partial:
            # A small fixed window (no autotuning): a held request soon
            # stops its sender, as a busy server would.
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 65536)
        s.bind((self.config.host, self.config.port))
        s.listen(64)
        self.listener = s
        return s.getsockname()[1]

    def serve_forever(self):
        while not self.stopping:
            try:
                sock, _ = self.listener.accept()
            except OSError:
                break
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_OOBINLINE, 1)
            sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            t = threading.Thread(target=self._run_session, args=(sock,), daemon=True)
            t.start()

    def _run_session(self, sock):
        s = Session(self, sock)
        with self.lock:
            self.sessions.add(s)
        try:
            s.run()
        finally:
            with self.lock:
                self.sessions.discard(s)

    def stop(self):
        self.stopping = True
        if self.listener:
            try:
                self.listener.close()
            except OSError:
                pass


class Session:
    """One client connection from login to close."""

    def __init__(self, server, sock):
        self.server = server
        self.config = server.config
        self.conn = Connection(sock)
        if self.config.stall_partial:
            self.conn.on_partial = server.stall
            self.conn.partial_packets = self.config.stall_packets
        self.spid = next(server.spids)
        self.flavour = None
        self.login = None
        self.database = self.config.database
        self.language = self.config.language
        self.dateformat = datetext.order_of_language(self.language)
        self.packet_size = 4096
        self.handler = None

    def log(self, *parts):
        self.server.log('[%d]' % self.spid, *parts)

    def run(self):
        try:
            if not self.do_login():
                return
            if self.server.script is not None:
                from .script import ScriptHandler
                self.handler = ScriptHandler(self, self.server.script)
            else:
                from .sqlmode import SqlHandler
                self.handler = SqlHandler(self)
            while True:
                msg = self.conn.read_message()
                self.handle(msg)
        except Closed:
            pass
        except Exception as e:  # keep the server up; the test sees the drop
            self.log('session error', repr(e))
            import traceback
            traceback.print_exc(file=sys.stderr)
        finally:
            if self.handler is not None and hasattr(self.handler, 'close'):
                self.handler.close()
            self.conn.close()
            self.server.session_ended()

    # -- replies -----------------------------------------------------------

    def new_reply(self):
        w = wire.TokenWriter(self.flavour)
        return ReplyStream(self.conn, w, self.packet_size)

    EVENT_KINDS = {wire.PKT_QUERY: 'batch', wire.PKT_RPC: 'rpc', wire.PKT_ATTENTION: 'attention',
                   wire.PKT_BULK: 'bulk'}

    def handle(self, msg):
        self.server.event(self.EVENT_KINDS.get(msg.type, 'type%d' % msg.type), msg.packets)
        self.conn.attention_pending = False
        if msg.type == wire.PKT_ATTENTION:
            self.log('attention')
            if hasattr(self.handler, 'handle_attention') and self.handler.handle_attention():
                return
            r = self.new_reply()
            r.w.done(wire.DONE_ATTN)
            r.finish()
            return
        if msg.ignore:
            # The client abandoned the request mid-send: it still reads a reply.
            self.log('ignored request')
            if hasattr(self.handler, 'handle_ignored') and self.handler.handle_ignored():
                return
            r = self.new_reply()
            r.w.done(wire.DONE_ATTN if self.conn.attention_pending else 0)
            r.finish()
            return
        r = self.new_reply()
        try:
            if self.config.delay:
                self.conn.wait(self.config.delay)
            self.handler.handle(msg, r)
        except Attention:
            self.conn.attention_pending = False
            r.w.done(wire.DONE_ATTN)
        r.finish()

    # -- login -------------------------------------------------------------

    def do_login(self):
        cfg = self.config
        msg = self.conn.read_message()
        if msg.type == wire.PKT_LOGIN7:
            li = login_mod.parse_login7(msg.payload)
            self.flavour = wire.Flavour(True, cfg.codec)
        elif msg.type == wire.PKT_LOGIN42:
            li = login_mod.parse_login42(msg.payload, cfg.codec)
            self.flavour = wire.Flavour(False, cfg.codec, cfg.numeric_order_42 == 'be')
        else:
            self.log('unexpected first packet type', msg.type)
            return False
        self.login = li
        self.log('login', 'tds7' if li.tds7 else 'tds4.2', 'user=%r app=%r db=%r packet=%r' % (
            li.user, li.app, li.database, li.packet_size),
            # The remote-password field by its entries' lengths only.
            'server=%r usertype=%d dumpload=%d clientid=%s rempw=%s host=%r' % (
            li.server, li.user_type, li.dump_load, li.client_id, login_mod.remote_pw_shape(li.remote_pw),
            li.host))
        self.server.announce('login')
        # The login reply must fit the buffers a client has before packet
        # size is negotiated: 512 bytes for a 4.2 client.
        self.packet_size = 4096 if li.tds7 else 512
        w = wire.TokenWriter(self.flavour)
        if self.server.script is not None and self.server.script.login_reply is not None:
            return self.server.script.send_login_reply(self, li)
        fail = self.check_login(li)
        if fail:
            number, text = fail
            if number == 4002 and li.tds7:
                # An old server that does not know LOGIN7 answers in the 4.2
                # layout, which a 7.0 client reads as a big-endian 4002.
                w.raw(self.login42_error(number, text))
            else:
                severity = {4060: 11, 4002: 16}.get(number, 14)
                w.message(number, text, severity, 1, cfg.server_name, info=False)
            w.done(wire.DONE_ERROR)
            for p in wire.split_packets(w.bytes(), self.packet_size):
                self.conn.send(p)
            return False
        size = self.negotiate_packet_size(li)
        self.login_reply(w, li, size)
        for p in wire.split_packets(w.bytes(), self.packet_size):
            self.conn.send(p)
        self.packet_size = size
        self.conn.packet_size = size
        return True

    def check_login(self, li):
        cfg = self.config
        if cfg.login_error:
            return cfg.login_error
        if li.tds7 and cfg.refuse_login7:
            return (4002, 'Login failed: TDS 7.0 is not supported by this server.')
        if cfg.users is not None and not li.integrated:
            if cfg.users.get(li.user) != li.password:
                return (18456, "Login failed for user '%s'." % li.user)
        if li.database and li.database.lower() not in [d.lower() for d in cfg.databases]:
            return (4060, 'Cannot open database "%s" requested by the login. The login failed.' % li.database)
        return None

    def login42_error(self, number, text):
        f = wire.Flavour(False, self.config.codec)
        w = wire.TokenWriter(f)
        body = bytearray()
        import struct
        body += struct.pack('>i', number)  # 4.2 servers of this age wrote it big-endian
        body += bytes([1, 14])
        t = text.encode('latin-1', 'replace')
        body += struct.pack('<H', len(t)) + t + bytes([0, 0]) + struct.pack('<H', 0)
        w.raw(bytes([wire.TOK_ERROR]) + struct.pack('<H', len(body)) + bytes(body))
        return w.bytes()

    def negotiate_packet_size(self, li):
        cfg = self.config
        if cfg.packet_size:
            return cfg.packet_size
        if li.packet_size and 512 <= li.packet_size <= 32767:
            return li.packet_size
        return 4096 if li.tds7 else 512

    def login_reply(self, w, li, size):
        cfg = self.config
        db = li.database or cfg.database
        for d in cfg.databases:
            if d.lower() == db.lower():
                db = d
        self.database = db
        w.envchange(1, db, 'master')
        w.message(5701, "Changed database context to '%s'." % db, 0, 2, cfg.server_name, info=True)
        # A language the login names, when the server has it, is the
        # session's, with its date order.
        if li.language and li.language.strip().lower() in datetext.LANGUAGE_ORDERS:
            self.language = li.language.strip()
        self.dateformat = datetext.order_of_language(self.language)
        datetext.set_order(self.dateformat)
        w.envchange(2, self.language, '')
        w.message(5703, 'Changed language setting to %s.' % self.language, 0, 1, cfg.server_name, info=True)
        if li.tds7:
            w.envchange(3, cfg.charset, '')
        w.envchange(4, str(size), str(self.packet_size))
        major, minor, build = cfg.version
        w.loginack(cfg.program_name, major, minor, build)
        w.done(0)


def main_loop(config, out=sys.stdout):
    server = Server(config)
    port = server.bind()
    udp = None
    if config.udp:
        from .udp import InstanceResponder
        udp = InstanceResponder(config.udp, config.instances, port, config.udp_mode, config.udp_port,
                                config.server_name, delay=config.udp_delay)
        udp_port = udp.start()
    out.write('%d\n' % port)
    if udp:
        out.write('udp %s %d\n' % (config.udp, udp_port))
    out.flush()
    if config.events:
        server.events_out = out
    server.prepare()
    if getattr(config, 'exit_on_stdin_eof', False):
        # The starting process holds the other end of stdin: when it dies,
        # however abruptly, the read ends and so does the emulator.
        def watch_stdin():
            try:
                for line in sys.stdin.buffer:
                    if line.strip() == b'release':
                        server.released.release()
            finally:
                os._exit(0)
        threading.Thread(target=watch_stdin, daemon=True).start()
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
    finally:
        server.stop()
        if udp:
            udp.stop()


def start_in_thread(config):
    """Runs a server in this process (for tests that drive it directly)."""
    server = Server(config)
    port = server.bind()
    server.prepare()
    t = threading.Thread(target=server.serve_forever, daemon=True)
    t.start()
    time.sleep(0)
    return server, port
