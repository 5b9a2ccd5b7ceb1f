"""A small T-SQL front end: lexing, batch splitting and translation of
statement text into SQLite's dialect."""

import re

KW_START = {
    'select', 'insert', 'update', 'delete', 'create', 'drop', 'alter', 'set', 'use', 'begin', 'commit',
    'rollback', 'save', 'if', 'else', 'exec', 'execute', 'declare', 'waitfor', 'print', 'raiserror',
    'return', 'truncate', 'dbcc', 'with', 'while', 'grant', 'revoke', 'deny', 'checkpoint', 'readtext',
    'writetext', 'updatetext', 'open', 'close', 'fetch', 'deallocate', 'go', 'end',
}


class SqlError(Exception):
    def __init__(self, number, text, severity=16, state=1, line=1):
        Exception.__init__(self, text)
        self.number, self.text, self.severity, self.state, self.line = number, text, severity, state, line


class Tok:
    __slots__ = ('kind', 'text', 'line')

    def __init__(self, kind, text, line):
        self.kind, self.text, self.line = kind, text, line

    @property
    def low(self):
        return self.text.lower()

    def __repr__(self):
        return '%s:%r' % (self.kind, self.text)


_TOKEN = re.compile(r"""
    (?P<ws>\s+)
  | (?P<comment>--[^\r\n]*)
  | (?P<nstr>[Nn]'(?:[^']|'')*')
  | (?P<str>'(?:[^']|'')*')
  | (?P<badstr>[Nn]?'(?:[^']|'')*$)
  | (?P<bracket>\[(?:[^\]]|\]\])*\])
  | (?P<dquote>"(?:[^"]|"")*")
  | (?P<hex>0[xX][0-9A-Fa-f]*)
  | (?P<num>(?:\d+\.?\d*|\.\d+)(?:[eE][-+]?\d+)?)
  | (?P<money>\$-?\d+(?:\.\d*)?)
  | (?P<var>@@?[\w#$@]*)
  | (?P<ident>[A-Za-z_\#][\w#$@]*)
  | (?P<op><>|!=|>=|<=|!<|!>|\|\||[-+*/%=<>&|^~])
  | (?P<punct>[(),.;:{}?])
""", re.S | re.X)


def lex(text):
    toks = []
    pos = 0
    line = 1
    while pos < len(text):
        if text.startswith('/*', pos):
            end = _block_comment_end(text, pos)
            line += text.count('\n', pos, end)
            pos = end
            continue
        m = _TOKEN.match(text, pos)
        if not m:
            raise SqlError(102, "Incorrect syntax near '%s'." % text[pos:pos + 10], line=line)
        kind = m.lastgroup
        s = m.group()
        if kind == 'badstr':
            raise SqlError(105, "Unclosed quotation mark after the character string '%s'." % s.lstrip('Nn')[1:], line=line)
        if kind not in ('ws', 'comment'):
            toks.append(Tok(kind, s, line))
        line += s.count('\n')
        pos = m.end()
    return toks


def _block_comment_end(text, pos):
    """End of the block comment opened at pos; block comments nest, as the
    server reads them, and one left open fails the batch."""
    depth = 0
    i = pos
    while i < len(text) - 1:
        pair = text[i:i + 2]
        if pair == '/*':
            depth += 1
            i += 2
        elif pair == '*/':
            depth -= 1
            i += 2
            if depth == 0:
                return i
        else:
            i += 1
    raise SqlError(113, "Missing end comment mark '*/'.")


def split_batch(toks):
    """Cuts a batch into statements the way the server's parser would."""
    stmts = []
    cur = []
    depth = 0
    case_depth = 0

    def flush():
        if cur:
            stmts.append(list(cur))
            cur.clear()

    i = 0
    while i < len(toks):
        t = toks[i]
        low = t.low if t.kind == 'ident' else None
        group_number = (cur and cur[-1].kind in ('ident', 'bracket') and i + 1 < len(toks)
                        and toks[i + 1].kind == 'num' and cur[0].low in ('create', 'exec', 'execute', 'drop'))
        if t.text == ';' and depth == 0 and not group_number:
            flush()
            i += 1
            continue
        if t.text in ('(', '{'):
            depth += 1
        elif t.text in (')', '}'):
            depth -= 1
        if low == 'case':
            case_depth += 1
        elif low == 'end' and case_depth:
            case_depth -= 1
            low = None
        nxt = toks[i + 1] if i + 1 < len(toks) else None
        if cur and depth == 0 and case_depth == 0 and low in KW_START and _starts_statement(cur, t, nxt):
            first = cur[0].low
            if first == 'create' and len(cur) > 1 and cur[1].low in ('proc', 'procedure', 'trigger', 'view', 'function'):
                cur.extend(toks[i:])
                break
            flush()
        cur.append(t)
        i += 1
    flush()
    return stmts


def _starts_statement(cur, t, nxt):
    low = t.low
    if low == 'with' and nxt is not None and nxt.text == '(':
        return False  # a table hint, not a common table expression
    first = cur[0].low
    prev = cur[-1].low if cur[-1].kind == 'ident' else cur[-1].text
    if low == 'select':
        if prev in ('union', 'all', 'except', 'intersect'):
            return False
        if first == 'insert' and not any(x.low in ('values', 'select') for x in cur if x.kind == 'ident'):
            return False
        if first == 'declare' and any(x.low == 'cursor' for x in cur if x.kind == 'ident'):
            return False
    if low in ('select', 'insert', 'update', 'delete') and first == 'with' and not _has_top_level_dml(cur):
        return False
    if low == 'set' and first == 'update' and not any(x.low == 'set' for x in cur[1:] if x.kind == 'ident'):
        return False
    if low == 'with' and prev in (')', 'nolock'):
        return False
    if low == 'fetch' and prev in ('row', 'rows'):
        return False  # OFFSET n ROWS FETCH NEXT m ROWS ONLY of a query
    if low == 'with' and first in ('exec', 'execute', 'raiserror', 'writetext', 'updatetext', 'dbcc'):
        return False
    return True


def _has_top_level_dml(cur):
    depth = 0
    for x in cur[1:]:
        if x.text == '(':
            depth += 1
        elif x.text == ')':
            depth -= 1
        elif depth == 0 and x.kind == 'ident' and x.low in ('select', 'insert', 'update', 'delete'):
            return True
    return False


def text_of(toks):
    return ' '.join(t.text for t in toks)


def unquote_ident(t):
    s = t.text
    if t.kind == 'bracket':
        return s[1:-1].replace(']]', ']')
    if t.kind == 'dquote':
        return s[1:-1].replace('""', '"')
    return s


def string_value(t):
    s = t.text
    if s[0] in 'Nn':
        s = s[1:]
    return s[1:-1].replace("''", "'")


def quote_sqlite(name):
    return '"' + name.replace('"', '""') + '"'


def sql_literal(v):
    if v is None:
        return 'NULL'
    if isinstance(v, bool):
        return '1' if v else '0'
    if isinstance(v, (int, float)):
        return repr(v)
    if isinstance(v, (bytes, bytearray)):
        return "X'" + bytes(v).hex() + "'"
    return "'" + str(v).replace("'", "''") + "'"


# SQLite storage class for a CAST target.
def affinity(typename):
    t = typename.lower()
    if t in ('int', 'integer', 'smallint', 'tinyint', 'bigint', 'bit'):
        return 'INTEGER'
    if t in ('float', 'real'):
        return 'REAL'
    if t in ('decimal', 'numeric', 'money', 'smallmoney', 'dec'):
        return 'NUMERIC'
    if t in ('binary', 'varbinary', 'image', 'timestamp'):
        return 'BLOB'
    return 'TEXT'


def find_close(toks, i):
    """Index of the ')' matching the '(' at toks[i]."""
    depth = 0
    for j in range(i, len(toks)):
        if toks[j].text == '(':
            depth += 1
        elif toks[j].text == ')':
            depth -= 1
            if depth == 0:
                return j
    raise SqlError(102, "Incorrect syntax near '('.")


def split_args(toks):
    """Top-level comma split of a token list."""
    out, cur, depth = [], [], 0
    for t in toks:
        if t.text == '(':
            depth += 1
        elif t.text == ')':
            depth -= 1
        if t.text == ',' and depth == 0:
            out.append(cur)
            cur = []
        else:
            cur.append(t)
    out.append(cur)
    return out


def type_text(toks):
    """Joins type tokens: varchar ( 20 ) -> varchar(20)."""
    return ''.join(t.text if t.kind != 'ident' else t.text + (' ' if k + 1 < len(toks) and toks[k + 1].kind == 'ident' else '')
                   for k, t in enumerate(toks)).strip()
