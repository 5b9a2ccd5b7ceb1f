"""Statement forms that client libraries send a server of the newer versions
(SQLAlchemy's mssql dialect among them) and that SQLite spells otherwise:
INSERT ... OUTPUT inserted.<column> (SQL Server 2005 on), which SQLite
writes as INSERT ... RETURNING."""

from . import sqltypes as types, tsql, wire
from .tsql import SqlError

# Words that end an INSERT's OUTPUT clause: what the insert takes its rows from.
_SOURCE_WORDS = ('values', 'select', 'default', 'with', 'exec', 'execute')


def _top_level(toks, start, words):
    depth = 0
    for j in range(start, len(toks)):
        if toks[j].text == '(':
            depth += 1
        elif toks[j].text == ')':
            depth -= 1
        elif depth == 0 and toks[j].kind == 'ident' and toks[j].low in words:
            return j
    return None


def split_output(toks):
    """(the INSERT without its OUTPUT clause, [(column, name shown)]) of an
    INSERT that has one; None for one that has not. Only inserted.<column>
    and inserted.* are output; OUTPUT ... INTO is refused."""
    start = _top_level(toks, 2, ('output',))
    if start is None:
        return None
    end = _top_level(toks, start + 1, _SOURCE_WORDS + ('into',))
    if end is None or toks[end].low == 'into':
        where = toks[end] if end is not None else toks[-1]
        raise SqlError(102, "Incorrect syntax near '%s'." % where.text, 15, 1, where.line)
    outputs = []
    for item in tsql.split_args(toks[start + 1:end]):
        if len(item) < 3 or item[0].low != 'inserted' or item[1].text != '.':
            first = item[0] if item else toks[start]
            raise SqlError(4104, 'The multi-part identifier "%s" could not be bound.'
                           % ''.join(t.text for t in item[:3]), 16, 1, first.line)
        column = '*' if item[2].text == '*' else tsql.unquote_ident(item[2])
        shown = column
        if len(item) > 3:
            shown = tsql.string_value(item[-1]) if item[-1].kind in ('str', 'nstr') else tsql.unquote_ident(item[-1])
        outputs.append((column, shown))
    return toks[:start] + toks[end:], outputs


def run_insert_output(h, toks, frame, translator):
    """Runs INSERT ... OUTPUT inserted.<column>: the rows inserted, as the
    clause names them, then the count. False when the INSERT has no OUTPUT."""
    split = split_output(toks)
    if split is None:
        return False
    rest, outputs = split
    tr = translator(h, frame)
    sql, params = tr.translate(rest)
    table = tr.first_table or ''
    declared = [(r[1], r[2]) for r in h.conn.execute('PRAGMA table_info(%s)' % tsql.quote_sqlite(table))]
    by_name = {name.lower(): (name, decl) for name, decl in declared}
    picked = []
    for column, shown in outputs:
        if column == '*':
            picked += [(name, name, decl) for name, decl in declared]
            continue
        if column.lower() not in by_name:
            raise SqlError(207, "Invalid column name '%s'." % column, 16, 1)
        name, decl = by_name[column.lower()]
        picked.append((name, shown, decl))
    sql += ' RETURNING ' + ', '.join(tsql.quote_sqlite(name) for name, _shown, _decl in picked)
    h.maybe_implicit_tran()
    cur = h.sqlite(sql, params)
    rows = cur.fetchall()
    if rows and table.lower() in h.db.identity:
        h.last_identity = cur.lastrowid
    cols = []
    for name, shown, decl in picked:
        col = types.column_from_decl(shown, decl or 'int', table=table) or types.Column(shown, 'nvarchar', 4000)
        if h.db.identity.get(table.lower()) == name.lower():
            col.identity = True
            col.nullable = False
        cols.append(col)
    h.send_result(cols, rows, frame, wire.CMD_INSERT)
    return True


def compiled_form(toks):
    """The statement as SQLite compiles it for SET NOEXEC: an INSERT without
    its OUTPUT clause (whose columns are checked as the clause is read)."""
    if toks and toks[0].kind == 'ident' and toks[0].low == 'insert':
        split = split_output(toks)
        if split is not None:
            return split[0]
    return toks


def _clause_end(toks, start, words):
    """Index of the first token at this level from start that is one of words."""
    depth = 0
    for j in range(start, len(toks)):
        if toks[j].text == '(':
            depth += 1
        elif toks[j].text == ')':
            if depth == 0:
                return None
            depth -= 1
        elif depth == 0 and toks[j].kind == 'ident' and toks[j].low in words:
            return j
    return None


def offset_fetch(toks, i):
    """OFFSET n {ROW|ROWS} [FETCH {FIRST|NEXT} m {ROW|ROWS} ONLY] at toks[i]
    (SQL Server 2012 on), which SQLite writes LIMIT m OFFSET n: (n's tokens,
    m's tokens or None, index past the clause); None when toks[i] does not
    begin one."""
    rows = _clause_end(toks, i + 1, ('row', 'rows'))
    if rows is None or rows == i + 1:
        return None
    skip = toks[i + 1:rows]
    j = rows + 1
    if j < len(toks) and toks[j].kind == 'ident' and toks[j].low == 'fetch':
        if j + 1 >= len(toks) or toks[j + 1].low not in ('first', 'next'):
            near = toks[j + 1] if j + 1 < len(toks) else toks[j]
            raise SqlError(102, "Incorrect syntax near '%s'." % near.text, 15, 1, near.line)
        end = _clause_end(toks, j + 2, ('row', 'rows'))
        if end is None or end == j + 2 or end + 1 >= len(toks) or toks[end + 1].low != 'only':
            raise SqlError(102, "Incorrect syntax near '%s'." % toks[j].text, 15, 1, toks[j].line)
        return skip, toks[j + 2:end], end + 2
    return skip, None, j


def declare_compiled(h, toks, frame):
    """DECLARE @v type [= value], ... under SET NOEXEC: a declaration is
    made as the batch compiles, so the statements after it compile with the
    variables known (NULL, as nothing runs); a cursor declaration makes
    nothing. pyodbc's output-parameter idiom prepares such batches."""
    from .sqlmode import column_for_type_tokens
    if len(toks) < 2 or toks[1].kind != 'var':
        return
    for part in tsql.split_args(toks[1:]):
        if not part or part[0].kind != 'var' or len(part[0].text) < 2:
            raise SqlError(102, "Incorrect syntax near 'declare'.", 15)
        rest = part[1:]
        if rest and rest[0].low == 'as':
            rest = rest[1:]
        for k, t in enumerate(rest):
            if t.text == '=':
                rest = rest[:k]
                break
        if part[0].text.lower() not in frame.vars:
            frame.declare(part[0].text, column_for_type_tokens(part[0].text, rest), None)


# Statements compiled ahead of a batch: the queries and changes SQLite
# compiles as they are written. A statement that takes rows from a procedure
# (INSERT ... EXEC) or makes a table (SELECT ... INTO) is run otherwise.
_COMPILED_FIRST = ('select', 'insert', 'update', 'delete', 'with')
_RUN_OTHERWISE = ('exec', 'execute', 'into', 'readtext', 'writetext', 'updatetext')


def _leaves(nodes):
    for node in nodes:
        if node[0] == 'stmt':
            yield node[1]
        elif node[0] == 'block':
            yield from _leaves(node[1])
        elif node[0] == 'if':
            yield from _leaves([node[2]] + ([node[3]] if node[3] is not None else []))
        elif node[0] == 'while':
            yield from _leaves([node[2]])


def _compiled_here(toks):
    if not toks or toks[0].kind != 'ident' or toks[0].low not in _COMPILED_FIRST:
        return False
    depth = 0
    for k in range(1, len(toks)):
        t = toks[k]
        if t.text == '(':
            depth += 1
        elif t.text == ')':
            depth -= 1
        elif t.kind == 'var' and k + 1 < len(toks) and toks[k + 1].text == '=' and \
                toks[k - 1].low in ('select', ',', 'set', 'distinct', 'all'):
            return False  # SELECT @v = ..., UPDATE ... SET @v = ...
        elif t.kind == 'ident' and t.low == 'of' and toks[k - 1].low == 'current':
            return False  # WHERE CURRENT OF a cursor: the cursor's row
        elif depth == 0 and t.kind == 'ident' and t.low in _RUN_OTHERWISE:
            if not (t.low == 'into' and toks[0].low == 'insert'):
                return False
    return True


def _as_run(h, toks):
    """The statement in the form its statement handler gives SQLite: the
    optional INTO and FROM written, an UPDATE's target out of its FROM list,
    aliases given as alias = expression made plain."""
    from .sqlmode import alias_assignments
    first = toks[0].low
    if first == 'insert':
        if len(toks) > 1 and toks[1].low != 'into':
            toks = [toks[0], tsql.Tok('ident', 'into', toks[0].line)] + toks[1:]
        return compiled_form(toks)
    if first == 'delete':
        if len(toks) > 1 and toks[1].low not in ('from', 'top'):
            toks = [toks[0], tsql.Tok('ident', 'from', toks[0].line)] + toks[1:]
        return toks
    if first == 'update':
        return h.update_from_without_target(toks)
    return alias_assignments(toks)


def batch_syntax_error(h, nodes, frame, translator, sqlite_error):
    """The first syntax error among the statements of a batch of more than
    one statement, found before any of them runs: a server compiles the
    whole batch first, so a batch with a syntax error runs nothing. Only
    syntax errors count here; a table or variable that a statement before
    makes is not there yet and is left to the run."""
    import sqlite3
    leaves = list(_leaves(nodes))
    if len(leaves) < 2:
        return None
    for toks in leaves:
        if not _compiled_here(toks):
            continue
        try:
            sql, params = translator(h, frame).translate(_as_run(h, toks))
            h.conn.execute('EXPLAIN ' + sql, params)
        except SqlError as e:
            if e.number in (102, 156):
                return e
        except sqlite3.Error as e:
            text = str(e)
            if 'syntax error' in text or 'incomplete input' in text:
                error = sqlite_error(e)
                error.line = toks[0].line
                return error
        except Exception:  # anything else shows when the statement runs
            continue
    return None
