"""Catalog views and procedures a driver asks for its metadata:
INFORMATION_SCHEMA.COLUMNS (built from the SQLite catalog with the declared
SQL Server types), SCHEMA_NAME(), and sp_sproc_columns for procedures made
with CREATE PROCEDURE. SET FMTONLY itself lives in sqlmode (result metadata
without rows, DML and DDL skipped)."""

import re
import sqlite3

from . import sqltypes as types
from .sqlmode import system_proc, proc_key
from .sqltypes import Column

SCHEMA = 'dbo'

# DATETIME_PRECISION defaults of the date/time types.
DATETIME_DEFAULTS = {'datetime': 3, 'smalldatetime': 0, 'date': 0, 'time': 7, 'datetime2': 7,
                     'datetimeoffset': 7}

COLUMNS_DDL = ('CREATE TABLE information_schema.columns ('
               'TABLE_CATALOG nvarchar(128), TABLE_SCHEMA nvarchar(128) COLLATE NOCASE, '
               'TABLE_NAME nvarchar(128) COLLATE NOCASE, COLUMN_NAME nvarchar(128) COLLATE NOCASE, '
               'ORDINAL_POSITION int, COLUMN_DEFAULT nvarchar(4000), IS_NULLABLE varchar(3), '
               'DATA_TYPE nvarchar(128), CHARACTER_MAXIMUM_LENGTH int, CHARACTER_OCTET_LENGTH int, '
               'NUMERIC_PRECISION tinyint, NUMERIC_SCALE int, DATETIME_PRECISION smallint)')


def _schema_name(*args):
    return SCHEMA


def mentions_information_schema(toks):
    return any(t.kind in ('ident', 'bracket') and t.low in ('information_schema', '[information_schema]')
               for t in toks)


def decl_parts(decl):
    """'datetime2(3)' -> ('datetime2', [3]); 'decimal(10, 2)' -> ('decimal', [10, 2])."""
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
    char_len = octets = num_prec = num_scale = dt_prec = None
    if t in ('char', 'varchar', 'nchar', 'nvarchar', 'binary', 'varbinary'):
        char_len = args[0] if args else (1 if t in ('char', 'nchar', 'binary') else 30)
        octets = char_len * 2 if t.startswith('n') and char_len > 0 else char_len
    elif t in ('text', 'ntext', 'image'):
        char_len = 2147483647 if t != 'ntext' else 1073741823
        octets = 2147483647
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


def refresh_information_schema(h):
    """Rebuilds this session's INFORMATION_SCHEMA.COLUMNS from the tables it sees."""
    c = h.conn
    c.create_function('schema_name', -1, _schema_name)
    attached = [r[1] for r in c.execute('PRAGMA database_list').fetchall()]
    if 'information_schema' not in attached:
        c.execute("ATTACH DATABASE ':memory:' AS information_schema")
        c.execute(COLUMNS_DDL)
    c.execute('DELETE FROM information_schema.columns')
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
                rows.append(column_row(h, table, cid, name, decl, notnull, default))
    c.executemany('INSERT INTO information_schema.columns VALUES (%s)' % ','.join('?' * 13), rows)


def before_statement(h, toks):
    """Called before each statement: catalog views are built on demand."""
    if mentions_information_schema(toks):
        refresh_information_schema(h)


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
        if proc is not None:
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
