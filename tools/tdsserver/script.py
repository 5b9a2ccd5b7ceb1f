"""Scripted mode: requests are matched against rules and answered with the
exact reply a rule gives, for fault handling, time-out, cancel and
old-server tests.

A script is JSON (or a Python file defining SCRIPT = {...}, whose replies may
also be callables `fn(writer, request_text)`):

    {
      "default": "sql",                # unmatched requests: "sql" or "error"
      "login": {"tds7": RULE, "tds42": RULE},   # optional login replies
      "rules": [RULE, ...]
    }

RULE:
    "match":  {"type": "query"|"rpc"|"attention"|"bulk"|"ignored"|"any",
               "contains": "...", "regex": "...", "equals": "...", "proc": "name"}
              ("ignored": a request the client abandoned with the ignore
              bit; without a rule for it, it is answered with a DONE)
    "reply":  [TOKEN, ...]       tokens built for the connection's version
    "raw":    "hex"              bytes appended after the tokens
    "delay":  seconds before answering (an attention cuts it short)
    "split":  [offsets]          reply packets cut at these payload offsets
    "packet_type": 4             packet type to send (e.g. 11 or 99)
    "packet_size": n             largest packet for this reply
    "oversize": n                claim n as the length of the first packet
    "truncate": n                send only the first n payload bytes, then EOM
    "drop": "before"|n           close the connection before replying, or after
                                 n payload bytes
    "times": n                   rule used at most n times (default: always)
    "hold": [n...]               the reply is cut after its first n tokens (of
                                 "reply"; 0: before any); there it prints `held` and
                                 sends no more until a line `release` arrives on
                                 standard input (an attention cuts the wait short
                                 and is answered; after 30 s it goes on by itself);
                                 it prints `sent` once the whole reply is out
    "hold_bytes": [n...]         as "hold", at these payload offsets (inside a
                                 value too)
    "hang": true                 never answer: the request, and whatever follows
                                 it (attentions too), is read and ignored until
                                 the client closes
    "hang": "after"              as true, after the reply's tokens went out
                                 without end of message: a server that stops
                                 in the middle of a result
    "forever": [TOKEN, ...]      after the reply (then sent without end of
                                 message), these tokens again and again, as
                                 many to a packet as fit, never ending the
                                 message; [] sends header-only packets. Input
                                 (attentions too) is not read: a server that
                                 never stops, until the client closes
    "then_sql": true             run the request in SQL mode after the tokens;
                                 with "hold": [0] the whole answer waits for
                                 `release` (then `sent` once it is out)

TOKEN: {"columns": [COL...]}, {"row": [v...]}, {"rows": [[v...]...]},
    {"done"|"doneproc"|"doneinproc": {"status": s, "cmd": c, "count": n}},
    {"error"|"info": {"number": n, "text": t, "class": c, "state": s,
                      "proc": p, "line": l}},
    {"envchange": {"type": t, "new": v, "old": v}}, {"returnstatus": n},
    {"returnvalue": {"name": "", "column": COL, "value": v, "status": 1}},
    {"order": [n...]}, {"tabname": [name...]}, {"colinfo": [[col, tab, status, base]...]},
    {"altmetadata": {"id": n, "by": [col...], "columns": [[op, operand, COL]...]}},
    {"altrow": {"id": n, "columns": [COL...], "values": [v...]}},
    {"loginack": {"program": name, "version": [major, minor, build]}},
    {"raw": "hex"}
COL: {"name": "a", "type": "int", "length": n, "precision": p, "scale": s,
      "nullable": true, "usertype": u}
A value {"hex": "..."} is binary.
"""

import json
import re

from . import wire
from .connection import Closed
from .sqltypes import Column


def _value(v):
    if isinstance(v, dict) and 'hex' in v:
        return bytes.fromhex(v['hex'])
    return v


def _column(spec):
    return Column(spec.get('name', ''), spec.get('type', 'int'), spec.get('length'), spec.get('precision'),
                  spec.get('scale'), spec.get('nullable', True), spec.get('usertype'), spec.get('identity', False),
                  spec.get('table', ''))


def build_tokens(w, tokens, state, request_text=''):
    """Appends the tokens of a reply to a TokenWriter; with a list in
    state['ends'], the payload offset behind each token goes there."""
    for tok in tokens:
        _build_token(w, tok, state, request_text)
        if 'ends' in state:
            state['ends'].append(len(w.buf))


def _build_token(w, tok, state, request_text):
    if callable(tok):
        tok(w, request_text)
        return
    (kind, arg), = tok.items()
    if kind == 'columns':
        state['cols'] = [_column(c) for c in arg]
        w.columns(state['cols'])
    elif kind == 'row':
        w.row(state['cols'], [_value(v) for v in arg])
    elif kind == 'rows':
        for r in arg:
            w.row(state['cols'], [_value(v) for v in r])
    elif kind in ('done', 'doneproc', 'doneinproc'):
        code = {'done': wire.TOK_DONE, 'doneproc': wire.TOK_DONEPROC, 'doneinproc': wire.TOK_DONEINPROC}[kind]
        w.done(arg.get('status', 0), arg.get('cmd', 0), arg.get('count', 0), code)
    elif kind in ('error', 'info'):
        w.message(arg.get('number', 50000), arg.get('text', ''), arg.get('class', 16 if kind == 'error' else 0),
                  arg.get('state', 1), arg.get('server', 'MARLEMU'), arg.get('proc', ''), arg.get('line', 1),
                  info=kind == 'info')
    elif kind == 'envchange':
        w.envchange(arg['type'], str(arg.get('new', '')), str(arg.get('old', '')))
    elif kind == 'returnstatus':
        w.returnstatus(arg)
    elif kind == 'returnvalue':
        w.returnvalue(arg.get('name', ''), _column(arg.get('column', {})), _value(arg.get('value')),
                      arg.get('status', 1))
    elif kind == 'order':
        w.order(arg)
    elif kind == 'tabname':
        w.tabname(arg)
    elif kind == 'colinfo':
        w.colinfo([tuple(e) + (None,) * (4 - len(e)) for e in arg])
    elif kind == 'altmetadata':
        aggs = [(op, operand, _column(c)) for op, operand, c in arg['columns']]
        state.setdefault('alt', {})[arg['id']] = [a[2] for a in aggs]
        w.altmetadata(arg['id'], arg.get('by', []), aggs)
    elif kind == 'altrow':
        cols = [_column(c) for c in arg['columns']] if 'columns' in arg else state['alt'][arg['id']]
        w.altrow(arg['id'], cols, [_value(v) for v in arg['values']])
    elif kind == 'loginack':
        major, minor, build = arg.get('version', [9, 0, 1399])
        w.loginack(arg.get('program', 'Microsoft SQL Server'), major, minor, build)
    elif kind == 'raw':
        w.raw(bytes.fromhex(arg))
    else:
        raise ValueError('unknown token kind in script: %r' % kind)


class Rule:
    def __init__(self, spec):
        self.spec = spec
        m = spec.get('match', {})
        self.type = m.get('type', 'any')
        self.contains = m.get('contains')
        self.regex = re.compile(m['regex'], re.I | re.S) if 'regex' in m else None
        self.equals = m.get('equals')
        self.proc = m.get('proc')
        self.times = spec.get('times')

    def matches(self, kind, text, procs):
        if self.times is not None and self.times <= 0:
            return False
        if self.type != 'any' and self.type != kind:
            return False
        if self.contains is not None and self.contains.lower() not in text.lower():
            return False
        if self.equals is not None and self.equals.strip().lower() != text.strip().lower():
            return False
        if self.regex is not None and not self.regex.search(text):
            return False
        if self.proc is not None and self.proc.lower() not in [p.lower() for p in procs]:
            return False
        return True


class Script:
    def __init__(self, spec):
        self.spec = spec
        self.rules = [Rule(r) for r in spec.get('rules', [])]
        self.default = spec.get('default', 'sql')
        self.login_reply = spec.get('login')

    @classmethod
    def load(cls, path):
        if path.endswith('.py'):
            ns = {}
            with open(path) as fh:
                exec(compile(fh.read(), path, 'exec'), ns)
            return cls(ns['SCRIPT'])
        with open(path) as fh:
            return cls(json.load(fh))

    def find(self, kind, text, procs):
        for r in self.rules:
            if r.matches(kind, text, procs):
                if r.times is not None:
                    r.times -= 1
                return r
        return None

    def send_login_reply(self, session, li):
        """Answers a login with the script's reply for that login version.
        Returns True when the session should go on serving requests."""
        key = 'tds7' if li.tds7 else 'tds42'
        spec = self.login_reply.get(key)
        if spec is None:
            size = session.negotiate_packet_size(li)
            w = wire.TokenWriter(session.flavour)
            session.login_reply(w, li, size)
            for p in wire.split_packets(w.bytes(), session.packet_size):
                session.conn.send(p)
            session.packet_size = size
            return True
        rule = Rule(spec)
        send_rule(session, rule, '', wire.TokenWriter(session.flavour))
        if spec.get('packet_size_after'):
            session.packet_size = spec['packet_size_after']
        return not spec.get('close', False)


def send_rule(session, rule, text, w):
    spec = rule.spec
    conn = session.conn
    if spec.get('delay'):
        conn.wait(spec['delay'])
    if spec.get('drop') == 'before':
        raise Closed()
    hang_after = spec.get('hang') == 'after'
    if spec.get('hang') and not hang_after:
        conn.ignore_input()
    token_state = {'ends': []}
    build_tokens(w, spec.get('reply', []), token_state, text)
    if spec.get('raw'):
        w.raw(bytes.fromhex(spec['raw']))
    payload = w.bytes()
    if 'truncate' in spec:
        payload = payload[:spec['truncate']]
    drop_after = spec.get('drop') if isinstance(spec.get('drop'), int) else None
    if drop_after is not None:
        payload = payload[:drop_after]
    ptype = spec.get('packet_type', wire.PKT_REPLY)
    size = spec.get('packet_size', session.packet_size)
    ends = token_state['ends']
    holds = set(ends[n - 1] if n > 0 else 0 for n in spec.get('hold', []) if 0 <= n <= len(ends))
    holds |= set(n for n in spec.get('hold_bytes', []) if 0 <= n < len(payload))
    cuts = sorted(set(spec.get('split', [])) | holds)
    pieces = []
    held_before = set()  # indexes of the pieces a hold comes before
    start = 0
    for c in cuts + [len(payload)]:
        if c <= start and c != len(payload):
            continue
        if start in holds:
            held_before.add(len(pieces))
        seg = payload[start:c]
        room = size - 8
        while len(seg) > room:
            pieces.append(seg[:room])
            seg = seg[room:]
        pieces.append(seg)
        start = c
    if not pieces:
        pieces = [b'']
    forever = spec.get('forever')
    number = 1
    for k, piece in enumerate(pieces):
        if k in held_before:
            session.server.hold(conn)
        last = k == len(pieces) - 1
        status = wire.STATUS_EOM if last and drop_after is None and forever is None and not hang_after else 0
        length = len(piece) + 8
        if k == 0 and spec.get('oversize'):
            length = spec['oversize']
        conn.send(wire.HEADER.pack(ptype, status, length & 0xFFFF, 0, number & 0xFF, 0) + piece)
        number += 1
    if held_before:
        session.server.announce('sent')
    if drop_after is not None:
        raise Closed()
    if hang_after:
        conn.ignore_input()
    if forever is not None:
        _send_forever(conn, forever, token_state, text, ptype, size, number, session.flavour)


def _send_forever(conn, tokens, token_state, text, ptype, size, number, flavour):
    """Sends the tokens over and over, never ending the message; returns
    only by Closed, once the client has gone."""
    w = wire.TokenWriter(flavour)
    build_tokens(w, tokens, {k: v for k, v in token_state.items() if k != 'ends'}, text)
    unit = w.bytes()
    room = size - 8
    payload = unit * max(1, room // len(unit)) if unit else b''
    pieces = [payload[i:i + room] for i in range(0, len(payload), room)] or [b'']
    while True:
        burst = bytearray()
        for _ in range(64 if not unit else 1):
            for piece in pieces:
                burst += wire.HEADER.pack(ptype, 0, len(piece) + 8, 0, number & 0xFF, 0) + piece
                number += 1
        conn.send(bytes(burst))


class ScriptHandler:
    """Answers requests from the script; unmatched ones go to SQL mode."""

    def __init__(self, session, script):
        self.session = session
        self.script = script
        self.sql = None

    def sql_handler(self):
        if self.sql is None:
            from .sqlmode import SqlHandler
            self.sql = SqlHandler(self.session)
        return self.sql

    def close(self):
        if self.sql is not None:
            self.sql.close()

    def describe(self, msg):
        f = self.session.flavour
        if msg.type == wire.PKT_QUERY:
            text = msg.payload.decode('utf-16-le', 'replace') if f.tds7 else msg.payload.decode(f.codec, 'replace')
            return 'query', text, []
        if msg.type == wire.PKT_RPC:
            from .rpc import parse_rpc
            try:
                calls = parse_rpc(msg.payload, f)
            except (ValueError, UnicodeDecodeError):
                calls = []
            return 'rpc', ' '.join(c.name for c in calls), [c.name for c in calls]
        if msg.type == wire.PKT_ATTENTION:
            return 'attention', '', []
        if msg.type == wire.PKT_BULK:
            return 'bulk', '', []
        return 'other', '', []

    def handle_attention(self):
        rule = self.script.find('attention', '', [])
        if rule is None:
            return False
        send_rule(self.session, rule, '', wire.TokenWriter(self.session.flavour))
        return True

    def handle_ignored(self):
        # Only a rule written for it: an "any" rule keeps its old meaning.
        rule = next((r for r in self.script.rules if r.type == 'ignored' and r.matches('ignored', '', [])), None)
        if rule is None:
            return False
        if rule.times is not None:
            rule.times -= 1
        send_rule(self.session, rule, '', wire.TokenWriter(self.session.flavour))
        return True

    def handle(self, msg, stream):
        kind, text, procs = self.describe(msg)
        self.session.log('scripted', kind, repr(text))
        rule = self.script.find(kind, text, procs)
        if rule is None:
            if self.script.default == 'sql':
                return self.sql_handler().handle(msg, stream)
            stream.w.message(50000, 'No scripted reply for this request.', 16, 1, 'MARLEMU')
            stream.w.done(wire.DONE_ERROR)
            return
        if rule.spec.get('then_sql'):
            held = 0 in rule.spec.get('hold', [])
            if held:
                # Nothing of the answer goes out before the test's `release`.
                self.session.server.hold(self.session.conn)
            build_tokens(stream.w, rule.spec.get('reply', []), {}, text)
            result = self.sql_handler().handle(msg, stream)
            if held:
                stream.finish()
                self.session.server.announce('sent')
            return result
        send_rule(self.session, rule, text, wire.TokenWriter(self.session.flavour))
        stream.finished = True
