"""How the driver reads statement text, through the driver against the
emulator's request log: literals ('..' with '', N'..'), quoted and bracketed
names ("" and ]]), -- comments ended by CR, LF or CR LF, nested /* */
comments, both escape forms and markers.

The cases: a comment's line end before a marker written as a literal (TDS 4.2
direct and SQL_NOSCAN_ON, TDS 7.0 parameter arrays sent as one batch); the
date/time rewrite after a long-form escape; procedure calls with comments
among their arguments; a prepared statement after a describe batch that
failed on TDS 4.2. Then a generated property test: seeded texts from a
grammar of those tokens, sent through SQLNativeSql, direct, prepared,
NOSCAN and parameter arrays on TDS 7.0 and 4.2, where every literal, name
and comment must arrive unchanged, SQLNumParams must count the markers
outside them, and each escape outside them must arrive as it is translated
on its own."""

import ast
import os
import random
import unittest

from emulator_fixture import Emulator, ensure_odbc_ini
import odbc_ctypes as odbc

SQL_ATTR_NOSCAN, SQL_NOSCAN_ON = 2, 1

SERVERS = {
    '7.0': (),
    '4.2': ('--refuse-login7', '--version', '4.2'),
}


def driver_connection_string(emu):
    return 'DRIVER={marl27};ADDRESS=127.0.0.1,%d;UID=sa;PWD=pw;' % emu.port


def sent_texts(lines):
    """The statement texts in request log lines: each batch's text and every
    text value of each RPC."""
    out = []
    for line in lines:
        head, _, rest = line.partition('] ')
        if rest.startswith('batch '):
            out.append(ast.literal_eval(rest[len('batch '):]))
        elif rest.startswith('rpc '):
            _, _, params = rest[len('rpc '):].partition(' ')
            try:
                values = ast.literal_eval(params)
            except (ValueError, SyntaxError):
                continue
            out.extend(v[2] for v in values if isinstance(v[2], str))
    return out


class Server:
    """An emulator with a table t (id int) and a connection to it."""

    def __init__(self, case, server):
        ensure_odbc_ini()
        self.server = server
        self.emu = Emulator(*SERVERS[server], log=True)
        self.emu.start()
        case.addCleanup(self.emu.stop)
        self.conn = odbc.Connection(driver_connection_string(self.emu))
        case.addCleanup(self.conn.close)
        self.run('create table t (id int)')

    def run(self, sql):
        s = self.conn.statement()
        try:
            s.execute(sql)
            s.drain()
        finally:
            s.close()

    def ids(self):
        s = self.conn.statement()
        try:
            s.execute('select id from t order by id')
            return [int(r[0]) for r in s.fetch_all_text()]
        finally:
            s.close()

    def fill(self, ids):
        self.run('delete from t')
        for i in ids:
            self.run('insert into t values (%d)' % i)

    def mark(self):
        return len(self.emu.requests())

    def sent_since(self, mark):
        return sent_texts(self.emu.requests()[mark:])


@unittest.skipUnless(os.environ.get('ODBCSYSINI'), 'needs the build tree ini files')
class CommentBeforeMarkerTest(unittest.TestCase):
    """A comma in a -- comment before a marker stays in the comment, and
    the comment's line end stays: the value is the server's, not the
    comment's."""

    TEXT = 'DELETE FROM t WHERE id IN (1, -- first,\n?, -- second\n3)'

    def check(self, server, noscan=False, values=(2,)):
        srv = Server(self, server)
        srv.fill([1, 2, 3, 4, 5])
        mark = srv.mark()
        s = srv.conn.statement()
        try:
            if noscan:
                s.set_attr(SQL_ATTR_NOSCAN, SQL_NOSCAN_ON)
            if len(values) > 1:
                s.bind_int_array(1, list(values))
            else:
                s.bind_int(1, value=values[0])
            s.execute(self.TEXT)
            s.drain()
        finally:
            s.close()
        sent = '\n'.join(srv.sent_since(mark))
        expected = sorted(set([1, 2, 3, 4, 5]) - {1, 3} - set(values))
        self.assertEqual(expected, srv.ids(), sent)
        # The comment arrives whole, its line end included; the value (or,
        # on TDS 7.0 with one set, the parameter standing for it) follows.
        self.assertIn('-- first,\n', sent)
        self.assertIn(', -- second\n3)', sent)

    def test_tds42_direct(self):
        self.check('4.2')

    def test_tds42_noscan(self):
        self.check('4.2', noscan=True)

    def test_tds70_noscan(self):
        self.check('7.0', noscan=True)

    def test_tds70_parameter_array(self):
        self.check('7.0', values=(2, 4))

    def test_tds42_parameter_array(self):
        self.check('4.2', values=(2, 4))

    def test_comma_in_comment_before_a_select_item(self):
        for server in ('4.2', '7.0'):
            with self.subTest(server=server):
                srv = Server(self, server)
                s = srv.conn.statement()
                try:
                    s.set_attr(SQL_ATTR_NOSCAN, SQL_NOSCAN_ON)
                    s.bind_int(1, value=7)
                    s.execute('select 1 as a, --c ,\n? as b')
                    self.assertEqual([['1', '7']], s.fetch_all_text())
                finally:
                    s.close()


@unittest.skipUnless(os.environ.get('ODBCSYSINI'), 'needs the build tree ini files')
class LongFormBeforeTimestampTest(unittest.TestCase):
    """A long-form escape is an escape to the date/time rewrite as to the
    translation: a {ts} after it on its line (or inside it) is rewritten on
    versions 10 and 15."""

    def test_timestamp_after_and_inside_a_long_form(self):
        for version in ('10.0', '15.0'):
            with self.subTest(version=version):
                emu = Emulator('--version', version, log=True)
                emu.start()
                self.addCleanup(emu.stop)
                conn = odbc.Connection(driver_connection_string(emu))
                self.addCleanup(conn.close)
                s = conn.statement()
                s.execute('create table d (k int, a datetime, b datetime, s varchar(10))')
                s.close()
                mark = len(emu.requests())
                s = conn.statement()
                s.execute("insert into d (k, s, a, b) values (1, "
                          "--(*vendor(Microsoft),product(ODBC) fn ucase('b') *)--, {ts '2024-02-03 10:20:30'}, "
                          "--(*vendor(Microsoft),product(ODBC) ts '2024-03-04 11:21:31' *)--)")
                s.close()
                sent = '\n'.join(sent_texts(emu.requests()[mark:]))
                self.assertIn("'20240203 10:20:30'", sent)
                self.assertIn("'20240304 11:21:31'", sent)
                s = conn.statement()
                s.execute('select s, a, b from d where k = 1')
                self.assertEqual([['B', '2024-02-03 10:20:30.000', '2024-03-04 11:21:31.000']], s.fetch_all_text())
                s.close()


@unittest.skipUnless(os.environ.get('ODBCSYSINI'), 'needs the build tree ini files')
class CallWithCommentsTest(unittest.TestCase):
    """Comments among the arguments of a {call}: the procedure receives
    the values, by RPC and (where a NULL argument sends the call as text on
    TDS 4.2) by text, direct and prepared."""

    CASES = [
        # text, values of the markers after the return value, what p returns
        ("{?=call p('a','b', ? /* x */)}", ['M'], 'a|b|M'),
        ("{?=call p('a','b', ?/* x */)}", ['M'], 'a|b|M'),
        ("{?=call p('a','b', ?-- x\n)}", ['M'], 'a|b|M'),
        ("{?=call p(? /* x */, 'b', ?)}", ['M', 'Q'], 'M|b|Q'),
        ("{call p('a' -- x\n, 'b', 'c')}", [], 'a|b|c'),
        ("{call p('a','b','c' /* x */)}", [], 'a|b|c'),
        ("{call p(/* x */ 'a', ? -- y\r\n, 'c' /* z /* nested */ */)}", ['M'], 'a|M|c'),
        # A NULL argument: the call goes as text on TDS 4.2.
        ("{?=call p(null, 'b', ? /* x */)}", ['M'], '|b|M'),
        ("{?=call p(null, 'b', ?-- x\n)}", ['M'], '|b|M'),
        ("{?=call p(null, ? /* x */, 'c')}", ['M'], '|M|c'),
        ("{call p(null, 'b' -- x\n, ?)}", ['M'], '|b|M'),
    ]

    def test_calls(self):
        for server in SERVERS:
            srv = Server(self, server)
            srv.run("create procedure p @a varchar(10), @b varchar(10), @c varchar(10) as "
                    "select isnull(@a, '') + '|' + @b + '|' + @c")
            for text, values, want in self.CASES:
                for prepared in (False, True):
                    with self.subTest(server=server, text=text, prepared=prepared):
                        mark = srv.mark()
                        s = srv.conn.statement()
                        try:
                            number = 1
                            if text.startswith('{?='):
                                s.bind_int(1, io=odbc.SQL_PARAM_OUTPUT)
                                number = 2
                            for i, v in enumerate(values):
                                s.bind_text(number + i, value=v)
                            if prepared:
                                s.prepare(text)
                                s.execute_prepared()
                            else:
                                s.execute(text)
                            rows = s.fetch_all_text()
                        except odbc.OdbcError as e:
                            rows = str(e)
                        finally:
                            s.close()
                        self.assertEqual([[want]], rows, srv.sent_since(mark))


@unittest.skipUnless(os.environ.get('ODBCSYSINI'), 'needs the build tree ini files')
class FailedDescribeTest(unittest.TestCase):
    """TDS 4.2: after a describe batch that fails, the session runs
    statements again: the next statements store their rows."""

    def test_prepared_insert_after_a_failed_describe(self):
        srv = Server(self, '4.2')
        # Without procedures for prepared statements every one is checked
        # by the describe batch, and later ones run as batches.
        srv.conn.close()
        srv.conn = odbc.Connection(driver_connection_string(srv.emu) + 'UseProcForPrepare=0;')
        # An error that keeps the batch from its own switch back: the IF's
        # condition fails, and the switch back is the IF's body.
        bad = srv.conn.statement()
        try:
            with self.assertRaises(odbc.OdbcError):
                bad.prepare('if (select count(*) from nosuch) = 1')
        finally:
            bad.close()
        srv.run('insert into t values (41)')
        s = srv.conn.statement()
        try:
            s.prepare('insert into t values (?)')
            s.bind_int(1, value=42)
            s.execute_prepared()
        finally:
            s.close()
        self.assertEqual([41, 42], srv.ids())


# --- generated texts ---------------------------------------------------------

CONTENT = ['a', ' ', '?', '{', '}', ',', "''", '--', '/', '*', '(', ')', 'fn', 'ts', 'x', '\t', ':', ';']


def content(rng, forbid=''):
    units = [rng.choice(CONTENT) for _ in range(rng.randint(0, 6))]
    return ''.join(u for u in units if not any(f in u for f in forbid))


def gen_string(rng):
    body = content(rng)
    return (rng.choice(['', 'N'])) + "'" + body + "'"


def gen_name(rng):
    # Never empty (the server refuses an empty name); '*' and '/' left out
    # as the emulator's SQLite refuses them in a column name.
    body = content(rng, "'*/") or 'n'
    if rng.random() < 0.5:
        return '[' + body.replace(']', ']]') + rng.choice(['', ']]']) + ']'
    return '"' + body.replace('"', '""') + rng.choice(['', '""']) + '"'


def gen_comment(rng):
    if rng.random() < 0.5:
        body = content(rng, '\r\n')
        if rng.random() < 0.5:
            body += ','  # a comma that must stay in the comment
        return '--' + body + rng.choice(['\n', '\r', '\r\n'])
    body = content(rng).replace('/*', '/ *').replace('*/', '* /')
    if body.endswith('/') or body.endswith('*'):
        body += ' '
    if rng.random() < 0.5:
        body = body + '/* ' + content(rng).replace('/*', '/ *').replace('*/', '* /').rstrip('/*') + ' */'
    return '/*' + body + '*/'


ESCAPES = [
    "{fn ucase('b')}",
    "{fn concat('a{', '}b')}",
    "{d '2024-02-03'}",
    "{ fn lcase('Q') }",
    "--(*vendor(Microsoft),product(ODBC) fn ucase('c') *)--",
    # Closings inside a comment of the body do not end the escape.
    "{fn concat('a', /* } [*)--] */ 'b')}",
    "--(*vendor(Microsoft),product(ODBC) fn concat('d' /* *)-- } */, 'e') *)--",
    "--(*vendor(Microsoft),product(ODBC) fn lcase('F' -- *)-- }\n) *)--",
]


def gen_trivia(rng):
    pieces = []
    for _ in range(rng.randint(0, 2)):
        r = rng.random()
        if r < 0.4:
            pieces.append(('blank', rng.choice([' ', '  ', '\t', '\n', '\r\n'])))
        else:
            pieces.append(('opaque', gen_comment(rng)))
    return pieces


def gen_statement(rng):
    """A select list of literals, markers, numbers and escapes with blanks
    and comments between: a list of (kind, text) pieces. Kinds: opaque
    (strings, names, comments), escape, marker, text."""
    pieces = [('text', 'select ')]
    for k in range(rng.randint(1, 5)):
        if k:
            pieces += gen_trivia(rng)
            pieces.append(('text', ','))
        pieces += gen_trivia(rng)
        r = rng.random()
        if r < 0.3:
            pieces.append(('opaque', gen_string(rng)))
        elif r < 0.55:
            pieces.append(('marker', '?'))
        elif r < 0.7:
            pieces.append(('text', str(rng.randint(0, 99))))
        else:
            pieces.append(('escape', rng.choice(ESCAPES)))
        if rng.random() < 0.3:
            # A name as the item's alias; a long form must not end the line
            # with its "--" before it.
            pieces.append(('text', ' as '))
            pieces.append(('opaque', gen_name(rng)))
        pieces += gen_trivia(rng)
    pieces.append(('text', ' '))
    return pieces


def in_order(fragments, sent):
    """Whether the fragments occur in sent in order, without overlap; the
    first missing one otherwise."""
    at = 0
    for f in fragments:
        found = sent.find(f, at)
        if found < 0:
            return f
        at = found + len(f)
    return None


@unittest.skipUnless(os.environ.get('ODBCSYSINI'), 'needs the build tree ini files')
class GeneratedTextTest(unittest.TestCase):
    """Seeded: MARL_TEXT_SEED picks another seed, MARL_TEXT_COUNT the number
    of texts per server."""

    SEED = int(os.environ.get('MARL_TEXT_SEED', '20261218'))
    COUNT = int(os.environ.get('MARL_TEXT_COUNT', '150'))

    def run_one(self, srv, pieces, native, mode):
        text = ''.join(t for _, t in pieces)
        markers = sum(1 for k, _ in pieces if k == 'marker')
        noscan = mode == 'noscan'
        fragments = []
        for kind, t in pieces:
            if kind == 'opaque':
                fragments.append(t)
            elif kind == 'escape':
                fragments.append(t if noscan else native[t])
        mark = srv.mark()
        s = srv.conn.statement()
        error = None
        try:
            if noscan:
                s.set_attr(SQL_ATTR_NOSCAN, SQL_NOSCAN_ON)
            if mode == 'array' and markers:
                for m in range(1, markers + 1):
                    s.bind_int_array(m, [m, m + 100])
            else:
                for m in range(1, markers + 1):
                    s.bind_int(m, value=m)
            if mode == 'prepared':
                s.prepare(text)
                self.assertEqual(markers, s.num_params(), text)
                s.execute_prepared()
            else:
                s.execute(text)
            s.drain()
        except odbc.OdbcError as e:
            error = str(e)
        finally:
            s.close()
        sent = '\n'.join(srv.sent_since(mark))
        missing = in_order(fragments, sent)
        self.assertIsNone(missing, 'text %r (%s): %r not sent in order; sent %r; error %s' %
                          (text, mode, missing, sent, error))
        # Without scanning, the long form is the line comment the server
        # reads: the statement may then fail, its text sent as written.
        if not (noscan and any(t.startswith('--(*') for k, t in pieces if k == 'escape')):
            self.assertIsNone(error, 'text %r (%s); sent %r' % (text, mode, sent))

    def check(self, server):
        srv = Server(self, server)
        native = {e: srv.conn.native_sql(e) for e in ESCAPES}
        rng = random.Random('%d %s' % (self.SEED, server))
        for n in range(self.COUNT):
            pieces = gen_statement(rng)
            text = ''.join(t for _, t in pieces)
            with self.subTest(server=server, n=n, text=text):
                # SQLNativeSql: the same fragments, in order.
                fragments = [t if k == 'opaque' else native[t] for k, t in pieces if k in ('opaque', 'escape')]
                nsql = srv.conn.native_sql(text)
                self.assertIsNone(in_order(fragments, nsql), 'native %r of %r' % (nsql, text))
                for mode in ('direct', 'prepared', 'noscan', 'array'):
                    self.run_one(srv, pieces, native, mode)

    def test_tds70(self):
        self.check('7.0')

    def test_tds42(self):
        self.check('4.2')


if __name__ == '__main__':
    unittest.main()
