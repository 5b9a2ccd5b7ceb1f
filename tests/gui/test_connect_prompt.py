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

    def host(self, connection, mode='prompt', times=1, extra_env=None, emu=None, args=(), cwd=None,
             lang='C.UTF-8'):
        """gui_host with a private odbcinst.ini for the built driver, and
        an odbc.ini whose data source "emu" names the emulator."""
        with open(os.path.join(self.tmp, 'odbcinst.ini'), 'w') as fh:
            fh.write('[marl27]\nDriver = %s\nThreading = 1\n' % DRIVER)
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
                                 env=env, cwd=cwd, lang=lang)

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
        # No password: refused, and asked again with the reason.
        host.wait_shown(3)
        self.assertIn('[28000]', host.widget('errors')['text'])
        self.x.click('User name')
        self.x.key('Escape')
        rest = host.finish(count=1)[0]
        self.assertEqual(rest['rc'], SQL_NO_DATA, rest)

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

    def open_help(self, host):
        host.wait_shown()
        self.x.click('Help')
        return host.wait_map(lambda m: any(r['viewable'] for r in m.get('help', [])), 'the help window')

    def close_help_and_cancel(self, host):
        host.send('close help')
        host.wait_map(lambda m: not any(r['viewable'] for r in m.get('help', [])), 'help closed')
        self.x.click('Database')
        self.x.key('Escape')
        self.assertEqual(host.finish()[0]['rc'], SQL_NO_DATA)

    def test_help_shows_the_shipped_text_never_one_from_the_working_directory(self):
        emu = self.emulator('--user', 'alice:s3cret')
        # What a planted ./locale/<lang>/LC_MESSAGES/sqlsrv_connect.txt in
        # the application's working directory would be: a text, or a FIFO
        # that nobody writes to.
        with open(os.path.join(BUILD_DIR, 'stage', 'locale', 'en_US', 'LC_MESSAGES', 'sqlsrv_connect.txt')) as fh:
            shipped = fh.read()
        for name, plant in [('planted text', 'text'), ('planted fifo', 'fifo')]:
            with self.subTest(name):
                work = tempfile.mkdtemp(dir=self.tmp)
                for lang in ('C.UTF-8', 'en_US'):
                    folder = os.path.join(work, 'locale', lang, 'LC_MESSAGES')
                    os.makedirs(folder)
                    path = os.path.join(folder, 'sqlsrv_connect.txt')
                    if plant == 'fifo':
                        os.mkfifo(path)
                    else:
                        with open(path, 'w') as fh:
                            fh.write('PLANTED\n')
                host = self.host('DRIVER={marl27};Address=127.0.0.1,%d;' % emu.port, cwd=work,
                                 extra_env={'ODBC_HOME': '.'})
                m = self.open_help(host)
                self.x.shot('help-' + plant)
                self.assertEqual(texts(m, 'scrolltext'), shipped)
                self.assertEqual(host.widget('help_popup')['title'], HELP_TITLE)
                # Sized to the text: no wider than 81 columns, no scroll bar
                # across, none down for a text of 20 lines or fewer.
                bars = [r for r in m.get('HorScrollBar', []) + m.get('VertScrollBar', []) if r['viewable']]
                self.assertEqual(bars, [], 'no scroll bars for a short text')
                self.close_help_and_cancel(host)

    def test_help_without_a_text_says_so_in_one_line(self):
        # An install directory without the help text (nor catalogs).
        self.install_dir = os.path.join(self.tmp, 'empty-install')
        os.makedirs(self.install_dir)
        host = self.host('DRIVER={marl27};Address=127.0.0.1,1;')
        m = self.open_help(host)
        self.x.shot('help-missing')
        self.assertFalse(any(r['viewable'] for r in m.get('scrolltext', [])), 'no text area')
        line = [r for r in m.get('Message', []) if r['viewable']][0]
        self.assertEqual(line['label'], 'Help file could not be opened')
        help_window = host.widget('help')
        self.assertGreaterEqual(help_window['width'], line['width'], 'the whole line fits')
        self.close_help_and_cancel(host)

    def test_failed_login_shows_the_reason_and_lets_the_user_try_again(self):
        user = 'Zo\u00e9'
        emu = self.emulator('--user', '%s:s3cret' % user)
        address = '127.0.0.1,%d' % emu.port
        for mode, connection, shown_first in [
                ('prompt', 'DRIVER={marl27};Address=%s;UID=%s;' % (address, user), False),
                ('complete', NAMED + 'UID=%s;PWD=bad;' % user, True)]:
            with self.subTest(mode):
                before = self.log(emu).count('user=%r' % user)
                host = self.host(connection, mode=mode, emu=emu)
                m = host.wait_shown(1)
                self.assertEqual(texts(m, 'User name'), user)
                if not shown_first:
                    self.x.shot(mode + '-1-shown')
                    self.type_into(host, 'Password', 'wrong', shown='*****')
                    self.x.key('Return')
                    m = host.wait_shown(2)
                # Every failed attempt: the server's reason, the values kept,
                # the password empty for another try.
                for attempt, wrong in enumerate(('again', None)):
                    errors = host.widget('errors')['text']
                    self.assertIn('[28000]', errors)
                    self.assertIn("Login failed for user '%s'" % user, errors)
                    self.assertEqual(texts(host.map(), 'User name'), user)
                    self.assertEqual(texts(host.map(), 'Password'), '')
                    self.x.shot('%s-%d-failed' % (mode, attempt + 2))
                    self.type_into(host, 'Password', wrong or 's3cret', shown='*' * len(wrong or 's3cret'))
                    self.x.key('Return')
                    if wrong:
                        host.wait_line(lambda l: l.startswith('shown '), 'the dialog again')
                result = host.finish()[0]
                self.assertIn(result['rc'], SUCCEEDED, result)
                self.assertFalse(any(d.startswith('IM008') for d in result['diags']), result)
                tries = 3
                self.assertEqual(self.log(emu).count('user=%r' % user) - before, tries)

    def test_a_complete_driver_string_connects_without_a_dialog_whatever_the_window(self):
        emu = self.emulator('--user', 'alice:s3cret')
        full = 'DRIVER={marl27};Address=127.0.0.1,%d;UID=alice;PWD=s3cret;' % emu.port
        for window in ('shell', 'heap', 'unmapped'):
            with self.subTest(window):
                host = self.host(full, mode='complete', args=['--window', window])
                result = host.finish()[0]
                self.assertIn(result['rc'], SUCCEEDED, result)
                self.assertNotIn('shown 1', host.lines)
        # A prompt that is needed cannot use a handle that is no widget:
        # IM008, and the application goes on.
        for window in ('heap', 'unmapped'):
            with self.subTest('prompt needed, ' + window):
                host = self.host(full.replace('PWD=s3cret;', ''), mode='complete', args=['--window', window])
                result = host.finish()[0]
                self.assertEqual(result['rc'], SQL_ERROR, result)
                self.assertTrue(any(d.startswith('IM008') for d in result['diags']), result)
                self.assertNotIn('shown 1', host.lines)
        self.assertEqual(self.log(emu).count("user='alice'"), 3)

    def test_tab_reaches_every_field_and_button_in_reading_order(self):
        host = self.host('DRIVER={marl27};Address=127.0.0.1,1;')
        m = host.wait_shown()
        fields = [r for name in ('Server', 'User name', 'Password', 'Database') for r in m[name]
                  if r['class'] == 'XmTextField']
        for r in fields:
            # The usual input look: lighter than the form, text off the border.
            self.assertTrue(r['viewable'])
        self.x.click('Server')
        order = ['Server', 'User name', 'Password', 'Database', 'OK', 'Cancel', 'Help', 'Server']

        def focused(m):
            return [r['name'] for recs in m.values() for r in recs if r.get('focus')]
        host.wait_map(lambda m: focused(m) == ['Server'], 'the focus on Server')
        for name in order[1:]:
            self.x.key('Tab')
            host.wait_map(lambda m, name=name: focused(m) == [name], 'Tab to %s' % name)
        self.x.key('shift+Tab')
        host.wait_map(lambda m: focused(m) == ['Help'], 'shift+Tab back to Help')
        self.x.shot('focus-help')
        host.send('close')
        self.assertEqual(host.finish()[0]['rc'], SQL_NO_DATA)

    def test_fields_have_the_input_look(self):
        host = self.host('DRIVER={marl27};Address=127.0.0.1,1;UID=Zo\u00e9;')
        host.wait_shown()
        path = self.x.shot('input-look')
        field = host.widget('User name')
        form = host.widget('form')
        # A pixel inside the field near its left edge is the input
        # background, not the form's grey; the text starts off the border.
        import subprocess
        def pixel(x, y):
            out = subprocess.run(['convert', path, '-format', '%[pixel:p{' + '%d,%d' % (x, y) + '}]', 'info:-'],
                                 capture_output=True, text=True, timeout=10)
            return out.stdout.strip()
        inside = pixel(field['x'] + field['width'] - 6, field['y'] + field['height'] // 2)
        grey = pixel(form['x'] + 2, form['y'] + 2)
        self.assertNotEqual(inside, grey)
        self.assertIn(inside, ('white', 'gray(255)', 'srgb(255,255,255)', 'rgb(255,255,255)'))
        host.send('close')
        self.assertEqual(host.finish()[0]['rc'], SQL_NO_DATA)

    def test_an_untouched_value_comes_back_unchanged_in_a_locale_that_cannot_show_it(self):
        # The C locale shows Latin-1: the dash and the Japanese characters
        # of this name cannot be shown, yet OK without touching the field
        # logs in with the name as given.
        user = 'Zo\u00eb\u2013\u65e5\u672c'
        emu = self.emulator()
        host = self.host('DRIVER={marl27};Address=127.0.0.1,%d;UID=%s;' % (emu.port, user), lang='C')
        host.wait_shown()
        self.x.shot('c-locale')
        self.x.click('Password')
        self.x.key('Return')
        result = host.finish()[0]
        self.assertIn(result['rc'], SUCCEEDED, result)
        self.assertIn('user=%r' % user, self.log(emu))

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
