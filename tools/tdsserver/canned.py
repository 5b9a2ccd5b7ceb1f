"""Canned answers to the fixed setup and server-property queries a driver
sends; they name system tables SQLite does not have."""

import re

from . import wire
from .sqlmode import system_proc
from .server import CHARSETS
from .sqltypes import Column, parse_type
from .tsql import SqlError


def norm(text):
    return re.sub(r'\s+', ' ', text).strip().lower()


def charset_row(h):
    cs = h.config.charset
    _codec, desc, collation = CHARSETS.get(cs, (cs, cs, 'SQL_Latin1_General_CP1_CI_AS'))
    if h.config.case_sensitive:
        collation = collation.replace('_CI_', '_CS_')
    cols = [Column('', 'int', nullable=False), Column('name', 'sysname'), Column('description', 'nvarchar', 255),
            Column('definition', 'image'), Column('', 'sysname')]
    return cols, [(504, cs, desc, None, collation)]


def q_charset(h, m, frame):
    cols, rows = charset_row(h)
    if 'databasepropertyex' not in m.string:
        # The older form asks for four columns, without the collation.
        cols, rows = cols[:4], [r[:4] for r in rows]
    h.send_result(cols, rows, frame)


# systypes.type of a user type's base: the TDS code of its storage type.
SYSTYPES_TYPE = {
    'char': 47, 'varchar': 39, 'binary': 45, 'varbinary': 37, 'int': 56, 'smallint': 52,
    'tinyint': 48, 'bit': 50, 'float': 62, 'real': 59, 'money': 60, 'smallmoney': 122,
    'datetime': 61, 'smalldatetime': 58, 'decimal': 55, 'numeric': 63, 'text': 35, 'image': 34,
    'nchar': 239, 'nvarchar': 231, 'ntext': 99,
}


def q_systypes(h, m, frame):
    least = int(m.group(1)) if m.group(1) else 0
    rows = []
    for number, name, base in sorted(h.db.usertypes.values()):
        p = parse_type(base)
        if number >= least:
            rows.append((number, SYSTYPES_TYPE.get(p[0] if p else '', 39), name))
    cols = [Column('usertype', 'smallint'), Column('type', 'tinyint'), Column('name', 'sysname')]
    h.send_result(cols, rows, frame)


@system_proc('sp_addtype')
def sp_addtype(h, call, frame):
    """sp_addtype name, 'base type': numbers from 257 (from 100 before 7.0)."""
    ps = call.params
    if len(ps) < 2 or not isinstance(ps[0].value, str) or not isinstance(ps[1].value, str):
        raise SqlError(201, "Procedure or function 'sp_addtype' expects parameter '@phystype', which was not supplied.", 16, 4)
    name, base = ps[0].value.strip(), ps[1].value.strip()
    p = parse_type(base)
    if not re.match(r'^[A-Za-z_]\w*$', name) or not p or p[0] not in SYSTYPES_TYPE:
        raise SqlError(15051, 'The type name or base type is not valid.', 16, 1)
    with h.db.lock:
        if name.lower() in h.db.usertypes:
            raise SqlError(15175, "The type '%s' already exists." % name, 16, 1)
        first = 257 if h.config.version[0] >= 7 else 100
        number = max([first - 1] + [u[0] for u in h.db.usertypes.values()]) + 1
        h.db.usertypes[name.lower()] = (number, name, base)
    return 0, []


def q_case(h, m, frame):
    cols = [Column('', 'int', nullable=False), Column('', 'int'), Column('', 'int', nullable=False)]
    h.send_result(cols, [] if h.config.case_sensitive else [(501, None, 1)], frame)


def q_readonly(h, m, frame):
    h.send_result([Column('', 'char', 1)], [('N',)], frame)


def q_usertypes(h, m, frame):
    h.send_result([Column('', 'sysname')], [('dbo',)], frame)
    cols = [Column('usertype', 'smallint'), Column('type', 'tinyint'), Column('name', 'sysname')]
    h.send_result(cols, [], frame)


def q_nothing(h, m, frame):
    pass


# Whole-batch answers (pattern on the normalised batch text, handler).
PATTERNS = []

# Answers to single statements of a batch. Later modules append here.
STATEMENT_PATTERNS = [
    (re.compile(r'^select 504 ?,.*syscharsets'), q_charset),
    (re.compile(r"^select 501 ?, ?null ?, ?1 where 'a' ?= ?'a'$"), q_case),
    (re.compile(r"^select substring \( 'ny' ?, ?status ?/ ?1024 ?& ?1 ?\+ ?1 ?, ?1 ?\) from master \. \. sysdatabases"), q_readonly),
    (re.compile(r'^select usertype ?, ?type ?, ?name from systypes\b(?: where usertype ?>= ?(\d+))?'), q_systypes),
    (re.compile(r'^dbcc traceon'), q_nothing),
]


def answer_batch(h, text, frame):
    n = norm(text)
    for pat, fn in PATTERNS:
        m = pat.search(n)
        if m:
            h.log('canned', fn.__name__)
            fn(h, m, frame)
            return True
    return False


def answer_statement(h, toks, frame):
    first = toks[0].low
    if first not in ('select', 'dbcc'):
        return False
    n = norm(' '.join(t.text for t in toks))
    for pat, fn in STATEMENT_PATTERNS:
        m = pat.search(n)
        if m:
            fn(h, m, frame)
            return True
    return False


SERVER_INFO = [
    (1, 'DBMS_NAME', 'Microsoft SQL Server'),
    (2, 'DBMS_VER', None),
    (10, 'OWNER_TERM', 'owner'),
    (11, 'TABLE_TERM', 'table'),
    (12, 'MAX_OWNER_NAME_LENGTH', '128'),
    (13, 'TABLE_LENGTH', '128'),
    (14, 'MAX_QUAL_LENGTH', '128'),
    (15, 'COLUMN_LENGTH', '128'),
    (16, 'IDENTIFIER_CASE', 'MIXED'),
    (17, 'TX_ISOLATION', '2'),
    (18, 'COLLATION_SEQ', 'charset=iso_1 sort_order=nocase_iso charset_num=1 sort_order_num=52'),
    (19, 'SAVEPOINT_SUPPORT', 'Y'),
    (20, 'MULTI_RESULT_SETS', 'Y'),
    (22, 'ACCESSIBLE_TABLES', 'Y'),
    (100, 'USERID_LENGTH', '128'),
    (101, 'QUALIFIER_TERM', 'database'),
    (102, 'NAMED_TRANSACTIONS', 'Y'),
    (103, 'SPROC_AS_LANGUAGE', 'Y'),
    (104, 'ACCESSIBLE_SPROC', 'Y'),
    (105, 'MAX_INDEX_COLS', '16'),
    (106, 'RENAME_TABLE', 'Y'),
    (107, 'RENAME_COLUMN', 'Y'),
    (108, 'DROP_COLUMN', 'Y'),
    (109, 'INCREASE_COLUMN_LENGTH', 'Y'),
    (110, 'DDL_IN_TRANSACTION', 'Y'),
    (111, 'DESCENDING_INDEXES', 'Y'),
    (112, 'SP_RENAME', 'Y'),
    (113, 'REMOTE_SPROC', 'Y'),
    (500, 'SYS_SPROC_VERSION', None),
]


@system_proc('sp_server_info')
def sp_server_info(h, call, frame):
    major, minor, build = h.config.version
    want = call.params[0].value if call.params else None
    rows = []
    for ident, name, value in SERVER_INFO:
        if value is None:
            if ident == 2:
                value = '%02d.%02d.%04d' % (major, minor, build)
            else:
                value = '%02d.%02d.%04d' % (max(major, 7), minor, max(build, 523))
        if want is None or int(want) == ident:
            rows.append((ident, name, value))
    cols = [Column('attribute_id', 'int', nullable=False), Column('attribute_name', 'varchar', 60, nullable=False),
            Column('attribute_value', 'varchar', 255)]
    h.send_result(cols, rows, frame)
    return 0, []


@system_proc('sp_fallback_ms_sel_fb_svr')
def sp_fallback(h, call, frame):
    h.send_result([Column('', 'sysname')], [], frame)
    return 0, []


@system_proc('sp_createorphan')
def sp_createorphan(h, call, frame):
    from . import orphans
    if not call.params or not isinstance(call.params[0].value, str):
        raise SqlError(201, "Procedure or function 'sp_createorphan' expects parameter '@name', which was not supplied.", 16, 4)
    return orphans.create(h, call.params[0].value), []


@system_proc('sp_droporphans')
def sp_droporphans(h, call, frame):
    from . import orphans
    orphans.drop_all(h)
    return 0, []


def emit_done(h, frame):
    h.out.done(0, 0, 0, wire.TOK_DONEINPROC if frame.in_proc else wire.TOK_DONE)


def _register_bench():
    from . import bench
    PATTERNS.append((bench.PATTERN, bench.q_bench))


_register_bench()
