"""Orphan texts, as a client collects long text, ntext and image values on a
7.0 server: sp_createorphan hands out a handle for 'table.column',
WRITETEXT BULK / UPDATETEXT BULK name the orphan the next bulk-load message
(packet type 7: a 4-byte little-endian length, 0xFFFFFFFF for NULL, then the
bytes) fills or extends, {fn gettext(h)} / {fn getnext(h)} / {fn getimage(h)}
stand for the stored value inside a statement, and sp_droporphans drops
every orphan of the session. Orphans live in the session only.

Text pointers, as a 4.2 client writes long values into rows: TEXTPTR(col)
gives a 16-byte pointer to the value of a row (NULL while the value is
NULL; its first byte 0 with --textptr-zero-first), UPDATETEXT BULK table.col 0xPTR 0 NULL (replace) or NULL 0 (append)
names the row the next bulk-load message fills, and UPDATETEXT table.col
0xPTR 0 NULL [WITH LOG] table.col 0xSRC copies the value of one row into
another."""

import struct

from . import tsql
from .tsql import SqlError

NULL_LENGTH = 0xFFFFFFFF


class Orphan:
    def __init__(self, target):
        self.target = target      # (table parts, column), unquoted
        self.data = bytearray()
        self.null = False


def split_name(text):
    """'[a]]b].c' -> ['a]b', 'c']: parts of a bracket- or plainly-written name."""
    parts, cur, i = [], '', 0
    while i < len(text):
        c = text[i]
        if c == '[':
            j = i + 1
            while j < len(text):
                if text[j] == ']':
                    if j + 1 < len(text) and text[j + 1] == ']':
                        cur += ']'
                        j += 2
                        continue
                    break
                cur += text[j]
                j += 1
            i = j + 1
        elif c == '.':
            parts.append(cur)
            cur = ''
            i += 1
        else:
            cur += c
            i += 1
    parts.append(cur)
    return parts


def target_of(name):
    parts = split_name(name.strip())
    if len(parts) < 2 or not parts[-1]:
        raise SqlError(7133, "NULL textptr (text, ntext, or image pointer) passed to WriteText or UpdateText function.", 16, 1)
    return tuple(p.lower() for p in parts[:-1]), parts[-1].lower()


def _orphans(h):
    if not hasattr(h, 'orphans'):
        h.orphans = {}
        h.bulk_target = None
    return h.orphans


def create(h, name):
    # As a server: the orphan's table and column must exist.
    _row_target(h, name)
    orphans = _orphans(h)
    h.next_handle += 1
    orphans[h.next_handle] = Orphan(target_of(name))
    return h.next_handle


def drop_all(h):
    _orphans(h).clear()
    h.bulk_target = None


def _name_and_rest(toks):
    """The dotted name at the front of toks as text, and the tokens after it."""
    k = 0
    text = ''
    while k < len(toks):
        t = toks[k]
        if t.kind not in ('ident', 'bracket', 'dquote') and t.text != '.':
            break
        if t.text != '.' and text and not text.endswith('.'):
            break
        text += t.text
        k += 1
    return text, toks[k:]


TEXTPTR_TAG = b'MARLTP'


def pointers_start_with_zero():
    """Hands out pointers whose first byte is 0 (as some servers' are)."""
    global TEXTPTR_TAG
    TEXTPTR_TAG = b'\0ARLTP'


def textptr(rowid, value):
    """The pointer of a row's long value (an SQLite function: rowid, value)."""
    if value is None:
        return None
    return TEXTPTR_TAG + struct.pack('<q', rowid) + b'\0\0'


def _pointer_row(tok):
    data = bytes.fromhex(tok.text[2:]) if tok.kind == 'hex' and len(tok.text) % 2 == 0 else b''
    if len(data) != 16 or not data.startswith(TEXTPTR_TAG):
        raise SqlError(7133, "NULL textptr (text, ntext, or image pointer) passed to WriteText or UpdateText function.", 16, 1)
    return struct.unpack('<q', data[6:14])[0]


def _row_target(h, name):
    """(SQLite table, column, declared type) of 'table.column'."""
    from .sqlmode import Translator, Frame
    parts = split_name(name.strip())
    if len(parts) < 2 or not parts[-1]:
        raise SqlError(7133, "NULL textptr (text, ntext, or image pointer) passed to WriteText or UpdateText function.", 16, 1)
    table_text = '.'.join('[%s]' % p.replace(']', ']]') for p in parts[:-1] if p)
    sql, _ = Translator(h, Frame()).translate(tsql.lex('select 1 from ' + table_text))
    table = sql.split(' from ', 1)[1].strip()
    column = parts[-1]
    for _cid, col, decl, *_ in h.conn.execute('PRAGMA table_info(%s)' % table).fetchall():
        if col.lower() == column.lower():
            return table, col, (decl or '').lower()
    raise SqlError(207, "Invalid column name '%s'." % column, 16, 1)


def _row_value(h, table, column, rowid):
    row = h.sqlite('SELECT %s FROM %s WHERE rowid = :r' % (tsql.quote_sqlite(column), table), {'r': rowid}).fetchone()
    if row is None:
        raise SqlError(7133, "NULL textptr (text, ntext, or image pointer) passed to WriteText or UpdateText function.", 16, 1)
    return row[0]


def _store(h, table, column, rowid, value):
    h.maybe_implicit_tran()
    h.sqlite('UPDATE %s SET %s = :v WHERE rowid = :r' % (table, tsql.quote_sqlite(column)), {'v': value, 'r': rowid})


def _pointer_statement(h, name, rest):
    """UPDATETEXT [BULK] name 0xPTR offset delete ... on a row (4.2 clients)."""
    table, column, decl = _row_target(h, name)
    rowid = _pointer_row(rest[0])
    offset, delete = rest[1].low if len(rest) > 1 else '', rest[2].low if len(rest) > 2 else ''
    if (offset, delete) not in (('0', 'null'), ('null', '0')):
        raise SqlError(50000, 'The emulator replaces (0 NULL) or appends (NULL 0) only.', 16, 1)
    _row_value(h, table, column, rowid)
    return table, column, decl, rowid, offset == 'null', rest[3:]


def copy_statement(h, toks):
    """UPDATETEXT name 0xDEST 0 NULL [WITH LOG] name 0xSRC: the whole value of one row into another."""
    name, rest = _name_and_rest(toks[1:])
    if len(rest) < 3:
        raise SqlError(102, "Incorrect syntax near '%s'." % name, 15, 1)
    table, column, _decl, rowid, append, tail = _pointer_statement(h, name, rest)
    if append:
        raise SqlError(50000, 'The emulator copies whole values only (0 NULL).', 16, 1)
    if [t.low for t in tail[:2]] == ['with', 'log']:
        tail = tail[2:]
    src_name, src_rest = _name_and_rest(tail)
    if len(src_rest) != 1:
        raise SqlError(102, "Incorrect syntax near '%s'." % src_name, 15, 1)
    src_table, src_column, _ = _row_target(h, src_name)
    value = _row_value(h, src_table, src_column, _pointer_row(src_rest[0]))
    _store(h, table, column, rowid, value)


def bulk_statement(h, toks, frame, append):
    """WRITETEXT BULK name handle [WITH LOG] / UPDATETEXT BULK name handle NULL 0 [WITH LOG],
    or on a row: UPDATETEXT BULK name 0xPTR {0 NULL | NULL 0} [WITH LOG]."""
    orphans = _orphans(h)
    if append and (len(toks) < 2 or toks[1].low != 'bulk'):
        copy_statement(h, toks)
        return
    if len(toks) < 3 or toks[1].low != 'bulk':
        raise SqlError(50000, 'The emulator keeps WRITETEXT and UPDATETEXT for orphan texts only.', 16, 1)
    name, rest = _name_and_rest(toks[2:])
    if not rest:
        raise SqlError(102, "Incorrect syntax near '%s'." % name, 15, 1)
    if rest[0].kind == 'hex':
        table, column, decl, rowid, add, tail = _pointer_statement(h, name, rest)
        if [t.low for t in tail] not in ([], ['with', 'log']):
            raise SqlError(102, "Incorrect syntax near '%s'." % tail[0].text, 15, 1)
        h.bulk_target = ('row', table, column, decl, rowid, add)
        return
    handle = h.value_of([rest[0]], frame)
    orphan = orphans.get(int(handle)) if handle is not None else None
    if orphan is None or orphan.target != target_of(name):
        raise SqlError(7133, "NULL textptr (text, ntext, or image pointer) passed to WriteText or UpdateText function.", 16, 1)
    tail = [t.low for t in rest[1:]]
    if tail[-2:] == ['with', 'log']:
        tail = tail[:-2]
    if append and tail != ['null', '0']:
        raise SqlError(50000, 'The emulator appends to orphan texts only (NULL 0).', 16, 1)
    if not append and tail:
        raise SqlError(102, "Incorrect syntax near '%s'." % rest[1].text, 15, 1)
    h.bulk_target = (int(handle), append)


def bulk_message(h, payload):
    """A bulk-load message for the orphan the last WRITETEXT/UPDATETEXT named."""
    _orphans(h)
    target, h.bulk_target = h.bulk_target, None
    if target is None or len(payload) < 4:
        raise SqlError(4804, 'While reading current row from host, a premature end-of-message was encountered.', 21, 1)
    if target[0] == 'row':
        _bulk_into_row(h, target, payload)
        return
    handle, append = target
    orphan = h.orphans.get(handle)
    (length,) = struct.unpack('<I', payload[:4])
    data = payload[4:]
    if orphan is None:
        raise SqlError(7133, "NULL textptr (text, ntext, or image pointer) passed to WriteText or UpdateText function.", 16, 1)
    if length == NULL_LENGTH:
        if data:
            raise SqlError(4804, 'Bulk data follows a NULL length.', 16, 1)
        orphan.null = True
        orphan.data = bytearray()
        return
    if len(data) != length:
        raise SqlError(4804, 'Bulk data of %d bytes where %d were announced.' % (len(data), length), 16, 1)
    if append and not orphan.null:
        orphan.data += data
    else:
        orphan.data = bytearray(data)
        orphan.null = False


def _bulk_into_row(h, target, payload):
    _, table, column, decl, rowid, append = target
    (length,) = struct.unpack('<I', payload[:4])
    data = payload[4:]
    if length == NULL_LENGTH or len(data) != length:
        raise SqlError(4804, 'Bulk data of %d bytes where %d were announced.' % (len(data), length), 16, 1)
    if decl in ('image', 'varbinary(max)'):
        value = bytes(data)
        old = b''
    elif decl in ('ntext', 'nvarchar(max)') and h.flavour.tds7:
        value = bytes(data).decode('utf-16-le', 'surrogatepass')
        old = ''
    else:
        value = bytes(data).decode(h.flavour.codec, 'replace')
        old = ''
    if append:
        current = _row_value(h, table, column, rowid)
        if current is not None:
            old = current
        value = (old if isinstance(old, type(value)) else type(value)()) + value
    _store(h, table, column, rowid, value)


PLACEHOLDERS = ('gettext', 'getnext', 'getimage')


def placeholder_value(h, kind, handle):
    """The stored value of an orphan as the column type of the placeholder reads it."""
    orphan = _orphans(h).get(int(handle))
    if orphan is None:
        raise SqlError(7133, "NULL textptr (text, ntext, or image pointer) passed to WriteText or UpdateText function.", 16, 1)
    if orphan.null:
        return None
    if kind == 'getimage':
        return bytes(orphan.data)
    if kind == 'getnext':
        return bytes(orphan.data).decode('utf-16-le', 'surrogatepass')
    return bytes(orphan.data).decode(h.flavour.codec, 'replace')


def is_placeholder(inner):
    """inner: the tokens between { and }; true for fn gettext(<number>) and kin."""
    return (len(inner) == 5 and inner[0].low == 'fn' and inner[1].low in PLACEHOLDERS and inner[2].text == '('
            and inner[3].kind == 'num' and inner[4].text == ')')
