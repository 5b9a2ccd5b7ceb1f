"""The connect prompt on screen: SQLDriverConnectW from a Motif program
(tests/gui/gui_host.cpp) through unixODBC and the driver into the real
dialog library, driven with xdotool on a private Xvfb, against the emulator.
Every step leaves a picture in build/gui-shots/<test>/ for a person to
look at."""

import os
import shutil
import tempfile
import unittest

from emulator_fixture import EmulatorCase
from xvfb_session import BUILD_DIR, HOST, XvfbSession, tools_present

DRIVER = os.path.join(BUILD_DIR, 'stage', 'lib', 'marl27.so')
DIALOG = os.path.join(BUILD_DIR, 'stage', 'lib', 'marldlg27.so')
SQL_SUCCESS, SQL_SUCCESS_WITH_INFO, SQL_ERROR, SQL_NO_DATA = 0, 1, -1, 100
SUCCEEDED = (SQL_SUCCESS, SQL_SUCCESS_WITH_INFO)
HELP_TITLE = 'Log onto SQL Server Dialog Box'
# A data source (written by host()) lets the completing modes try the given
# values before they ask.
NAMED = 'DSN=emu;'


def texts(m, name):
    """The text of the input field called name."""
    return [r['text'] for r in m.get(name, []) if 'text' in r][0]


@unittest.skipUnless(tools_present() and os.path.exists(HOST) and os.path.exists(DIALOG),
                     'needs Xvfb, xdotool, xwd, convert, the host and the dialog library')
class ConnectPromptTest(EmulatorCase, unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix='marl-prompt-gui-')
        self.addCleanup(shutil.rmtree, self.tmp, True)
        self.install_dir = None
        self.x = XvfbSession(self.id().split('.')[-1])
        self.x.start()
        self.addCleanup(self.x.stop)

    def host(self, connection, mode='prompt', times=1, extra_env=None, emu=None, args=()):
        """gui_host with a private odbcinst.ini for the built driver, and
        an odbc.ini whose data source "emu" names the emulator."""
        with open(os.path.join(self.tmp, 'odbcinst.ini'), 'w') as fh:
            fh.write('[marl27]\nDriver = %s\n' % DRIVER)
            if self.install_dir:
                fh.write('\n[ODBC]\nInstallDir = %s\n' % self.install_dir)
        with open(os.path.join(self.tmp, 'odbc.ini'), 'w') as fh:
            if emu is not None:
                fh.write('[emu]\nDriver = marl27\nAddress = 127.0.0.1,%d\n' % emu.port)
        env = dict(os.environ)
        env.update({'ODBCSYSINI': self.tmp, 'ODBCINSTINI': 'odbcinst.ini',
                    'ODBCINI': os.path.join(self.tmp, 'odbc.ini'),
                    'ODBCINST': os.path.join(self.tmp, 'odbcinst.ini'), 'HOME': self.tmp})
        env.pop('ODBC_HOME', None)
        env.update(extra_env or {})
        return self.x.start_host(['prompt', '--mode', mode, '--times', str(times)] + list(args) + [connection],
                                 env=env)

    def type_into(self, host, field, text, shown=None):
        """Clicks a field, types, and waits until the field shows it."""
        self.x.click(field)
        self.x.type(text)
        want = shown if shown is not None else text
        return host.wait_map(lambda m: texts(m, field).endswith(want), 'field %s to read %r' % (field, want))

    def test_typed_values_log_in(self):
        emu = self.emulator('--user', 'alice:s3cret')
        address = '127.0.0.1,%d' % emu.port
        host = self.host('DRIVER={marl27};Address=%s;' % address)
        m = host.wait_shown()
        self.x.shot('1-shown')
        self.assertEqual(texts(m, 'Server'), address, 'the address is filled in')
        self.assertEqual(texts(m, 'Password'), '')
        self.assertEqual(host.widget('tds_popup')['title'], 'Connect to SQL Server')
        self.type_into(host, 'User name', 'alice')
        self.x.key('Tab')
        self.x.type('s3cret')
        m = host.wait_map(lambda m: texts(m, 'Password') == '******', 'the password masked')
        self.x.shot('2-typed')
        self.x.key('Return')
        result = host.finish()[0]
        self.assertIn(result['rc'], SUCCEEDED, result)
        self.assertIn("user='alice'", self.log(emu))
        self.assertIn('Address=' + address, result['out'])
        self.assertNotIn('s3cret', result['out'].replace('PWD=s3cret', ''), 'no password beyond its keyword')

    def test_cancel_and_window_close_log_in_nobody(self):
        emu = self.emulator('--user', 'alice:s3cret')
        ways = [('escape', lambda host: (self.x.click('User name'), self.x.key('Escape'))),
                ('window close', lambda host: host.send('close'))]
        for name, cancel in ways:
            with self.subTest(name):
                host = self.host('DRIVER={marl27};Address=127.0.0.1,%d;' % emu.port)
                host.wait_shown()
                self.type_into(host, 'User name', 'alice')
                self.x.shot(name.replace(' ', '-'))
                cancel(host)
                result = host.finish()[0]
                self.assertEqual(result['rc'], SQL_NO_DATA, result)
        self.assertNotIn('login', self.log(emu))

    def test_complete_with_all_values_shows_no_dialog(self):
        emu = self.emulator('--user', 'alice:s3cret')
        host = self.host(NAMED + 'UID=alice;PWD=s3cret;', mode='complete', emu=emu)
        result = host.finish()[0]
        self.assertIn(result['rc'], SUCCEEDED, result)
        self.assertFalse(os.path.exists(host.map_path), 'no dialog was shown')
        self.assertNotIn('shown 1', host.lines)
        self.assertIn("user='alice'", self.log(emu))

    def test_wrong_password_shows_the_errors_then_connects(self):
        emu = self.emulator('--user', 'alice:s3cret')
        host = self.host(NAMED + 'UID=alice;PWD=wrong;', mode='complete', emu=emu)
        m = host.wait_shown()
        self.x.shot('1-errors')
        errors = host.widget('errors')['text']
        self.assertIn('The connection could not be made', errors)
        self.assertIn('[28000]', errors)
        self.assertEqual(texts(m, 'User name'), 'alice')
        self.assertEqual(texts(m, 'Password'), '', 'the rejected password is not shown')
        self.type_into(host, 'Password', 's3cret', shown='******')
        self.x.key('Return')
        result = host.finish()[0]
        self.assertIn(result['rc'], SUCCEEDED, result)
        self.assertEqual(self.log(emu).count("user='alice'"), 2)

    def test_refused_database_shows_its_message(self):
        emu = self.emulator('--login-error', '4060')
        host = self.host(NAMED + 'UID=alice;PWD=pw;Database=nosuch;', mode='complete', emu=emu)
        host.wait_shown()
        self.x.shot('1-message')
        self.assertIn('The server could not open the requested database', host.widget('errors')['text'])
        self.x.click('Database')
        self.x.key('Escape')
        self.assertEqual(host.finish()[0]['rc'], SQL_NO_DATA)

    def test_second_prompt_starts_without_the_password(self):
        emu = self.emulator('--user', 'alice:s3cret')
        host = self.host('DRIVER={marl27};Address=127.0.0.1,%d;UID=alice;' % emu.port, times=2)
        host.wait_shown(1)
        self.type_into(host, 'Password', 's3cret', shown='******')
        self.x.key('Return')
        first = host.results(1)[0]
        self.assertIn(first['rc'], SUCCEEDED, first)
        m = host.wait_shown(2)
        self.x.shot('2-second')
        self.assertEqual(texts(m, 'Password'), '')
        self.assertEqual(texts(m, 'User name'), 'alice')
        self.x.click('User name')
        self.x.key('Return')
        rest = host.finish(count=1)[0]
        self.assertEqual(rest['rc'], SQL_ERROR, rest)
        self.assertTrue(any(d.startswith('28000') for d in rest['diags']), rest)

    def test_a_new_parent_window_gets_a_new_dialog(self):
        emu = self.emulator('--user', 'alice:s3cret')
        for old in ('keep', 'destroy'):
            with self.subTest('old parent ' + old):
                host = self.host('DRIVER={marl27};Address=127.0.0.1,%d;UID=alice;' % emu.port, times=2,
                                 args=['--new-shell', old])
                host.wait_shown(1)
                host.send('close')
                self.assertEqual(host.results(1)[0]['rc'], SQL_NO_DATA)
                m = host.wait_shown(2)
                self.x.shot('second-' + old)
                self.assertEqual(texts(m, 'User name'), 'alice')
                self.type_into(host, 'Password', 's3cret', shown='******')
                self.x.key('Return')
                self.assertIn(host.finish(count=1)[0]['rc'], SUCCEEDED)

    def test_text_outside_ascii_and_long_names_arrive_unchanged(self):
        user = 'Zo\u00eb\u2013\u65e5\u672c'
        database = ('db' + 'x' * 98)
        emu = self.emulator('--databases', database)
        address = 'DRIVER={marl27};Address=127.0.0.1,%d;' % emu.port
        # The user name is always filled in: xdotool types a character
        # outside the keyboard map by remapping a key for a moment, which a
        # busy client may read after the mapping is gone.
        for name, connection, typed in [
                ('filled in', address + 'UID=%s;Database=%s;' % (user, database), False),
                ('typed', address + 'UID=%s;' % user, True)]:
            with self.subTest(name):
                host = self.host(connection)
                m = host.wait_shown()
                if typed:
                    m = self.type_into(host, 'Database', database)
                self.x.shot(name.replace(' ', '-'))
                self.assertEqual(texts(m, 'User name'), user)
                self.assertEqual(texts(m, 'Database'), database, 'a long value is not cut')
                self.x.click('Password')
                self.x.key('Return')
                result = host.finish()[0]
                self.assertIn(result['rc'], SUCCEEDED, result)
                log = self.log(emu)
                self.assertEqual(log.count('user=%r' % user), 1 + typed, log)
                self.assertEqual(log.count('db=%r' % database), 1 + typed, log)

    def test_help_shows_the_file_or_why_not(self):
        emu = self.emulator('--user', 'alice:s3cret')
        home = os.path.join(self.tmp, 'odbchome')
        folder = os.path.join(home, 'locale', 'C.UTF-8', 'LC_MESSAGES')
        os.makedirs(folder)
        cases = [('with file', 'Type the server address as host,port.\nThen your user name.\n',
                  'Type the server address as host,port.\nThen your user name.\n'),
                 ('without file', None, 'Help file could not be opened')]
        for name, content, shown in cases:
            with self.subTest(name):
                path = os.path.join(folder, 'sqlsrv_connect.txt')
                if content is None:
                    os.remove(path)
                else:
                    with open(path, 'w') as fh:
                        fh.write(content)
                host = self.host('DRIVER={marl27};Address=127.0.0.1,%d;' % emu.port, extra_env={'ODBC_HOME': home})
                host.wait_shown()
                self.x.click('Help')
                m = host.wait_map(lambda m: any(r['viewable'] for r in m.get('scrolltext', [])), 'the help window')
                self.x.shot('help-' + name.replace(' ', '-'))
                self.assertEqual(texts(m, 'scrolltext'), shown)
                self.assertEqual(host.widget('help_popup')['title'], HELP_TITLE)
                host.send('close help')
                host.wait_map(lambda m: not any(r['viewable'] for r in m.get('scrolltext', [])), 'help closed')
                self.x.click('User name')
                self.x.key('Escape')
                self.assertEqual(host.finish()[0]['rc'], SQL_NO_DATA)

    def test_without_a_catalog_the_labels_are_built_in(self):
        self.install_dir = os.path.join(self.tmp, 'empty-install')
        os.makedirs(self.install_dir)
        host = self.host('DRIVER={marl27};Address=127.0.0.1,1;')
        m = host.wait_shown()
        self.x.shot('1-built-in')
        labels = {r['label'] for recs in m.values() for r in recs if r['viewable'] and 'label' in r}
        self.assertTrue({'Net Address', 'User Name', 'Password', 'Database', 'OK', 'Cancel', 'Help'} <= labels,
                        labels)
        self.assertEqual(host.widget('tds_popup')['title'], 'Connect')
        host.send('close')
        self.assertEqual(host.finish()[0]['rc'], SQL_NO_DATA)


if __name__ == '__main__':
    unittest.main()
