"""What a server tells of itself to the client libraries that ask before
anything else (SQLAlchemy's mssql dialect reads SERVERPROPERTY at its first
connect): the answers a server of the emulated version gives."""

from . import checks

# Properties SERVERPROPERTY answers, by lower-case name.
_EDITION = 'Developer Edition (64-bit)'


def product_version(version):
    """The ProductVersion text of a version triple: '15.0.2000.5' from 9.0
    on, '8.00.2039' before."""
    major, minor, build = version
    if major >= 9:
        return '%d.%d.%d.0' % (major, minor, build)
    return '%d.%02d.%d' % (major, minor, build)


def server_property(config, name):
    """SERVERPROPERTY(name) of a server of the configured version; NULL for
    a property the server does not have, as a server answers."""
    from .server import CHARSETS
    if name is None:
        return None
    key = str(name).strip().lower()
    major = config.version[0]
    collation = CHARSETS.get(config.charset, (None, None, 'SQL_Latin1_General_CP1_CI_AS'))[2]
    if config.case_sensitive:
        collation = collation.replace('_CI_', '_CS_')
    values = {
        'productversion': product_version(config.version),
        'productlevel': 'RTM',
        'edition': _EDITION,
        'engineedition': 3,
        'servername': config.server_name,
        'machinename': config.server_name,
        'instancename': None,
        'collation': collation,
        'iscasesensitive': 1 if config.case_sensitive else 0,
        'isintegratedsecurityonly': 0,
        'isclustered': 0,
        'isfulltextinstalled': 0,
        'issingleuser': 0,
        'processid': None,
    }
    if major >= 11:
        values['productmajorversion'] = str(major)
        values['productminorversion'] = str(config.version[1])
        values['productbuild'] = str(config.version[2])
    return values.get(key)


def register(c, config):
    """SERVERPROPERTY for the SQL of one store connection. Servers before
    SQL Server 2000 (8.0) have no such function."""
    def serverproperty(name):
        if config.version[0] < 8:
            checks.fail(195, "'SERVERPROPERTY' is not a recognized function name.", 15, 10)
        return server_property(config, name)
    c.create_function('serverproperty', 1, serverproperty)


# INFORMATION_SCHEMA.TABLES and the key views, which SQLAlchemy's has_table
# and reflection read: the tables and views of the current database (a
# #temp table lives in tempdb and is not listed), their primary keys,
# unique constraints and foreign keys as SQLite keeps them, under names
# made as a server makes them (PK__table, UQ__table_n, FK__table_n).
VIEW_DDL = [
    'CREATE TABLE information_schema.tables (TABLE_CATALOG nvarchar(128) COLLATE NOCASE, '
    'TABLE_SCHEMA nvarchar(128) COLLATE NOCASE, TABLE_NAME nvarchar(128) COLLATE NOCASE, TABLE_TYPE varchar(10))',
    'CREATE TABLE information_schema.table_constraints (CONSTRAINT_CATALOG nvarchar(128), '
    'CONSTRAINT_SCHEMA nvarchar(128) COLLATE NOCASE, CONSTRAINT_NAME nvarchar(128) COLLATE NOCASE, '
    'TABLE_CATALOG nvarchar(128), TABLE_SCHEMA nvarchar(128) COLLATE NOCASE, '
    'TABLE_NAME nvarchar(128) COLLATE NOCASE, CONSTRAINT_TYPE varchar(11), IS_DEFERRABLE varchar(2), '
    'INITIALLY_DEFERRED varchar(2))',
    'CREATE TABLE information_schema.key_column_usage (CONSTRAINT_CATALOG nvarchar(128), '
    'CONSTRAINT_SCHEMA nvarchar(128) COLLATE NOCASE, CONSTRAINT_NAME nvarchar(128) COLLATE NOCASE, '
    'TABLE_CATALOG nvarchar(128), TABLE_SCHEMA nvarchar(128) COLLATE NOCASE, '
    'TABLE_NAME nvarchar(128) COLLATE NOCASE, COLUMN_NAME nvarchar(128) COLLATE NOCASE, ORDINAL_POSITION int)',
    'CREATE TABLE information_schema.referential_constraints (CONSTRAINT_CATALOG nvarchar(128), '
    'CONSTRAINT_SCHEMA nvarchar(128) COLLATE NOCASE, CONSTRAINT_NAME nvarchar(128) COLLATE NOCASE, '
    'UNIQUE_CONSTRAINT_CATALOG nvarchar(128), UNIQUE_CONSTRAINT_SCHEMA nvarchar(128) COLLATE NOCASE, '
    'UNIQUE_CONSTRAINT_NAME nvarchar(128) COLLATE NOCASE, MATCH_OPTION varchar(7), UPDATE_RULE varchar(11), '
    'DELETE_RULE varchar(11))',
]


def collation_of(config, data_type):
    """COLLATION_NAME of a column of that type: the server's for text."""
    from .server import CHARSETS
    if data_type not in ('char', 'varchar', 'text', 'nchar', 'nvarchar', 'ntext'):
        return None
    collation = CHARSETS.get(config.charset, (None, None, 'SQL_Latin1_General_CP1_CI_AS'))[2]
    return collation.replace('_CI_', '_CS_') if config.case_sensitive else collation


def _keys(c, table):
    """(primary key columns, [unique column lists], [(columns, referred table, referred columns)])."""
    quoted = '"%s"' % table.replace('"', '""')
    info = c.execute('PRAGMA main.table_info(%s)' % quoted).fetchall()
    primary = [r[1] for r in sorted((r for r in info if r[5]), key=lambda r: r[5])]
    unique = []
    for _seq, name, is_unique, origin, _partial in reversed(c.execute('PRAGMA main.index_list(%s)' % quoted)
                                                           .fetchall()):
        if is_unique and origin == 'u':
            cols = [r[2] for r in c.execute('PRAGMA main.index_info("%s")' % name.replace('"', '""'))]
            unique.append(cols)
    foreign = {}
    for fk_id, seq, referred, column, to, *_rest in c.execute('PRAGMA main.foreign_key_list(%s)' % quoted):
        entry = foreign.setdefault(fk_id, ([], referred, []))
        entry[0].append(column)
        entry[2].append(to)
    return primary, unique, list(foreign.values())


def fill_views(h, c, schema):
    """Rebuilds the rows of the views above from the store."""
    for view in ('tables', 'table_constraints', 'key_column_usage', 'referential_constraints'):
        c.execute('DELETE FROM information_schema.%s' % view)
    db = h.session.database
    tables, constraints, usage, references = [], [], [], []
    names = c.execute("SELECT name, type FROM main.sqlite_master WHERE type IN ('table', 'view') "
                      "AND name NOT LIKE 'sqlite_%' AND name NOT LIKE '__tdsemu%'").fetchall()
    primary_names = {}
    for name, kind in names:
        tables.append((db, schema, name, 'VIEW' if kind == 'view' else 'BASE TABLE'))
        if kind != 'table':
            continue
        primary, unique, foreign = _keys(c, name)
        keys = []
        if primary:
            primary_names[name.lower()] = 'PK__%s' % name
            keys.append(('PK__%s' % name, 'PRIMARY KEY', primary))
        keys += [('UQ__%s_%d' % (name, i + 1), 'UNIQUE', cols) for i, cols in enumerate(unique)]
        for i, (cols, referred, _to) in enumerate(foreign):
            keys.append(('FK__%s_%d' % (name, i + 1), 'FOREIGN KEY', cols))
        for constraint, kind_name, cols in keys:
            constraints.append((db, schema, constraint, db, schema, name, kind_name, 'NO', 'NO'))
            usage += [(db, schema, constraint, db, schema, name, col, i + 1) for i, col in enumerate(cols)]
        for i, (cols, referred, _to) in enumerate(foreign):
            references.append((db, schema, 'FK__%s_%d' % (name, i + 1), db, schema, referred,
                               'SIMPLE', 'NO ACTION', 'NO ACTION'))
    # A reference names the referred table's primary key.
    references = [r[:5] + (primary_names.get(r[5].lower(), r[5]),) + r[6:] for r in references]
    c.executemany('INSERT INTO information_schema.tables VALUES (?, ?, ?, ?)', tables)
    c.executemany('INSERT INTO information_schema.table_constraints VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)',
                  constraints)
    c.executemany('INSERT INTO information_schema.key_column_usage VALUES (?, ?, ?, ?, ?, ?, ?, ?)', usage)
    c.executemany('INSERT INTO information_schema.referential_constraints VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)',
                  references)
