"""Prepared statements: sp_prepare / sp_execute / sp_unprepare (as RPCs and
as EXEC statements of a batch) with a server-wide record of the handles, and
`EXEC tds_prepared_count`, which tells tests what a client left behind.

Every handle sp_prepare gives out is recorded until sp_unprepare releases
it; a handle whose session ends without releasing it stays recorded, so a
test can tell a driver that forgets its handles from one that releases them.
Procedures a driver generates for prepared statements on TDS 4.2 ("create
proc" with a name of the form odbc#... or #odbc#...) are counted while they
exist; a #-procedure ends with its session, as on a server.

`EXEC tds_prepared_count` answers one row: handles (int, handles given out
and not released, all sessions, ended ones included), procedures (int,
generated procedures that exist), open_handles (int, of this session)."""

import re
import threading

from .rpc import describe_prepared, parse_declarations, run_sql_with_params
from .sqlmode import Frame, SqlError, system_proc
from .sqltypes import Column

_LOCK = threading.Lock()
GENERATED_PROC = re.compile(r'(^|:)#?odbc#', re.IGNORECASE)


def _ledger(h):
    with _LOCK:
        return h.server.shared.setdefault('prepared_handles', {})


def _record(h, handle, text):
    ledger = _ledger(h)
    with _LOCK:
        ledger[(h.session.spid, handle)] = text


def _release(h, handle):
    ledger = _ledger(h)
    with _LOCK:
        ledger.pop((h.session.spid, handle), None)


def _new_handle(h, decl, stmt):
    handle = h.next_handle
    h.next_handle += 1
    h.prepared[handle] = (decl, stmt)
    _record(h, handle, stmt)
    return handle


def _handle_value(value):
    try:
        return int(value)
    except (TypeError, ValueError):
        return value


@system_proc('sp_prepare')
def sp_prepare(h, call, f):
    ps = call.params
    if len(ps) < 3:
        raise SqlError(201, "Procedure or function 'sp_prepare' expects parameter '@stmt', which was not supplied.", 16, 4)
    decl, stmt = ps[1].value, ps[2].value
    # The text must compile before a handle is given out.
    earlier = h.last_error
    h.last_error = 0
    check_prepared(h, stmt or '', decl)
    if h.last_error != 0:
        return 0, [(ps[0], Column('', 'int'), None)]
    h.last_error = earlier
    handle = _new_handle(h, decl, stmt)
    return 0, [(ps[0], Column('', 'int'), handle)]


def check_prepared(h, stmt, decl):
    """A SELECT answers with its description; anything else is compiled."""
    text = stmt.lstrip().lower()
    if text.startswith('select') or text.startswith('with'):
        describe_prepared(h, stmt, decl, None)
        return
    sub = Frame(in_proc=True)
    for name, col, _d, _o in parse_declarations(decl):
        sub.declare(name, col, None)
    saved = h.options['noexec']
    h.options['noexec'] = True
    try:
        h.run_batch(stmt, sub)
    finally:
        h.options['noexec'] = saved


@system_proc('sp_execute')
def sp_execute(h, call, f):
    ps = call.params
    if not ps:
        raise SqlError(201, "Procedure or function 'sp_execute' expects parameter '@handle', which was not supplied.", 16, 4)
    handle = _handle_value(ps[0].value)
    if handle not in h.prepared:
        raise SqlError(8179, 'Could not find prepared statement with handle %s.' % handle, 16, 2)
    decl, stmt = h.prepared[handle]
    outputs = run_sql_with_params(h, stmt, decl, call, ps[1:], f)
    return 0, outputs


@system_proc('sp_prepexec')
def sp_prepexec(h, call, f):
    ps = call.params
    if len(ps) < 3:
        raise SqlError(201, "Procedure or function 'sp_prepexec' expects parameter '@stmt', which was not supplied.", 16, 4)
    handle = _new_handle(h, ps[1].value, ps[2].value)
    outputs = run_sql_with_params(h, ps[2].value, ps[1].value, call, ps[3:], f)
    return 0, [(ps[0], Column('', 'int'), handle)] + outputs


@system_proc('sp_unprepare')
def sp_unprepare(h, call, f):
    handle = _handle_value(call.params[0].value) if call.params else None
    if h.prepared.pop(handle, None) is None:
        raise SqlError(8179, 'Could not find prepared statement with handle %s.' % handle, 16, 2)
    _release(h, handle)
    return 0, []


@system_proc('tds_prepared_count')
def tds_prepared_count(h, call, f):
    with _LOCK:
        handles = len(h.server.shared.get('prepared_handles', {}))
    procedures = sum(1 for key in list(h.db.procedures) if GENERATED_PROC.search(key))
    cols = [Column('handles', 'int'), Column('procedures', 'int'), Column('open_handles', 'int')]
    h.send_result(cols, [(handles, procedures, len(h.prepared))], f)
    return 0, []
