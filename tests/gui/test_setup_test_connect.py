"""Test Connect of the data-source dialog: the dialog (marl27r, reached
through SQLConfigDataSource and marl27s) saves the data source, then
connects through unixODBC with the real driver to the emulator, with the
real connect prompt of marldlg27 when values are missing."""

import os
import shutil
import socket
import subprocess
import unittest

from emulator_fixture import EmulatorCase
import test_setup_dialog as base
from test_setup_dialog import DRIVER, GUI, HOST, SETUP, TESTED, sections, text_of
from xvfb_session import tools_present


def closed_port():
    """A loopback port nobody listens on (bound, then released)."""
    s = socket.socket()
    s.bind(('127.0.0.1', 0))
    port = s.getsockname()[1]
    s.close()
    return port


@unittest.skipUnless(tools_present() and os.path.exists(HOST) and os.path.exists(GUI) and os.path.exists(SETUP)
                     and os.path.exists(DRIVER), 'needs Xvfb, xdotool, xwd, convert, the host and the libraries')
class SetupTestConnectTest(EmulatorCase, base.SetupDialogBase):
    def run_test_connect(self, host, password='pw'):
        """Presses Test Connect, answers the driver's prompt (the dialog
        has no password field) and returns the message shown."""
        self.click_rec(self.button(host, 'Test Connect'))
        host.wait_map(lambda m: any(r['viewable'] for r in m.get('tds', [])), 'the connect prompt')
        self.x.click('Password')
        self.x.type(password)
        host.wait_map(lambda m: text_of(m, 'Password') == '*' * len(password), 'the password typed')
        self.x.key('Return')
        # A refused open is retried by the driver for its login timeout.
        return self.message(host, timeout=60)

    def assert_isql_connects(self, ds):
        """What OK or Test Connect left is a data source isql can use (an
        unsanitized isql cannot load the sanitizer tree's driver)."""
        sanitized = b'libasan' in subprocess.run(['ldd', DRIVER], capture_output=True).stdout
        if not shutil.which('isql') or sanitized:
            return
        env = dict(os.environ, ODBCSYSINI=self.tmp, ODBCINSTINI='odbcinst.ini', ODBCINI=self.ini, HOME=self.tmp)
        env.pop('LD_PRELOAD', None)
        p = subprocess.run(['isql', '-b', ds, 'bob', 'pw'], input=b'select 1\n', capture_output=True, env=env,
                           timeout=30)
        self.assertEqual(p.returncode, 0, p.stdout + p.stderr)

    def test_success_and_failure_messages(self):
        emu = self.emulator()
        cases = [('success', '127.0.0.1,%d' % emu.port, lambda t: self.assertEqual(t, TESTED)),
                 ('closed-port', '127.0.0.1,%d' % closed_port(), None)]
        for name, address, check in cases:
            with self.subTest(name):
                ds = 'tc_' + name.replace('-', '_')
                host = self.host('ADD', 'DSN=%s\\0Address=%s\\0UID=bob\\0' % (ds, address))
                host.wait_shown()
                if check is not None:
                    check(self.run_test_connect(host))
                    self.x.shot(name)
                    self.dismiss(host)
                else:
                    # A failed login brings the driver's prompt back with the
                    # reason; cancelling it ends the test with nothing more.
                    self.click_rec(self.button(host, 'Test Connect'))
                    host.wait_map(lambda m: any(r['viewable'] for r in m.get('tds', [])), 'the connect prompt')
                    self.x.click('Password')
                    self.x.type('pw')
                    self.x.key('Return')
                    m = host.wait_map(lambda m: any(r['viewable'] and r.get('text', '').strip()
                                                    for r in m.get('errors', [])), 'the reason in the prompt', 60)
                    self.assertIn('08001', [r for r in m['errors'] if r['viewable']][0]['text'])
                    self.x.shot(name)
                    self.x.click('Password')
                    self.x.key('Escape')
                    host.wait_map(lambda m: not any(r['viewable'] for r in m.get('tds', [])), 'the prompt gone')
                self.click_rec(self.button(host, 'Cancel'))
                self.assertEqual(host.finish()[0]['rc'], 1)
                # Saved before the test, whatever its outcome; Cancel keeps it.
                self.assertEqual(dict(sections(self.ini)[ds])['Address'], address)
                if name == 'success':
                    self.assert_isql_connects(ds)
        self.assertIn("user='bob'", self.log(emu))

    def test_values_travel_as_one_value_each(self):
        emu = self.emulator()
        host = self.host('ADD', 'DSN=tc\\0Address=127.0.0.1,%d\\0UID=bob\\0Description=a;UID=x\\0'
                         'AlternateServers=127.0.0.1:1\\0ConnectionRetryCount=50\\0ConnectionRetryDelay=30\\0'
                         'LoadBalancing=1\\0IANAAppCodePage=99999\\0' % emu.port)
        host.wait_shown()
        # The failover values and the (bad) code page would spoil or slow the
        # test; they are left out of the test string, though saved.
        self.assertEqual(self.run_test_connect(host), TESTED)
        self.dismiss(host)
        self.click_rec(self.button(host, 'OK'))
        self.assertEqual(host.finish()[0]['rc'], 1)
        log = self.log(emu)
        self.assertIn("user='bob'", log)
        self.assertNotIn("user='x'", log)
        saved = dict(sections(self.ini)['tc'])
        self.assertEqual(saved['Description'], 'a;UID=x')
        self.assertEqual(saved['IANAAppCodePage'], '99999')
        self.assertEqual(saved['ConnectionRetryCount'], '50')

    def test_an_unchanged_saved_data_source_connects_with_its_values(self):
        """README step 4: the dialog opened on a saved data source, nothing
        changed, Test Connect. The saved address and user name reach the
        prompt and the login though the save lists only the name."""
        emu = self.emulator()
        address = '127.0.0.1,%d' % emu.port
        self.write_ini('[ODBC Data Sources]\nemu = marl27\n\n[emu]\nDriver = marl27\nAddress = %s\nUID = bob\n'
                       'Database = master\n' % address)
        before = self.read_ini()
        host = self.host('CONFIG', 'DSN=emu\\0')
        host.wait_shown()
        self.click_rec(self.button(host, 'Test Connect'))
        m = host.wait_map(lambda m: any(r['viewable'] for r in m.get('tds', [])), 'the connect prompt')
        self.x.shot('prompt')
        self.assertEqual(text_of(m, 'Server'), address)
        self.x.click('Password')
        self.x.type('pw')
        host.wait_map(lambda m: text_of(m, 'Password') == '**', 'the password typed')
        self.x.key('Return')
        self.assertEqual(self.message(host, timeout=60), TESTED)
        self.x.shot('tested')
        self.dismiss(host)
        self.click_rec(self.button(host, 'Cancel'))
        self.assertEqual(host.finish()[0]['rc'], 1)
        self.assertIn("user='bob'", self.log(emu))
        self.assertEqual(self.read_ini(), before)

    def test_cancelled_prompt_shows_nothing(self):
        emu = self.emulator('--user', 'alice:s3cret')
        host = self.host('ADD', 'DSN=tc\\0Address=127.0.0.1,%d\\0' % emu.port)
        host.wait_shown()
        self.click_rec(self.button(host, 'Test Connect'))
        host.wait_map(lambda m: any(r['viewable'] for r in m.get('tds', [])), 'the connect prompt')
        self.x.shot('prompt')
        self.x.click('User name')
        self.x.key('Escape')
        host.wait_map(lambda m: not any(r['viewable'] for r in m.get('tds', [])), 'the prompt gone')
        # A round trip through the host's event loop: the button's callback
        # has returned once the paste is answered.
        host.send('paste txtDesc .')
        host.wait_line(lambda l: l == 'pasted', 'the host after the prompt')
        self.assertFalse(any(r['viewable'] for r in host.map().get('dialog', [])), 'no message for a cancel')
        self.x.shot('after-cancel')
        self.click_rec(self.button(host, 'Cancel'))
        self.assertEqual(host.finish()[0]['rc'], 1)
        self.assertNotIn('login', self.log(emu))


if __name__ == '__main__':
    unittest.main()
