"""Another X client destroys a dialog's window, or the window the dialog
belongs to, while the dialog runs (in use, or idle: no focus, no pointer,
no request of its own): the program goes on (Xlib's default error handler
would end it), the call ends as Cancel and nothing is kept;
for the connect prompt (SQL_NO_DATA) and for the data-source dialog (FALSE
with the reason, odbc.ini untouched). x_probe destroys the window from its
own display connection, as another program would."""

import os
import unittest

# The prompt tests' module, not its class: a class imported here would run
# its own cases here too.
import test_connect_prompt as prompt_tests
from test_setup_dialog import GUI, SETUP, SetupDialogBase
from test_window_handles import PROBE, probe
from xvfb_session import HOST, tools_present

DRIVER, PROMPT_LIB, SQL_NO_DATA = prompt_tests.DRIVER, prompt_tests.DIALOG, prompt_tests.SQL_NO_DATA

NEEDS = (HOST, DRIVER, PROMPT_LIB, GUI, SETUP, PROBE)
SKIP = 'needs Xvfb, xdotool, xwd, convert, the host, x_probe and the libraries'


def window_of(host, name):
    """The X window of the named widget, as the host's map has it."""
    return str(host.widget(name, viewable=False)['window'])


def leave_idle(x, host, shell):
    """Leaves the shown dialog alone: the pointer on the bare root window,
    the keyboard focus on no window, and the host making no request of its
    own. An idle dialog then learns of its window's end only from the X
    server's notice, never from an error."""
    dialog = host.widget(shell, viewable=False)
    owner = host.widget('gui_host', viewable=False)
    width, height = 1024, 768
    spot = next(p for p in ((width - 2, height - 2), (2, height - 2), (width - 2, 2))
                if not any(r['x'] <= p[0] < r['x'] + r['width'] and r['y'] <= p[1] < r['y'] + r['height']
                           for r in (dialog, owner)))
    said = probe(x, 'unfocus', str(spot[0]), str(spot[1]))
    if said.split() != ['unfocused', '0']:
        raise AssertionError('the pointer is not on the bare root window: %r; dialog %r' % (said, dialog))
    host.send('idle')
    host.wait_line(lambda l: l == 'idle', 'host idle')


@unittest.skipUnless(tools_present() and all(os.path.exists(p) for p in NEEDS), SKIP)
class PromptWindowDestroyedTest(unittest.TestCase):
    # The prompt tests' files and display (their own cases are not run here).
    setUp = prompt_tests.ConnectPromptTest.setUp
    host = prompt_tests.ConnectPromptTest.host

    def check(self, victim, times):
        host = self.host('DRIVER={marl27};Address=127.0.0.1,1;', times=times)
        host.wait_shown(1)
        self.x.click('User name')
        self.x.type('alice')
        probe(self.x, 'destroy', window_of(host, victim))
        results = []
        if times == 2:
            results = host.results(1)
            # The dialog is built anew for the next call, and works.
            host.wait_shown(2)
            self.x.shot('2-shown-again')
            self.x.click('Password')
            self.x.key('Escape')
        results += host.finish(1)
        self.assertEqual([r['rc'] for r in results], [SQL_NO_DATA] * times, results)

    def test_the_dialog_window_destroyed_is_a_cancel(self):
        self.check('tds_popup', 2)

    def test_the_parent_window_destroyed_is_a_cancel(self):
        self.check('gui_host', 1)

    def check_idle(self, victim):
        host = self.host('DRIVER={marl27};Address=127.0.0.1,1;')
        host.wait_shown(1)
        leave_idle(self.x, host, 'tds_popup')
        probe(self.x, 'destroy', window_of(host, victim))
        results = host.finish(1)
        self.assertEqual([r['rc'] for r in results], [SQL_NO_DATA], results)

    def test_an_idle_dialog_destroyed_is_a_cancel(self):
        self.check_idle('tds_popup')

    def test_the_parent_of_an_idle_dialog_destroyed_is_a_cancel(self):
        self.check_idle('gui_host')

    def test_the_inner_window_of_an_idle_dialog_destroyed_is_a_cancel(self):
        self.check_idle('tds')


@unittest.skipUnless(tools_present() and all(os.path.exists(p) for p in NEEDS), SKIP)
class SetupWindowDestroyedTest(SetupDialogBase):
    def check(self, victim):
        text = '[ODBC Data Sources]\nd1 = marl27\n\n[d1]\nDriver = marl27\nAddress = old,1\n'
        self.write_ini(text)
        host = self.host('CONFIG', 'DSN=d1\\0')
        host.wait_shown()
        self.type_into(host, 'txtDesc', 'unsaved')
        probe(self.x, 'destroy', window_of(host, victim))
        result = host.finish()[0]
        self.assertEqual(result['rc'], 0, result)
        self.assertTrue(any('another X client destroyed' in d for d in result['diags']), result)
        self.assertEqual(self.read_ini().decode(), text)

    def test_the_dialog_window_destroyed_is_a_cancel(self):
        self.check('marlwpsetup_popup')

    def test_the_parent_window_destroyed_is_a_cancel(self):
        self.check('gui_host')

    def check_idle(self, victim):
        text = '[ODBC Data Sources]\nd1 = marl27\n\n[d1]\nDriver = marl27\nAddress = old,1\n'
        self.write_ini(text)
        host = self.host('CONFIG', 'DSN=d1\\0')
        host.wait_shown()
        leave_idle(self.x, host, 'marlwpsetup_popup')
        probe(self.x, 'destroy', window_of(host, victim))
        result = host.finish()[0]
        self.assertEqual(result['rc'], 0, result)
        self.assertTrue(any('another X client destroyed' in d for d in result['diags']), result)
        self.assertEqual(self.read_ini().decode(), text)

    def test_an_idle_dialog_destroyed_is_a_cancel(self):
        self.check_idle('marlwpsetup_popup')

    def test_the_parent_of_an_idle_dialog_destroyed_is_a_cancel(self):
        self.check_idle('gui_host')

    def test_the_inner_window_of_an_idle_dialog_destroyed_is_a_cancel(self):
        self.check_idle('marlwpsetup')


if __name__ == '__main__':
    unittest.main()
