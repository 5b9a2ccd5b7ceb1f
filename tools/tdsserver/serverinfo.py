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


# INFORMATION_SCHEMA.TABLES, which SQLAlchemy's has_table and table-name
# reflection read: the tables and views of the current database (a #temp
# table lives in tempdb and is not listed).
TABLES_DDL = ('CREATE TABLE information_schema.tables (TABLE_CATALOG nvarchar(128) COLLATE NOCASE, '
              'TABLE_SCHEMA nvarchar(128) COLLATE NOCASE, TABLE_NAME nvarchar(128) COLLATE NOCASE, '
              'TABLE_TYPE varchar(10))')


def fill_tables_view(h, c, schema):
    """Rebuilds the rows of INFORMATION_SCHEMA.TABLES from the store."""
    c.execute('DELETE FROM information_schema.tables')
    rows = []
    for name, kind in c.execute("SELECT name, type FROM main.sqlite_master WHERE type IN ('table', 'view') "
                                "AND name NOT LIKE 'sqlite_%' AND name NOT LIKE '__tdsemu%'").fetchall():
        rows.append((h.session.database, schema, name, 'VIEW' if kind == 'view' else 'BASE TABLE'))
    c.executemany('INSERT INTO information_schema.tables VALUES (?, ?, ?, ?)', rows)
