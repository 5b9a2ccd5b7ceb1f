"""The catalog views and functions a column query over the newer servers'
catalog reads: sys.all_objects, sys.all_columns, sys.types and sys.schemas
(built from the SQLite catalog with the declared SQL Server types, before
each statement that names them), and ColumnProperty, OdbcPrec, OdbcScale,
XTypeToTds, object_definition and SCHEMA_NAME(id). Also the server's own
LIKE (with [set] and [^set] and case rules) and the width of UNION columns
taken from every branch."""

import functools
import re
import sqlite3

from . import tsql

VIEWS = {'all_objects', 'all_columns', 'types', 'schemas', 'identity_columns', 'computed_columns', 'columns',
         'indexes', 'index_columns'}

# name: (system_type_id, max_length, precision, scale) of sys.types.
SYSTEM_TYPES = {
    'image': (34, 16, 0, 0), 'text': (35, 16, 0, 0), 'uniqueidentifier': (36, 16, 0, 0),
    'date': (40, 3, 10, 0), 'time': (41, 5, 16, 7), 'datetime2': (42, 8, 27, 7),
    'datetimeoffset': (43, 10, 34, 7), 'tinyint': (48, 1, 3, 0), 'smallint': (52, 2, 5, 0),
    'int': (56, 4, 10, 0), 'smalldatetime': (58, 4, 16, 0), 'real': (59, 4, 24, 0),
    'money': (60, 8, 19, 4), 'datetime': (61, 8, 23, 3), 'float': (62, 8, 53, 0),
    'sql_variant': (98, 8016, 0, 0), 'ntext': (99, 16, 0, 0), 'bit': (104, 1, 1, 0),
    'decimal': (106, 17, 38, 38), 'numeric': (108, 17, 38, 38), 'smallmoney': (122, 4, 10, 4),
    'bigint': (127, 8, 19, 0), 'varbinary': (165, 8000, 0, 0), 'varchar': (167, 8000, 0, 0),
    'binary': (173, 8000, 0, 0), 'char': (175, 8000, 0, 0), 'timestamp': (189, 8, 0, 0),
    'nvarchar': (231, 8000, 0, 0), 'nchar': (239, 8000, 0, 0), 'xml': (241, -1, 0, 0),
}
SYSNAME = ('sysname', 231, 256, 256, 0, 0)
BY_ID = {v[0]: k for k, v in SYSTEM_TYPES.items()}
SCHEMAS = [('dbo', 1), ('guest', 2), ('INFORMATION_SCHEMA', 3), ('sys', 4)]

DDL = [
    'CREATE TABLE tdssys.all_objects (name nvarchar(128) COLLATE NOCASE, object_id int, principal_id int, '
    'schema_id int, parent_object_id int, type char(2), type_desc nvarchar(60), is_ms_shipped bit)',
    'CREATE TABLE tdssys.all_columns (object_id int, name nvarchar(128) COLLATE NOCASE, column_id int, '
    'system_type_id tinyint, user_type_id int, max_length smallint, precision tinyint, scale tinyint, '
    'is_nullable bit, is_identity bit)',
    'CREATE TABLE tdssys.types (name nvarchar(128) COLLATE NOCASE, system_type_id tinyint, user_type_id int, '
    'schema_id int, max_length smallint, precision tinyint, scale tinyint, is_nullable bit, is_user_defined bit)',
    'CREATE TABLE tdssys.schemas (name nvarchar(128) COLLATE NOCASE, schema_id int, principal_id int)',
    # SQLAlchemy's column reflection joins these two: a table's identity
    # column (seed and increment 1, as IDENTITY makes it here) and its
    # computed columns (none: the store has none).
    'CREATE TABLE tdssys.identity_columns (object_id int, name nvarchar(128) COLLATE NOCASE, column_id int, '
    'is_identity bit, seed_value int, increment_value int)',
    'CREATE TABLE tdssys.computed_columns (object_id int, name nvarchar(128) COLLATE NOCASE, column_id int, '
    'definition nvarchar(4000), is_persisted bit)',
    # The user tables' columns, and their indexes as SQLite keeps them: the
    # primary key (index 1, PK__table), unique constraints (UQ__table_n)
    # and CREATE INDEX indexes under their own names.
    'CREATE TABLE tdssys.columns (object_id int, name nvarchar(128) COLLATE NOCASE, column_id int, '
    'system_type_id tinyint, user_type_id int, max_length smallint, precision tinyint, scale tinyint, '
    'is_nullable bit, is_identity bit)',
    'CREATE TABLE tdssys.indexes (object_id int, name nvarchar(128) COLLATE NOCASE, index_id int, type tinyint, '
    'type_desc nvarchar(60), is_unique bit, is_primary_key bit, is_unique_constraint bit, '
    'filter_definition nvarchar(4000))',
    'CREATE TABLE tdssys.index_columns (object_id int, index_id int, index_column_id int, column_id int, '
    'key_ordinal tinyint, is_descending_key bit, is_included_column bit)',
]


def mentions(toks):
    for i, t in enumerate(toks):
        if t.kind in ('ident', 'bracket') and i >= 2 and toks[i - 1].text == '.' and \
                toks[i - 2].low in ('sys', '[sys]') and tsql.unquote_ident(t).lower() in VIEWS:
            return True
    return False


def column_shape(decl):
    """(type name, system_type_id, user_type_id, max_length, precision, scale) of a declared column."""
    from . import catalog
    name, args = catalog.decl_parts(decl or 'int')
    if name == 'sysname':
        return SYSNAME
    if name not in SYSTEM_TYPES:
        name, args = 'int', []
    type_id, max_length, precision, scale = SYSTEM_TYPES[name]
    n = args[0] if args else None
    if name in ('char', 'varchar', 'binary', 'varbinary'):
        max_length, precision = (n if n is not None else (1 if name in ('char', 'binary') else 30)), 0
    elif name in ('nchar', 'nvarchar'):
        n = n if n is not None else (1 if name == 'nchar' else 30)
        max_length, precision = (-1 if n == -1 else 2 * n), 0
    elif name in ('decimal', 'numeric'):
        precision = n if n is not None else 18
        scale = args[1] if len(args) > 1 else 0
        max_length = 5 if precision <= 9 else 9 if precision <= 19 else 13 if precision <= 28 else 17
    elif name in ('time', 'datetime2', 'datetimeoffset'):
        scale = n if n is not None else 7
        base = {'time': 8, 'datetime2': 19, 'datetimeoffset': 26}[name]
        precision = base + (scale + 1 if scale > 0 else 0)
        size = 0 if scale <= 2 else 1 if scale <= 4 else 2
        max_length = {'time': 3, 'datetime2': 6, 'datetimeoffset': 8}[name] + size
    return name, type_id, type_id, max_length, precision, scale


def _tables(c):
    try:
        return [(n, k) for n, k in c.execute(
            "SELECT name, type FROM main.sqlite_master WHERE type IN ('table', 'view') "
            "AND name NOT LIKE 'sqlite_%' AND name NOT LIKE '__tdsemu%'")]
    except sqlite3.Error:
        return []


def refresh(h):
    from . import catalog, sysobjects
    c = h.conn
    catalog.attach_views_db(c, 'tdssys', DDL)
    for table in ('all_objects', 'all_columns', 'types', 'schemas', 'identity_columns', 'computed_columns',
                  'columns', 'indexes', 'index_columns'):
        c.execute('DELETE FROM tdssys.%s' % table)
    c.executemany('INSERT INTO tdssys.types VALUES (?, ?, ?, 4, ?, ?, ?, 1, 0)',
                  [(n,) + v[:1] + v for n, v in SYSTEM_TYPES.items()] +
                  [(SYSNAME[0], SYSNAME[1], SYSNAME[2], SYSNAME[3], SYSNAME[4], SYSNAME[5])])
    c.executemany('INSERT INTO tdssys.schemas VALUES (?, ?, 1)', SCHEMAS)
    objects, columns = [], []
    properties = {}
    for table, kind in _tables(c):
        oid = sysobjects.object_number(table)
        objects.append((table, oid, None, 1, 0, 'U' if kind == 'table' else 'V',
                        'USER_TABLE' if kind == 'table' else 'VIEW', 0))
        info = c.execute('PRAGMA main.table_info("%s")' % table.replace('"', '""')).fetchall()
        for cid, name, decl, notnull, default, _pk in info:
            tname, type_id, user_id, max_length, precision, scale = column_shape(decl)
            identity = catalog.is_identity(h, table, name)
            nullable = 0 if notnull or identity else 1
            columns.append((oid, name, cid + 1, type_id, user_id, max_length, precision, scale, nullable,
                            1 if identity else 0))
            octets = {'text': 2147483647, 'image': 2147483647, 'ntext': 2147483646}.get(tname, max_length)
            properties[(oid, name.lower())] = {'ordinal': cid + 1, 'allowsnull': nullable, 'octetmaxlen': octets,
                                               'default': default}
    c.executemany('INSERT INTO tdssys.all_objects VALUES (?, ?, ?, ?, ?, ?, ?, ?)', objects)
    c.executemany('INSERT INTO tdssys.all_columns VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)', columns)
    c.executemany('INSERT INTO tdssys.identity_columns VALUES (?, ?, ?, 1, 1, 1)',
                  [(col[0], col[1], col[2]) for col in columns if col[9]])
    c.executemany('INSERT INTO tdssys.columns VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)', columns)
    indexes, index_columns = index_rows(c, [(t, sysobjects.object_number(t)) for t, k in _tables(c) if k == 'table'])
    c.executemany('INSERT INTO tdssys.indexes VALUES (?, ?, ?, ?, ?, ?, ?, ?, NULL)', indexes)
    c.executemany('INSERT INTO tdssys.index_columns VALUES (?, ?, ?, ?, ?, 0, 0)', index_columns)
    h.sysviews_properties = properties


def index_rows(c, tables):
    """Rows of sys.indexes and sys.index_columns for (table, object id)s."""
    indexes, columns = [], []
    for table, oid in tables:
        quoted = '"%s"' % table.replace('"', '""')
        ids = {r[1].lower(): r[0] + 1 for r in c.execute('PRAGMA main.table_info(%s)' % quoted)}
        primary = [r[1] for r in sorted((r for r in c.execute('PRAGMA main.table_info(%s)' % quoted) if r[5]),
                                        key=lambda r: r[5])]
        if primary:
            indexes.append((oid, 'PK__%s' % table, 1, 1, 'CLUSTERED', 1, 1, 0))
            columns += [(oid, 1, k + 1, ids[col.lower()], k + 1) for k, col in enumerate(primary)]
        number, unique = 1, 0
        for _seq, name, is_unique, origin, _partial in reversed(c.execute('PRAGMA main.index_list(%s)' % quoted)
                                                               .fetchall()):
            if origin == 'pk':
                continue
            number += 1
            if origin == 'u':
                unique += 1
                shown = 'UQ__%s_%d' % (table, unique)
            else:
                shown = name
            indexes.append((oid, shown, number, 2, 'NONCLUSTERED', 1 if is_unique else 0, 0, 1 if origin == 'u' else 0))
            cols = [r[2] for r in c.execute('PRAGMA main.index_info("%s")' % name.replace('"', '""'))]
            columns += [(oid, number, k + 1, ids.get(str(col).lower()), k + 1) for k, col in enumerate(cols)]
    return indexes, columns


def is_identity_column(h, oid, name):
    """COLUMNPROPERTY(oid, name, 'IsIdentity'): 1 or 0, NULL when the object
    or its column does not exist. Read from the catalog itself, so it needs
    no view built first."""
    from . import catalog, sysobjects
    if oid is None or name is None:
        return None
    tables = [(t, 'main') for t, kind in _tables(h.conn) if kind == 'table'] + \
        [(t, 'temp') for t in sysobjects.temp_tables(h)]
    for table, schema in tables:
        if sysobjects.object_number(table) != oid:
            continue
        info = h.conn.execute('PRAGMA %s.table_info("%s")' % (schema, table.replace('"', '""'))).fetchall()
        if not any(row[1].lower() == str(name).lower() for row in info):
            return None
        return int(catalog.is_identity(h, table, str(name)))
    return None


def register(h):
    """The functions of the catalog views, and the server's LIKE."""
    defaults = {}  # default object id -> definition

    def column_property(oid, name, prop):
        if prop is not None and str(prop).lower() == 'isidentity':
            return is_identity_column(h, oid, name)
        props = getattr(h, 'sysviews_properties', {}).get((oid, str(name).lower())) if name is not None else None
        if props is None or prop is None:
            return None
        key = str(prop).lower()
        if key == 'default':
            text = props['default']
            if text is None:
                return None
            number = (hash((oid, str(name).lower())) & 0x3fffffff) | 0x40000000
            defaults[number] = '(%s)' % text
            return number
        return props.get(key)

    def object_definition(number):
        return defaults.get(number)

    def schema_name(schema_id):
        for name, sid in SCHEMAS:
            if sid == schema_id:
                return name
        return None

    c = h.conn
    c.create_function('columnproperty', 3, column_property)
    c.create_function('object_definition', 1, object_definition)
    c.create_function('schema_name', 1, schema_name)
    c.create_function('odbcprec', 3, odbc_prec, deterministic=True)
    c.create_function('odbcscale', 2, odbc_scale, deterministic=True)
    c.create_function('xtypetotds', 2, xtype_to_tds, deterministic=True)
    sensitive = bool(getattr(h.config, 'case_sensitive', False))
    c.create_function('like', 2, lambda p, v: server_like(p, v, None, sensitive), deterministic=True)
    c.create_function('like', 3, lambda p, v, e: server_like(p, v, e, sensitive), deterministic=True)


def odbc_prec(type_id, max_length, precision):
    name = BY_ID.get(type_id)
    if name is None:
        return None
    if name in ('char', 'varchar', 'binary', 'varbinary'):
        return 2147483647 if max_length == -1 else max_length
    if name in ('nchar', 'nvarchar'):
        return 1073741823 if max_length == -1 else max_length // 2
    fixed = {'int': 10, 'smallint': 5, 'tinyint': 3, 'bigint': 19, 'bit': 1, 'real': 7, 'float': 15,
             'money': 19, 'smallmoney': 10, 'datetime': 23, 'smalldatetime': 16, 'uniqueidentifier': 36,
             'text': 2147483647, 'image': 2147483647, 'ntext': 1073741823, 'timestamp': 8, 'sql_variant': 8000,
             'xml': 0, 'date': 10}
    if name in fixed:
        return fixed[name]
    return precision


def odbc_scale(type_id, scale):
    name = BY_ID.get(type_id)
    if name in ('decimal', 'numeric', 'time', 'datetime2', 'datetimeoffset'):
        return scale
    return {'int': 0, 'smallint': 0, 'tinyint': 0, 'bigint': 0, 'bit': 0, 'money': 4, 'smallmoney': 4,
            'datetime': 3, 'smalldatetime': 0, 'date': 0}.get(name)


def xtype_to_tds(type_id, nullable):
    name = BY_ID.get(type_id)
    if nullable:
        nullable_forms = {'int': 38, 'smallint': 38, 'tinyint': 38, 'bigint': 38, 'bit': 104, 'real': 109,
                          'float': 109, 'money': 110, 'smallmoney': 110, 'datetime': 111, 'smalldatetime': 111}
        if name in nullable_forms:
            return nullable_forms[name]
    return {'char': 47, 'varchar': 39, 'binary': 45, 'varbinary': 37, 'timestamp': 45, 'decimal': 106,
            'numeric': 108}.get(name, type_id)


# -- LIKE ----------------------------------------------------------------------

@functools.lru_cache(maxsize=256)
def like_pattern(pattern, escape, sensitive):
    """The regular expression of a LIKE pattern: %, _, [set], [^set] and the
    escape character."""
    out, i, n = [], 0, len(pattern)
    while i < n:
        ch = pattern[i]
        if escape is not None and ch == escape and i + 1 < n:
            out.append(re.escape(pattern[i + 1]))
            i += 2
            continue
        if ch == '%':
            out.append('.*')
        elif ch == '_':
            out.append('.')
        elif ch == '[':
            # A ']' right after '[' or '[^' is a member of the set.
            start = i + 2 if i + 1 < n and pattern[i + 1] == '^' else i + 1
            close = pattern.find(']', start + 1)
            if close < 0:
                out.append(re.escape(ch))
            else:
                body = pattern[i + 1:close]
                negate = body.startswith('^')
                if negate:
                    body = body[1:]
                parts = []
                k = 0
                while k < len(body):
                    if k + 2 < len(body) and body[k + 1] == '-':
                        parts.append('%s-%s' % (re.escape(body[k]), re.escape(body[k + 2])))
                        k += 3
                    else:
                        parts.append(re.escape(body[k]))
                        k += 1
                out.append('[%s%s]' % ('^' if negate else '', ''.join(parts)))
                i = close + 1
                continue
        else:
            out.append(re.escape(ch))
        i += 1
    try:
        return re.compile(''.join(out) + r'\Z', re.S if sensitive else re.S | re.I)
    except re.error:
        # A set no character can be in (a reversed range such as [z-a]).
        return re.compile(r'(?!)')


def server_like(pattern, value, escape, sensitive):
    if pattern is None or value is None:
        return None
    if isinstance(value, (bytes, bytearray)):
        value = bytes(value).decode('latin-1')
    if isinstance(pattern, (bytes, bytearray)):
        pattern = bytes(pattern).decode('latin-1')
    if escape is not None:
        escape = str(escape)
        if len(escape) != 1:
            raise sqlite3.OperationalError('ESCAPE expression must be a single character')
    pattern, value = str(pattern), str(value)
    # The patterns catalog queries send most: all values, and a name with no
    # wildcard (ASCII, where case folding is plain).
    if pattern == '%':
        return 1
    if pattern.isascii() and value.isascii() and not any(ch in pattern for ch in '%_[') and \
            (escape is None or escape not in pattern):
        return 1 if (pattern == value if sensitive else pattern.lower() == value.lower()) else 0
    return 1 if like_pattern(pattern, escape, sensitive).match(value) else 0


# -- UNION column widths -------------------------------------------------------

TEXT_TYPES = ('char', 'varchar', 'nchar', 'nvarchar')


def union_hints(toks, frame, hints):
    """A literal of the first branch sets a column's type; the later
    branches' literals of text types widen it, as the server types a UNION
    column from all its branches."""
    from .sqlmode import select_hints
    if not hints:
        return hints
    starts, depth = [], 0
    for k, t in enumerate(toks):
        if t.text == '(':
            depth += 1
        elif t.text == ')':
            depth -= 1
        elif depth == 0 and t.kind == 'ident' and t.low == 'union':
            j = k + 1
            if j < len(toks) and toks[j].kind == 'ident' and toks[j].low == 'all':
                j += 1
            starts.append(j)
    if not starts:
        return hints
    merged = list(hints)
    for start in starts:
        branch = select_hints(toks[start:], frame)
        if not branch:
            continue
        for i, (first, other) in enumerate(zip(merged, branch)):
            if first is None or other is None or first.type not in TEXT_TYPES or other.type not in TEXT_TYPES:
                continue
            wide = first.type.startswith('n') or other.type.startswith('n')
            length = max(first.length or 1, other.length or 1)
            if wide != first.type.startswith('n') or length != first.length:
                first = type(first)(first.name, ('nvarchar' if wide else 'varchar'), length, first.precision,
                                    first.scale)
                merged[i] = first
    return merged
