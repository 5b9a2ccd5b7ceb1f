"""SQL mode: language batches and RPCs run on SQLite behind a small T-SQL
layer. System procedures and canned answers live in their own modules and
register themselves in `SYSTEM_PROCS` / `canned.PATTERNS`."""

import datetime as _dt
import decimal
import re
import sqlite3
import threading
import time
import uuid

from . import checks, datetext, sqltypes as types, tsql, wire
from .connection import Attention, Closed
from .output import Out
from .tsql import SqlError, Tok
from .sqltypes import Column
from .functions import DATEPART_FUNCS

SYSTEM_PROCS = {}


def system_proc(*names):
    def reg(fn):
        for n in names:
            SYSTEM_PROCS[n] = fn
        return fn
    return reg



def _whole_utf16(payload):
    """True when the bytes are UTF-16 text with every unit part of a character."""
    try:
        payload.decode('utf-16-le')
        return True
    except UnicodeDecodeError:
        return False

class Procedure:
    _created = 0

    def __init__(self, name, params, body):
        # Each definition gets its own number: a procedure dropped and made
        # again is a new one to whatever caches what it was built from.
        Procedure._created += 1
        self.serial = Procedure._created
        self.name = name
        self.params = params   # list of (name, Column, default tokens or None, output)
        self.body = body


class Database:
    """The store all sessions share, plus server-wide catalog state."""
    _ids = 0

    def __init__(self, config):
        Database._ids += 1
        self.config = config
        if config.db_file:
            self.uri = 'file:%s?cache=shared' % config.db_file
        else:
            self.uri = 'file:tdsemu_%d_%d?mode=memory&cache=shared' % (id(self), Database._ids)
        self.keeper = self.connect()   # keeps the in-memory store alive
        self.procedures = {}
        self.identity = {}             # table (lower) -> identity column (lower)
        self.usertypes = {}            # name (lower) -> (user type, name, base declaration)
        self.lock = threading.Lock()

    def connect(self):
        c = sqlite3.connect(self.uri, uri=True, check_same_thread=False, isolation_level=None)
        register_functions(c)
        from . import serverinfo
        serverinfo.register(c, self.config)
        return c


def register_functions(c):
    c.create_function('len', 1, lambda s: None if s is None else len(str(s).rstrip(' ')))
    c.create_function('datalength', 1, lambda s: None if s is None else len(s if isinstance(s, bytes) else str(s).encode('latin-1', 'replace')))
    c.create_function('isnull', 2, lambda a, b: b if a is None else a)
    c.create_function('getdate', 0, lambda: _dt.datetime.now().strftime('%Y-%m-%dT%H:%M:%S.%f')[:23])
    c.create_function('getutcdate', 0, lambda: _dt.datetime.utcnow().strftime('%Y-%m-%dT%H:%M:%S.%f')[:23])
    c.create_function('sysdatetime', 0, lambda: _dt.datetime.now().strftime('%Y-%m-%dT%H:%M:%S.%f') + '0')
    c.create_function('newid', 0, lambda: str(uuid.uuid4()).upper())
    c.create_function('charindex', 2, lambda a, b: 0 if a is None or b is None else str(b).lower().find(str(a).lower()) + 1)
    c.create_function('tds_left', 2, lambda s, n: None if s is None else str(s)[:n])
    c.create_function('tds_right', 2, lambda s, n: None if s is None else (str(s)[-n:] if n else ''))
    c.create_function('space', 1, lambda n: ' ' * n)
    c.create_function('replicate', 2, lambda s, n: None if s is None else str(s) * n)
    c.create_function('year', 1, lambda d: None if d is None else types.to_datetime(d).year)
    c.create_function('month', 1, lambda d: None if d is None else types.to_datetime(d).month)
    c.create_function('day', 1, lambda d: None if d is None else types.to_datetime(d).day)
    c.create_function('user_name', 0, lambda: 'dbo')
    c.create_function('user_name', 1, lambda x: 'dbo')
    c.create_function('suser_sname', 0, lambda: 'sa')
    c.create_function('schema_name', 0, lambda: 'dbo')
    c.create_function('object_id', 1, lambda x: None)
    c.create_function('serverproperty', 1, lambda x: None)
    # ODBC scalar functions that arrive unwrapped from {fn ...}.
    c.create_function('ucase', 1, lambda s: None if s is None else str(s).upper())
    c.create_function('lcase', 1, lambda s: None if s is None else str(s).lower())
    c.create_function('concat', 2, lambda a, b: None if a is None or b is None else types.to_text(a) + types.to_text(b))
    c.create_function('now', 0, lambda: _dt.datetime.now().strftime('%Y-%m-%dT%H:%M:%S.%f')[:23])
    c.create_function('curdate', 0, lambda: _dt.date.today().isoformat())
    c.create_function('curtime', 0, lambda: _dt.datetime.now().strftime('%H:%M:%S'))
    c.create_function('locate', 2, lambda a, b: 0 if a is None or b is None else str(b).find(str(a)) + 1)
    c.create_function('tds_datetime', 1, _tds_datetime)
    c.create_function('tds_date_store', 2, checks.to_datetime)
    c.create_collation('tds_number', types.compare_numbers)
    c.create_collation('tds_date', datetext.compare_older)
    c.create_collation('tds_date_newer', datetext.compare_newer)
    from . import orphans
    c.create_function('marl_textptr', 2, orphans.textptr)
    from . import functions
    functions.register(c)
    checks.register(c)


# @@ functions: (value getter, result Column).
def _globals(h):
    cfg = h.config
    major, minor, build = cfg.version
    version = 'Microsoft SQL Server %d.%02d.%d (emulated)' % (major, minor, build)
    return {
        '@@version': (version, Column('', 'nvarchar', 300)),
        '@@trancount': (h.trancount, Column('', 'int')),
        '@@identity': (h.last_identity, Column('', 'numeric', precision=38, scale=0)),
        '@@rowcount': (h.last_rowcount, Column('', 'int')),
        '@@error': (h.last_error, Column('', 'int')),
        '@@spid': (h.session.spid, Column('', 'smallint')),
        '@@servername': (cfg.server_name, Column('', 'nvarchar', 128)),
        '@@language': (h.session.language, Column('', 'nvarchar', 128)),
        '@@textsize': (h.options['textsize'], Column('', 'int')),
        '@@options': (0, Column('', 'int')),
        '@@max_precision': (38, Column('', 'tinyint')),
        '@@datefirst': (7, Column('', 'tinyint')),
        '@@microsoftversion': ((major << 24) | (minor << 16) | build, Column('', 'int')),
    }


class Frame:
    """Variables of one batch or procedure call."""

    def __init__(self, in_proc=False):
        self.vars = {}          # lower name -> [Column, value]
        self.in_proc = in_proc
        self.return_status = None
        self.returned = False

    def declare(self, name, col, value=None):
        self.vars[name.lower()] = [col, value]

    def get(self, name):
        v = self.vars.get(name.lower())
        if v is None:
            raise SqlError(137, 'Must declare the scalar variable "%s".' % name, 15, 2)
        return v


class ReturnFromBatch(Exception):
    pass


LANGUAGES = {'us_english', 'english', 'british', 'deutsch', 'german', 'français', 'french', 'español',
             'spanish', 'italiano', 'italian', 'nederlands', 'dutch', 'português', 'portuguese', '日本語', 'japanese'}

TXN_STATEMENTS = ('begin', 'commit', 'rollback', 'save')


class SqlHandler:
    def __init__(self, session):
        self.session = session
        self.config = session.config
        self.server = session.server
        self.db = session.server.db
        self.conn = self.db.connect()
        self.options = {'nocount': False, 'fmtonly': False, 'noexec': False, 'parseonly': False,
                        'rowcount': 0, 'textsize': self.config.textsize, 'quoted_identifier': True,
                        'implicit_transactions': False, 'ansi_warnings': True}
        self.trancount = 0
        self.tran_name = None
        self.savepoints = []  # (name as given, SQLite savepoint), oldest first
        # Procedures created or dropped in the open transaction, with what
        # each name held before: a rollback puts them back.
        self.proc_journal = []
        self.isolation = 'read committed'
        self.last_identity = None
        self.last_rowcount = 0
        self.last_error = 0
        self.prepared = {}
        self.next_handle = 1
        self.out = None
        from . import sysobjects, sysviews
        sysobjects.register(self)
        sysviews.register(self)

    def close(self):
        # A transaction left open at logout is rolled back, its procedure
        # changes too; then the session's temporary procedures go.
        if self.trancount:
            for key, before in reversed(self.proc_journal):
                if before is None:
                    self.db.procedures.pop(key, None)
                else:
                    self.db.procedures[key] = before
        mine = '%d:' % self.session.spid
        for key in [k for k in self.db.procedures if k.startswith(mine)]:
            self.db.procedures.pop(key, None)
        try:
            if self.trancount:
                self.conn.execute('ROLLBACK')
        except sqlite3.Error:
            pass
        self.conn.close()

    @property
    def flavour(self):
        return self.session.flavour

    def log(self, *a):
        self.session.log(*a)

    # -- entry points --------------------------------------------------------

    def handle(self, msg, stream):
        self.out = Out(stream)
        try:
            if msg.type == wire.PKT_QUERY:
                text = msg.payload.decode('utf-16-le', 'replace') if self.flavour.tds7 else msg.payload.decode(self.flavour.codec, 'replace')
                if self.flavour.tds7 and len(msg.payload) % 2 == 0:
                    # The log shows every unit received, a lone surrogate too.
                    self.log('batch', repr(msg.payload.decode('utf-16-le', 'surrogatepass')))
                else:
                    self.log('batch', repr(text))
                if self.flavour.tds7 and '\ufffd' in text and not _whole_utf16(msg.payload):
                    # A unit that is no character (a lone surrogate, an odd
                    # byte): the store cannot hold it, and a changed text
                    # must not run. Refused as an RPC holding one is.
                    self.out.message(8009, 'The incoming tabular data stream (TDS) batch text holds a '
                                     'UTF-16 unit that is no character.', 16, 1)
                    self.out.done(wire.DONE_ERROR)
                else:
                    self.run_batch(text, Frame())
            elif msg.type == wire.PKT_RPC:
                from . import rpc
                rpc.run_rpc_message(self, msg.payload)
            elif msg.type == wire.PKT_BULK:
                from . import orphans
                self.log('bulk data', len(msg.payload))
                try:
                    orphans.bulk_message(self, msg.payload)
                    self.out.done(0)
                except SqlError as e:
                    self.error(e, Frame())
            else:
                self.out.message(102, 'Unsupported request type %d.' % msg.type, 16)
                self.out.done(wire.DONE_ERROR)
        except (Attention, Closed):
            raise
        except Exception as e:  # an emulator gap must not cost the connection
            self.log('request failed', repr(e))
            self.out.message(50000, 'The emulator cannot answer this request (%s: %s).' % (type(e).__name__, e),
                             16, 1, '', 1, self.config.server_name)
            self.out.done(wire.DONE_ERROR)
        if getattr(self, 'reply_sent', False):
            self.reply_sent = False  # a pre-encoded reply went out whole
            return
        self.out.finish()

    def run_batch(self, text, frame):
        from . import canned
        if canned.answer_batch(self, text, frame):
            return
        try:
            tree = catalog.cached_batch(self, text)
            if tree is None:
                toks = tsql.lex(text)
                if not toks:
                    return
                stmts = tsql.split_batch(toks)
                if stmts and stmts[0][0].kind in ('ident', 'bracket') and stmts[0][0].low not in tsql.KW_START:
                    # A procedure name opening a batch runs without EXEC.
                    stmts[0].insert(0, Tok('ident', 'exec', stmts[0][0].line))
                tree = parse_block_list(stmts)
                catalog.keep_batch(self, text, tree)
        except SqlError as e:
            self.error(e, frame)
            return
        except (IndexError, KeyError, ValueError, TypeError, AttributeError) as e:
            self.error(SqlError(102, 'Incorrect syntax (%s).' % e, 15, 1), frame)
            return
        if self.options['parseonly'] and not _sets_option(tree, 'parseonly'):
            self.out.done(0, 0, 0, self.done_token(frame))
            return
        from . import clientsql
        e = clientsql.batch_syntax_error(self, tree, frame, Translator, sqlite_error)
        if e is not None:
            self.error(e, frame)
            return
        try:
            self.run_nodes(tree, frame)
        except ReturnFromBatch:
            pass

    # -- helpers for system procedure modules --------------------------------

    def done_token(self, frame):
        return wire.TOK_DONEINPROC if frame.in_proc else wire.TOK_DONE

    def error(self, e, frame, cmd=0):
        self.last_error = e.number
        self.out.message(e.number, e.text, e.severity, e.state, frame_proc(frame), e.line, self.config.server_name)
        if e.severity > 10:
            self.out.done(wire.DONE_ERROR, cmd, 0, self.done_token(frame))
        if e.severity >= 20:
            # Fatal: the server drops the connection after telling the client.
            self.out.finish()
            self.out.stream.finish()
            raise Closed()

    def send_result(self, cols, rows, frame, cmd=wire.CMD_SELECT):
        w = self.out.token()
        w.columns(cols)
        n = 0
        if not self.options['fmtonly']:
            limit = self.options['rowcount']
            cut = text_cutter(cols, self.options['textsize'])
            for row in rows:
                if limit and n >= limit:
                    break
                w.row(cols, cut(row) if cut else row)
                n += 1
                self.out.row_written()
        self.last_rowcount = n
        checks.aggregate_nulls_warning(self, frame_proc(frame))
        status = 0 if self.options['fmtonly'] or self.options['nocount'] else wire.DONE_COUNT
        self.out.done(status, cmd, n, self.done_token(frame))
        return n

    # -- control flow --------------------------------------------------------

    def run_nodes(self, nodes, frame):
        for node in nodes:
            if frame.returned:
                return
            self.run_node(node, frame)

    def run_node(self, node, frame):
        kind = node[0]
        if kind == 'block':
            self.run_nodes(node[1], frame)
        elif kind == 'if':
            _, cond, then, other = node
            ok, value = self.guarded(frame, self.eval_condition, cond, frame)
            if not ok:
                return
            if value:
                self.run_node(then, frame)
            elif other is not None:
                self.run_node(other, frame)
        elif kind == 'while':
            _, cond, body = node
            guard = 0
            while guard < 100000:
                ok, value = self.guarded(frame, self.eval_condition, cond, frame)
                if not ok or not value:
                    break
                guard += 1
                self.run_node(body, frame)
        else:
            self.guarded(frame, self.run_statement, node[1], frame)

    def guarded(self, frame, fn, *args):
        """Runs one statement or condition. A failure is answered with the
        error a server sends; nothing but a fatal error costs the connection.
        Returns (succeeded, value)."""
        checks.reset(self.options.get('ansi_warnings', True), self.config.codec)
        datetext.set_order(getattr(self.session, 'dateformat', 'mdy'))
        try:
            return True, fn(*args)
        except SqlError as e:
            self.error(e, frame)
        except sqlite3.Error as e:
            self.error(sqlite_error(e), frame)
        except OverflowError as e:
            self.error(SqlError(8115, str(e), 16, 2), frame)
        except types.DateRangeError as e:
            self.error(SqlError(242, str(e), 16, 3), frame)
        except (ValueError, decimal.InvalidOperation) as e:
            self.error(SqlError(8114, 'Error converting data type: %s' % e, 16, 5), frame)
        except (Attention, Closed, ReturnFromBatch):
            raise
        except Exception as e:  # an emulator gap must not cost the connection
            self.log('statement failed', repr(e))
            self.error(SqlError(50000, 'The emulator cannot run this statement (%s: %s).' % (
                type(e).__name__, e), 16, 1), frame)
        return False, None

    def eval_condition(self, cond, frame):
        catalog.before_statement(self, cond)
        sql, params = Translator(self, frame).translate(cond)
        row = self.sqlite('SELECT CASE WHEN %s THEN 1 ELSE 0 END' % sql, params).fetchone()
        return bool(row and row[0])

    # -- statements ----------------------------------------------------------

    def run_statement(self, toks, frame):
        first = toks[0].low if toks[0].kind == 'ident' else toks[0].text
        from . import canned
        if canned.answer_statement(self, toks, frame):
            return
        catalog.before_statement(self, toks)
        for opt in ('noexec', 'parseonly'):
            if self.options[opt] and not (first == 'set' and len(toks) > 1 and toks[1].low == opt):
                if opt == 'noexec' and first == 'declare':
                    from . import clientsql
                    clientsql.declare_compiled(self, toks, frame)
                if opt == 'noexec' and first in ('select', 'insert', 'update', 'delete', 'with'):
                    # Compiled, not run: missing tables and columns still show.
                    from . import clientsql
                    sql, params = Translator(self, frame).translate(alias_assignments(clientsql.compiled_form(toks)))
                    self.sqlite('EXPLAIN ' + sql, params)
                return
        fn = getattr(self, 'st_' + first, None) if first.isidentifier() else None
        if fn is None:
            raise SqlError(102, "Incorrect syntax near '%s'." % toks[0].text, 15, 1, toks[0].line)
        fn(toks, frame)

    def st_set(self, toks, frame):
        if len(toks) < 2:
            raise SqlError(102, "Incorrect syntax near 'set'.", 15)
        if toks[1].kind == 'var':
            return self.assign(toks[1:], frame, set_form=True)
        from . import transactions
        if transactions.handle_set(self, toks):
            return
        opt = toks[1].low
        rest = toks[2:]
        val = rest[0].low if rest else ''
        if opt in ('nocount', 'fmtonly', 'noexec', 'parseonly', 'quoted_identifier', 'implicit_transactions',
                   'ansi_warnings'):
            self.options[opt] = val == 'on'
        elif opt == 'rowcount':
            self.options['rowcount'] = int(self.value_of(rest, frame) or 0)
        elif opt == 'textsize':
            n = int(self.value_of(rest, frame) or 0)
            self.options['textsize'] = 2147483647 if n == 0 else n
        elif opt == 'language':
            name = '' if not rest else tsql.string_value(rest[0]) if rest[0].kind in ('str', 'nstr') \
                else tsql.unquote_ident(rest[0])
            if name.lower() not in LANGUAGES:
                raise SqlError(2740, "SET LANGUAGE failed because '%s' is not an official language name or a language alias on this SQL Server." % name, 16, 1)
            self.session.language = name
            self.session.dateformat = datetext.order_of_language(name)
            datetext.set_order(self.session.dateformat)
            w = self.out.token()
            w.envchange(2, name, '')
            w.message(5703, 'Changed language setting to %s.' % name, 0, 1, self.config.server_name, frame_proc(frame))
        elif opt == 'dateformat':
            if not rest:
                order = ''
            elif rest[0].kind in ('str', 'nstr'):
                order = tsql.string_value(rest[0])
            elif rest[0].text.startswith('@'):
                order = str(self.value_of(rest, frame) or '')
            else:
                order = tsql.unquote_ident(rest[0])
            if order.lower() not in datetext.ORDERS:
                raise SqlError(2741, "SET DATEFORMAT date order '%s' is invalid." % order, 16, 1)
            self.session.dateformat = order.lower()
            datetext.set_order(self.session.dateformat)
        # Everything else (ANSI options, isolation level...) is accepted as is.

    def st_use(self, toks, frame):
        name = tsql.unquote_ident(toks[1]) if len(toks) > 1 else ''
        for d in self.config.databases:
            if d.lower() == name.lower():
                old = self.session.database
                self.session.database = d
                w = self.out.token()
                w.envchange(1, d, old)
                w.message(5701, "Changed database context to '%s'." % d, 0, 1, self.config.server_name, frame_proc(frame))
                return
        raise SqlError(911, "Database '%s' does not exist. Make sure that the name is entered correctly." % name, 16, 1)

    def st_begin(self, toks, frame):
        if len(toks) > 1 and toks[1].low in ('tran', 'transaction', 'distributed'):
            words = 3 if toks[1].low == 'distributed' else 2
            name = self.tran_name_of(toks[words:], frame)
            if self.trancount == 0:
                self.tran_name = name
            self.begin_tran()
            return
        raise SqlError(102, "Incorrect syntax near 'begin'.", 15)

    def begin_tran(self):
        if self.trancount == 0:
            self.sqlite('BEGIN')
            self.savepoints = []
        self.trancount += 1

    def st_commit(self, toks, frame):
        if self.trancount == 0:
            raise SqlError(3902, 'The COMMIT TRANSACTION request has no corresponding BEGIN TRANSACTION.', 16, 1)
        self.trancount -= 1
        if self.trancount == 0:
            self.sqlite('COMMIT')
            self.end_tran()

    def st_rollback(self, toks, frame):
        if self.trancount == 0:
            raise SqlError(3903, 'The ROLLBACK TRANSACTION request has no corresponding BEGIN TRANSACTION.', 16, 1)
        named = len(toks) > 1 and toks[1].low in ('tran', 'transaction')
        name = self.tran_name_of(toks[2:], frame) if named else None
        if name is not None:
            # The latest savepoint of that name; it stays, those after it go.
            for i in range(len(self.savepoints) - 1, -1, -1):
                if self.savepoints[i][0] == name:
                    self.sqlite('ROLLBACK TO ' + self.savepoints[i][1])
                    del self.savepoints[i + 1:]
                    return
            if name != self.tran_name:
                raise SqlError(6401, 'Cannot roll back %s. No transaction or savepoint of that name was found.'
                               % name, 16, 1)
        self.trancount = 0
        self.sqlite('ROLLBACK')
        for key, before in reversed(self.proc_journal):
            if before is None:
                self.db.procedures.pop(key, None)
            else:
                self.db.procedures[key] = before
        self.end_tran()

    def st_save(self, toks, frame):
        if len(toks) < 2 or toks[1].low not in ('tran', 'transaction'):
            raise SqlError(102, "Incorrect syntax near 'save'.", 15)
        name = self.tran_name_of(toks[2:], frame)
        if name is None:
            raise SqlError(102, "Incorrect syntax near '%s'." % toks[-1].text, 15)
        if self.trancount == 0:
            raise SqlError(628, 'Cannot issue SAVE TRANSACTION when there is no active transaction.', 16, 1)
        point = 'tds_save_%d' % (len(self.savepoints) + 1)
        self.sqlite('SAVEPOINT ' + point)
        self.savepoints.append((name, point))

    def end_tran(self):
        self.tran_name = None
        self.savepoints = []
        self.proc_journal = []

    def tran_name_of(self, toks, frame):
        """The transaction or savepoint name a statement gives (names compare
        with case, as on a server), or None."""
        if not toks:
            return None
        t = toks[0]
        if t.kind == 'var':
            v = frame.vars.get(t.low) if frame is not None else None
            return None if v is None or v[1] is None else str(v[1])
        if t.kind in ('bracket', 'dquote') or (t.kind == 'ident' and t.low != 'with'):
            return tsql.unquote_ident(t)
        return None

    def st_dbcc(self, toks, frame):
        self.out.message(2528, 'DBCC execution completed. If DBCC printed error messages, contact your system administrator.', 0, 1)

    def st_checkpoint(self, toks, frame):
        pass

    def st_go(self, toks, frame):
        pass

    def st_waitfor(self, toks, frame):
        if len(toks) >= 3 and toks[1].low == 'delay':
            text = self.value_of(toks[2:], frame)
            parts = [float(p) for p in str(text).split(':')]
            secs = 0.0
            for p in parts:
                secs = secs * 60 + p
            self.out.stream.pump()
            self.session.conn.wait(secs)
            return
        raise SqlError(102, "Incorrect syntax near 'waitfor'.", 15)

    def st_print(self, toks, frame):
        v = self.value_of(toks[1:], frame)
        self.out.message(0, types.to_text(v) if v is not None else '', 0, 1, frame_proc(frame))

    def st_raiserror(self, toks, frame):
        inner = toks[1:]
        if inner and inner[0].text == '(':
            inner = inner[1:tsql.find_close(toks[1:], 0)]
        args = tsql.split_args(inner)
        vals = [self.value_of(a, frame) for a in args]
        msg = vals[0] if vals else ''
        sev = int(vals[1]) if len(vals) > 1 else 16
        state = int(vals[2]) if len(vals) > 2 else 1
        number = 50000
        if isinstance(msg, int):
            number, msg = msg, 'User message %d.' % msg
        else:
            msg = str(msg)
            fmt_args = vals[3:]
            if fmt_args:
                try:
                    msg = re.sub(r'%[sd]', lambda m, it=iter(fmt_args): str(next(it)), msg)
                except StopIteration:
                    pass
        e = SqlError(number, msg, sev, state)
        if sev <= 10:
            self.out.message(number, msg, sev, state, frame_proc(frame))
        else:
            self.error(e, frame)

    def st_return(self, toks, frame):
        frame.return_status = int(self.value_of(toks[1:], frame) or 0) if len(toks) > 1 else 0
        frame.returned = True
        if not frame.in_proc:
            raise ReturnFromBatch()

    def st_declare(self, toks, frame):
        for part in tsql.split_args(toks[1:]):
            if not part or part[0].kind != 'var' or len(part[0].text) < 2:
                raise SqlError(102, "Incorrect syntax near 'declare'.", 15)
            name = part[0].text
            rest = part[1:]
            if rest and rest[0].low == 'as':
                rest = rest[1:]
            init = None
            for k, t in enumerate(rest):
                if t.text == '=':
                    init = rest[k + 1:]
                    rest = rest[:k]
                    break
            col = column_for_type_tokens(name, rest)
            frame.declare(name, col, None)
            if init:
                frame.vars[name.lower()][1] = coerce(col, self.value_of(init, frame))

    def st_select(self, toks, frame):
        if len(toks) > 1 and toks[1].kind == 'var' and len(toks) > 2 and toks[2].text == '=':
            return self.assign(toks[1:], frame, set_form=False)
        self.run_query(toks, frame)

    def st_with(self, toks, frame):
        self.run_query(toks, frame)

    def st_insert(self, toks, frame):
        if len(toks) > 1 and toks[1].low != 'into':
            toks = [toks[0], Tok('ident', 'into', toks[0].line)] + toks[1:]  # INTO is optional in T-SQL
        from . import clientsql
        if not self.options['fmtonly'] and clientsql.run_insert_output(self, toks, frame, Translator):
            return
        self.run_dml(toks, frame, wire.CMD_INSERT)

    def st_update(self, toks, frame):
        self.run_dml(self.update_from_without_target(toks), frame, wire.CMD_UPDATE)

    @staticmethod
    def update_from_without_target(toks):
        """T-SQL's UPDATE t SET ... FROM t, u WHERE ... (or FROM t JOIN u ON
        c) names the updated table in its FROM clause, where SQLite's UPDATE
        FROM lists only the other tables: the target is taken out of the list
        (its join condition going to the WHERE clause)."""
        def top_level(start, words):
            depth = 0
            for j in range(start, len(toks)):
                if toks[j].text == '(':
                    depth += 1
                elif toks[j].text == ')':
                    depth -= 1
                elif depth == 0 and toks[j].kind == 'ident' and toks[j].low in words:
                    return j
            return len(toks)

        def name(part):
            return '.'.join(tsql.unquote_ident(t).lower() for t in part if t.text != '.')

        def reference(part):
            """(table tokens, alias or None) of a table reference."""
            if len(part) > 1 and part[-1].kind in ('ident', 'bracket') and part[-2].text != '.':
                if len(part) > 2 and part[-2].low == 'as':
                    return part[:-2], tsql.unquote_ident(part[-1]).lower()
                return part[:-1], tsql.unquote_ident(part[-1]).lower()
            return part, None

        def names_target(part):
            table, alias = reference(part)
            if alias is not None:
                if alias != target:
                    return False
                # UPDATE alias ... FROM t alias: SQLite's UPDATE t AS alias.
                renamed.append(table)
                return True
            return name(table) == target

        if len(toks) < 4 or toks[2].low != 'set':
            return toks
        f = top_level(3, ('from',))
        if f == len(toks):
            return toks
        w = top_level(f + 1, ('where',))
        target = name(toks[1:2])
        items = tsql.split_args(toks[f + 1:w])
        moved = []
        kept = []
        renamed = []
        for item in items:
            words = [k for k, t in enumerate(item) if t.kind == 'ident' and t.low in ('join', 'inner', 'on')]
            if not words and names_target(item):
                continue
            if words and names_target(item[:words[0]]):
                # target [inner] join u on c [more joins]: u [more joins], c to WHERE.
                rest = item[words[0]:]
                if rest and rest[0].low == 'inner':
                    rest = rest[1:]
                if not rest or rest[0].low != 'join':
                    return toks
                on = next((k for k, t in enumerate(rest) if t.kind == 'ident' and t.low == 'on'), None)
                if on is None:
                    return toks
                end = next((k for k in range(on + 1, len(rest)) if rest[k].kind == 'ident'
                            and rest[k].low in ('join', 'inner', 'left', 'right', 'full', 'cross')), len(rest))
                moved.append(rest[on + 1:end])
                kept.append(rest[1:on] + rest[end:])
                continue
            kept.append(item)
        if len(kept) == len(items) and not moved:
            return toks
        line = toks[f].line
        out = toks[:f]
        if renamed:
            out = toks[:1] + renamed[0] + [Tok('ident', 'as', line)] + toks[1:f]
        if kept:
            out.append(toks[f])
            for k, item in enumerate(kept):
                if k:
                    out.append(Tok('punct', ',', line))
                out += item
        conditions = moved + ([toks[w + 1:]] if w < len(toks) else [])
        if conditions:
            out.append(Tok('ident', 'where', line))
            for k, c in enumerate(conditions):
                if k:
                    out.append(Tok('ident', 'and', line))
                out += [Tok('punct', '(', line)] + c + [Tok('punct', ')', line)]
        return out

    def st_delete(self, toks, frame):
        if len(toks) > 1 and toks[1].low not in ('from', 'top'):
            toks = [toks[0], Tok('ident', 'from', toks[0].line)] + toks[1:]  # so is FROM
        self.run_dml(toks, frame, wire.CMD_DELETE)

    def st_truncate(self, toks, frame):
        name = toks[-1]
        self.sqlite('DELETE FROM %s' % Translator(self, frame).translate([name])[0])

    def st_create(self, toks, frame):
        kind = toks[1].low if len(toks) > 1 else ''
        if kind in ('proc', 'procedure'):
            return self.create_procedure(toks, frame)
        if kind == 'table':
            return self.create_table(toks, frame)
        if kind in ('unique', 'clustered', 'nonclustered', 'index'):
            toks = [t for t in toks if t.low not in ('clustered', 'nonclustered')]
        self.run_ddl(toks, frame)

    def st_drop(self, toks, frame):
        kind = toks[1].low if len(toks) > 1 else ''
        if kind in ('proc', 'procedure'):
            for part in tsql.split_args(toks[2:]):
                name = tsql.text_of(part).replace(' ', '')
                key = self.proc_store_key(name)
                if key not in self.db.procedures:
                    raise SqlError(3701, "Cannot drop the procedure '%s', because it does not exist or you do not have permission." % name, 11, 1)
                self.change_procedure(key, None)
            return
        self.run_ddl(toks, frame)
        if kind == 'table':
            # A dropped table's identity column goes with it.
            for part in tsql.split_args(toks[2:]):
                names = [t for t in part if t.text != '.' and t.low not in ('if', 'exists')]
                if names:
                    self.db.identity.pop(tsql.unquote_ident(names[-1]).lower(), None)

    def st_alter(self, toks, frame):
        """ALTER TABLE t ADD columns gives each the form CREATE TABLE gives
        it (a decimal column its exact text); anything else goes as it is."""
        at = next((k for k, t in enumerate(toks) if t.kind == 'ident' and t.low == 'add'), None)
        if self.options['fmtonly'] or at is None or len(toks) < 4 or toks[1].low != 'table':
            return self.run_ddl(toks, frame)
        defs = [d for d in tsql.split_args(toks[at + 1:]) if d]
        if not defs or any(d[0].kind == 'ident' and d[0].low in (
                'constraint', 'primary', 'unique', 'foreign', 'check', 'index', 'column') for d in defs):
            return self.run_ddl(toks, frame)
        tr = Translator(self, frame)
        table = tr.translate(toks[2:at])[0]
        definitions = [self.column_definition(d, tr) for d in defs]
        if any(identity for _, identity in definitions):
            return self.run_ddl(toks, frame)
        for definition, _ in definitions:
            self.sqlite('ALTER TABLE %s ADD COLUMN %s' % (table, definition))

    def st_grant(self, toks, frame):
        pass

    st_revoke = st_deny = st_grant

    def st_writetext(self, toks, frame):
        from . import orphans
        orphans.bulk_statement(self, toks, frame, append=False)

    def st_updatetext(self, toks, frame):
        from . import orphans
        orphans.bulk_statement(self, toks, frame, append=True)

    def st_exec(self, toks, frame):
        from . import rpc
        rpc.exec_statement(self, toks, frame)

    st_execute = st_exec

    # -- SQL execution -------------------------------------------------------

    def sqlite(self, sql, params=None):
        """Runs one statement; a table locked by another session blocks like a
        server lock would, until it frees or the client cancels."""
        deadline = time.monotonic() + 60
        while True:
            try:
                return self.conn.execute(sql, params or {})
            except sqlite3.OperationalError as e:
                if 'locked' not in str(e) or time.monotonic() > deadline:
                    raise
                self.session.conn.wait(0.02)

    def maybe_implicit_tran(self):
        if self.options['implicit_transactions'] and self.trancount == 0:
            self.begin_tran()

    def run_query(self, toks, frame):
        kept = catalog.cached_statement(self, toks)
        if kept is not None:
            toks, sql, hints = kept
            params = {}
        else:
            source = toks
            toks = alias_assignments(toks)
            tr = Translator(self, frame)
            tr.native_int_casts = catalog.mentions_information_schema(toks)
            sql, params = tr.translate(toks)
            hints = query_hints(toks, frame)
            catalog.keep_statement(self, source, (toks, sql, hints), params)
        if self.options['fmtonly']:
            cols = self.describe_query(toks, sql, params, frame, None, hints=hints)
            if cols is not None:
                self.send_result(cols, [], frame)
            return
        self.maybe_implicit_tran()
        if kept is not None:
            # A catalog query asked again on unchanged views: the rows of its
            # last run (with the columns they were described by).
            again = catalog.cached_rows(self, sql)
            if again is not None:
                self.send_result(list(again[0]), again[1], frame)
                return
        try:
            cur = self.sqlite(sql, params)
            rows = None if cur.description is None else cur.fetchall()
        except sqlite3.Error:
            self.columns_before_row_error(toks, sql, params, frame, hints)
            raise
        if cur.description is None:
            self.after_dml(cur, frame, wire.CMD_SELECT)
            return
        cols = self.describe_query(toks, sql, params, frame, rows, cur.description, hints=hints)
        if kept is not None:
            catalog.keep_rows(self, sql, (tuple(cols), rows))
        self.send_result(cols, rows, frame)

    def columns_before_row_error(self, toks, sql, params, frame, hints):
        """A server describes a query's columns before it computes the rows:
        an error met while computing them (a server check inside SQLite, such
        as a division by zero) comes after the columns. Errors of the text
        itself (no such table or column) come alone."""
        if checks.peek_pending() is None:
            return
        try:
            description = self.conn.execute('SELECT * FROM (%s) LIMIT 0' % sql, params).description
        except sqlite3.Error:
            return
        if description is None:
            return
        self.out.token().columns(self.describe_query(toks, sql, params, frame, [], description, hints=hints))

    def run_dml(self, toks, frame, cmd):
        if self.options['fmtonly']:
            return
        tr = Translator(self, frame)
        sql, params = tr.translate(toks)
        self.maybe_implicit_tran()
        cur = self.sqlite(sql, params)
        if cmd == wire.CMD_INSERT and cur.rowcount > 0:
            table = tr.first_table.lower() if tr.first_table else ''
            if table in self.db.identity:
                self.last_identity = cur.lastrowid
        self.after_dml(cur, frame, cmd)

    def after_dml(self, cur, frame, cmd):
        n = max(cur.rowcount, 0)
        self.last_rowcount = n
        status = 0 if self.options['nocount'] else wire.DONE_COUNT
        self.out.done(status, cmd, n, self.done_token(frame))

    def run_ddl(self, toks, frame):
        if self.options['fmtonly']:
            return
        sql, params = Translator(self, frame).translate(toks)
        self.sqlite(sql, params)

    def column_definition(self, d, tr):
        """One column of CREATE TABLE or ALTER TABLE ADD in SQLite's terms:
        (definition, the column's name in lower case when it is the
        identity)."""
        col = tsql.unquote_ident(d[0])
        j = 1
        while j < len(d) and not (d[j].kind == 'ident' and d[j].low in (
                'null', 'not', 'identity', 'primary', 'default', 'constraint', 'unique', 'references',
                'check', 'collate')):
            j += 1
        type_toks = d[1:j]
        tail = d[j:]
        decl = tsql.type_text(type_toks) or 'int'
        user = self.db.usertypes.get(decl.lower())
        if user is not None:
            decl = user[2]
        p = types.parse_type(decl)
        if p and p[0] in ('text', 'ntext', 'image') and '(' in decl:
            decl = p[0]
        keep = []
        k = 0
        is_identity = False
        while k < len(tail):
            t = tail[k]
            if t.low == 'identity':
                is_identity = True
                if k + 1 < len(tail) and tail[k + 1].text == '(':
                    k = tsql.find_close(tail, k + 1)
            elif t.low == 'collate':
                k += 1
            elif t.low == 'primary' and is_identity_later(tail):
                k += 1  # the identity column becomes the primary key below
                if k + 1 < len(tail) and tail[k + 1].low in ('clustered', 'nonclustered'):
                    k += 1
            elif t.low in ('clustered', 'nonclustered'):
                pass
            elif t.low == 'default':
                expr = [tail[k + 1]]
                k += 1
                if k + 1 < len(tail) and tail[k + 1].text == '(':
                    end = tsql.find_close(tail, k + 1)
                    expr += tail[k + 1:end + 1]
                    k = end
                keep.append('DEFAULT (%s)' % tr.translate(expr)[0])
            else:
                keep.append(tr.translate([t])[0])
            k += 1
        if is_identity:
            return '%s INTEGER PRIMARY KEY AUTOINCREMENT %s' % (tsql.quote_sqlite(col), ' '.join(keep)), col.lower()
        if p and p[0] in ('char', 'varchar', 'nchar', 'nvarchar', 'text', 'ntext', 'sysname') \
                and not self.config.case_sensitive:
            keep.append('COLLATE NOCASE')  # a case-insensitive server compares so
        if p and (p[0] in checks.INT_RANGES or p[0] in datetext.TYPES):
            # Overflow and bad dates fail as on a server.
            keep.append("CHECK (tds_column_ok(%s, '%s'))" % (tsql.quote_sqlite(col), p[0]))
        if p and p[0] in checks.STRING_TYPES and p[1]:
            # A value longer than the column fails or is cut, as on a server.
            keep.append("CHECK (tds_column_ok(%s, '%s(%d)'))" % (tsql.quote_sqlite(col), p[0], p[1]))
        if p and p[0] in datetext.TYPES:
            # Compared with text as the dates they read as; text affinity,
            # so that SQLite does not take '20261231' for a number first.
            keep.append('COLLATE tds_date_newer' if p[0] in datetext.NEWER_TYPES else 'COLLATE tds_date')
            decl = types.exact_decl(decl)
        if p and p[0] in types.EXACT_TYPES:
            # Kept as text, every digit; compared as numbers; refused
            # past its precision or when not a number, as on a server.
            exact = '%s(%d,%d)' % (p[0], p[2], p[3]) if p[2] is not None else p[0]
            keep.append("CHECK (tds_column_ok(%s, '%s'))" % (tsql.quote_sqlite(col), exact))
            keep.append('COLLATE tds_number')
            decl = types.exact_decl(decl)
        if user is not None:
            decl = types.user_decl(user[0], user[1], decl)
        return '%s %s %s' % (tsql.quote_sqlite(col), decl, ' '.join(keep)), None

    def create_table(self, toks, frame):
        name_tok = toks[2]
        name = tsql.unquote_ident(name_tok)
        i = 3
        while i < len(toks) and toks[i].text == '.':
            name = tsql.unquote_ident(toks[i + 1])
            i += 2
        if i >= len(toks) or toks[i].text != '(':
            return self.run_ddl(toks, frame)
        close = tsql.find_close(toks, i)
        defs = tsql.split_args(toks[i + 1:close])
        tr = Translator(self, frame)
        out_defs = []
        identity = None
        constraints = []
        for d in defs:
            if not d:
                continue
            if d[0].kind == 'ident' and d[0].low in ('constraint', 'primary', 'unique', 'foreign', 'check', 'index'):
                constraints.append((len(out_defs), d))
                out_defs.append(None)
                continue
            definition, identity_column = self.column_definition(d, tr)
            identity = identity_column or identity
            out_defs.append(definition)
        for at, d in constraints:
            out_defs[at] = None if identity_key_alone(d, identity) else tr.translate(d)[0]
        out_defs = [d for d in out_defs if d is not None]
        temp = name.startswith('#')
        sql = 'CREATE %sTABLE %s (%s)' % ('TEMP ' if temp else '', tsql.quote_sqlite(name), ', '.join(out_defs))
        self.sqlite(sql)
        self.keep_dates_canonical(name, temp)
        self.keep_declared_lengths(name, temp)
        # A table made anew under an old name has only its own identity.
        if identity:
            self.db.identity[name.lower()] = identity
        else:
            self.db.identity.pop(name.lower(), None)

    def keep_dates_canonical(self, name, temp):
        """Date and time columns keep what is stored in them as the value the
        session's date order read, in a text every order reads alike: a
        trigger rewrites each stored value once (triggers do not recurse)."""
        schema = 'temp' if temp else 'main'
        table = tsql.quote_sqlite(name)
        for _cid, col, decl, *_rest in self.conn.execute('PRAGMA %s.table_info(%s)' % (schema, table)).fetchall():
            base = types.base_decl(decl or '')[0]
            p = types.parse_type(base)
            if not p or p[0] not in datetext.TYPES:
                continue
            target = p[0]
            digits = re.search(r'\(\s*(\d)\s*\)', base)
            if target == 'datetime2' and digits:
                target = 'datetime2(%s)' % digits.group(1)
            c = tsql.quote_sqlite(col)
            for when, event in (('i', 'INSERT'), ('u', 'UPDATE OF %s' % c)):
                trigger = tsql.quote_sqlite('tds_date_%s_%s_%s' % (when, name, col))
                self.sqlite("CREATE %sTRIGGER %s AFTER %s ON %s FOR EACH ROW WHEN NEW.%s IS NOT NULL BEGIN "
                            "UPDATE %s SET %s = tds_date_store(NEW.%s, '%s') WHERE rowid = NEW.rowid; END"
                            % ('TEMP ' if temp else '', trigger, event, table, c, table, c, c, target))

    def keep_declared_lengths(self, name, temp):
        """String columns hold no more than their declared length: what their
        check let through longer (ANSI_WARNINGS off, trailing blanks) a
        trigger cuts once it is stored."""
        schema = 'temp' if temp else 'main'
        table = tsql.quote_sqlite(name)
        for _cid, col, decl, *_rest in self.conn.execute('PRAGMA %s.table_info(%s)' % (schema, table)).fetchall():
            p = types.parse_type(types.base_decl(decl or '')[0])
            if not p or p[0] not in checks.STRING_TYPES or not p[1]:
                continue
            c = tsql.quote_sqlite(col)
            kind = '%s(%d)' % (p[0], p[1])
            for when, event in (('i', 'INSERT'), ('u', 'UPDATE OF %s' % c)):
                trigger = tsql.quote_sqlite('tds_length_%s_%s_%s' % (when, name, col))
                self.sqlite("CREATE %sTRIGGER %s AFTER %s ON %s FOR EACH ROW WHEN tds_fitted(NEW.%s, '%s') IS NOT NEW.%s "
                            "BEGIN UPDATE %s SET %s = tds_fitted(NEW.%s, '%s') WHERE rowid = NEW.rowid; END"
                            % ('TEMP ' if temp else '', trigger, event, table, c, kind, c, table, c, c, kind))

    def create_procedure(self, toks, frame):
        i = 2
        name = tsql.unquote_ident(toks[i])
        i += 1
        while i < len(toks) and toks[i].text == '.':
            name = tsql.unquote_ident(toks[i + 1])
            i += 2
        if i < len(toks) and toks[i].text == ';':
            i += 2
        as_at = None
        depth = 0
        for k in range(i, len(toks)):
            if toks[k].text == '(':
                depth += 1
            elif toks[k].text == ')':
                depth -= 1
            elif depth == 0 and toks[k].kind == 'ident' and toks[k].low == 'as':
                as_at = k
                break
        if as_at is None:
            raise SqlError(156, "Incorrect syntax near the keyword 'procedure'.", 15)
        head = toks[i:as_at]
        if head and head[0].text == '(' and head[-1].text == ')':
            head = head[1:-1]
        wi = next((k for k, t in enumerate(head) if t.low == 'with' and t.kind == 'ident'), None)
        if wi is not None:
            head = head[:wi]
        params = []
        if head:
            for part in tsql.split_args(head):
                pname = part[0].text
                rest = part[1:]
                if rest and rest[0].low == 'as':
                    rest = rest[1:]
                output = False
                default = None
                if rest and rest[-1].low in ('output', 'out'):
                    output = True
                    rest = rest[:-1]
                for k, t in enumerate(rest):
                    if t.text == '=':
                        default = rest[k + 1:]
                        rest = rest[:k]
                        break
                params.append((pname, column_for_type_tokens(pname, rest), default, output))
        body = toks[as_at + 1:]
        self.change_procedure(self.proc_store_key(name), Procedure(name, params, body))

    def change_procedure(self, key, procedure):
        """Creates (procedure) or drops (None) a procedure as part of the
        transaction: with implicit transactions on one is opened, and a
        rollback of the transaction undoes the change."""
        self.maybe_implicit_tran()
        if self.trancount > 0:
            self.proc_journal.append((key, self.db.procedures.get(key)))
        if procedure is None:
            self.db.procedures.pop(key, None)
        else:
            self.db.procedures[key] = procedure

    def proc_store_key(self, name):
        """Procedures named #x belong to the session that made them."""
        key = proc_key(name)
        if key.startswith('#') and not key.startswith('##'):
            return '%d:%s' % (self.session.spid, key)
        return key

    def assign(self, toks, frame, set_form):
        """SET @v = expr, or SELECT @a = x, @b = y [FROM ...]."""
        items = []
        rest = toks
        if set_form:
            if len(rest) < 3 or rest[1].text != '=':
                raise SqlError(102, "Incorrect syntax near '%s'." % rest[0].text, 15)
            col, _ = frame.get(rest[0].text)
            frame.vars[rest[0].text.lower()][1] = coerce(col, self.value_of(rest[2:], frame))
            return
        # SELECT form: split the select list from the FROM part.
        depth = 0
        cut = len(rest)
        for k, t in enumerate(rest):
            if t.text == '(':
                depth += 1
            elif t.text == ')':
                depth -= 1
            elif depth == 0 and t.kind == 'ident' and t.low in ('from', 'where', 'order', 'group'):
                cut = k
                break
        for part in tsql.split_args(rest[:cut]):
            if len(part) < 3 or part[0].kind != 'var' or part[1].text != '=':
                raise SqlError(141, 'A SELECT statement that assigns a value to a variable must not be combined with data-retrieval operations.', 15)
            items.append((part[0].text, part[2:]))
        tr = Translator(self, frame)
        exprs = [tr.translate(e)[0] for _, e in items]
        tail, params2 = tr.translate(rest[cut:]) if cut < len(rest) else ('', {})
        params = dict(tr.params)
        row = None
        for r in self.sqlite('SELECT %s %s' % (', '.join(exprs), tail), params):
            row = r
        if row is not None:
            for (name, _), v in zip(items, row):
                col, _ = frame.get(name)
                frame.vars[name.lower()][1] = coerce(col, v)

    def value_of(self, expr_toks, frame):
        """Evaluates a scalar expression."""
        if len(expr_toks) == 1:
            t = expr_toks[0]
            if t.kind in ('str', 'nstr'):
                return tsql.string_value(t)
            if t.kind == 'num':
                return decimal_or_int(t.text)
            if t.kind == 'var' and not t.text.startswith('@@'):
                return frame.get(t.text)[1]
            if t.kind == 'ident' and t.low == 'null':
                return None
        sql, params = Translator(self, frame).translate(expr_toks)
        row = self.sqlite('SELECT ' + sql, params).fetchone()
        return row[0] if row else None

    # -- result description ----------------------------------------------------

    def describe_query(self, toks, sql, params, frame, rows, description=None, hints=False):
        if description is None:
            try:
                cur = self.conn.execute('SELECT * FROM (%s) LIMIT 0' % sql, params)
            except sqlite3.Error:
                cur = self.sqlite(sql, params)
            description = cur.description
            if description is None:
                return None
        if hints is False:
            hints = query_hints(toks, frame)
        # The declared types are read only for columns the select list does
        # not type itself (reading them defines and drops a view, which also
        # makes SQLite compile the session's statements again).
        typed = hints is not None and len(hints) >= len(description) and \
            all(hints[i] is not None for i in range(len(description)))
        decls = None if typed else self.view_types(sql, params)
        extremes = None
        cols = []
        for i, d in enumerate(description):
            name = d[0]
            if name.startswith('"') or name.startswith("'") or re.match(r'^[\d.]+$', name) or '(' in name:
                name = ''
            col = None
            if hints is not None and i < len(hints) and hints[i] is not None:
                h = hints[i]
                col = Column(name, h.type, h.length, h.precision, h.scale)
            if col is None and decls and i < len(decls) and decls[i][0]:
                col = types.column_from_decl(name, decls[i][0], table=decls[i][1])
                if col is not None and self.declared_not_null(decls[i][1], name):
                    col.nullable = False
                if col is not None and decls[i][1].lower() in self.db.identity and \
                        self.db.identity[decls[i][1].lower()] == name.lower():
                    col.identity = True
                    col.nullable = False
                    col.type = 'int'
            if col is None:
                if extremes is None:
                    extremes = self.extremum_types(toks, frame)
                col = extremes.get(i)
                if col is not None:
                    col = Column(name, col.type, col.length, col.precision, col.scale)
            if col is None:
                col = infer_column(name, [r[i] for r in rows] if rows else [])
            cols.append(col)
        return cols

    def extremum_types(self, toks, frame):
        """MIN and MAX of a decimal or money column have its type (SQLite
        gives an aggregate none, and the stored text would read as varchar):
        the columns are typed through a query that selects them instead."""
        found = {}
        listed = select_items(toks)
        if listed is None:
            return found
        items, end = listed
        sources = [(k, extremum_column(it)) for k, it in enumerate(items)]
        sources = [(k, c) for k, c in sources if c is not None]
        if not sources:
            return found
        probe = [toks[0]]
        for n, (_k, c) in enumerate(sources):
            if n:
                probe.append(Tok('punct', ',', toks[0].line))
            probe.extend(c)
        try:
            sql, params = Translator(self, frame).translate(probe + list(toks[end:]))
            decls = self.view_types(sql, params)
        except (SqlError, sqlite3.Error):
            return found
        for (k, _c), d in zip(sources, decls or []):
            col = types.column_from_decl('', d[0]) if d[0] else None
            if col is not None and col.type in types.EXACT_TYPES:
                found[k] = col
        return found

    def declared_not_null(self, table, column):
        """True when the table declares the column NOT NULL (or as its key)."""
        if not table or not column:
            return False
        try:
            info = self.conn.execute('PRAGMA table_info("%s")' % table.replace('"', '""')).fetchall()
        except sqlite3.Error:
            return False
        for _cid, name, _decl, notnull, _default, pk in info:
            if name.lower() == column.lower():
                return bool(notnull) or (pk == 1 and sum(1 for r in info if r[5]) == 1)
        return False

    def view_types(self, sql, params):
        """Declared types of a query's columns, read through a scratch view."""
        view = '__tdsemu_meta_%d' % self.session.spid
        text = re.sub(r':v_\w+', 'NULL', sql)
        try:
            self.conn.execute('DROP VIEW IF EXISTS temp.%s' % view)
            self.conn.execute('CREATE TEMP VIEW %s AS %s' % (view, text))
            info = self.conn.execute('PRAGMA table_info(%s)' % view).fetchall()
            self.conn.execute('DROP VIEW temp.%s' % view)
        except sqlite3.Error:
            return None
        tables = re.findall(r'\bfrom\s+("(?:[^"]|"")+"|\w+)', sql, re.I)
        table = tables[0].strip('"') if len(tables) == 1 else ''
        return [(r[2], table) for r in info]


def text_cutter(cols, textsize):
    """SET TEXTSIZE limits text, ntext and image values (in bytes)."""
    idx = [i for i, c in enumerate(cols) if c.type in ('text', 'ntext', 'image')]
    if not idx or textsize >= 2147483647:
        return None

    def cut(row):
        row = list(row)
        for i in idx:
            v = row[i]
            if v is None:
                continue
            if cols[i].type == 'ntext':
                row[i] = types.to_text(v)[:textsize // 2]
            elif isinstance(v, (bytes, bytearray)):
                row[i] = bytes(v)[:textsize]
            else:
                row[i] = types.to_text(v)[:textsize]
        return row
    return cut


def alias_assignments(toks):
    """SELECT name = expr, ... -> SELECT expr AS name, ..."""
    if not toks or toks[0].low != 'select':
        return toks
    out = [toks[0]]
    depth = 0
    item_start = True
    i = 1
    while i < len(toks):
        t = toks[i]
        if depth == 0 and t.kind == 'ident' and t.low in ('from', 'into', 'where', 'union', 'order', 'group'):
            out.extend(toks[i:])
            return out
        if item_start and depth == 0 and t.kind in ('ident', 'bracket', 'dquote') and t.low not in (
                'distinct', 'top', 'all') and i + 1 < len(toks) and toks[i + 1].text == '=':
            j = i + 2
            d = 0
            while j < len(toks):
                x = toks[j]
                if x.text == '(':
                    d += 1
                elif x.text == ')':
                    d -= 1
                if d == 0 and (x.text == ',' or (x.kind == 'ident' and x.low in ('from', 'into', 'where', 'union', 'order', 'group'))):
                    break
                j += 1
            out.extend(toks[i + 2:j])
            out.append(Tok('ident', 'AS', t.line))
            out.append(t)
            i = j
            item_start = False
            continue
        if t.text == '(':
            depth += 1
        elif t.text == ')':
            depth -= 1
        item_start = depth == 0 and t.text == ','
        if t.kind == 'ident' and t.low in ('distinct', 'all') and len(out) == 1:
            item_start = True
        out.append(t)
        i += 1
    return out


def sys_view_home(names):
    """The attached store of a sys catalog view named [db.]sys.view[.column],
    or None: the INFORMATION_SCHEMA views (TABLES, COLUMNS) share some of
    their names, so a sys view is named with its store."""
    from . import sysobjects, sysviews
    parts = [n.lower() if n else n for n in names]
    if 'sys' not in parts[:2] or parts.index('sys') + 1 >= len(parts):
        return None
    view = parts[parts.index('sys') + 1]
    if view in sysviews.VIEWS:
        return 'tdssys'
    if view in sysobjects.SYS_VIEWS:
        return 'tdscat'
    return None


def identity_key_alone(d, identity):
    """Whether a table constraint is PRIMARY KEY on the identity column
    alone ([CONSTRAINT name] PRIMARY KEY [CLUSTERED] (id)): the identity
    column is the store's primary key already, so it is not repeated."""
    if identity is None:
        return False
    k = 2 if d[0].low == 'constraint' else 0
    if len(d) < k + 2 or d[k].low != 'primary' or d[k + 1].low != 'key':
        return False
    k += 2
    if k < len(d) and d[k].low in ('clustered', 'nonclustered'):
        k += 1
    if k >= len(d) or d[k].text != '(':
        return False
    close = tsql.find_close(d, k)
    inner = [t for t in d[k + 1:close] if t.low not in ('asc', 'desc')]
    return close == len(d) - 1 and len(inner) == 1 and tsql.unquote_ident(inner[0]).lower() == identity


def is_identity_later(tail):
    return any(t.low == 'identity' for t in tail)


def frame_proc(frame):
    return getattr(frame, 'proc_name', '') or ''


def proc_key(name):
    name = name.split(';')[0].strip()
    parts = [p.strip('[]"') for p in name.split('.')]
    return parts[-1].lower()


def decimal_or_int(text):
    if re.match(r'^\d+$', text):
        return int(text)
    if 'e' in text.lower():
        return float(text)
    return decimal.Decimal(text)


def sqlite_error(e):
    pending = checks.take_pending()
    if pending is not None:
        return pending  # raised by one of the server checks inside SQLite
    text = str(e)
    m = re.match(r'no such table: (.*)', text)
    if m:
        return SqlError(208, "Invalid object name '%s'." % m.group(1).split('.')[-1], 16, 1)
    m = re.match(r'no such column: (.*)', text)
    if m:
        return SqlError(207, "Invalid column name '%s'." % m.group(1).split('.')[-1], 16, 1)
    m = re.match(r'table (.*) already exists', text)
    if m:
        return SqlError(2714, "There is already an object named '%s' in the database." % m.group(1).strip('"'), 16, 6)
    if 'UNIQUE constraint failed' in text or 'PRIMARY KEY' in text and 'constraint' in text.lower():
        return SqlError(2627, 'Violation of PRIMARY KEY constraint. Cannot insert duplicate key in object. (%s)' % text, 14, 1)
    if 'NOT NULL constraint failed' in text:
        col = text.split(':')[-1].strip()
        return SqlError(515, "Cannot insert the value NULL into column '%s'; column does not allow nulls. INSERT fails." % col.split('.')[-1], 16, 2)
    if 'syntax error' in text:
        m = re.search(r'near "([^"]*)"', text)
        return SqlError(102, "Incorrect syntax near '%s'." % (m.group(1) if m else ''), 15, 1)
    if 'locked' in text:
        return SqlError(1222, 'Lock request time out period exceeded.', 16, 56)
    return SqlError(50000, text, 16, 1)


def column_for_type_tokens(name, type_toks):
    decl = tsql.type_text(type_toks) or 'int'
    col = types.column_from_decl(name, decl)
    if col is None:
        raise SqlError(2715, "Column, parameter, or variable %s: Cannot find data type %s." % (name, decl), 16, 6)
    return col


def coerce(col, v):
    """Stores a value in a variable of the given type."""
    if v is None:
        return None
    t = col.type
    try:
        if t in ('int', 'smallint', 'tinyint', 'bigint'):
            n = int(decimal.Decimal(str(v)) if not isinstance(v, int) else v)
            lo, hi = checks.INT_RANGES[t]
            if not lo <= n <= hi:
                number, text, state = checks.overflow(t, n)
                raise SqlError(number, text, 16, state)
            return n
        if t == 'bit':
            return 1 if types._truth(v) else 0
        if t in ('float', 'real'):
            return float(v)
        if t in types.EXACT_TYPES:
            if t in ('money', 'smallmoney'):
                return decimal.Decimal(types.money_units(v, t == 'smallmoney')).scaleb(-4, types.EXACT)
            n = types.numeric_units(v, col.precision, col.scale, t)
            return decimal.Decimal(n).scaleb(-col.scale, types.EXACT)
        if t in ('varchar', 'char', 'nvarchar', 'nchar', 'sysname'):
            s = types.to_text(v)
            return s[:col.length] if col.length else s
        if t in datetext.TYPES:
            try:
                return datetext.store(v, t)
            except types.DateRangeError as e:
                raise SqlError(242, str(e), 16, 3)
            except ValueError:
                raise SqlError(241, datetext.BAD_TEXT, 16, 1)
    except OverflowError as e:
        raise SqlError(8115, str(e), 16, 2)
    except (ValueError, decimal.InvalidOperation, ArithmeticError):
        raise SqlError(245, "Conversion failed when converting the value '%s' to data type %s." % (v, t), 16, 1)
    return v


def infer_column(name, values):
    vals = [v for v in values if v is not None]
    if not vals:
        return Column(name, 'int')
    if all(isinstance(v, int) for v in vals):
        if all(-2**31 <= v < 2**31 for v in vals):
            return Column(name, 'int')
        return Column(name, 'bigint')
    if all(isinstance(v, (int, float)) for v in vals):
        return Column(name, 'float')
    if all(isinstance(v, bytes) for v in vals):
        return Column(name, 'varbinary', max(1, max(len(v) for v in vals)))
    texts = [types.to_text(v) for v in vals]
    wide = any(ord(ch) > 255 for s in texts for ch in s)
    # An nvarchar length counts UTF-16 units: a character outside the BMP takes two.
    n = max(1, max(len(s.encode('utf-16-le')) // 2 if wide else len(s) for s in texts))
    return Column(name, 'nvarchar' if wide else 'varchar', min(n, 4000 if wide else 8000))


def _sets_option(tree, opt):
    for node in tree:
        if node[0] == 'stmt':
            t = node[1]
            if len(t) > 1 and t[0].low == 'set' and t[1].low == opt:
                return True
    return False


# -- control-flow structure ------------------------------------------------

def parse_block_list(stmts):
    nodes = []
    i = 0
    while i < len(stmts):
        node, i = parse_node(stmts, i)
        nodes.append(node)
    return nodes


def parse_node(stmts, i):
    s = stmts[i]
    first = s[0].low if s[0].kind == 'ident' else ''
    if first in ('if', 'while'):
        cond = s[1:]
        if i + 1 >= len(stmts):
            raise SqlError(102, "Incorrect syntax near '%s'." % s[-1].text, 15)
        then, j = parse_node(stmts, i + 1)
        if first == 'while':
            return ('while', cond, then), j
        other = None
        if j < len(stmts) and stmts[j][0].low == 'else':
            if len(stmts[j]) > 1:
                other = ('stmt', stmts[j][1:])
                j += 1
            else:
                other, j = parse_node(stmts, j + 1)
        return ('if', cond, then, other), j
    if first == 'begin' and len(s) == 1:
        body = []
        j = i + 1
        while j < len(stmts) and not (stmts[j][0].low == 'end' and len(stmts[j]) == 1):
            node, j = parse_node(stmts, j)
            body.append(node)
        if j >= len(stmts):
            raise SqlError(102, "Incorrect syntax near 'begin'.", 15)
        return ('block', body), j + 1
    return ('stmt', s), i + 1


# -- translation -------------------------------------------------------------

HINT_FUNCS = {
    'getdate': Column('', 'datetime'), 'getutcdate': Column('', 'datetime'), 'current_timestamp': Column('', 'datetime'),
    'newid': Column('', 'uniqueidentifier'), 'count': Column('', 'int'), 'len': Column('', 'int'),
    'datalength': Column('', 'int'), 'user_name': Column('', 'sysname'), 'db_name': Column('', 'sysname'),
    'suser_sname': Column('', 'sysname'), 'schema_name': Column('', 'sysname'), 'sysdatetime': Column('', 'datetime2'),
    'charindex': Column('', 'int'),
    'dateadd': Column('', 'datetime'), 'timestampadd': Column('', 'datetime'), 'datepart': Column('', 'int'),
    'datediff': Column('', 'int'), 'timestampdiff': Column('', 'int'), 'datename': Column('', 'nvarchar', 30),
    'now': Column('', 'datetime'), 'dayofmonth': Column('', 'int'), 'dayofweek': Column('', 'int'),
    'dayofyear': Column('', 'int'), 'quarter': Column('', 'int'), 'week': Column('', 'int'),
    'hour': Column('', 'int'), 'minute': Column('', 'int'), 'second': Column('', 'int'),
    'year': Column('', 'int'), 'month': Column('', 'int'), 'day': Column('', 'int'),
}


def query_hints(toks, frame):
    """The select-list types of a query, its UNION branches included."""
    from . import sysviews
    return sysviews.union_hints(toks, frame, select_hints(toks, frame))


def select_hints(toks, frame):
    """Types a server would give select-list items that SQLite cannot type:
    literals, CAST/CONVERT, known functions, variables."""
    items = select_items(toks)
    if items is None:
        return None
    hints = []
    for it in items[0]:
        if any(t.text == '*' for t in it[:1]) or (len(it) >= 3 and it[-1].text == '*' and it[-2].text == '.'):
            return None
        hints.append(hint_for(it, frame))
    return hints


def select_items(toks):
    """A SELECT's list items without their aliases, and where the list ends."""
    if not toks or toks[0].low != 'select':
        return None
    i = 1
    while i < len(toks) and toks[i].kind == 'ident' and toks[i].low in ('distinct', 'all'):
        i += 1
    if i < len(toks) and toks[i].low == 'top':
        i += 1
        if i < len(toks) and toks[i].text == '(':
            i = tsql.find_close(toks, i) + 1
        else:
            i += 1
        if i < len(toks) and toks[i].low == 'percent':
            i += 1
    depth = 0
    end = len(toks)
    for k in range(i, len(toks)):
        t = toks[k]
        if t.text == '(':
            depth += 1
        elif t.text == ')':
            depth -= 1
        elif depth == 0 and t.kind == 'ident' and t.low in ('from', 'into', 'where', 'union', 'order', 'group', 'having', 'for', 'compute'):
            end = k
            break
    items = []
    for it in tsql.split_args(toks[i:end]):
        if len(it) >= 2 and it[-2].kind == 'ident' and it[-2].low == 'as':
            it = it[:-2]
        elif len(it) >= 2 and it[-1].kind in ('ident', 'bracket', 'dquote', 'str') and it[-2].kind not in ('op',) \
                and it[-2].text != '.' \
                and not (it[-1].kind == 'ident' and it[-1].low in ('end', 'null')):
            it = it[:-1]
        if len(it) >= 3 and it[1].text == '=' and it[0].kind in ('ident', 'bracket'):
            it = it[2:]
        items.append(it)
    return items, end


def extremum_column(it):
    """The column of MIN(column) or MAX(column), whose type the result has."""
    if len(it) >= 4 and it[0].kind == 'ident' and it[0].low in ('min', 'max') and it[1].text == '(' \
            and it[-1].text == ')' and _plain_column(it[2:-1]):
        return it[2:-1]
    return None


def hint_for(it, frame):
    if len(it) > 3 and it[0].text == '{' and it[-1].text == '}' and it[1].low == 'fn':
        it = it[2:-1]
    if not it:
        return None
    t = it[0]
    if len(it) == 1:
        if t.kind == 'nstr':
            # UTF-16 units: a character outside the BMP takes two.
            return Column('', 'nvarchar', max(1, len(tsql.string_value(t).encode('utf-16-le')) // 2))
        if t.kind == 'str':
            return Column('', 'varchar', max(1, len(tsql.string_value(t))))
        if t.kind == 'hex':
            return Column('', 'varbinary', max(1, (len(t.text) - 1) // 2))
        if t.kind == 'num':
            if '.' in t.text and 'e' not in t.text.lower():
                whole, frac = t.text.split('.')
                p = max(len(whole.lstrip('0')) + len(frac), 1)
                return Column('', 'numeric', precision=max(p, len(frac)), scale=len(frac))
            if 'e' in t.text.lower():
                return Column('', 'float')
            v = int(t.text)
            if v < 2**31:
                return Column('', 'int')
            return Column('', 'numeric', precision=len(t.text), scale=0)
        if t.kind == 'money':
            return Column('', 'money')
        if t.kind == 'var' and not t.text.startswith('@@') and frame is not None:
            v = frame.vars.get(t.low)
            return v[0] if v else None
        if t.kind == 'ident' and t.low == 'current_timestamp':
            return Column('', 'datetime')
        return None
    if len(it) == 2 and t.text == '-' and it[1].kind == 'num':
        return hint_for(it[1:], frame)
    if t.kind == 'ident' and len(it) > 2 and it[1].text == '(' and tsql.find_close(it, 1) == len(it) - 1:
        fn = t.low
        if fn == 'cast':
            inner = it[2:-1]
            for k in range(len(inner) - 1, -1, -1):
                if inner[k].kind == 'ident' and inner[k].low == 'as':
                    return types.column_from_decl('', tsql.type_text(inner[k + 1:]))
        if fn == 'convert':
            args = tsql.split_args(it[2:-1])
            return types.column_from_decl('', tsql.type_text(args[0]))
        if fn in HINT_FUNCS:
            return HINT_FUNCS[fn]
    return None


# Target types of {fn convert(x, SQL_...)} by the ODBC type's name.
ODBC_CONVERT_TYPES = {
    'char': 'char(255)', 'varchar': 'varchar(255)', 'longvarchar': 'text', 'wchar': 'nchar(255)',
    'wvarchar': 'nvarchar(255)', 'wlongvarchar': 'ntext', 'binary': 'binary(255)', 'varbinary': 'varbinary(255)',
    'longvarbinary': 'image', 'bit': 'bit', 'tinyint': 'tinyint', 'smallint': 'smallint', 'integer': 'int',
    'bigint': 'bigint', 'real': 'real', 'float': 'float', 'double': 'float', 'decimal': 'decimal(38,4)',
    'numeric': 'numeric(38,4)', 'date': 'datetime', 'time': 'datetime', 'timestamp': 'datetime',
    'guid': 'uniqueidentifier',
}


def odbc_function(toks):
    """ODBC scalar functions that mean something else to SQLite or are not
    plain calls, as calls: position(a IN b), extract(field FROM d),
    current_timestamp[(p)], convert(a, SQL_type), length(a)."""
    if len(toks) < 2 or toks[0].kind != 'ident' or toks[1].text != '(':
        if len(toks) == 1 and toks[0].low in ('current_timestamp', 'current_time', 'current_date'):
            return odbc_function(toks + [Tok('punct', '(', toks[0].line), Tok('punct', ')', toks[0].line)])
        return toks
    name = toks[0].low
    line = toks[0].line
    if name in ('current_timestamp', 'current_time', 'current_date'):
        call = {'current_timestamp': 'getdate', 'current_time': 'curtime', 'current_date': 'curdate'}[name]
        return [Tok('ident', call, line), Tok('punct', '(', line), Tok('punct', ')', line)]
    if name == 'length':
        # ODBC's length leaves trailing blanks out, as len does.
        return [Tok('ident', 'len', line)] + toks[1:]
    if name == 'convert':
        close = tsql.find_close(toks, 1)
        args = tsql.split_args(toks[2:close])
        if len(args) == 2 and len(args[1]) == 1 and args[1][0].low.startswith('sql_'):
            odbc = args[1][0].low[4:]
            if odbc.startswith('type_'):
                odbc = odbc[5:]
            target = ODBC_CONVERT_TYPES.get(odbc)
            if target is None:
                raise SqlError(102, "Incorrect syntax near '%s'." % args[1][0].text, 15)
            return toks[:2] + tsql.lex(target) + [Tok('punct', ',', line)] + args[0] + toks[close:]
        return toks
    word = {'position': 'in', 'extract': 'from'}.get(name)
    if word is None:
        return toks
    close = tsql.find_close(toks, 1)
    depth = 0
    for k in range(2, close):
        t = toks[k]
        if t.text == '(':
            depth += 1
        elif t.text == ')':
            depth -= 1
        elif depth == 0 and t.kind == 'ident' and t.low == word:
            head = Tok('ident', 'charindex' if name == 'position' else 'datepart', line)
            return [head] + toks[1:k] + [Tok('punct', ',', t.line)] + toks[k + 1:]
    return toks


class Translator:
    """Turns T-SQL statement tokens into SQLite text and bind parameters."""

    def __init__(self, h, frame):
        self.h = h
        self.frame = frame
        self.params = {}
        self.first_table = None
        self.limit = None
        # Integer casts of a plain column checked in SQL (the catalog views'
        # columns are plain values; elsewhere a subquery column may be an
        # expression that gives another value each time it is read).
        self.native_int_casts = False

    def translate(self, toks):
        text = self.tr(toks, top=True)
        if self.limit is not None:
            text += ' LIMIT %s' % self.limit
        return text, self.params

    def tr(self, toks, top=False):
        out = []
        i = 0
        n = len(toks)
        dbs = {d.lower() for d in self.h.config.databases}
        while i < n:
            t = toks[i]
            k = t.kind
            low = t.low
            if k in ('str', 'nstr'):
                out.append(tsql.sql_literal(tsql.string_value(t)))
            elif k == 'dquote':
                if self.h.options['quoted_identifier']:
                    i = self.name_chain(toks, i, out, dbs)
                    continue
                out.append(tsql.sql_literal(t.text[1:-1].replace('""', '"')))
            elif k == 'hex':
                digits = t.text[2:]
                if len(digits) % 2:
                    digits = '0' + digits
                out.append("X'%s'" % digits)
            elif k == 'money':
                out.append(self.number(toks, i, out, t.text[1:]))
            elif k == 'num':
                out.append(self.number(toks, i, out, t.text))
            elif k == 'var':
                out.append(self.variable(t))
            elif k == 'op' and t.text == '+' and self.stringy(toks, i):
                out.append('||')
            elif k == 'punct' and t.text == '{':
                close = self.find_brace(toks, i)
                inner = toks[i + 1:close]
                from . import orphans
                if orphans.is_placeholder(inner):
                    # An orphan text stands in for a long value.
                    key = 'orphan_%s' % inner[3].text
                    self.params[key] = orphans.placeholder_value(self.h, inner[1].low, inner[3].text)
                    out.append(':' + key)
                    i = close + 1
                    continue
                if inner and inner[0].kind == 'ident':
                    kw = inner[0].low
                    if kw == 'fn':
                        inner = odbc_function(inner[1:])
                    elif kw in ('d', 't', 'ts') and len(inner) == 2 and inner[1].kind == 'str':
                        # A date escape reads alike under every date order;
                        # one not of its fixed form is refused, never read
                        # by the order.
                        neutral = datetext.escape_text(kw, tsql.string_value(inner[1]))
                        if neutral is None:
                            raise SqlError(241, datetext.BAD_TEXT, 16, 1)
                        inner = [Tok('str', "'%s'" % neutral, t.line)]
                    elif kw in ('oj', 'd', 't', 'ts', 'guid'):
                        inner = inner[1:]
                    elif kw == 'escape':
                        inner = [Tok('ident', 'ESCAPE', t.line)] + inner[1:]
                out.append(self.tr(inner))
                i = close + 1
                continue
            elif k == 'ident' and low == 'collate' and i + 1 < n and toks[i + 1].low == 'database_default':
                i += 2  # the database's own collation: the column's as it is
                continue
            elif k == 'ident' and low == 'offset' and self.h.config.version[0] >= 11:
                from . import clientsql
                form = clientsql.offset_fetch(toks, i)
                if form is not None:
                    skip, fetch, end = form
                    out.append('LIMIT %s OFFSET %s' % (self.tr(fetch) if fetch else '-1', self.tr(skip)))
                    i = end
                    continue
                out.append(t.text)
            elif k == 'ident' and low == 'top' and top and i > 0 and toks[i - 1].kind == 'ident' and toks[i - 1].low in ('select', 'distinct', 'all'):
                if i + 1 < n and toks[i + 1].text == '(':
                    close = tsql.find_close(toks, i + 1)
                    self.limit = self.tr(toks[i + 2:close])
                    i = close + 1
                else:
                    self.limit = self.tr([toks[i + 1]])
                    i += 2
                if i < n and toks[i].low == 'percent':
                    i += 1
                continue
            elif k == 'ident' and low in ('cast', 'convert') and i + 1 < n and toks[i + 1].text == '(':
                close = tsql.find_close(toks, i + 1)
                inner = toks[i + 2:close]
                if low == 'cast':
                    at = max((j for j, x in enumerate(inner) if x.kind == 'ident' and x.low == 'as'), default=None)
                    if at is None:
                        raise SqlError(102, "Incorrect syntax near 'cast'.", 15)
                    expr, typ = inner[:at], inner[at + 1:]
                else:
                    args = tsql.split_args(inner)
                    typ, expr = args[0], args[1] if len(args) > 1 else []
                out.append(self.cast(expr, typ))
                i = close + 1
                continue
            elif k == 'ident' and low == 'with' and i + 1 < n and toks[i + 1].text == '(' and i > 0 and \
                    toks[i + 2].kind == 'ident' and toks[i + 2].low in ('nolock', 'holdlock', 'updlock', 'rowlock', 'tablock', 'readpast', 'index', 'xlock', 'paglock', 'readuncommitted', 'readcommitted', 'serializable', 'repeatableread'):
                i = tsql.find_close(toks, i + 1) + 1
                continue
            elif k == 'ident' and low in ('holdlock', 'nolock') and i > 0:
                pass
            elif k == 'ident' and low in AGGREGATES and i + 2 < n and toks[i + 1].text == '(' \
                    and toks[i + 2].text != '*':
                close = tsql.find_close(toks, i + 1)
                inner = toks[i + 2:close]
                lead = ''
                if inner and inner[0].kind == 'ident' and inner[0].low in ('distinct', 'all'):
                    lead, inner = inner[0].text + ' ', inner[1:]
                if len(tsql.split_args(inner)) != 1:
                    out.append(t.text)
                    i += 1
                    continue
                arg = self.tr(inner)
                if low in ('min', 'max'):
                    # The column itself is the argument, so its collation
                    # orders the values (a decimal column's text by value).
                    out.append('coalesce(%s(%s%s), %s(tds_nullseen(%s)))' % (t.text, lead, arg, t.text, arg))
                else:
                    out.append('%s(%stds_nullseen(%s))' % (t.text, lead, arg))
                i = close + 1
                continue
            elif k == 'ident' and low == 'textptr' and i + 1 < n and toks[i + 1].text == '(':
                # The pointer names the row of the value; a column named by
                # its table (several tables in the FROM clause) takes that
                # table's row.
                close = tsql.find_close(toks, i + 1)
                inner = toks[i + 2:close]
                dots = [j for j, x in enumerate(inner) if x.text == '.']
                if dots:
                    qualifier = self.tr(inner[:dots[-1]])
                    out.append('marl_textptr(%s.rowid, %s)' % (qualifier, self.tr(inner)))
                    i = close + 1
                    continue
                out.append('marl_textptr(rowid,')
                i += 2
                continue
            elif k == 'ident' and low in FUNC_RENAMES and i + 1 < n and toks[i + 1].text == '(':
                out.append(FUNC_RENAMES[low])
            elif k == 'ident' and low in DATEPART_FUNCS and i + 2 < n and toks[i + 1].text == '(' \
                    and toks[i + 2].kind == 'ident':
                # The date part is a bare word: pass it as text.
                out.append('%s(%s' % (low, tsql.sql_literal(toks[i + 2].text)))
                i += 3
                continue
            elif k == 'ident' and low == 'database' and i + 2 < n and toks[i + 1].text == '(' and toks[i + 2].text == ')':
                out.append(tsql.sql_literal(self.h.session.database))
                i += 3
                continue
            elif k == 'ident' and low == 'like' and i + 1 < n and toks[i + 1].kind == 'hex':
                # A binary pattern: SQLite's LIKE reads bytes as UTF-8 text
                # and misses; without wildcards it is an equality.
                out.append('=')
            elif k in ('ident', 'bracket'):
                if k == 'ident' and low in ('db_name',) and i + 1 < n and toks[i + 1].text == '(':
                    close = tsql.find_close(toks, i + 1)
                    out.append(tsql.sql_literal(self.h.session.database))
                    i = close + 1
                    continue
                if k == 'ident' and low == 'current_user':
                    out.append("'dbo'")
                elif k == 'ident' and low in SQL_KEYWORDS:
                    out.append(t.text)
                    if low in ('from', 'into', 'update', 'join', 'table') and i + 1 < n and self.first_table is None \
                            and toks[i + 1].kind in ('ident', 'bracket', 'dquote'):
                        self.first_table = tsql.unquote_ident(self.last_of_chain(toks, i + 1))
                else:
                    i = self.name_chain(toks, i, out, dbs)
                    continue
            else:
                out.append(t.text)
            i += 1
        return ' '.join(checks.checked_division(out))

    def last_of_chain(self, toks, i):
        last = toks[i]
        while i + 2 < len(toks) and toks[i + 1].text == '.':
            i += 2
            last = toks[i]
        return last

    def name_chain(self, toks, i, out, dbs):
        """db.owner.name / owner.name / db..name: the server has one catalog,
        so database and owner qualifiers are dropped."""
        parts = [toks[i]]
        j = i + 1
        while j < len(toks) and toks[j].text == '.':
            if j + 1 < len(toks) and toks[j + 1].text == '.':
                parts.append(None)
                j += 1
                continue
            if j + 1 < len(toks) and toks[j + 1].kind in ('ident', 'bracket', 'dquote') or (j + 1 < len(toks) and toks[j + 1].text == '*'):
                parts.append(toks[j + 1])
                j += 2
            else:
                break
        names = [tsql.unquote_ident(p) if p is not None and p.text != '*' else (None if p is None else '*') for p in parts]
        home = sys_view_home(names)
        while len(names) > 1 and (names[0] is None or names[0].lower() in dbs or names[0].lower() in ('dbo', 'sys')):
            names.pop(0)
        if home is not None:
            names.insert(0, home)  # INFORMATION_SCHEMA has views of the same names
        rendered = []
        for nm in names:
            if nm is None:
                continue
            if nm == '*':
                rendered.append('*')
            elif re.match(r'^[A-Za-z_][\w]*$', nm) and nm.lower() not in ('order', 'group', 'select', 'from', 'table', 'key', 'index'):
                rendered.append(nm)
            else:
                rendered.append(tsql.quote_sqlite(nm))
        out.append('.'.join(rendered))
        return j

    def find_brace(self, toks, i):
        depth = 0
        for j in range(i, len(toks)):
            if toks[j].text == '{':
                depth += 1
            elif toks[j].text == '}':
                depth -= 1
                if depth == 0:
                    return j
        raise SqlError(102, "Incorrect syntax near '{'.", 15)

    def stringy(self, toks, i):
        """True when an operand of the '+' at toks[i] is text, so that it
        concatenates: a literal, a text variable, a call of a text function
        or a conversion to text, or a parenthesised text expression."""
        if i > 0:
            end = i
            start = end - 1
            if toks[start].text == ')':
                start = _find_open(toks, start)
                if start > 0 and toks[start - 1].kind == 'ident':
                    start -= 1
            if start >= 0 and self.text_operand(toks[start:end]):
                return True
        if i + 1 < len(toks):
            start = i + 1
            end = start + 1
            if toks[start].kind == 'ident' and end < len(toks) and toks[end].text == '(':
                end += 1
            if toks[end - 1].text == '(':
                end = _find_close_or_end(toks, end - 1) + 1
            if self.text_operand(toks[start:end]):
                return True
        return False

    def text_operand(self, expr):
        """True when one operand (a literal, variable, call or parenthesised
        expression) is known to be text."""
        if len(expr) == 1:
            t = expr[0]
            if t.kind in ('str', 'nstr'):
                return True
            if t.kind == 'var' and self.frame is not None:
                v = self.frame.vars.get(t.low)
                return bool(v and v[0].type in TEXT_TYPES)
            return False
        if len(expr) < 2 or expr[-1].text != ')':
            return False
        if expr[0].text == '(':
            inner = expr[1:-1]
            if self.text_operand(inner):
                return True
            return any(t.kind == 'op' and t.text == '+' and self.stringy(inner, j) for j, t in enumerate(inner)
                       if _top_level(inner, j))
        if expr[0].kind != 'ident' or expr[1].text != '(':
            return False
        name, args = expr[0].low, expr[2:-1]
        if name in TEXT_FUNCTIONS:
            return True
        if name == 'cast':
            for j, t in enumerate(args):
                if t.low == 'as' and _top_level(args, j):
                    return j + 1 < len(args) and args[j + 1].low in TEXT_TYPES
            return False
        if name == 'convert':
            return bool(args) and args[0].low in TEXT_TYPES
        if name in ('isnull', 'coalesce'):
            first = tsql.split_args(args)[0] if args else []
            return self.text_operand(first)
        return False

    def number(self, toks, i, out, text):
        """A numeric literal; one with more digits than a double keeps is
        passed as text (a decimal column stores it, arithmetic reads it as a
        number), its sign with it."""
        if not beyond_double(text):
            return text
        if text.startswith('-'):
            return tsql.sql_literal(text)
        if i > 0 and toks[i - 1].text == '-' and out and out[-1] == '-' and unary_sign(toks, i - 1):
            out.pop()
            text = '-' + text
        return tsql.sql_literal(text)

    def cast(self, expr, typ):
        decl = tsql.type_text(typ)
        p = types.parse_type(decl)
        name = p[0] if p else decl
        if types.column_from_decl('', decl) is None:
            raise SqlError(243, 'Type %s is not a defined system type.' % decl, 16, 2)
        if name in types.EXACT_TYPES and exact_number(expr):
            # SQLite would hold the literal as a double: keep its digits as
            # text, which the column's encoding reads exactly.
            return tsql.sql_literal(''.join(x.text for x in expr))
        inner = self.tr(expr)
        if name in types.EXACT_TYPES and len(expr) == 1 and expr[0].kind == 'var':
            return inner  # a variable's number stays exact; its column type rounds it
        if name in ('datetime', 'smalldatetime'):
            return "tds_datetime(%s)" % inner
        if name in checks.INT_RANGES:
            if self.native_int_casts and _plain_column(expr):
                # An integer already in range is the result as it is, without
                # a call into Python for each row.
                lo, hi = checks.INT_RANGES[name]
                return "(CASE WHEN typeof(%s) = 'integer' AND %s BETWEEN %d AND %d THEN %s ELSE tds_to_%s(%s) END)" % (
                    inner, inner, lo, hi, inner, name, inner)
            return 'tds_to_%s(%s)' % (name, inner)
        if name in ('varchar', 'char', 'nvarchar', 'nchar') and p[1]:
            return 'substr(CAST(%s AS TEXT), 1, %d)' % (inner, p[1])
        return 'CAST(%s AS %s)' % (inner, tsql.affinity(name))

    def variable(self, t):
        low = t.low
        if low.startswith('@@'):
            g = _globals(self.h)
            if low in g:
                return tsql.sql_literal(g[low][0])
            return 'NULL'
        if self.frame is None:
            raise SqlError(137, 'Must declare the scalar variable "%s".' % t.text, 15, 2)
        col, value = self.frame.get(t.text)
        key = 'v_' + re.sub(r'\W', '_', low[1:])
        # Digits beyond a double's stay: the text is read exactly where the
        # value is sent or stored as a number.
        value = types.sqlite_value(value)
        if isinstance(value, (_dt.datetime, _dt.date)):
            value = value.strftime('%Y-%m-%dT%H:%M:%S.%f')[:23]  # read alike by every date order
        if isinstance(value, bool):
            value = int(value)
        self.params[key] = value
        return ':' + key


TEXT_TYPES = frozenset({'varchar', 'nvarchar', 'char', 'nchar', 'text', 'ntext', 'sysname'})
# Functions whose value is text: a '+' beside a call of one concatenates.
TEXT_FUNCTIONS = frozenset({
    'upper', 'lower', 'ltrim', 'rtrim', 'trim', 'substring', 'left', 'right', 'replace', 'replicate', 'space',
    'stuff', 'reverse', 'char', 'nchar', 'quotename', 'str', 'db_name', 'user_name', 'suser_sname',
    'schema_name', 'object_name', 'type_name', 'col_name', 'host_name', 'app_name', 'concat'})


def _find_open(toks, close):
    """Index of the '(' matching the ')' at toks[close] (0 when unmatched)."""
    depth = 0
    for j in range(close, -1, -1):
        if toks[j].text == ')':
            depth += 1
        elif toks[j].text == '(':
            depth -= 1
            if depth == 0:
                return j
    return 0


def _find_close_or_end(toks, open_):
    """Index of the ')' matching the '(' at toks[open_] (the last token when
    unmatched: the text's own syntax error is reported elsewhere)."""
    try:
        return tsql.find_close(toks, open_)
    except SqlError:
        return len(toks) - 1


def _top_level(toks, i):
    """True when toks[i] is outside every parenthesis of toks."""
    depth = 0
    for t in toks[:i]:
        if t.text == '(':
            depth += 1
        elif t.text == ')':
            depth -= 1
    return depth == 0


def _plain_column(expr):
    """A column named alone (name, or qualifier.name): reading it again is
    the same value and does nothing else."""
    if not expr or len(expr) % 2 == 0:
        return False
    for k, t in enumerate(expr):
        if k % 2:
            if t.text != '.':
                return False
        elif t.kind not in ('ident', 'bracket') or (t.kind == 'ident' and t.low in SQL_KEYWORDS):
            return False
    return True


AGGREGATES = {'sum', 'avg', 'min', 'max', 'count', 'count_big', 'stdev', 'var'}

# T-SQL functions whose names SQLite reads as keywords.
FUNC_RENAMES = {'isnull': 'ifnull', 'left': 'tds_left', 'right': 'tds_right', 'insert': 'tds_insert',
                'truncate': 'tds_truncate'}

SQL_KEYWORDS = {
    'select', 'from', 'where', 'and', 'or', 'not', 'null', 'is', 'in', 'like', 'between', 'exists', 'as', 'on',
    'join', 'inner', 'left', 'right', 'outer', 'cross', 'full', 'order', 'by', 'group', 'having', 'union', 'all',
    'distinct', 'insert', 'into', 'values', 'update', 'set', 'delete', 'create', 'table', 'drop', 'alter', 'add',
    'column', 'index', 'unique', 'primary', 'key', 'foreign', 'references', 'default', 'check', 'constraint',
    'case', 'when', 'then', 'else', 'end', 'asc', 'desc', 'escape', 'view', 'if', 'with', 'except', 'intersect',
    'top', 'percent', 'exec', 'execute', 'collate', 'min', 'max', 'sum', 'avg', 'count', 'upper', 'lower',
    'ltrim', 'rtrim', 'abs', 'round', 'coalesce', 'ifnull', 'substring', 'replace', 'nullif', 'len', 'length',
    'isnull', 'getdate', 'newid', 'charindex', 'datalength', 'year', 'month', 'day', 'user_name', 'schema_name',
    'space', 'replicate', 'suser_sname', 'object_id', 'substr', 'instr', 'trim', 'sysdatetime', 'getutcdate',
    'serverproperty',
}


def beyond_double(text):
    """A literal without exponent whose digits a double or a 64-bit integer
    would not keep."""
    digits = text.lstrip('-')
    if 'e' in digits.lower():
        return False
    if '.' not in digits:
        return int(digits) >= 2 ** 63
    return len(digits.replace('.', '').strip('0')) > 15


# Words after which a '-' is a sign, not a subtraction.
_SIGN_AFTER = {'select', 'values', 'then', 'else', 'when', 'and', 'or', 'not', 'return', 'set', 'where', 'by',
               'in', 'between', 'like', 'is', 'on', 'having', 'print'}


def unary_sign(toks, j):
    if j == 0:
        return True
    prev = toks[j - 1]
    if prev.kind == 'op':
        return True
    if prev.kind == 'punct':
        return prev.text != ')'
    return prev.kind == 'ident' and prev.low in _SIGN_AFTER


def exact_number(expr):
    """A numeric literal without exponent, optionally signed."""
    if expr and expr[0].text in ('-', '+'):
        expr = expr[1:]
    return len(expr) == 1 and expr[0].kind == 'num' and 'e' not in expr[0].text.lower()


def _tds_datetime(v):
    return checks.to_datetime(v)


from . import catalog  # noqa: E402  (registers the catalog procedures)
