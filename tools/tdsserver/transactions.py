"""Transaction isolation for the SQL mode.

SET TRANSACTION ISOLATION LEVEL takes the four ANSI levels and SNAPSHOT (on
servers of version 9 and later) and refuses anything else the way the server
does. The level is kept per session (`SqlHandler.isolation`); READ
UNCOMMITTED lets the session's SQLite connection read rows other sessions
have not committed (shared-cache read-uncommitted), every other level waits
for them like a server lock would.

BEGIN/COMMIT/ROLLBACK TRAN, IMPLICIT_TRANSACTIONS and @@TRANCOUNT are in
sqlmode.py.
"""

from .tsql import SqlError

LEVELS = {
    ('read', 'uncommitted'): 'read uncommitted',
    ('read', 'committed'): 'read committed',
    ('repeatable', 'read'): 'repeatable read',
    ('serializable',): 'serializable',
    ('snapshot',): 'snapshot',
}


def handle_set(handler, toks):
    """Runs SET TRANSACTION ...; returns False for any other SET."""
    if len(toks) < 2 or toks[1].low != 'transaction':
        return False
    words = tuple(t.low for t in toks[2:])
    if words[:2] != ('isolation', 'level') or words[2:] not in LEVELS:
        near = toks[-1].text
        raise SqlError(102, "Incorrect syntax near '%s'." % near, 15, 1, toks[-1].line)
    level = LEVELS[words[2:]]
    if level == 'snapshot' and handler.config.version[0] < 9:
        raise SqlError(102, "Incorrect syntax near 'snapshot'.", 15, 1, toks[-1].line)
    handler.isolation = level
    handler.conn.execute('PRAGMA read_uncommitted = %d' % (level == 'read uncommitted'))
    handler.log('isolation', level)
    return True
