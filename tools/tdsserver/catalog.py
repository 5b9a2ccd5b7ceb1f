"""Catalog views and procedures a driver asks for its metadata:
INFORMATION_SCHEMA.COLUMNS (built from the SQLite catalog with the declared
SQL Server types), SCHEMA_NAME(), and sp_sproc_columns for procedures made
with CREATE PROCEDURE. SET FMTONLY itself lives in sqlmode (result metadata
without rows, DML and DDL skipped)."""

import re
import sqlite3
import threading
from collections import OrderedDict

from . import serverinfo, sqltypes as types, wire
from .sqlmode import SYSTEM_PROCS, system_proc, proc_key
from .tsql import SqlError
from .sqltypes import Column

SCHEMA = 'dbo'

# DATETIME_PRECISION defaults of the date/time types.
DATETIME_DEFAULTS = {'datetime': 3, 'smalldatetime': 0, 'date': 0, 'time': 7, 'datetime2': 7,
                     'datetimeoffset': 7}

COLUMNS_DDL = ('CREATE TABLE information_schema.columns ('
               'TABLE_CATALOG nvarchar(128) COLLATE NOCASE, TABLE_SCHEMA nvarchar(128) COLLATE NOCASE, '
               'TABLE_NAME nvarchar(128) COLLATE NOCASE, COLUMN_NAME nvarchar(128) COLLATE NOCASE, '
               'ORDINAL_POSITION int, COLUMN_DEFAULT nvarchar(4000), IS_NULLABLE varchar(3), '
               'DATA_TYPE nvarchar(128), CHARACTER_MAXIMUM_LENGTH int, CHARACTER_OCTET_LENGTH int, '
               'NUMERIC_PRECISION tinyint, NUMERIC_SCALE int, DATETIME_PRECISION smallint, '
               'COLLATION_NAME nvarchar(128))')


def _schema_name(*args):
    return SCHEMA


def _type_name(*args):
    return None


# The procedure views of the newer servers' SQLProcedureColumns query: the
# parameters and routines of CREATE PROCEDURE, and numbered-group
# parameters (none: the emulator has no numbered procedures).
PROCEDURE_DDL = [
    'CREATE TABLE information_schema.parameters (SPECIFIC_CATALOG nvarchar(128) COLLATE NOCASE, '
    'SPECIFIC_SCHEMA nvarchar(128) COLLATE NOCASE, SPECIFIC_NAME nvarchar(128) COLLATE NOCASE, '
    'ORDINAL_POSITION int, PARAMETER_MODE nvarchar(10), IS_RESULT nvarchar(10), AS_LOCATOR nvarchar(10), '
    'PARAMETER_NAME nvarchar(128) COLLATE NOCASE, DATA_TYPE nvarchar(128), CHARACTER_MAXIMUM_LENGTH int, '
    'CHARACTER_OCTET_LENGTH int, NUMERIC_PRECISION tinyint, NUMERIC_SCALE int, DATETIME_PRECISION smallint)',
    'CREATE TABLE information_schema.routines (SPECIFIC_CATALOG nvarchar(128) COLLATE NOCASE, '
    'SPECIFIC_SCHEMA nvarchar(128) COLLATE NOCASE, SPECIFIC_NAME nvarchar(128) COLLATE NOCASE, '
    'ROUTINE_CATALOG nvarchar(128), ROUTINE_SCHEMA nvarchar(128), ROUTINE_NAME nvarchar(128), '
    'ROUTINE_TYPE nvarchar(20), DATA_TYPE nvarchar(128))',
    'CREATE TABLE information_schema.numbered_procedure_parameters (object_id int, procedure_number smallint, '
    'name nvarchar(128), parameter_id int, system_type_id tinyint, user_type_id int, max_length smallint, '
    'precision tinyint, scale tinyint, is_output bit)',
]


def param_decl(col):
    """A parameter's declared type as text: varchar(40), decimal(10, 2), int."""
    if col.type in ('char', 'varchar', 'binary', 'varbinary', 'nchar', 'nvarchar') and col.length:
        return '%s(%s)' % (col.type, 'max' if col.length == -1 else col.length)
    if col.type in ('decimal', 'numeric'):
        return '%s(%d, %d)' % (col.type, col.precision or 18, col.scale or 0)
    if col.type in ('time', 'datetime2', 'datetimeoffset') and col.scale is not None:
        return '%s(%d)' % (col.type, col.scale)
    return col.type


def procedure_rows(h):
    """(routines, parameters) rows of the procedures this session sees."""
    routines, params = [], []
    mine = '%d:' % h.session.spid
    db = h.session.database
    for key, proc in list(h.db.procedures.items()):
        if ':' in key and not key.startswith(mine):
            continue   # another session's temporary procedure
        routines.append((db, SCHEMA, proc.name, db, SCHEMA, proc.name, 'PROCEDURE', None))
        for i, (pname, col, _default, output) in enumerate(proc.params):
            r = column_row(h, proc.name, i, pname, param_decl(col), False, None)
            params.append((db, SCHEMA, proc.name, i + 1, 'INOUT' if output else 'IN', 'NO', 'NO', pname) + r[7:])
    return routines, params


def mentions_information_schema(toks):
    return any(t.kind in ('ident', 'bracket') and t.low in ('information_schema', '[information_schema]')
               for t in toks)


def decl_parts(decl):
    """'datetime2(3)' -> ('datetime2', [3]); 'decimal(10, 2)' -> ('decimal', [10, 2])."""
    decl = types.base_decl(decl)[0]
    m = re.match(r'\s*([A-Za-z_][\w ]*?)\s*(?:\((.*)\))?\s*$', decl or '')
    if not m:
        return (decl or '').lower(), []
    name = types.ALIASES.get(m.group(1).lower(), m.group(1).lower())
    args = []
    for a in (m.group(2) or '').split(','):
        a = a.strip().lower()
        if a == 'max':
            args.append(-1)
        elif a.isdigit():
            args.append(int(a))
    return name, args


def column_row(h, table, cid, name, decl, notnull, default):
    t, args = decl_parts(decl or 'int')
    if t == 'sysname':  # a server shows the alias as its base type
        t, args = 'nvarchar', [128]
    char_len = octets = num_prec = num_scale = dt_prec = None
    if t in ('char', 'varchar', 'nchar', 'nvarchar', 'binary', 'varbinary'):
        char_len = args[0] if args else (1 if t in ('char', 'nchar', 'binary') else 30)
        octets = char_len * 2 if t.startswith('n') and char_len > 0 else char_len
    elif t in ('text', 'ntext', 'image'):
        char_len = 2147483647 if t != 'ntext' else 1073741823
        octets = 2147483647 if t != 'ntext' else 2147483646
    elif t in ('decimal', 'numeric'):
        num_prec = args[0] if args else 18
        num_scale = args[1] if len(args) > 1 else 0
    elif t in ('int', 'smallint', 'tinyint', 'bigint', 'real', 'float', 'money', 'smallmoney'):
        num_prec = {'int': 10, 'smallint': 5, 'tinyint': 3, 'bigint': 19, 'real': 24, 'float': 53,
                    'money': 19, 'smallmoney': 10}[t]
        num_scale = 4 if 'money' in t else (0 if t not in ('real', 'float') else None)
    if t in DATETIME_DEFAULTS:
        dt_prec = args[0] if args and t in ('time', 'datetime2', 'datetimeoffset') else DATETIME_DEFAULTS[t]
    return (h.session.database, SCHEMA, table, name, cid + 1, default, 'NO' if notnull else 'YES', t,
            char_len, octets, num_prec, num_scale, dt_prec)


def _information_schema_stamp(h):
    """What the session's INFORMATION_SCHEMA views are built from: the schema
    versions of its databases, its database name and the procedures it sees.
    Equal stamps: the views built last are still current."""
    c = h.conn
    try:
        # The temporary database also holds the emulator's own work tables,
        # made and dropped as queries run: its tables are compared instead.
        version = c.execute('PRAGMA main.schema_version').fetchone()[0]
        temp = tuple(c.execute("SELECT name, sql FROM temp.sqlite_master WHERE type IN ('table', 'view') "
                               "AND name NOT LIKE 'sqlite_%' AND name NOT LIKE '__tdsemu%'").fetchall())
        versions = (version, temp)
    except sqlite3.Error:
        return None
    procs = tuple((key, proc.serial) for key, proc in list(h.db.procedures.items()))
    return versions, h.session.database, h.session.spid, procs


def attach_views_db(c, schema, ddls):
    """Attaches the in-memory database `schema` that holds built views and
    creates the tables of `ddls` it lacks. Both are checked on every use: an
    ATTACH made inside a transaction outlives its rollback, the tables made
    in that transaction do not."""
    if schema not in [r[1] for r in c.execute('PRAGMA database_list').fetchall()]:
        c.execute("ATTACH DATABASE ':memory:' AS %s" % schema)
    have = {r[0].lower() for r in c.execute("SELECT name FROM %s.sqlite_master WHERE type = 'table'" % schema)}
    for ddl in ddls:
        table = re.match(r'CREATE TABLE \w+\.(\w+)', ddl).group(1)
        if table.lower() not in have:
            c.execute(ddl)


# The views' build number, kept inside the views' own database: a rollback
# of the transaction that built them takes it back with their rows.
BUILT_DDL = 'CREATE TABLE information_schema.tdsemu_built (generation int)'


def _built_generation(c):
    row = c.execute('SELECT max(generation) FROM information_schema.tdsemu_built').fetchone()
    return row[0] if row else None


def refresh_information_schema(h):
    """Rebuilds this session's INFORMATION_SCHEMA.COLUMNS from the tables it sees."""
    c = h.conn
    attach_views_db(c, 'information_schema', [COLUMNS_DDL] + PROCEDURE_DDL + serverinfo.VIEW_DDL + [BUILT_DDL])
    # Rebuilt only when something it is built from changed, so a query on
    # it costs about what sp_columns does; and when a rollback took back
    # the rows of the last build.
    stamp = _information_schema_stamp(h)
    generation = getattr(h, '_information_schema_generation', 0)
    if (stamp is not None and stamp == getattr(h, '_information_schema_stamp', None)
            and _built_generation(c) == generation):
        return
    h._information_schema_stamp = None
    c.create_function('schema_name', -1, _schema_name)
    c.create_function('type_name', -1, _type_name)
    c.execute('DELETE FROM information_schema.columns')
    c.execute('DELETE FROM information_schema.parameters')
    c.execute('DELETE FROM information_schema.routines')
    routines, params = procedure_rows(h)
    c.executemany('INSERT INTO information_schema.routines VALUES (%s)' % ','.join('?' * 8), routines)
    c.executemany('INSERT INTO information_schema.parameters VALUES (%s)' % ','.join('?' * 14), params)
    rows = []
    for schema in ('main', 'temp'):
        try:
            tables = c.execute("SELECT name FROM %s.sqlite_master WHERE type IN ('table', 'view') "
                               "AND name NOT LIKE 'sqlite_%%' AND name NOT LIKE '__tdsemu%%'" % schema).fetchall()
        except sqlite3.Error:
            continue
        for (table,) in tables:
            if schema == 'temp' and not table.startswith('#'):
                continue
            info = c.execute('PRAGMA %s.table_info(%s)' % (schema, '"%s"' % table.replace('"', '""'))).fetchall()
            for cid, name, decl, notnull, default, _pk in info:
                notnull = notnull or is_identity(h, table, name)
                row = column_row(h, table, cid, name, decl, notnull, default)
                rows.append(row + (serverinfo.collation_of(h.config, row[7]),))
    c.executemany('INSERT INTO information_schema.columns VALUES (%s)' % ','.join('?' * 14), rows)
    serverinfo.fill_views(h, c, SCHEMA)
    c.execute('DELETE FROM information_schema.tdsemu_built')
    c.execute('INSERT INTO information_schema.tdsemu_built VALUES (?)', (generation + 1,))
    h._information_schema_generation = generation + 1
    h._information_schema_stamp = stamp


# -- catalog query cache -------------------------------------------------------
# A driver's catalog calls send the same long query text over and over (its
# SQLColumns query is some 9 KB). The parse of such a batch and the SQLite
# text of its statements are kept by exact text, per server and bounded, so
# a repeat costs about what sp_columns does. Only batches that read the
# INFORMATION_SCHEMA views are kept, and a statement's translation only when
# nothing but its tokens went into it: no variables or parameters (the
# quoted-identifier setting and the current database are part of the key).

_CACHE_LOCK = threading.Lock()
_CACHE_BATCHES = 64
_CACHE_STATEMENTS = 256


def _query_cache(h):
    with _CACHE_LOCK:
        return h.server.shared.setdefault('catalog_query_cache', {'batches': OrderedDict(), 'statements': {}})


def cached_batch(h, text):
    """The statement tree of a catalog batch parsed before, or None."""
    if len(text) < 40 or 'information_schema' not in text.lower():
        return None
    cache = _query_cache(h)
    with _CACHE_LOCK:
        tree = cache['batches'].get(text)
        if tree is not None:
            cache['batches'].move_to_end(text)
        return tree


def keep_batch(h, text, tree):
    """Keeps the parse of a catalog batch for its next run (the tree is only
    read when it runs)."""
    if len(text) < 40 or 'information_schema' not in text.lower():
        return
    cache = _query_cache(h)
    with _CACHE_LOCK:
        batches = cache['batches']
        batches[text] = tree
        batches.move_to_end(text)
        while len(batches) > _CACHE_BATCHES:
            batches.popitem(last=False)


def cached_statement(h, toks):
    """(tokens after alias rewriting, SQLite text, select-list hints) kept for
    these very tokens of a kept batch under the same settings, or None."""
    cache = _query_cache(h)
    with _CACHE_LOCK:
        kept = cache['statements'].get(id(toks))
    if kept is None or kept[0] is not toks or kept[1] != (h.options['quoted_identifier'], h.session.database):
        return None
    return kept[2]


def keep_statement(h, toks, plan, params):
    """Keeps a statement's translation when only its tokens went into it."""
    if params or any(t.kind == 'var' for t in toks):
        return
    cache = _query_cache(h)
    with _CACHE_LOCK:
        batches = cache['batches'].values()
        if not any(any(node[1] is toks for node in tree if node[0] == 'stmt') for tree in batches):
            return  # tokens of a batch that is not kept: their id may be reused
        statements = cache['statements']
        if len(statements) >= _CACHE_STATEMENTS:
            statements.clear()
        statements[id(toks)] = (toks, (h.options['quoted_identifier'], h.session.database), plan)


# Functions a kept catalog statement may call for its rows to be kept too:
# each gives the same answer for the same arguments and changes nothing.
_PURE_FUNCTIONS = {'like', 'substr', 'typeof', 'ifnull', 'coalesce', 'nullif', 'upper', 'lower', 'length',
                   'ltrim', 'rtrim', 'trim', 'replace', 'abs', 'tds_to_tinyint', 'tds_to_smallint', 'tds_to_int',
                   'tds_to_bigint', 'schema_name', 'type_name'}


def _reads_only_views(h, sql):
    """True when the SQLite text reads nothing but the INFORMATION_SCHEMA
    views and calls only pure functions (SQLite's authorizer names each
    table and function as the text is compiled)."""
    seen = {'ok': True}

    def authorize(action, arg1, arg2, database, _trigger):
        if action == sqlite3.SQLITE_READ:
            if database != 'information_schema':
                seen['ok'] = False
        elif action == sqlite3.SQLITE_FUNCTION:
            if (arg2 or '').lower() not in _PURE_FUNCTIONS:
                seen['ok'] = False
        elif action != sqlite3.SQLITE_SELECT:
            seen['ok'] = False
        return sqlite3.SQLITE_OK

    c = h.conn
    c.set_authorizer(authorize)
    try:
        c.execute('EXPLAIN ' + sql).fetchall()
    except sqlite3.Error:
        return False
    finally:
        c.set_authorizer(None)
    return seen['ok']


def cached_rows(h, sql):
    """The rows of a kept catalog statement whose views have not changed
    since it last ran in this session, or None."""
    kept = getattr(h, '_catalog_rows', None)
    stamp = getattr(h, '_information_schema_stamp', None)
    if kept is None or stamp is None or kept[0] != sql or kept[1] != (stamp, h.conn.total_changes):
        return None
    return kept[2]


def keep_rows(h, sql, rows):
    """Keeps the rows of a kept catalog statement that reads only the views:
    they stay valid while the views are not built again (the stamp) and
    nothing was written on the session's connection."""
    stamp = getattr(h, '_information_schema_stamp', None)
    if stamp is None:
        return
    known = getattr(h, '_catalog_pure', None)
    if known is None:
        known = h._catalog_pure = {}
    if sql not in known:
        if len(known) >= _CACHE_STATEMENTS:
            known.clear()
        known[sql] = _reads_only_views(h, sql)
    if known[sql]:
        h._catalog_rows = (sql, (stamp, h.conn.total_changes), rows)


def before_statement(h, toks):
    """Called before each statement: catalog views are built on demand."""
    if mentions_information_schema(toks):
        refresh_information_schema(h)
    from . import sysobjects, sysviews
    if sysobjects.mentions(toks):
        sysobjects.refresh(h)
    if sysviews.mentions(toks):
        sysviews.refresh(h)


# -- sp_sproc_columns ---------------------------------------------------------

ODBC_TYPES = {'int': 4, 'smallint': 5, 'tinyint': -6, 'bigint': -5, 'bit': -7, 'real': 7, 'float': 6,
              'decimal': 3, 'numeric': 2, 'money': 3, 'smallmoney': 3, 'datetime': 93,
              'smalldatetime': 93, 'char': 1, 'varchar': 12, 'text': -1, 'nchar': -8, 'nvarchar': -9,
              'ntext': -10, 'binary': -2, 'varbinary': -3, 'image': -4, 'uniqueidentifier': -11,
              'timestamp': -2, 'sysname': -9}
FIXED_SIZES = {'int': (10, 4), 'smallint': (5, 2), 'tinyint': (3, 1), 'bigint': (19, 8), 'bit': (1, 1),
               'real': (24, 4), 'float': (53, 8), 'money': (19, 21), 'smallmoney': (10, 12),
               'datetime': (23, 16), 'smalldatetime': (16, 16), 'uniqueidentifier': (36, 16),
               'timestamp': (8, 8)}

SPROC_COLUMNS = [Column('PROCEDURE_QUALIFIER', 'sysname'), Column('PROCEDURE_OWNER', 'sysname'),
                 Column('PROCEDURE_NAME', 'nvarchar', 134), Column('COLUMN_NAME', 'sysname'),
                 Column('COLUMN_TYPE', 'smallint'), Column('DATA_TYPE', 'smallint'),
                 Column('TYPE_NAME', 'sysname'), Column('PRECISION', 'int'), Column('LENGTH', 'int'),
                 Column('SCALE', 'smallint'), Column('RADIX', 'smallint'), Column('NULLABLE', 'smallint'),
                 Column('REMARKS', 'varchar', 254), Column('COLUMN_DEF', 'nvarchar', 4000),
                 Column('SQL_DATA_TYPE', 'smallint'), Column('SQL_DATETIME_SUB', 'smallint'),
                 Column('CHAR_OCTET_LENGTH', 'int'), Column('ORDINAL_POSITION', 'int'),
                 Column('IS_NULLABLE', 'varchar', 254), Column('SS_DATA_TYPE', 'tinyint')]


def describe_type(col, odbc3):
    """(DATA_TYPE, TYPE_NAME, PRECISION, LENGTH, SCALE, RADIX, octet length) of a column."""
    t = col.type
    if t in types.DOWNLEVEL:  # reaches older clients as nvarchar
        n = types.DOWNLEVEL[t]
        return -9, t, n, n * 2, None, None, n * 2
    data_type = ODBC_TYPES.get(t, 12)
    if not odbc3 and data_type == 93:
        data_type = 11
    if t in FIXED_SIZES:
        prec, length = FIXED_SIZES[t]
        scale = 4 if 'money' in t else (3 if t == 'datetime' else 0)
        radix = 10 if data_type in (4, 5, -6, -5, 3, 2, 7, 6, -7) else None
        return data_type, t, prec, length, scale, radix, None
    if t in ('decimal', 'numeric'):
        return data_type, t, col.precision, col.precision + 2, col.scale, 10, None
    n = col.length or 1
    if t in ('nchar', 'nvarchar', 'sysname'):
        return data_type, t, n, n * 2, None, None, n * 2
    if t in ('text', 'image'):
        return data_type, t, 2147483647, 2147483647, None, None, 2147483647
    if t == 'ntext':
        return data_type, t, 1073741823, 2147483646, None, None, 2147483646
    return data_type, t, n, n, None, None, n


def find_procedure(h, name):
    for key in (h.proc_store_key(name), proc_key(name)):
        p = h.db.procedures.get(key)
        if p is not None:
            return p
    return None


@system_proc('sp_sproc_columns')
def sp_sproc_columns(h, call, frame):
    args = {}
    names = ['@procedure_name', '@procedure_owner', '@procedure_qualifier', '@column_name', '@odbcver']
    pos = 0
    for p in call.params:
        key = p.name.lower() if p.name else None
        if key is None:
            if pos < len(names):
                key = names[pos]
            pos += 1
        args[key] = p.value
    name = args.get('@procedure_name')
    odbc3 = str(args.get('@odbcver') or '2') == '3'
    rows = []
    if name:
        base = str(name).split(';')[0]
        proc = find_procedure(h, base)
        # The name is a pattern to a server: the procedures it matches.
        procs = [proc] if proc is not None else sorted(
            {p.name.lower(): p for p in h.db.procedures.values() if matches(p.name, base, h)}.values(),
            key=lambda p: p.name.lower())
        for proc in procs:
            owner = args.get('@procedure_owner') or SCHEMA
            qual = h.session.database
            pname = '%s;1' % proc.name

            def row(col_name, col_type, col, ordinal, nullable):
                dt, tn, prec, length, scale, radix, octets = describe_type(col, odbc3)
                sql_dt = 9 if dt in (91, 92, 93, 9, 10, 11) else dt
                sub = 3 if dt in (93, 11) else None
                return (qual, owner, pname, col_name, col_type, dt, tn, prec, length, scale, radix,
                        nullable, None, None, sql_dt, sub, octets, ordinal,
                        'YES' if nullable else 'NO', None)
            rows.append(row('@RETURN_VALUE', 5, Column('', 'int'), 0, 0))
            for i, (pn, col, _default, output) in enumerate(proc.params):
                rows.append(row(pn, 2 if output else 1, col, i + 1, 1))
    h.send_result(SPROC_COLUMNS, rows, frame)
    return 0, []


# -- the ODBC catalog procedures ------------------------------------------------
# sp_tables and its kin answer from the SQLite schema with the result shapes
# SQL Server documents. A procedure called as db..sp_x runs in database db
# (every database shares the one store); an unknown db is error 911.

def catalog_args(call, names):
    """Call parameters by formal name: positional first, then named."""
    args = {}
    pos = 0
    for p in call.params:
        key = p.name.lower() if p.name else None
        if key is None:
            if pos < len(names):
                key = names[pos]
            pos += 1
        v = p.value
        if isinstance(v, (bytes, bytearray)):
            v = v.decode('latin-1')
        args[key] = v
    return args


def odbc_ver(args):
    return 3 if str(args.get('@odbcver') or '2').strip() == '3' else 2


def like_regex(pattern, case_sensitive=False):
    """A T-SQL LIKE pattern (%, _, [set]) as a compiled regular expression."""
    out = []
    i = 0
    while i < len(pattern):
        c = pattern[i]
        if c == '%':
            out.append('.*')
        elif c == '_':
            out.append('.')
        elif c == '[':
            j = pattern.find(']', i + 2 if i + 1 < len(pattern) and pattern[i + 1] == ']' else i + 1)
            if j < 0:
                out.append(re.escape(c))
            else:
                body = pattern[i + 1:j]
                if body.startswith('^'):
                    out.append('[^' + re.escape(body[1:]) + ']')
                else:
                    out.append('[' + re.escape(body) + ']')
                i = j
        else:
            out.append(re.escape(c))
        i += 1
    return re.compile('^' + ''.join(out) + '$', re.S if case_sensitive else re.S | re.I)


def matches(value, pattern, h, use_pattern=True):
    """NULL matches all; else LIKE (use_pattern) or equality."""
    if pattern is None:
        return True
    cs = h.config.case_sensitive
    if use_pattern:
        return like_regex(pattern, cs).match(value) is not None
    return value == pattern if cs else value.lower() == pattern.lower()


def call_database(h, call):
    """The database a db..proc call runs in (error 911 for an unknown one)."""
    m = re.match(r'^\s*(\[(?:[^\]]|\]\])*\]|[^.\[]+)\s*\.', call.name)
    if not m:
        return h.session.database
    db = m.group(1)
    if db.startswith('['):
        db = db[1:-1].replace(']]', ']')
    for d in h.config.databases:
        if d.lower() == db.lower():
            return d
    raise SqlError(911, "Database '%s' does not exist. Make sure that the name is entered correctly." % db, 16, 1)


def user_tables(h):
    """[(name, 'TABLE' or 'VIEW')] of the session's tables and views."""
    out = []
    for schema in ('main', 'temp'):
        try:
            found = h.conn.execute("SELECT name, type FROM %s.sqlite_master WHERE type IN ('table', 'view') "
                                   "AND name NOT LIKE 'sqlite_%%' AND name NOT LIKE '__tdsemu%%'" % schema).fetchall()
        except sqlite3.Error:
            continue
        for name, kind in found:
            if schema == 'temp' and not name.startswith('#'):
                continue
            out.append((name, 'VIEW' if kind == 'view' else 'TABLE'))
    return sorted(out, key=lambda r: r[0].lower())


def quoted(name):
    return '"%s"' % name.replace('"', '""')


def table_columns(h, table):
    """PRAGMA table_info rows as (cid, name, decl, notnull, default, pk)."""
    try:
        return h.conn.execute('PRAGMA table_info(%s)' % quoted(table)).fetchall()
    except sqlite3.Error:
        return []


def find_table(h, name, owner, qualifier_db):
    if name is None or (owner is not None and not matches(SCHEMA, owner, h, False)):
        return None
    for t, _kind in user_tables(h):
        if matches(t, name, h, False):
            return t
    return None


def is_identity(h, table, column):
    return h.db.identity.get(table.lower()) == column.lower() if hasattr(h.db, 'identity') else False


def column_object(h, table, name, decl, notnull):
    col = types.column_from_decl(name, decl or 'int', nullable=not notnull, table=table)
    if is_identity(h, table, name):
        col.identity = True
        col.nullable = False
    return col


S = 'sysname'
TABLES_COLUMNS = [Column('TABLE_QUALIFIER', S), Column('TABLE_OWNER', S), Column('TABLE_NAME', S),
                  Column('TABLE_TYPE', 'varchar', 32), Column('REMARKS', 'varchar', 254)]


def table_type_list(text):
    """"'TABLE','VIEW'" -> {'TABLE', 'VIEW'}; None for all types."""
    if text is None:
        return None
    items = set()
    for part in re.findall(r"'((?:[^']|'')*)'|([^,']+)", text):
        item = (part[0] or part[1]).replace("''", "'").strip().upper()
        if item:
            items.add(item)
    return items


@system_proc('sp_tables', 'sp_tableswc')
def sp_tables(h, call, frame):
    args = catalog_args(call, ['@table_name', '@table_owner', '@table_qualifier', '@table_type',
                               '@fusepattern'])
    use_pattern = str(args.get('@fusepattern', 1)) != '0'
    name, owner, qual = args.get('@table_name'), args.get('@table_owner'), args.get('@table_qualifier')
    ttype = args.get('@table_type')
    wildcard_db = proc_key(call.name) == 'sp_tableswc'
    db = h.session.database if wildcard_db else call_database(h, call)
    rows = []
    if qual == '%' and owner == '' and name == '':
        rows = [(d, None, None, None, None) for d in sorted(h.config.databases, key=str.lower)]
    elif owner == '%' and qual == '' and name == '':
        rows = [(None, SCHEMA, None, None, None)]
    elif ttype == '%' and qual == '' and owner == '' and name == '':
        rows = [(None, None, None, t, None) for t in ('SYSTEM TABLE', 'TABLE', 'VIEW')]
    else:
        wanted = table_type_list(ttype)
        dbs = [d for d in h.config.databases if matches(d, qual, h, True)] if wildcard_db else \
            ([db] if qual is None or matches(db, qual, h, False) else [])
        for d in dbs:
            if not matches(SCHEMA, owner, h, use_pattern):
                continue
            for t, kind in user_tables(h):
                if matches(t, name, h, use_pattern) and (wanted is None or kind in wanted):
                    rows.append((d, SCHEMA, t, kind, None))
    h.send_result(TABLES_COLUMNS, rows, frame)
    return 0, []


def datetime_sub(dt):
    return {9: 1, 91: 1, 10: 2, 92: 2, 11: 3, 93: 3}.get(dt)


COLUMNS_COLUMNS = [Column('TABLE_QUALIFIER', S), Column('TABLE_OWNER', S), Column('TABLE_NAME', S),
                   Column('COLUMN_NAME', S), Column('DATA_TYPE', 'smallint'), Column('TYPE_NAME', S),
                   Column('PRECISION', 'int'), Column('LENGTH', 'int'), Column('SCALE', 'smallint'),
                   Column('RADIX', 'smallint'), Column('NULLABLE', 'smallint'),
                   Column('REMARKS', 'varchar', 254), Column('COLUMN_DEF', 'nvarchar', 4000),
                   Column('SQL_DATA_TYPE', 'smallint'), Column('SQL_DATETIME_SUB', 'smallint'),
                   Column('CHAR_OCTET_LENGTH', 'int'), Column('ORDINAL_POSITION', 'int'),
                   Column('IS_NULLABLE', 'varchar', 254), Column('SS_DATA_TYPE', 'tinyint')]


@system_proc('sp_columns')
def sp_columns(h, call, frame):
    args = catalog_args(call, ['@table_name', '@table_owner', '@table_qualifier', '@column_name',
                               '@odbcver'])
    db = call_database(h, call)
    odbc3 = odbc_ver(args) == 3
    rows = []
    qual = args.get('@table_qualifier')
    if qual is None or matches(db, qual, h, False):
        for t, _kind in user_tables(h):
            if not matches(t, args.get('@table_name'), h) or not matches(SCHEMA, args.get('@table_owner'), h):
                continue
            for cid, cname, decl, notnull, default, _pk in table_columns(h, t):
                if not matches(cname, args.get('@column_name'), h):
                    continue
                col = column_object(h, t, cname, decl, notnull)
                dt, tn, prec, length, scale, radix, octets = describe_type(col, odbc3)
                if col.identity:
                    tn += ' identity'
                nullable = 1 if col.nullable else 0
                sql_dt = 9 if dt in (9, 10, 11, 91, 92, 93) else dt
                rows.append((db, SCHEMA, t, cname, dt, tn, prec, length, scale, radix, nullable, None,
                             default, sql_dt, datetime_sub(dt), octets, cid + 1,
                             'YES' if nullable else 'NO', None))
    h.send_result(COLUMNS_COLUMNS, rows, frame)
    return 0, []


STATISTICS_COLUMNS = [Column('TABLE_QUALIFIER', S), Column('TABLE_OWNER', S), Column('TABLE_NAME', S),
                      Column('NON_UNIQUE', 'smallint'), Column('INDEX_QUALIFIER', S),
                      Column('INDEX_NAME', S), Column('TYPE', 'smallint'),
                      Column('SEQ_IN_INDEX', 'smallint'), Column('COLUMN_NAME', S),
                      Column('COLLATION', 'char', 1), Column('CARDINALITY', 'int'),
                      Column('PAGES', 'int'), Column('FILTER_CONDITION', 'varchar', 128)]


def table_indexes(h, table):
    """[(index name, unique, [columns])], the primary key named PK_table."""
    out = []
    try:
        for _seq, iname, unique, origin, _partial in h.conn.execute('PRAGMA index_list(%s)' % quoted(table)).fetchall():
            cols = [r[2] for r in h.conn.execute('PRAGMA index_info(%s)' % quoted(iname)).fetchall()]
            shown = 'PK_%s' % table if origin == 'pk' else ('UQ_%s' % table if iname.startswith('sqlite_') else iname)
            out.append((shown, bool(unique), cols))
    except sqlite3.Error:
        pass
    pk = [r[1] for r in sorted(table_columns(h, table), key=lambda r: r[5]) if r[5]]
    if pk and not any(n == 'PK_%s' % table for n, _u, _c in out):
        out.append(('PK_%s' % table, True, pk))
    return sorted(out, key=lambda r: (not r[1], r[0].lower()))


@system_proc('sp_statistics')
def sp_statistics(h, call, frame):
    args = catalog_args(call, ['@table_name', '@table_owner', '@table_qualifier', '@index_name',
                               '@is_unique', '@accuracy'])
    db = call_database(h, call)
    rows = []
    t = find_table(h, args.get('@table_name'), args.get('@table_owner'), db)
    if t is not None:
        count = h.conn.execute('SELECT COUNT(*) FROM %s' % quoted(t)).fetchone()[0]
        rows.append((db, SCHEMA, t, None, None, None, 0, None, None, None, count, 1, None))
        only_unique = str(args.get('@is_unique') or 'N').strip().upper() == 'Y'
        for iname, unique, cols in table_indexes(h, t):
            if only_unique and not unique:
                continue
            if not matches(iname, args.get('@index_name'), h):
                continue
            for seq, c in enumerate(cols, 1):
                rows.append((db, SCHEMA, t, 0 if unique else 1, t, iname, 3, seq, c, 'A', count, 1, None))
    h.send_result(STATISTICS_COLUMNS, rows, frame)
    return 0, []


SPECIAL_COLUMNS = [Column('SCOPE', 'smallint'), Column('COLUMN_NAME', S), Column('DATA_TYPE', 'smallint'),
                   Column('TYPE_NAME', S), Column('PRECISION', 'int'), Column('LENGTH', 'int'),
                   Column('SCALE', 'smallint'), Column('PSEUDO_COLUMN', 'smallint')]


@system_proc('sp_special_columns')
def sp_special_columns(h, call, frame):
    args = catalog_args(call, ['@table_name', '@table_owner', '@table_qualifier', '@col_type',
                               '@scope', '@nullable', '@odbcver'])
    db = call_database(h, call)
    odbc3 = odbc_ver(args) == 3
    rows = []
    t = find_table(h, args.get('@table_name'), args.get('@table_owner'), db)
    if t is not None:
        info = {r[1]: r for r in table_columns(h, t)}
        kind = str(args.get('@col_type') or 'R').strip().upper()
        scope = 0 if str(args.get('@scope') or 'T').strip().upper() == 'C' else 1
        if kind == 'R':
            chosen = []
            for _n, unique, cols in table_indexes(h, t):
                if unique:
                    chosen = cols
                    break
            names = chosen
        else:
            names = [r[1] for r in table_columns(h, t) if decl_parts(r[2])[0] == 'timestamp']
        for n in names:
            r = info.get(n)
            if r is None:
                continue
            col = column_object(h, t, n, r[2], r[3])
            dt, tn, prec, length, scale, _radix, _oct = describe_type(col, odbc3)
            rows.append((scope if kind == 'R' else None, n, dt, tn, prec, length, scale, 1))
    h.send_result(SPECIAL_COLUMNS, rows, frame)
    return 0, []


PKEYS_COLUMNS = [Column('TABLE_QUALIFIER', S), Column('TABLE_OWNER', S), Column('TABLE_NAME', S),
                 Column('COLUMN_NAME', S), Column('KEY_SEQ', 'smallint'), Column('PK_NAME', S)]


@system_proc('sp_pkeys')
def sp_pkeys(h, call, frame):
    args = catalog_args(call, ['@table_name', '@table_owner', '@table_qualifier'])
    db = call_database(h, call)
    rows = []
    t = find_table(h, args.get('@table_name'), args.get('@table_owner'), db)
    if t is not None:
        pk = sorted((r[5], r[1]) for r in table_columns(h, t) if r[5])
        rows = [(db, SCHEMA, t, c, seq, 'PK_%s' % t) for seq, c in pk]
    h.send_result(PKEYS_COLUMNS, rows, frame)
    return 0, []


FKEYS_COLUMNS = [Column('PKTABLE_QUALIFIER', S), Column('PKTABLE_OWNER', S), Column('PKTABLE_NAME', S),
                 Column('PKCOLUMN_NAME', S), Column('FKTABLE_QUALIFIER', S), Column('FKTABLE_OWNER', S),
                 Column('FKTABLE_NAME', S), Column('FKCOLUMN_NAME', S), Column('KEY_SEQ', 'smallint'),
                 Column('UPDATE_RULE', 'smallint'), Column('DELETE_RULE', 'smallint'),
                 Column('FK_NAME', S), Column('PK_NAME', S), Column('DEFERRABILITY', 'smallint')]
RULES = {'CASCADE': 0, 'RESTRICT': 1, 'SET NULL': 2, 'NO ACTION': 1, 'SET DEFAULT': 4}


@system_proc('sp_fkeys')
def sp_fkeys(h, call, frame):
    args = catalog_args(call, ['@pktable_name', '@pktable_owner', '@pktable_qualifier',
                               '@fktable_name', '@fktable_owner', '@fktable_qualifier'])
    db = call_database(h, call)
    pk_name, fk_name = args.get('@pktable_name'), args.get('@fktable_name')
    rows = []
    if pk_name is not None or fk_name is not None:
        for t, kind in user_tables(h):
            if kind != 'TABLE' or (fk_name is not None and not matches(t, fk_name, h, False)):
                continue
            try:
                fks = h.conn.execute('PRAGMA foreign_key_list(%s)' % quoted(t)).fetchall()
            except sqlite3.Error:
                continue
            for fid, seq, ref, from_col, to_col, on_update, on_delete, _match in fks:
                if pk_name is not None and not matches(ref, pk_name, h, False):
                    continue
                if to_col is None:  # REFERENCES table without columns: its key
                    pk = sorted((r[5], r[1]) for r in table_columns(h, ref) if r[5])
                    to_col = pk[seq][1] if seq < len(pk) else from_col
                ref_name = next((n for n, _k in user_tables(h) if n.lower() == ref.lower()), ref)
                rows.append((db, SCHEMA, ref_name, to_col, db, SCHEMA, t, from_col, seq + 1,
                             RULES.get(on_update.upper(), 1), RULES.get(on_delete.upper(), 1),
                             'FK_%s_%s_%d' % (t, ref_name, fid), 'PK_%s' % ref_name, 7))
    rows.sort(key=lambda r: (r[6].lower(), r[11], r[8]) if pk_name is not None else (r[2].lower(), r[11], r[8]))
    h.send_result(FKEYS_COLUMNS, rows, frame)
    return 0, []


PRIVILEGES = ('DELETE', 'INSERT', 'REFERENCES', 'SELECT', 'UPDATE')
TABLE_PRIVILEGE_COLUMNS = [Column('TABLE_QUALIFIER', S), Column('TABLE_OWNER', S), Column('TABLE_NAME', S),
                           Column('GRANTOR', S), Column('GRANTEE', S), Column('PRIVILEGE', 'varchar', 32),
                           Column('IS_GRANTABLE', 'varchar', 3)]
COLUMN_PRIVILEGE_COLUMNS = TABLE_PRIVILEGE_COLUMNS[:3] + [Column('COLUMN_NAME', S)] + TABLE_PRIVILEGE_COLUMNS[3:]


@system_proc('sp_table_privileges')
def sp_table_privileges(h, call, frame):
    args = catalog_args(call, ['@table_name', '@table_owner', '@table_qualifier', '@fusepattern'])
    db = call_database(h, call)
    rows = []
    for t, _kind in user_tables(h):
        if matches(t, args.get('@table_name'), h) and matches(SCHEMA, args.get('@table_owner'), h):
            rows += [(db, SCHEMA, t, SCHEMA, SCHEMA, p, 'YES') for p in PRIVILEGES]
    h.send_result(TABLE_PRIVILEGE_COLUMNS, rows, frame)
    return 0, []


@system_proc('sp_column_privileges')
def sp_column_privileges(h, call, frame):
    args = catalog_args(call, ['@table_name', '@table_owner', '@table_qualifier', '@column_name'])
    db = call_database(h, call)
    rows = []
    t = find_table(h, args.get('@table_name'), args.get('@table_owner'), db)
    if t is not None:
        for r in table_columns(h, t):
            if matches(r[1], args.get('@column_name'), h):
                rows += [(db, SCHEMA, t, r[1], SCHEMA, SCHEMA, p, 'YES')
                         for p in ('INSERT', 'REFERENCES', 'SELECT', 'UPDATE')]
    h.send_result(COLUMN_PRIVILEGE_COLUMNS, rows, frame)
    return 0, []


PROCEDURES_COLUMNS = [Column('PROCEDURE_QUALIFIER', S), Column('PROCEDURE_OWNER', S),
                      Column('PROCEDURE_NAME', 'nvarchar', 134), Column('NUM_INPUT_PARAMS', 'int'),
                      Column('NUM_OUTPUT_PARAMS', 'int'), Column('NUM_RESULT_SETS', 'int'),
                      Column('REMARKS', 'varchar', 254), Column('PROCEDURE_TYPE', 'smallint')]


@system_proc('sp_stored_procedures')
def sp_stored_procedures(h, call, frame):
    args = catalog_args(call, ['@sp_name', '@sp_owner', '@sp_qualifier', '@fusepattern'])
    db = call_database(h, call)
    rows = []
    pattern = args.get('@sp_name')
    if pattern is not None and ';' in pattern:
        pattern = pattern.split(';')[0]
    if matches(SCHEMA, args.get('@sp_owner'), h):
        seen = set()
        for proc in h.db.procedures.values():
            if proc.name.lower() in seen or not matches(proc.name, pattern, h):
                continue
            seen.add(proc.name.lower())
            rows.append((db, SCHEMA, '%s;1' % proc.name, -1, -1, -1, None, 2))
    rows.sort(key=lambda r: r[2].lower())
    h.send_result(PROCEDURES_COLUMNS, rows, frame)
    return 0, []


DATATYPE_COLUMNS = [Column('TYPE_NAME', S), Column('DATA_TYPE', 'smallint'), Column('PRECISION', 'int'),
                    Column('LITERAL_PREFIX', 'varchar', 32), Column('LITERAL_SUFFIX', 'varchar', 32),
                    Column('CREATE_PARAMS', 'varchar', 32), Column('NULLABLE', 'smallint'),
                    Column('CASE_SENSITIVE', 'smallint'), Column('SEARCHABLE', 'smallint'),
                    Column('UNSIGNED_ATTRIBUTE', 'smallint'), Column('MONEY', 'smallint'),
                    Column('AUTO_INCREMENT', 'smallint'), Column('LOCAL_TYPE_NAME', S),
                    Column('MINIMUM_SCALE', 'smallint'), Column('MAXIMUM_SCALE', 'smallint'),
                    Column('SQL_DATA_TYPE', 'smallint'), Column('SQL_DATETIME_SUB', 'smallint'),
                    Column('NUM_PREC_RADIX', 'int'), Column('INTERVAL_PRECISION', 'smallint'),
                    Column('USERTYPE', 'smallint')]

# name, DATA_TYPE, precision (None: the server's longest string), prefix,
# suffix, create params, nullable, case sensitive, searchable, unsigned,
# money, auto increment, minimum scale, maximum scale, radix, user type.
Q1 = "'"
DATATYPES = [
    ('uniqueidentifier', -11, 36, Q1, Q1, None, 1, 0, 2, None, 0, None, None, None, None, 0),
    ('ntext', -10, 1073741823, "N'", Q1, None, 1, 0, 1, None, 0, None, None, None, None, 0),
    ('nvarchar', -9, 'n', "N'", Q1, 'max length', 1, 0, 3, None, 0, None, None, None, None, 0),
    ('sysname', -9, 128, "N'", Q1, None, 0, 0, 3, None, 0, None, None, None, None, 18),
    ('nchar', -8, 'n', "N'", Q1, 'length', 1, 0, 3, None, 0, None, None, None, None, 0),
    ('bit', -7, 1, None, None, None, 1, 0, 2, None, 0, None, 0, 0, None, 16),
    ('tinyint', -6, 3, None, None, None, 1, 0, 2, 1, 0, 0, 0, 0, 10, 5),
    ('tinyint identity', -6, 3, None, None, None, 0, 0, 2, 1, 0, 1, 0, 0, 10, 5),
    ('bigint', -5, 19, None, None, None, 1, 0, 2, 0, 0, 0, 0, 0, 10, 0),
    ('bigint identity', -5, 19, None, None, None, 0, 0, 2, 0, 0, 1, 0, 0, 10, 0),
    ('image', -4, 2147483647, '0x', None, None, 1, 0, 0, None, 0, None, None, None, None, 20),
    ('varbinary', -3, 'c', '0x', None, 'max length', 1, 0, 2, None, 0, None, None, None, None, 4),
    ('binary', -2, 'c', '0x', None, 'length', 1, 0, 2, None, 0, None, None, None, None, 3),
    ('timestamp', -2, 8, '0x', None, None, 0, 0, 2, None, 0, None, None, None, None, 80),
    ('text', -1, 2147483647, Q1, Q1, None, 1, 0, 1, None, 0, None, None, None, None, 19),
    ('char', 1, 'c', Q1, Q1, 'length', 1, 0, 3, None, 0, None, None, None, None, 1),
    ('numeric', 2, 38, None, None, 'precision,scale', 1, 0, 2, 0, 0, 0, 0, 38, 10, 10),
    ('numeric() identity', 2, 38, None, None, 'precision', 0, 0, 2, 0, 0, 1, 0, 0, 10, 10),
    ('decimal', 3, 38, None, None, 'precision,scale', 1, 0, 2, 0, 0, 0, 0, 38, 10, 24),
    ('money', 3, 19, '$', None, None, 1, 0, 2, 0, 1, 0, 4, 4, 10, 11),
    ('smallmoney', 3, 10, '$', None, None, 1, 0, 2, 0, 1, 0, 4, 4, 10, 21),
    ('decimal() identity', 3, 38, None, None, 'precision', 0, 0, 2, 0, 0, 1, 0, 0, 10, 24),
    ('int', 4, 10, None, None, None, 1, 0, 2, 0, 0, 0, 0, 0, 10, 7),
    ('int identity', 4, 10, None, None, None, 0, 0, 2, 0, 0, 1, 0, 0, 10, 7),
    ('smallint', 5, 5, None, None, None, 1, 0, 2, 0, 0, 0, 0, 0, 10, 6),
    ('smallint identity', 5, 5, None, None, None, 0, 0, 2, 0, 0, 1, 0, 0, 10, 6),
    ('float', 6, 53, None, None, None, 1, 0, 2, 0, 0, 0, None, None, 2, 8),
    ('real', 7, 24, None, None, None, 1, 0, 2, 0, 0, 0, None, None, 2, 23),
    ('varchar', 12, 'c', Q1, Q1, 'max length', 1, 0, 3, None, 0, None, None, None, None, 2),
    ('datetime', 93, 23, Q1, Q1, None, 1, 0, 3, None, 0, None, 3, 3, None, 12),
    ('smalldatetime', 93, 16, Q1, Q1, None, 1, 0, 3, None, 0, None, 0, 0, None, 22),
]


@system_proc('sp_datatype_info')
def sp_datatype_info(h, call, frame):
    args = catalog_args(call, ['@data_type', '@odbcver'])
    odbc3 = odbc_ver(args) == 3
    wanted = int(args.get('@data_type') or 0)
    # Longest (n)char/(n)varchar: 8000 bytes from version 7 on, else 255.
    longest = 8000 if h.config.version[0] >= 7 else 255
    rows = []
    for (name, dt, prec, pre, suf, cp, nul, cs, srch, uns, money, auto, mins, maxs, radix,
         utype) in DATATYPES:
        if dt in (-11, -10, -9, -8, -5) and h.config.version[0] < 7:
            continue
        if dt == 93 and not odbc3:
            dt = 11
        if wanted and dt != wanted:
            continue
        size = {'c': longest, 'n': longest // 2}.get(prec, prec)
        sql_dt = 9 if dt in (11, 93) else dt
        rows.append((name, dt, size, pre, suf, cp, nul, cs, srch, uns, money, auto, name, mins, maxs,
                     sql_dt, 3 if sql_dt == 9 else None, radix, None, utype))
    h.send_result(DATATYPE_COLUMNS, rows, frame)
    return 0, []


# -- sp_ddopen: a catalog procedure's result as a static server cursor -----------

CATALOG_PROCS = ('sp_tables', 'sp_tableswc', 'sp_columns', 'sp_statistics', 'sp_special_columns',
                 'sp_pkeys', 'sp_fkeys', 'sp_table_privileges', 'sp_column_privileges',
                 'sp_stored_procedures', 'sp_sproc_columns', 'sp_datatype_info')


def _catalog_cursor_class():
    from . import cursors

    class CatalogCursor(cursors.Cursor):
        """A static, read-only cursor over rows already computed."""

        def __init__(self, h, cols, rows):  # noqa: super().__init__ runs a query text
            self.h = h
            self.text = ''
            self.frame = None
            self.table = None
            self.keyed = False
            self.name = None
            self.start = 0
            self.size = 0
            self.rowset = []
            self.current = 1
            self.snapshot = [(None, tuple(r)) for r in rows]
            self.keys = None
            self.cols = cols
            self.rowstat = Column('ROWSTAT', 'int', nullable=False)
            self.kind = cursors.SCROLL_STATIC
            self.cc = cursors.CC_READ_ONLY
    return cursors, CatalogCursor


@system_proc('sp_ddopen')
def sp_ddopen(h, call, frame):
    """sp_ddopen @handle OUTPUT, @procname, @scrollopt OUTPUT, @ccopt OUTPUT,
    @rowcount OUTPUT, then the catalog procedure's arguments: the procedure
    runs and its result becomes a static cursor. sp_tables takes its table
    types with the quotes doubled once more (the server splices them into
    its own call); sp_datatype_info takes its data type seventh."""
    from .rpc import Call
    cursors, CatalogCursor = _catalog_cursor_class()
    ps = call.params
    procname = str(ps[1].value or '') if len(ps) > 1 else ''
    key = proc_key(procname)
    if len(ps) < 5 or key not in CATALOG_PROCS:
        raise SqlError(2812, "Could not find stored procedure '%s'." % procname, 16, 62)
    args = list(ps[5:])
    positional = [p for p in args if not p.name]
    if key == 'sp_datatype_info':
        for p in positional[:6]:
            args.remove(p)
    elif key in ('sp_tables', 'sp_tableswc') and len(positional) >= 4:
        p = positional[3]
        if isinstance(p.value, str):
            p.value = p.value.replace("''", "'")
    prefix = call.name[:-len('sp_ddopen')] if call.name.lower().endswith('sp_ddopen') else ''
    captured = {}

    def capture(cols, rows, _frame, cmd=None):
        captured['cols'] = cols
        captured['rows'] = list(rows)
    h.send_result = capture
    try:
        SYSTEM_PROCS[key](h, Call(prefix + key, 0, args), frame)
    finally:
        del h.send_result
    c = CatalogCursor(h, captured.get('cols', []), captured.get('rows', []))
    handle = cursors._new_handle()
    cursors._cursors(h)[handle] = c
    c.handle = handle
    w = h.out.token()
    c.describe(w)
    h.out.done(0, wire.CMD_SELECT, 0, wire.TOK_DONEINPROC)
    return 0, cursors._outputs([(ps[0], handle), (ps[2], cursors.SCROLL_STATIC),
                                (ps[3], cursors.CC_READ_ONLY), (ps[4], c.count())])


# -- SQLTables with a catalog pattern on TDS 4.2 ------------------------------------
# A driver on a 6.x server lists the databases, checks which it may use, and
# reads the tables of all of them with one union over their system tables
# (old-style outer joins SQLite cannot run): answered here from the
# statement's literals.

_LIT = r"'((?:[^']|'')*)'"


def _unquote(text):
    return text.replace("''", "'")


def q_enum_databases(h, m, frame):
    pattern = _unquote(m.group(1))
    rows = [(d,) for d in h.config.databases if d.lower() != 'model' and matches(d, pattern, h)]
    h.send_result([Column('name', S)], rows, frame)


def q_enum_usable(h, m, frame):
    name = m.group(2)
    if name.startswith('['):
        name = name[1:-1].replace(']]', ']')
    if not any(d.lower() == name.lower() for d in h.config.databases):
        raise SqlError(911, "Attempt to locate entry in sysdatabases for database '%s' by name failed - no entry "
                            "found under that name. Make sure that the name is entered correctly." % name, 16, 1)
    h.send_result([Column('', 'varchar', 30)], [(_unquote(m.group(1)),)], frame)


_ENUM_PART = re.compile(r"table_qualifier ?= ?convert ?\( ?sysname ?, ?" + _LIT + r".*?where o ?\. ?name like "
                        + _LIT + r" and u1 ?\. ?name like " + _LIT + r" and charindex ?\( ?substring ?\( ?o ?\. ?type "
                        r"?, ?1 ?, ?1 ?\) ?, ?" + _LIT)
KIND_LETTERS = {'TABLE': 'u', 'VIEW': 'v'}


def q_enum_tables(h, m, frame):
    rows = []
    for db, table, owner, letters in _ENUM_PART.findall(m.string):
        db, table, owner = _unquote(db), _unquote(table), _unquote(owner)
        db = next((d for d in h.config.databases if d.lower() == db.lower()), db)
        if not matches(SCHEMA, owner, h):
            continue
        for t, kind in user_tables(h):
            if KIND_LETTERS[kind] in letters and matches(t, table, h):
                rows.append((db, SCHEMA, t, kind, None))
    rows.sort(key=lambda r: (r[3], r[0].lower(), r[1], r[2].lower()))
    h.send_result(TABLES_COLUMNS, rows, frame)


def _register_enumeration():
    from . import canned
    canned.STATEMENT_PATTERNS.extend([
        (re.compile(r"^select name from master \. \. sysdatabases where name like " + _LIT
                    + r" and name < ?> 'model'$"), q_enum_databases),
        (re.compile(r"^select " + _LIT + r" from (\[(?:[^\]]|\]\])*\]|\w+) \. \. sysusers where suid ?= ?suser_id "
                    r"\( \)$"), q_enum_usable),
        (re.compile(r"^select table_qualifier ?= ?convert ?\( ?sysname ?,"), q_enum_tables),
    ])


_register_enumeration()
