"""OK without edits leaves a data source as it was. A data source made with
`odbcinst -i -s` names only its driver and address; every control of the
dialog starts from what the driver does without the key, and a key the data
source lacks stays absent unless the user changes its control. Checked on
the file (its keys) and on the session: the emulator's log of a connect
through the data source is the same before and after the OK."""

import os
import re
import subprocess
import unittest

from emulator_fixture import EmulatorCase
from test_setup_dialog import DRIVER, GUI, SETUP, SetupDialogBase, sections, text_of
from xvfb_session import HOST, tools_present

# One connect through the data source, with nothing else asked of the
# session than what the data source sets up.
CONNECT = '''
import pyodbc
pyodbc.connect('DSN=ut;UID=alice;PWD=s3cret', autocommit=True, timeout=10).close()
'''

# What each control shows for a data source without its key: the driver's
# defaults (quoted identifiers on, load balancing on, snapshot off, no
# retries and no delay), every other field empty.
ABSENT_TOGGLES = {'Enable Quoted Identifiers': True, 'Load Balancing': True, 'Snapshot Serializable': False}
ABSENT_FIELDS = {'txtDesc': '', 'txtDbname': '', 'txtAppName': '', 'txtDefUserName': '', 'txtlang': '',
                 'txtwokid': '', 'txtappCodePage': '', 'txtQueryTimeout': '', 'txtaltservers': '',
                 'txtretrycnt': '0', 'txtretrydelay': '0'}


@unittest.skipUnless(tools_present() and os.path.exists(HOST) and os.path.exists(GUI) and os.path.exists(SETUP),
                     'needs Xvfb, xdotool, xwd, convert, the host, marl27s and marl27r')
class UntouchedOkTest(EmulatorCase, SetupDialogBase):
    def env(self):
        env = dict(os.environ)
        env.update({'ODBCSYSINI': self.tmp, 'ODBCINSTINI': 'odbcinst.ini', 'ODBCINI': self.ini,
                    'ODBCINST': os.path.join(self.tmp, 'odbcinst.ini'), 'HOME': self.tmp})
        env.pop('ODBC_HOME', None)
        return env

    def make_with_odbcinst(self, address):
        """The data source as the README makes it: odbcinst -i -s from a
        template naming the driver and the address."""
        with open(os.path.join(self.tmp, 'odbcinst.ini'), 'w') as fh:
            fh.write('[marl27]\nDriver = %s\nSetup = %s\nThreading = 1\n' % (DRIVER, SETUP))
        self.write_ini('')
        template = os.path.join(self.tmp, 'template.ini')
        with open(template, 'w') as fh:
            fh.write('[ut]\nDriver = marl27\nAddress = %s\n' % address)
        p = subprocess.run(['odbcinst', '-i', '-s', '-h', '-f', template], env=self.env(), capture_output=True,
                           text=True, timeout=30)
        self.assertEqual(p.returncode, 0, p.stdout + p.stderr)
        self.assertEqual(dict(sections(self.ini)['ut']), {'Driver': 'marl27', 'Address': address})

    def session(self, emu):
        """The emulator's log of one connect through the data source, the
        session numbers taken out."""
        before = len(self.log(emu))
        env = self.env()
        # Under the sanitizer tree Debian's python needs the runtimes
        # preloaded before it loads the sanitized driver.
        if os.environ.get('MARL_CLIENT_PRELOAD'):
            env.update({'LD_PRELOAD': os.environ['MARL_CLIENT_PRELOAD'], 'ASAN_OPTIONS': 'detect_leaks=0'})
        p = subprocess.run(['/usr/bin/python3', '-c', CONNECT], env=env, capture_output=True, text=True, timeout=60)
        self.assertEqual(p.returncode, 0, p.stderr)
        return [re.sub(r'^\[\d+\] ', '', line) for line in self.log(emu)[before:].splitlines()]

    def check_unchanged(self, address):
        after = sections(self.ini)['ut']
        self.assertEqual(sorted(k for k, _ in after), ['Address', 'Driver'], after)
        self.assertEqual(dict(after)['Address'], address)
        self.assertEqual(dict(after)['Driver'], 'marl27')

    def test_ok_without_edits_changes_neither_file_nor_session(self):
        emu = self.emulator('--user', 'alice:s3cret')
        address = '127.0.0.1,%d' % emu.port
        self.make_with_odbcinst(address)
        before = self.session(emu)
        self.assertTrue(any(line.startswith('login ') for line in before), before)

        host = self.host('CONFIG', 'DSN=ut\\0')
        m = host.wait_shown()
        toggles = {label: self.toggle(m, label) for label in ABSENT_TOGGLES}
        fields = {name: text_of(m, name) for name in ABSENT_FIELDS}
        self.click_rec(self.button(host, 'OK'))
        self.assertEqual(host.finish()[0]['rc'], 1)

        self.check_unchanged(address)
        after = self.session(emu)
        self.assertNotIn('quoted_identifier off', '\n'.join(after))
        self.assertEqual(after, before)
        self.assertEqual(toggles, ABSENT_TOGGLES)
        self.assertEqual(fields, ABSENT_FIELDS)

    def click_toggle(self, host, label, state):
        self.x.click(label)
        host.wait_map(lambda m: self.toggle(m, label) == state, '%s %s' % (label, 'on' if state else 'off'))

    def test_a_control_set_back_is_untouched_and_a_saved_one_is_held(self):
        address = '127.0.0.1,1'
        self.make_with_odbcinst(address)
        host = self.host('CONFIG', 'DSN=ut\\0')
        host.wait_shown()
        self.x.click('Advanced')
        host.wait_map(lambda m: any(r['viewable'] for r in m.get('txtAppName', [])), 'page Advanced')
        # Turned off and on again: as it started, so not written.
        self.click_toggle(host, 'Enable Quoted Identifiers', False)
        self.click_toggle(host, 'Enable Quoted Identifiers', True)
        self.type_into(host, 'txtQueryTimeout', '5')
        self.x.click('txtQueryTimeout')
        self.x.key('End', 'BackSpace')
        host.wait_map(lambda m: text_of(m, 'txtQueryTimeout') == '', 'the field emptied again')
        # Snapshot off, Apply (which writes it), then on again: the data
        # source now holds the key, so the last state is what OK writes.
        self.click_toggle(host, 'Snapshot Serializable', True)
        self.click_rec(self.button(host, 'Apply'))
        # Events are handled in order: once the toggle below shows its new
        # state, the Apply before it has been saved.
        self.click_toggle(host, 'Snapshot Serializable', False)
        self.assertEqual(dict(sections(self.ini)['ut']).get('SnapshotSerializable'), 'YES')
        self.click_rec(self.button(host, 'OK'))
        self.assertEqual(host.finish()[0]['rc'], 1)
        after = dict(sections(self.ini)['ut'])
        self.assertEqual(after.pop('SnapshotSerializable'), 'NO')
        self.assertEqual(sorted(after), ['Address', 'Driver'])

    def test_new_data_source_gets_only_what_was_given(self):
        self.write_ini('')
        host = self.host('ADD', 'DSN=n1\\0Address=h,1\\0')
        m = host.wait_shown()
        self.assertEqual({label: self.toggle(m, label) for label in ABSENT_TOGGLES}, ABSENT_TOGGLES)
        self.click_rec(self.button(host, 'OK'))
        self.assertEqual(host.finish()[0]['rc'], 1)
        self.assertEqual(sections(self.ini)['n1'], [('Address', 'h,1'), ('Driver', 'marl27')])


if __name__ == '__main__':
    unittest.main()
