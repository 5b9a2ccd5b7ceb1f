"""Orphan texts, as a client collects long text, ntext and image values on a
7.0 server: sp_createorphan hands out a handle for 'table.column',
WRITETEXT BULK / UPDATETEXT BULK name the orphan the next bulk-load message
(packet type 7: a 4-byte little-endian length, 0xFFFFFFFF for NULL, then the
bytes) fills or extends, {fn gettext(h)} / {fn getnext(h)} / {fn getimage(h)}
stand for the stored value inside a statement, and sp_droporphans drops
every orphan of the session. Orphans live in the session only."""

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


def bulk_statement(h, toks, frame, append):
    """WRITETEXT BULK name handle [WITH LOG] / UPDATETEXT BULK name handle NULL 0 [WITH LOG]."""
    orphans = _orphans(h)
    if len(toks) < 3 or toks[1].low != 'bulk':
        raise SqlError(50000, 'The emulator keeps WRITETEXT and UPDATETEXT for orphan texts only.', 16, 1)
    name, rest = _name_and_rest(toks[2:])
    if not rest:
        raise SqlError(102, "Incorrect syntax near '%s'." % name, 15, 1)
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
