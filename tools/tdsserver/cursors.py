"""Server cursors over the SQLite store: sp_cursoropen, sp_cursorprepare,
sp_cursorexecute, sp_cursorunprepare, sp_cursorfetch, sp_cursoroption,
sp_cursor and sp_cursorclose, as RPCs.

A cursor over one base table keeps the table's rowids: a static cursor
materialises its rows at open, a keyset cursor its key list (a row deleted
since reads as missing, row status 2), a dynamic or forward-only cursor
runs its query again for every fetch. A cursor over anything else (a join,
DISTINCT, GROUP BY) becomes static, as a server would make it; a text that
is not a single SELECT runs without a cursor (INFO 16954) and its rows come
as a plain result.

Every cursor reply describes its columns plus a trailing int column
ROWSTAT (COLINFO status 0x10, hidden) holding each row's status.

`EXEC tds_open_cursors` answers one row: cursors (int, open in all
sessions), names (varchar, the names set through sp_cursoroption, this
session, comma separated)."""

import datetime as _dt
import re
import sqlite3
import threading

from . import datetext, sqltypes as types, tsql, wire
from .rpc import Call, bind_params, parse_declarations
from .sqlmode import Frame, SqlError, SqlHandler, Translator, alias_assignments, select_items, system_proc
from .sqltypes import Column

SCROLL_KEYSET = 0x1
SCROLL_DYNAMIC = 0x2
SCROLL_FORWARD = 0x4
SCROLL_STATIC = 0x8
SCROLL_FAST_FORWARD = 0x10
SCROLL_PARAMETERIZED = 0x1000
SCROLL_AUTOFETCH = 0x2000
CC_READ_ONLY = 1

FETCH_FIRST, FETCH_NEXT, FETCH_PREV, FETCH_LAST = 1, 2, 4, 8
FETCH_ABSOLUTE, FETCH_RELATIVE, FETCH_REFRESH, FETCH_INFO = 0x10, 0x20, 0x80, 0x100
CC_OPTIMISTIC = (4, 8)  # row versions, values: a change checks the row is as fetched

OP_UPDATE, OP_DELETE, OP_INSERT, OP_REFRESH, OP_LOCK, OP_POSITION, OP_ABSOLUTE = 1, 2, 4, 8, 0x10, 0x20, 0x40

ROW_PRESENT = 1
ROW_MISSING = 2

_LOCK = threading.Lock()
_STATE = {'next': 180150001, 'open': 0}
RID = '__tdsemu_rid'


def _new_handle():
    with _LOCK:
        handle = _STATE['next']
        _STATE['next'] += 1
        _STATE['open'] += 1
        return handle


def _closed():
    with _LOCK:
        _STATE['open'] -= 1


def _cursors(h):
    if not hasattr(h, 'cursors'):
        h.cursors = {}
        h.cursor_plans = {}
        old_close = h.close

        def close():
            for _ in list(h.cursors):
                _closed()
            h.cursors.clear()
            old_close()
        h.close = close
    return h.cursors


def _int(p, default=None):
    if p is None or p.value is None or p.default:
        return default
    try:
        return int(p.value)
    except (TypeError, ValueError):
        return default


def _param(ps, i):
    return ps[i] if i < len(ps) else None


def _bad_handle(proc, handle):
    return SqlError(16909, '%s: The cursor identifier value provided (%x) is not valid.' % (proc, handle or 0), 16, 1)


class Cursor:
    bases = None     # per column: its base column, None for an expression; None: not known
    clamped = False  # the last move began at the first row instead of before it

    def __init__(self, h, text, frame):
        self.h = h
        self.text = text
        self.frame = frame
        self.table = None
        self.keyed = False    # rows carry their rowid
        self.name = None
        self.start = 0        # first row of the rowset; 0 before the first, count + 1 after the last
        self.size = 0         # rows asked for by the last fetch
        self.rowset = []      # rowids (or None) of the rowset, for sp_cursor
        self.current = 1      # the rowset row positioned statements work on
        self.snapshot = None  # static: [(rid, row)]
        self.keys = None      # keyset: [rid]
        self.seen = {}        # rid: the row as this cursor last read it (optimistic concurrency)
        toks = tsql.lex(text)
        stmts = tsql.split_batch(toks)
        if len(stmts) != 1 or not stmts[0] or stmts[0][0].low != 'select':
            raise NotCursorable()
        toks = alias_assignments(stmts[0])
        for t in toks:
            if t.kind == 'ident' and t.low == 'into':
                raise NotCursorable()
        tr = Translator(h, frame)
        self.sql, self.params = tr.translate(toks)
        self.toks = toks
        cur = h.sqlite(self.sql, self.params)
        if cur.description is None:
            raise NotCursorable()
        description = cur.description
        plain = cur.fetchall()
        self.cols = h.describe_query(toks, self.sql, self.params, frame, plain, description)
        tables = re.findall(r'\bfrom\s+("(?:[^"]|"")+"|\w+)', self.sql, re.I)
        parts = re.split(r'\bfrom\b', self.sql, 1, flags=re.I)
        from_clause = re.split(r'\b(where|order|group|having|limit)\b', parts[-1], 1, flags=re.I)[0]
        keyable = (len(tables) == 1 and ',' not in from_clause and
                   not re.search(r'\b(join|group|distinct|union|having)\b', self.sql, re.I))
        if keyable:
            table = tables[0].strip('"').replace('""', '"')
            keyed_sql = re.sub(r'^\s*select\s', 'SELECT "%s".rowid AS %s, ' % (table.replace('"', '""'), RID),
                               self.sql, count=1, flags=re.I)
            try:
                h.conn.execute('SELECT * FROM (%s) LIMIT 0' % keyed_sql, self.params)
                self.keyed_sql = keyed_sql
                self.table = table
                self.keyed = True
            except sqlite3.Error:
                pass
        self.rowstat = Column('ROWSTAT', 'int', nullable=False)
        self.bases = self.base_names(toks) if self.keyed else None

    def base_names(self, toks):
        """Per select-list column: the table column it shows (a plain column,
        maybe aliased), or None for an expression."""
        try:
            info = self.h.conn.execute('PRAGMA table_info(%s)' % _quote(self.table)).fetchall()
        except sqlite3.Error:
            return None
        columns = {r[1].lower(): r[1] for r in info}
        listed = select_items(toks)
        if listed is None:
            return None
        named = ('ident', 'bracket', 'dquote')
        bases = []
        for words in listed[0]:
            if words and words[-1].text == '*' and (len(words) == 1 or words[-2].text == '.'):
                bases += [r[1] for r in info]
                continue
            if len(words) == 3 and words[1].text == '.':
                words = words[2:]
            name = tsql.unquote_ident(words[0]) if len(words) == 1 and words[0].kind in named else None
            bases.append(columns.get(name.lower()) if name else None)
        return bases if len(bases) == len(self.cols) else None

    # -- rows ----------------------------------------------------------------

    def live(self):
        """[(rid or None, row)] as the query gives them now."""
        if self.keyed:
            return [(r[0], tuple(r[1:])) for r in self.h.sqlite(self.keyed_sql, self.params).fetchall()]
        return [(None, tuple(r)) for r in self.h.sqlite(self.sql, self.params).fetchall()]

    def materialise(self):
        if self.kind == SCROLL_STATIC:
            self.snapshot = self.live()
        elif self.kind == SCROLL_KEYSET:
            self.keys = [rid for rid, _ in self.live()]

    def count(self):
        if self.snapshot is not None:
            return len(self.snapshot)
        if self.keys is not None:
            return len(self.keys)
        return len(self.live())

    def rows_at(self, first, n):
        """[(rid, row or None)] of positions first..first+n-1 that exist."""
        if first < 1 or n <= 0:
            return []
        if self.snapshot is not None:
            return self.snapshot[first - 1:first - 1 + n]
        if self.keys is not None:
            wanted = self.keys[first - 1:first - 1 + n]
            return [(rid, row) for rid, row in zip(wanted, self.by_rid(wanted))]
        return self.live()[first - 1:first - 1 + n]

    def by_rid(self, rids):
        """The current rows of rids (None where a row is gone)."""
        if not rids:
            return []
        found = {}
        for k in range(0, len(rids), 500):
            part = rids[k:k + 500]
            params = dict(self.params)
            # Positional marks cannot mix with named ones: name them too.
            names = []
            for i, rid in enumerate(part):
                key = 'tdsemu_k%d' % i
                params[key] = rid
                names.append(':' + key)
            sql = 'SELECT * FROM (%s) WHERE %s IN (%s)' % (self.keyed_sql, RID, ','.join(names))
            for r in self.h.sqlite(sql, params).fetchall():
                found[r[0]] = tuple(r[1:])
        return [found.get(rid) for rid in rids]

    # -- positioning -----------------------------------------------------------

    def move(self, ftype, rownum, n):
        """Sets and returns the new rowset (start, size); self.clamped tells
        whether a move back from inside the rows (or a prior from after the
        end) would have begun before the first row and begins at it instead:
        the fetch then answers return status 2."""
        count = self.count()
        pos = self.start
        self.clamped = False
        if ftype == FETCH_FIRST:
            s = 1 if n > 0 else 0
        elif ftype == FETCH_NEXT:
            s = 1 if pos < 1 else pos + max(self.size, 1)
        elif ftype == FETCH_PREV:
            if pos > count:
                s = max(1, count - n + 1)
                self.clamped = count - n + 1 < 1
            elif pos <= 1:
                s = 0
            else:
                s = max(1, pos - n)
                self.clamped = pos - n < 1
        elif ftype == FETCH_LAST:
            s = max(1, count - n + 1) if n > 0 else count + 1
        elif ftype == FETCH_ABSOLUTE:
            if rownum > 0:
                s = rownum
            elif rownum < 0:
                s = count + rownum + 1
                if s < 1:
                    s = 1 if -rownum <= n else 0
            else:
                s = 0
        elif ftype == FETCH_RELATIVE:
            if pos < 1 and rownum > 0:
                s = rownum
            elif pos > count and rownum < 0:
                s = count + 1 + rownum
            else:
                s = pos + rownum
            if s < 1:
                s = 1 if abs(rownum) <= n and pos > 1 else 0
                self.clamped = s == 1 and pos <= count
        elif ftype == FETCH_REFRESH:
            s = pos
            n = self.size
        else:
            raise SqlError(16902, 'sp_cursorfetch: The value of the parameter fetchtype is invalid.', 16, 1)
        if s > count:
            s = count + 1
            self.clamped = False
        self.start = s
        self.size = n
        return s, n

    # -- reply ---------------------------------------------------------------

    def describe(self, w):
        cols = self.cols + [self.rowstat]
        w.columns(cols)
        if self.table is not None:
            w.tabname([self.table])
        entries = []
        for i, col in enumerate(self.cols):
            base = self.bases[i] if self.bases is not None else (col.name or None)
            if self.table is None:
                entries.append((i + 1, 0, 0, None))
            elif base is None:
                entries.append((i + 1, 0, 0x04, None))  # an expression: no table column to change
            else:
                entries.append((i + 1, 1, 0, base if base != col.name else None))
        entries.append((len(cols), 0, 0x10, None))
        w.colinfo(entries)
        return cols

    def send_rows(self, rows, done_token=wire.TOK_DONEINPROC, new_rowset=True):
        h = self.h
        w = h.out.token()
        cols = self.describe(w)
        if new_rowset:
            self.rowset = [rid for rid, _ in rows]
            self.current = 1
        for rid, row in rows:
            if rid is not None:
                self.seen[rid] = row
            w = h.out.token()
            if row is None:
                w.row(cols, [None] * len(self.cols) + [ROW_MISSING])
            else:
                w.row(cols, list(row) + [ROW_PRESENT])
            h.out.row_written()
        h.out.done(wire.DONE_COUNT, wire.CMD_SELECT, len(rows), done_token)


class NotCursorable(Exception):
    pass


def _frame_with(h, decl, values):
    f = Frame(in_proc=True)
    if decl:
        bind_params(parse_declarations(decl), Call('sp_cursoropen', 0, values), f, h)
    return f


def _open(h, f, text, decl, values, scroll, cc, rowcount):
    """Opens a cursor; returns (status, handle, scroll out, cc out, rowcount out)."""
    frame = _frame_with(h, decl, values)
    try:
        c = Cursor(h, text or '', frame)
    except NotCursorable:
        h.out.message(16954, 'Executing SQL directly; no cursor.', 10, 2, '', 0, h.config.server_name)
        h.run_batch(text or '', frame)
        return 1, 0, scroll, cc, -1
    kind = scroll & 0x1F
    if kind not in (SCROLL_KEYSET, SCROLL_DYNAMIC, SCROLL_FORWARD, SCROLL_STATIC, SCROLL_FAST_FORWARD):
        kind = SCROLL_FORWARD
    if kind == SCROLL_KEYSET and not c.keyed:
        kind = SCROLL_STATIC
    cc_kind = cc & 0xF or CC_READ_ONLY
    if kind in (SCROLL_STATIC, SCROLL_FAST_FORWARD) or not c.keyed:
        cc_kind = CC_READ_ONLY
    c.kind = kind
    c.cc = cc_kind
    c.materialise()
    handle = _new_handle()
    _cursors(h)[handle] = c
    c.handle = handle
    if scroll & SCROLL_AUTOFETCH and rowcount:
        s, n = c.move(FETCH_FIRST, 0, rowcount)
        c.send_rows(c.rows_at(s, n))
    else:
        w = h.out.token()
        c.describe(w)
        h.out.done(0, wire.CMD_SELECT, 0, wire.TOK_DONEINPROC)
    return 0, handle, kind, cc_kind, _reported_total(h, c)


def _reported_total(h, c):
    """The row count a cursor reports: its rows (keyset and static), else -1;
    --cursor-row-count makes the server claim a count of its own."""
    if c.kind not in (SCROLL_STATIC, SCROLL_KEYSET):
        return -1
    forced = getattr(h.config, 'cursor_row_count', None)
    return c.count() if forced is None else forced


def _outputs(pairs):
    return [(p, Column('', 'int'), v) for p, v in pairs if p is not None and p.output]


@system_proc('sp_cursoropen')
def sp_cursoropen(h, call, f):
    ps = call.params
    scroll = _int(_param(ps, 2), SCROLL_FORWARD)
    cc = _int(_param(ps, 3), CC_READ_ONLY)
    rowcount = _int(_param(ps, 4), 0)
    text = _param(ps, 1).value if len(ps) > 1 else ''
    decl = ps[5].value if scroll & SCROLL_PARAMETERIZED and len(ps) > 5 else None
    values = ps[6:] if scroll & SCROLL_PARAMETERIZED else []
    status, handle, s, c, n = _open(h, f, text, decl, values, scroll, cc, rowcount)
    return status, _outputs([(_param(ps, 0), handle), (_param(ps, 2), s), (_param(ps, 3), c), (_param(ps, 4), n)])


@system_proc('sp_cursorprepare')
def sp_cursorprepare(h, call, f):
    ps = call.params
    decl = _param(ps, 1).value if len(ps) > 1 else None
    text = _param(ps, 2).value if len(ps) > 2 else ''
    scroll = _int(_param(ps, 4), SCROLL_FORWARD)
    cc = _int(_param(ps, 5), CC_READ_ONLY)
    _cursors(h)
    handle = h.next_handle
    h.next_handle += 1
    h.cursor_plans[handle] = (decl, text, scroll, cc)
    return 0, _outputs([(_param(ps, 0), handle), (_param(ps, 4), scroll & 0x1F), (_param(ps, 5), cc & 0xF)])


@system_proc('sp_cursorexecute')
def sp_cursorexecute(h, call, f):
    ps = call.params
    _cursors(h)
    plan = _int(_param(ps, 0))
    if plan not in h.cursor_plans:
        raise SqlError(8179, 'Could not find prepared statement with handle %s.' % plan, 16, 2)
    decl, text, scroll0, cc0 = h.cursor_plans[plan]
    scroll = _int(_param(ps, 2), scroll0)
    cc = _int(_param(ps, 3), cc0)
    rowcount = _int(_param(ps, 4), 0)
    status, handle, s, c, n = _open(h, f, text, decl, ps[5:], scroll, cc, rowcount)
    return status, _outputs([(_param(ps, 1), handle), (_param(ps, 2), s), (_param(ps, 3), c), (_param(ps, 4), n)])


@system_proc('sp_cursorunprepare')
def sp_cursorunprepare(h, call, f):
    _cursors(h)
    plan = _int(_param(call.params, 0))
    if h.cursor_plans.pop(plan, None) is None:
        raise SqlError(8179, 'Could not find prepared statement with handle %s.' % plan, 16, 2)
    return 0, []


def _cursor(h, call, proc):
    handle = _int(_param(call.params, 0))
    c = _cursors(h).get(handle)
    if c is None:
        raise _bad_handle(proc, handle)
    return c


@system_proc('sp_cursorfetch')
def sp_cursorfetch(h, call, f):
    ps = call.params
    c = _cursor(h, call, 'sp_cursorfetch')
    ftype = _int(_param(ps, 1), FETCH_NEXT)
    rownum = _int(_param(ps, 2), 1)
    n = _int(_param(ps, 3), 20)
    if ftype == FETCH_INFO:
        return 0, _outputs([(_param(ps, 2), c.start), (_param(ps, 3), _reported_total(h, c))])
    if c.kind in (SCROLL_FORWARD, SCROLL_FAST_FORWARD) and ftype not in (FETCH_NEXT, FETCH_REFRESH):
        raise SqlError(16911, 'sp_cursorfetch: fetch type %d cannot be used with forward only cursors.' % ftype, 16, 1)
    s, n = c.move(ftype, rownum, max(n, 0))
    c.send_rows(c.rows_at(s, n))
    return (2 if c.clamped and n > 0 else 0), []


@system_proc('sp_cursoroption')
def sp_cursoroption(h, call, f):
    ps = call.params
    c = _cursor(h, call, 'sp_cursoroption')
    code = _int(_param(ps, 1))
    if code == 2:
        c.name = str(_param(ps, 2).value or '')
    elif code not in (1, 3, 4, 5, 6):
        raise SqlError(16910, 'sp_cursoroption: The value of the parameter code is invalid.', 16, 1)
    return 0, []


@system_proc('sp_cursorclose')
def sp_cursorclose(h, call, f):
    handle = _int(_param(call.params, 0))
    if _cursors(h).pop(handle, None) is None:
        raise _bad_handle('sp_cursorclose', handle)
    _closed()
    return 0, []


def _quote(name):
    return '"%s"' % name.replace('"', '""')


def _unbracket(name):
    """A name as sent, "[a]]b]" or plain, as the name it stands for."""
    name = name.strip()
    if len(name) >= 2 and name[0] == '[' and name[-1] == ']':
        return name[1:-1].replace(']]', ']')
    return name


def _bound_values(h, table, values):
    """The values of a row change as SQLite binds them. A date/time value
    the driver sent in binary becomes its date/time column's canonical text,
    which every date order reads alike (Python's text of it would be read
    by the session's order, and keeps six fraction digits)."""
    declared = {}
    if any(isinstance(v, _dt.date) for v in values.values()):
        for r in h.conn.execute('PRAGMA table_info(%s)' % _quote(table)).fetchall():
            declared[r[1].lower()] = types.base_decl(r[2] or '')[0]
    out = {}
    for name, v in values.items():
        p = types.parse_type(declared.get(name.lower(), '')) if isinstance(v, _dt.date) else None
        if p and p[0] in datetext.TYPES:
            digits = re.search(r'\(\s*(\d)\s*\)', declared[name.lower()])
            target = 'datetime2(%s)' % digits.group(1) if p[0] == 'datetime2' and digits else p[0]
            try:
                out[name] = datetext.store(v, target)
            except types.DateRangeError as e:
                raise SqlError(242, str(e), 16, 3)
        else:
            out[name] = types.sqlite_value(v)
    return out


@system_proc('sp_cursor')
def sp_cursor(h, call, f):
    ps = call.params
    c = _cursor(h, call, 'sp_cursor')
    op = _int(_param(ps, 1), 0)
    rownum = _int(_param(ps, 2), 0)
    values = {_unbracket(p.name[1:] if p.name.startswith('@') else p.name): p.value for p in ps[4:] if p.name}
    table = _param(ps, 3)
    table = _unbracket(table.value) if table is not None and isinstance(table.value, str) else ''
    if table and (c.table is None or table.lower() != c.table.lower()):
        raise SqlError(16933, 'The cursor does not include the table being modified or the table is not '
                       'updatable through the cursor.', 16, 1)
    base = op & 0x0F
    if base == OP_REFRESH:
        if op & OP_ABSOLUTE:
            rows = c.rows_at(rownum, 1)
        elif rownum:
            rows = c.rows_at(c.start + rownum - 1, 1)
        else:
            rows = c.rows_at(c.start, c.size)
        if c.keys is not None:
            # A refresh reads the rows as they are now, not as fetched.
            rows = [(rid, row) for (rid, _), row in zip(rows, c.by_rid([rid for rid, _ in rows]))]
        # One row refreshed leaves the fetch buffer as it was; with the
        # position bit it becomes the row WHERE CURRENT OF works on.
        one = bool(rownum and not op & OP_ABSOLUTE)
        c.send_rows(rows, new_rowset=not one)
        if one and op & OP_POSITION and rownum <= len(c.rowset):
            c.current = rownum
        return 0, []
    if base == 0:
        # Position (and lock): the row WHERE CURRENT OF works on.
        if op & OP_POSITION and rownum:
            c.current = rownum
        return 0, []
    if not c.keyed or c.cc == CC_READ_ONLY:
        raise SqlError(16929, 'The cursor is READ ONLY.', 16, 1)
    h.maybe_implicit_tran()
    if base == OP_INSERT:
        text = next((p.value for p in ps[3:] if not p.name and isinstance(p.value, str) and
                     p.value.strip().lower().startswith('insert')), None)
        if text is not None and not values:
            cur = h.sqlite('INSERT INTO %s DEFAULT VALUES' % _quote(c.table))
        else:
            names = list(values)
            bound = _bound_values(h, c.table, values)
            cur = h.sqlite('INSERT INTO %s (%s) VALUES (%s)' % (
                _quote(c.table), ','.join(_quote(n) for n in names), ','.join(':v%d' % i for i in range(len(names)))),
                {'v%d' % i: bound[n] for i, n in enumerate(names)})
        if c.keys is not None:
            c.keys.append(cur.lastrowid)
        h.out.done(wire.DONE_COUNT, wire.CMD_INSERT, max(cur.rowcount, 0), wire.TOK_DONEINPROC)
        return 0, []
    if op & OP_ABSOLUTE:
        targets = [rid for rid, _ in c.rows_at(rownum, 1)]
    elif rownum:
        if rownum > len(c.rowset):
            raise SqlError(16931, 'There are no rows in the current fetch buffer.', 16, 1)
        targets = [c.rowset[rownum - 1]]
        if op & OP_POSITION:
            c.current = rownum
    else:
        targets = list(c.rowset)
    n = 0
    for rid in targets:
        if c.cc in CC_OPTIMISTIC and rid in c.seen and c.by_rid([rid])[0] != c.seen[rid]:
            # Changed (or gone) since this cursor read it: not overwritten.
            raise SqlError(16934, 'Optimistic concurrency check failed. The row was modified outside of this cursor.',
                           16, 1)
        if base == OP_DELETE:
            cur = h.sqlite('DELETE FROM %s WHERE rowid = :rid' % _quote(c.table), {'rid': rid})
        elif base == OP_UPDATE:
            if not values:
                raise SqlError(16933, 'The cursor does not include the table being modified.', 16, 1)
            names = list(values)
            bound = _bound_values(h, c.table, values)
            params = {'v%d' % i: bound[k] for i, k in enumerate(names)}
            params['rid'] = rid
            cur = h.sqlite('UPDATE %s SET %s WHERE rowid = :rid' % (
                _quote(c.table), ','.join('%s = :v%d' % (_quote(k), i) for i, k in enumerate(names))), params)
        else:
            raise SqlError(16902, 'sp_cursor: The value of the parameter optype is invalid.', 16, 1)
        if cur.rowcount == 0:
            raise SqlError(16934, 'Optimistic concurrency check failed. The row was modified outside of this cursor.', 16, 1)
        if c.cc in CC_OPTIMISTIC and base == OP_UPDATE:
            c.seen[rid] = c.by_rid([rid])[0]
        n += cur.rowcount
    h.out.done(wire.DONE_COUNT, wire.CMD_DELETE if base == OP_DELETE else wire.CMD_UPDATE, n, wire.TOK_DONEINPROC)
    return 0, []


@system_proc('tds_open_cursors')
def tds_open_cursors(h, call, f):
    with _LOCK:
        n = _STATE['open']
    names = ','.join(sorted(c.name for c in _cursors(h).values() if c.name))
    cols = [Column('cursors', 'int'), Column('names', 'varchar', 4000)]
    h.send_result(cols, [(n, names)], f)
    return 0, []


# -- positioned UPDATE and DELETE of a batch -------------------------------------

def _current_of(h, toks):
    """toks with "WHERE CURRENT OF name" made "WHERE rowid = n" of the
    named cursor's current row; None when there is no such clause."""
    for i in range(len(toks) - 3):
        if (toks[i].low == 'where' and toks[i + 1].low == 'current' and toks[i + 2].low == 'of'):
            name = tsql.unquote_ident(toks[i + 3])
            for c in _cursors(h).values():
                if c.name is not None and c.name.lower() == name.lower():
                    break
            else:
                raise SqlError(16916, "A cursor with the name '%s' does not exist." % name, 16, 1)
            if c.cc == CC_READ_ONLY:
                raise SqlError(16929, 'The cursor is READ ONLY.', 16, 1)
            if not c.keyed or c.current > len(c.rowset) or c.rowset[c.current - 1] is None:
                raise SqlError(16930, 'The requested row is not in the fetch buffer.', 16, 1)
            line = toks[i].line
            rid = tsql.Tok('num', str(int(c.rowset[c.current - 1])), line)
            return toks[:i + 1] + [tsql.Tok('ident', 'rowid', line), tsql.Tok('op', '=', line), rid] + toks[i + 4:]
    return None


def _positioned(kind, cmd):
    plain = getattr(SqlHandler, kind)

    def run(self, toks, frame):
        changed = _current_of(self, toks)
        if changed is None:
            return plain(self, toks, frame)
        self.run_dml(changed, frame, cmd)
    return run


SqlHandler.st_update = _positioned('st_update', wire.CMD_UPDATE)
SqlHandler.st_delete = _positioned('st_delete', wire.CMD_DELETE)
