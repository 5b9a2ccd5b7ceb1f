"""The object catalog scripts test for existence with: sysobjects,
sys.objects (and sys.tables, sys.views, sys.procedures), OBJECT_ID and
OBJECTPROPERTY, answered from the SQLite catalog and the session's
procedures. The tables are rebuilt before each statement that names them."""

import sqlite3
import zlib

from . import tsql

SYS_VIEWS = {'objects', 'tables', 'views', 'procedures'}

DDL = [
    'CREATE TABLE tdscat.sysobjects (name nvarchar(128) COLLATE NOCASE, id int, xtype char(2), '
    'uid smallint, parent_obj int, crdate datetime, type char(2), category int, status int)',
    'CREATE TABLE tdscat.objects (name nvarchar(128) COLLATE NOCASE, object_id int, principal_id int, '
    'schema_id int, parent_object_id int, type char(2), type_desc nvarchar(60), create_date datetime, '
    'modify_date datetime, is_ms_shipped bit, is_published bit, is_schema_published bit)',
]
DESCRIPTIONS = {'U': 'USER_TABLE', 'V': 'VIEW', 'P': 'SQL_STORED_PROCEDURE'}
CREATED = '2000-01-01 00:00:00.000'


def object_number(name):
    """A stable positive id per name, as OBJECT_ID gives."""
    return (zlib.crc32(name.lower().encode('utf-8')) & 0x3fffffff) | 0x10000


def mentions(toks):
    for i, t in enumerate(toks):
        if t.kind not in ('ident', 'bracket'):
            continue
        low = tsql.unquote_ident(t).lower()
        if low == 'sysobjects':
            return True
        if low in SYS_VIEWS and i >= 2 and toks[i - 1].text == '.' and toks[i - 2].low in ('sys', '[sys]'):
            return True
    return False


def objects(h):
    """(name, type) of what the session sees in its database."""
    found = []
    try:
        for name, kind in h.conn.execute("SELECT name, type FROM main.sqlite_master WHERE type IN ('table', 'view') "
                                         "AND name NOT LIKE 'sqlite_%' AND name NOT LIKE '__tdsemu%'"):
            found.append((name, 'U' if kind == 'table' else 'V'))
    except sqlite3.Error:
        pass
    mine = '%d:' % h.session.spid
    for key, proc in list(h.db.procedures.items()):
        if ':' in key and not key.startswith(mine):
            continue   # another session's temporary procedure
        found.append((getattr(proc, 'name', key.split(':')[-1]), 'P'))
    return found


def temp_tables(h):
    try:
        return [r[0] for r in h.conn.execute("SELECT name FROM temp.sqlite_master WHERE type = 'table'")]
    except sqlite3.Error:
        return []


def refresh(h):
    from . import catalog
    c = h.conn
    catalog.attach_views_db(c, 'tdscat', DDL)
    c.execute('DELETE FROM tdscat.sysobjects')
    c.execute('DELETE FROM tdscat.objects')
    rows = objects(h)
    c.executemany('INSERT INTO tdscat.sysobjects VALUES (?, ?, ?, 1, 0, ?, ?, 0, 0)',
                  [(n, object_number(n), t, CREATED, t) for n, t in rows])
    c.executemany('INSERT INTO tdscat.objects VALUES (?, ?, NULL, 1, 0, ?, ?, ?, ?, 0, 0, 0)',
                  [(n, object_number(n), t, DESCRIPTIONS[t], CREATED, CREATED) for n, t in rows])
    for view, kind in (('tables', 'U'), ('views', 'V'), ('procedures', 'P')):
        c.execute('DROP VIEW IF EXISTS tdscat.%s' % view)
        c.execute("CREATE VIEW tdscat.%s AS SELECT * FROM tdscat.objects WHERE type = '%s'" % (view, kind))


def _last_part(text):
    """The object's own name in a name of one to four parts; a part in
    brackets or double quotes may hold dots and its doubled closing mark."""
    text = str(text)
    parts, part, i = [], '', 0
    while i < len(text):
        ch = text[i]
        if ch in '["':
            close = ']' if ch == '[' else '"'
            i += 1
            while i < len(text):
                if text[i] == close:
                    if text[i + 1:i + 2] == close:
                        part += close
                        i += 2
                        continue
                    break
                part += text[i]
                i += 1
        elif ch == '.':
            parts.append(part)
            part = ''
        else:
            part += ch
        i += 1
    parts.append(part)
    return parts[-1].strip()


def register(h):
    """OBJECT_ID and OBJECTPROPERTY see this session's objects."""
    def object_id(name, kind=None):
        if name is None:
            return None
        last = _last_part(name)
        if last.startswith('#'):
            return object_number(last) if last.lower() in (t.lower() for t in temp_tables(h)) else None
        for n, t in objects(h):
            if n.lower() == last.lower() and (kind is None or t == str(kind).strip().upper()):
                return object_number(n)
        return None

    def objectproperty(number, prop):
        if number is None or prop is None:
            return None
        kinds = [t for n, t in objects(h) if object_number(n) == number]
        if not kinds:
            return None
        wanted = {'isusertable': 'U', 'istable': 'U', 'isview': 'V', 'isprocedure': 'P'}.get(str(prop).lower())
        return None if wanted is None else int(kinds[0] == wanted)

    h.conn.create_function('object_id', 1, object_id)
    h.conn.create_function('object_id', 2, object_id)
    h.conn.create_function('objectproperty', 2, objectproperty)
