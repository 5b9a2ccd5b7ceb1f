"""Remote procedure calls: RPC request parsing, EXEC statements, user
procedures and the prepare/execute family."""

from . import sqltypes as types, tsql, wire
from .sqlmode import (Frame, SqlError, SqlHandler, SYSTEM_PROCS, coerce, column_for_type_tokens,
                      parse_block_list, proc_key, system_proc)
from .sqltypes import Column

# Well-known procedure ids a client may send in place of a name.
PROC_IDS = {1: 'sp_cursor', 2: 'sp_cursoropen', 3: 'sp_cursorprepare', 4: 'sp_cursorexecute',
            5: 'sp_cursorprepexec', 6: 'sp_cursorunprepare', 7: 'sp_cursorfetch', 8: 'sp_cursoroption',
            9: 'sp_cursorclose', 10: 'sp_executesql', 11: 'sp_prepare', 12: 'sp_execute',
            13: 'sp_prepexec', 14: 'sp_prepexecrpc', 15: 'sp_unprepare'}


class Param:
    def __init__(self, name, output, col, value, default=False):
        self.name = name
        self.output = output
        self.col = col
        self.value = value
        self.default = default


class Call:
    def __init__(self, name, options, params):
        self.name = name
        self.options = options
        self.params = params


def parse_rpc(payload, f):
    r = types.Reader(payload)
    calls = []
    while r.more():
        if f.tds7:
            n = r.u16()
            if n == 0xFFFF:
                name = PROC_IDS.get(r.u16(), 'unknown')
            else:
                name = r.take(n * 2).decode('utf-16-le')
        else:
            n = r.u8()
            name = r.take(n).decode(f.codec)
        options = r.u16()
        params = []
        while r.more() and r.data[r.pos] not in (0x80, 0xFF):
            # Status bit 2: the procedure's default value stands.
            status_at = r.pos + 1 + r.data[r.pos] * (2 if f.tds7 else 1)
            default = status_at < len(r.data) and bool(r.data[status_at] & 2)
            pname, out, col, value = types.read_param(r, f)
            params.append(Param(pname, out, col, value, default=default))
        calls.append(Call(name, options, params))
        if r.more():
            r.u8()  # call separator
    return calls


def run_rpc_message(h, payload):
    try:
        calls = parse_rpc(payload, h.flavour)
    except (ValueError, UnicodeDecodeError, KeyError) as e:
        h.out.message(8009, 'The incoming tabular data stream (TDS) remote procedure call (RPC) protocol stream is incorrect. %s' % e, 16, 1)
        h.out.done(wire.DONE_ERROR, 0, 0, wire.TOK_DONEPROC)
        return
    for call in calls:
        h.log('rpc', call.name, [(p.name, p.col.type, p.value, p.output) for p in call.params])
        run_call(h, call, rpc=True)


def run_call(h, call, rpc, frame=None):
    """Runs one call; ends with RETURNSTATUS, RETURNVALUEs and DONEPROC."""
    key = proc_key(call.name.split(';')[0])
    frame_outer = frame
    f = Frame(in_proc=True)
    f.proc_name = call.name
    status = None
    outputs = []
    try:
        fn = SYSTEM_PROCS.get(key)
        if fn is not None:
            res = fn(h, call, f)
            if res is not None:
                status, outputs = res
        elif h.proc_store_key(call.name) in h.db.procedures:
            status, outputs = run_user_proc(h, h.db.procedures[h.proc_store_key(call.name)], call, f)
        else:
            raise SqlError(2812, "Could not find stored procedure '%s'." % call.name, 16, 62)
    except SqlError as e:
        h.error(e, f)
        status = None if e.number == 2812 else (status if status is not None else -6)
    w = h.out.token()
    if status is not None:
        w.returnstatus(status)
    if rpc:
        for p, col, value in outputs:
            w.returnvalue(p.name, col, value)
    elif frame_outer is not None:
        for p, col, value in outputs:
            if getattr(p, 'target', None) is not None:
                frame_outer.vars[p.target.lower()][1] = coerce(frame_outer.vars[p.target.lower()][0], value)
            if not frame_outer.in_proc:
                # A batch-level EXEC reports its outputs too, by formal name.
                w.returnvalue(col.name, col, value)
    h.out.done(0, 0, 0,
               wire.TOK_DONEPROC if rpc or not (frame_outer and frame_outer.in_proc) else wire.TOK_DONEINPROC)
    if getattr(call, 'status_target', None) and frame_outer is not None:
        frame_outer.vars[call.status_target.lower()][1] = status


def run_user_proc(h, proc, call, f):
    bind_params(proc.params, call, f, h)
    h.run_nodes(parse_block_list(tsql.split_batch(proc.body)), f)
    outputs = []
    for (pname, col, _default, is_out), given in zip(proc.params, ordered_args(proc.params, call)):
        if is_out and given is not None and given.output:
            outputs.append((given, col, f.vars[pname.lower()][1]))
    return (f.return_status or 0), outputs


def ordered_args(decls, call):
    """Matches call parameters (positional then named) to declarations."""
    result = [None] * len(decls)
    pos = 0
    for p in call.params:
        if p.name:
            for k, d in enumerate(decls):
                if d[0].lower() == p.name.lower():
                    result[k] = p
                    break
            else:
                raise SqlError(8145, '%s is not a parameter for procedure %s.' % (p.name, call.name), 16, 1)
        else:
            if pos >= len(decls):
                raise SqlError(8144, 'Procedure or function %s has too many arguments specified.' % call.name, 16, 2)
            result[pos] = p
            pos += 1
    return result


def bind_params(decls, call, f, h):
    for (pname, col, default, _out), given in zip(decls, ordered_args(decls, call)):
        if given is None or given.default:
            if default is None:
                raise SqlError(201, "Procedure or function '%s' expects parameter '%s', which was not supplied." % (call.name, pname), 16, 4)
            value = h.value_of(default, f)
        else:
            value = given.value
        f.declare(pname, col, coerce(col, value))


def parse_declarations(text):
    """'@P1 int, @P2 varchar(30) OUTPUT' -> [(name, Column, None, output)]."""
    if not text:
        return []
    decls = []
    for part in tsql.split_args(tsql.lex(text)):
        if not part:
            continue
        name = part[0].text
        rest = part[1:]
        out = False
        if rest and rest[-1].low in ('output', 'out'):
            out = True
            rest = rest[:-1]
        decls.append((name, column_for_type_tokens(name, rest), None, out))
    return decls


def run_sql_with_params(h, stmt, decl_text, call, params, f):
    decls = parse_declarations(decl_text)
    sub = Call(call.name, 0, params)
    bind_params(decls, sub, f, h)
    h.run_batch(stmt or '', f)
    outputs = []
    for (pname, col, _d, is_out), given in zip(decls, ordered_args(decls, sub)):
        if is_out and given is not None and given.output:
            outputs.append((given, col, f.vars[pname.lower()][1]))
    return outputs


@system_proc('sp_executesql')
def sp_executesql(h, call, f):
    ps = call.params
    stmt = ps[0].value if ps else ''
    decl = ps[1].value if len(ps) > 1 else None
    outputs = run_sql_with_params(h, stmt, decl, call, ps[2:], f)
    return (f.return_status or 0), outputs


@system_proc('sp_prepare')
def sp_prepare(h, call, f):
    ps = call.params
    if len(ps) < 3:
        raise SqlError(201, "Procedure or function 'sp_prepare' expects parameter '@stmt', which was not supplied.", 16, 4)
    handle = h.next_handle
    h.next_handle += 1
    h.prepared[handle] = (ps[1].value, ps[2].value)
    describe_prepared(h, ps[2].value, ps[1].value, f)
    return 0, [(ps[0], Column('', 'int'), handle)]


def describe_prepared(h, stmt, decl, f):
    """A prepared SELECT answers with its description and no rows."""
    text = (stmt or '').lstrip().lower()
    if not (text.startswith('select') or text.startswith('with')):
        return
    saved = h.options['fmtonly']
    h.options['fmtonly'] = True
    try:
        sub = Frame(in_proc=True)
        for name, col, _d, _o in parse_declarations(decl):
            sub.declare(name, col, None)
        h.run_batch(stmt, sub)
    finally:
        h.options['fmtonly'] = saved


@system_proc('sp_execute')
def sp_execute(h, call, f):
    ps = call.params
    if not ps:
        raise SqlError(201, "Procedure or function 'sp_execute' expects parameter '@handle', which was not supplied.", 16, 4)
    handle = ps[0].value
    if handle not in h.prepared:
        raise SqlError(8179, 'Could not find prepared statement with handle %s.' % handle, 16, 2)
    decl, stmt = h.prepared[handle]
    outputs = run_sql_with_params(h, stmt, decl, call, ps[1:], f)
    return 0, outputs


@system_proc('sp_prepexec')
def sp_prepexec(h, call, f):
    ps = call.params
    handle = h.next_handle
    h.next_handle += 1
    h.prepared[handle] = (ps[1].value, ps[2].value)
    outputs = run_sql_with_params(h, ps[2].value, ps[1].value, call, ps[3:], f)
    return 0, [(ps[0], Column('', 'int'), handle)] + outputs


@system_proc('sp_unprepare')
def sp_unprepare(h, call, f):
    handle = call.params[0].value if call.params else None
    if h.prepared.pop(handle, None) is None:
        raise SqlError(8179, 'Could not find prepared statement with handle %s.' % handle, 16, 2)
    return 0, []


# -- EXEC statements ---------------------------------------------------------

def literal_param(h, toks, frame):
    """An EXEC argument: literal, variable or DEFAULT -> (Column, value, variable)."""
    if len(toks) == 1:
        t = toks[0]
        if t.kind == 'var' and not t.text.startswith('@@'):
            col, v = frame.get(t.text)
            return col, v, t.text
        if t.kind == 'ident' and t.low == 'default':
            return None, None, None
    from .sqlmode import hint_for
    col = hint_for(toks, frame) or Column('', 'varchar', 8000)
    return col, h.value_of(toks, frame), None


def exec_statement(h, toks, frame):
    rest = toks[1:]
    status_target = None
    if len(rest) >= 2 and rest[0].kind == 'var' and rest[1].text == '=':
        status_target = rest[0].text
        rest = rest[2:]
    if rest and rest[0].text == '(':
        # EXEC ('dynamic sql')
        close = tsql.find_close(rest, 0)
        text = h.value_of(rest[1:close], frame)
        h.run_batch(str(text), Frame())
        return
    if not rest:
        raise SqlError(102, "Incorrect syntax near 'exec'.", 15)
    # Procedure name: a dotted chain, possibly with ;n.
    j = 1
    while j + 1 < len(rest) and rest[j].text == '.':
        j += 2 if rest[j + 1].text != '.' else 1
    name = ''.join(t.text for t in rest[:j])
    if j + 1 < len(rest) and rest[j].text == ';' and rest[j + 1].kind == 'num':
        name += ';' + rest[j + 1].text
        j += 2
    if rest[0].kind == 'var':
        name = str(frame.get(rest[0].text)[1])
    params = []
    args = rest[j:]
    if args and args[0].kind == 'ident' and args[0].low == 'with':
        args = []
    if args:
        for part in tsql.split_args(args):
            if not part:
                continue
            pname = ''
            if len(part) >= 2 and part[0].kind == 'var' and part[1].text == '=':
                pname = part[0].text
                part = part[2:]
            out = False
            if part and part[-1].kind == 'ident' and part[-1].low in ('output', 'out'):
                out = True
                part = part[:-1]
            col, value, var = literal_param(h, part, frame)
            p = Param(pname, out, col or Column('', 'int'), value, default=col is None)
            p.target = var if out else None
            params.append(p)
    call = Call(tsql.unquote_ident(tsql.Tok('ident', name, 0)), 0, params)
    call.status_target = status_target
    run_call(h, call, rpc=False, frame=frame)


SqlHandler.exec_statement = exec_statement

# The prepare family with its server-wide handle bookkeeping (prepared.py)
# takes the place of the plain forms above.
from . import prepared  # noqa: E402,F401
from . import cursors  # noqa: E402,F401  (the sp_cursor family)
