"""Date and time escapes in statement text, through the driver against the
emulator: one table of statement texts run on servers of versions 9, 10 and
15 and on TDS 4.2, executed directly and prepared, under the date orders mdy
and dmy and the language british, with SQL_ATTR_NOSCAN off and on. For each
run the test compares what the driver sent (the emulator's request log) and
what was stored (read back through a second connection).

What must hold everywhere: text inside strings, quoted or bracketed names
and comments is never changed; an escape reaches the server as a value of
its fixed form or as the escape it is, or is refused with nothing sent,
never as text the session's date order reads; a time escape stored as a
timestamp gets the current date on every version; with SQL_NOSCAN_ON no
escape changes."""

import datetime
import os
import unittest

from emulator_fixture import Emulator, ensure_odbc_ini
import odbc_ctypes as odbc

SQL_ATTR_NOSCAN, SQL_NOSCAN_OFF, SQL_NOSCAN_ON = 2, 0, 1

SERVERS = {
    '9': ('--version', '9.0'),
    '10': ('--version', '10.0'),
    '15': ('--version', '15.0'),
    '4.2': ('--refuse-login7', '--version', '4.2'),
}
ORDERS = ('set dateformat mdy', 'set dateformat dmy', 'set language british')
REFUSED = 'refused'
TODAY = 'TODAY'  # stands for the current date in expected values


def group(server):
    return {'9': 'old', '10': 'new', '15': 'new', '4.2': '42'}[server]


# Each case: name, statement text (K is the row key), the column read back
# (from t unless qualified), the value stored (as the driver reads it as
# text; REFUSED: the statement fails and stores nothing), and what the sent
# request must hold, by server group ('new' 10 and 15, 'old' 9, '42'
# TDS 4.2; a leading '!' means it must not hold it). Groups a case leaves
# out are not looked at for the sent text; 'servers' limits a case.
CASES = [
    # Valid forms: the rewrite (10, 15) writes the unseparated form.
    dict(name='timestamp', text="insert into t (k, a) values (K, {ts '2024-02-03 10:20:30'})",
         column='a', stored='2024-02-03 10:20:30.000',
         sent={'new': "'20240203 10:20:30'", 'old': "{ts '2024-02-03 10:20:30'}",
               '42': "!2024-02-03 10"}),
    dict(name='spacing and case', text="insert into t (k, a) values (K, {  TS\n'2024-02-03 10:20:30.5' } )",
         column='a', stored='2024-02-03 10:20:30.500', sent={'new': "'20240203 10:20:30.5'"}),
    dict(name='seven fraction digits', text="insert into t (k, d) values (K, {ts '2024-02-03 10:20:30.1234567'})",
         column='d', stored='2024-02-03 10:20:30.1234567', servers=('9', '10', '15'),
         sent={'new': "'20240203 10:20:30.1234567'"}),
    dict(name='date', text="insert into t (k, a) values (K, {d '2024-02-03'})",
         column='a', stored='2024-02-03 00:00:00.000', sent={'new': "{d '2024-02-03'}"}),
    # Escapes inside strings, names and comments are text.
    dict(name='escape in a string', text="insert into t (k, s) values (K, 'x{t ''10:20:30''}y')",
         column='s', stored="x{t '10:20:30'}y"),
    dict(name='apostrophe in a bracketed name',
         text="insert into t (k, [it's], s) values (K, 'x{t ', '}')",
         column="[it's], s", stored=['x{t ', '}'], sent={'new': "'x{t ', '}'", 'old': "'x{t ', '}'"}),
    dict(name='quotes after a bracketed name',
         text="insert into t (k, [it's], s) values (K, 'a{t ''', ''' }b')",
         column="[it's], s", stored=["a{t '", "' }b"]),
    dict(name='escape in a bracketed name', text="insert into u (k, [c{t '10:20:30'}]) values (K, 7)",
         column='u.*', stored=['K', '7'], sent={'new': "[c{t '10:20:30'}]", 'old': "[c{t '10:20:30'}]"}),
    dict(name='nested comments',
         text="insert into t (k, s) /* {t '10:20:30'} /* {t '1' } */ {ts '2' } */ values (K, 'c')"
              " -- {t '10:20:30'}",
         column='s', stored='c', sent={'new': "/* {t '10:20:30'} /* {t '1' } */ {ts '2' } */"}),
    # Forms no rewrite reads: the escape as it is, or refused; never 2 March.
    dict(name='timestamp without a time', text="insert into t (k, a) values (K, {ts '2024-02-03'})",
         column='a', stored=(REFUSED, '2024-02-03 00:00:00.000'),
         sent={'new': "{ts '2024-02-03'}", 'old': "{ts '2024-02-03'}", '42': '!2024-02-03'}),
    dict(name='one-digit month and day', text="insert into t (k, a) values (K, {ts '2024-2-3 10:20:30'})",
         column='a', stored=(REFUSED, '2024-02-03 10:20:30.000'),
         sent={'new': "{ts '2024-2-3 10:20:30'}", 'old': "{ts '2024-2-3 10:20:30'}", '42': '!2024-2-3'}),
    dict(name='no seconds', text="insert into t (k, a) values (K, {ts '2024-02-03 10:20'})",
         column='a', stored=(REFUSED, '2024-02-03 10:20:00.000'),
         sent={'new': "{ts '2024-02-03 10:20'}", 'old': "{ts '2024-02-03 10:20'}", '42': '!2024-02-03'}),
    # A time stored as a timestamp has the current date.
    dict(name='time', text="insert into t (k, a) values (K, {t '10:20:30'})",
         column='a', stored=TODAY + ' 10:20:30.000', sent={'new': "'" + TODAY.replace('-', '') + " 10:20:30'"}),
    dict(name='time in a call', text="{call p(K, {t '10:20:30'})}",
         column='a', stored=TODAY + ' 10:20:30.000'),
    dict(name='timestamp in a call', text="{call p(K, {ts '2024-02-03 10:20:30'})}",
         column='a', stored='2024-02-03 10:20:30.000'),
]

# With SQL_NOSCAN_ON every escape goes as written.
NOSCAN_CASES = [
    dict(name='noscan timestamp', text="insert into t (k, a, s) values (K, {ts '2024-02-03 10:20:30.123'}, 'x')",
         column='a', stored='2024-02-03 10:20:30.123',
         sent={'new': "{ts '2024-02-03 10:20:30.123'}", 'old': "{ts '2024-02-03 10:20:30.123'}",
               '42': "{ts '2024-02-03 10:20:30.123'}"}),
    dict(name='noscan time', text="insert into t (k, a) values (K, {t '10:20:30'})",
         column='a', stored=TODAY + ' 10:20:30.000',
         sent={'new': "{t '10:20:30'}", 'old': "{t '10:20:30'}", '42': "{t '10:20:30'}"}),
    dict(name='noscan function', text="insert into t (k, s) values (K, {fn ucase('ab')})",
         column='s', stored='AB', sent={'new': '{fn ucase', 'old': '{fn ucase', '42': '{fn ucase'}),
]


def driver_connection_string(emu):
    return 'DRIVER={marl27};ADDRESS=127.0.0.1,%d;UID=sa;PWD=pw;' % emu.port


@unittest.skipUnless(os.environ.get('ODBCSYSINI'), 'needs the build tree ini files')
class DateTimeEscapeTableTest(unittest.TestCase):
    def start(self, server):
        ensure_odbc_ini()
        emu = Emulator(*SERVERS[server], log=True)
        emu.start()
        self.addCleanup(emu.stop)
        setup = odbc.Connection(driver_connection_string(emu))
        self.addCleanup(setup.close)
        s = setup.statement()
        s.execute("create table t (k int, a datetime, s varchar(40), [it's] varchar(40)"
                  + (", d datetime2)" if server != '4.2' else ")"))
        s.close()
        s = setup.statement()
        s.execute('create procedure p @k int, @a datetime as insert into t (k, a) values (@k, @a)')
        s.close()
        # A column whose name holds an escape: created by a client that
        # sends the text as written.
        rc, out, err = emu.tsql("create table u (k int, [c{t '10:20:30'}] int)",
                                tds='4.2' if server == '4.2' else '7.0')
        self.assertEqual(0, rc, out + err)
        return emu, setup

    def read(self, conn, column, key):
        table, column = ('u', '*') if column == 'u.*' else ('t', column)
        s = conn.statement()
        try:
            s.execute('select %s from %s where k = %d' % (column, table, key))
            rows = s.fetch_all_text()
        finally:
            s.close()
        if not rows:
            return None
        return rows[0][0] if len(rows[0]) == 1 else rows[0]

    def run_case(self, emu, conn, reader, case, key, prepared, noscan):
        text = case['text'].replace('K', str(key))
        before = len(emu.requests())
        s = conn.statement()
        error = None
        try:
            if noscan:
                s.set_attr(SQL_ATTR_NOSCAN, SQL_NOSCAN_ON)
            if prepared:
                s.prepare(text)
                s.execute_prepared()
            else:
                s.execute(text)
            s.drain()
        except odbc.OdbcError as e:
            error = str(e)
        finally:
            s.close()
        sent = '\n'.join(emu.requests()[before:])
        stored = self.read(reader, case['column'], key)
        return error, sent, stored

    def check(self, server, cases, noscan):
        emu, setup = self.start(server)
        reader = odbc.Connection(driver_connection_string(emu))
        self.addCleanup(reader.close)
        key = 0
        for order in ORDERS:
            conn = odbc.Connection(driver_connection_string(emu))
            try:
                s = conn.statement()
                s.execute(order)
                s.close()
                for case in cases:
                    if server not in case.get('servers', SERVERS):
                        continue
                    for prepared in (False, True):
                        key += 1
                        with self.subTest(server=server, order=order, case=case['name'], prepared=prepared,
                                          noscan=noscan):
                            today = datetime.date.today().isoformat()
                            error, sent, stored = self.run_case(emu, conn, reader, case, key, prepared, noscan)
                            self.expect(case, key, error, sent, stored, server, today)
            finally:
                conn.close()

    def expect(self, case, key, error, sent, stored, server, today):
        want = case['stored']
        days = {today, datetime.date.today().isoformat()}  # a run across midnight

        def fill(v):
            return [x.replace('K', str(key)) for x in v] if isinstance(v, list) else v

        wants = [fill(w) for w in (want if isinstance(want, tuple) else (want,))]
        got = REFUSED if error is not None and stored is None else stored
        matched = any(
            (w == REFUSED and got == REFUSED) or
            (isinstance(w, str) and w != REFUSED and error is None and any(w.replace(TODAY, d) == got for d in days))
            or (isinstance(w, list) and error is None and w == got)
            for w in wants)
        self.assertTrue(matched, 'stored %r (error %s), expected %r; sent:\n%s' % (got, error, wants, sent))
        if error is not None:
            # A refusal is a date/time error, the driver's or the server's.
            self.assertRegex(error, r'\b(22007|22018|22008)\b', sent)
        need = case.get('sent', {}).get(group(server))
        if need is not None:
            if need.startswith('!'):
                self.assertNotIn(need[1:], sent)
            else:
                self.assertTrue(any(need.replace(TODAY.replace('-', ''), d.replace('-', '')) in sent for d in days),
                                'sent text lacks %r:\n%s' % (need, sent))

    def test_version_9(self):
        self.check('9', CASES, False)

    def test_version_10(self):
        self.check('10', CASES, False)

    def test_version_15(self):
        self.check('15', CASES, False)

    def test_tds_42(self):
        self.check('4.2', CASES, False)

    def test_noscan(self):
        for server in SERVERS:
            self.check(server, NOSCAN_CASES, True)

    def test_noscan_stays_on_after_a_prepared_execution(self):
        # A plan prepared on the server runs as a call the driver builds;
        # the application's SQL_NOSCAN_ON still holds for the next text.
        for server in SERVERS:
            with self.subTest(server=server):
                emu, conn = self.start(server)
                s = conn.statement()
                try:
                    s.set_attr(SQL_ATTR_NOSCAN, SQL_NOSCAN_ON)
                    # With a marker the plan is made at the first execution.
                    s.prepare("insert into t (k, s) values (?, {fn ucase('ab')})")
                    s.bind_int(1, value=1)
                    s.execute_prepared()
                    s.execute_prepared()
                    before = len(emu.requests())
                    s.execute("insert into t (k, s) values (2, {fn lcase('CD')})")
                    sent = '\n'.join(emu.requests()[before:])
                finally:
                    s.close()
                self.assertIn("{fn lcase('CD')}", sent)
                self.assertEqual('cd', self.read(conn, 's', 2))


if __name__ == '__main__':
    unittest.main()
