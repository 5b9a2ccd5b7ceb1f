"""What the dialog's OK writes: only the fields the user changed, onto the
file as it is at the save. A dialog opened again in the same program shows
what another program saved meanwhile; an OK without edits leaves a
hand-written file byte for byte; a dialog whose parent window the program
destroys ends as Cancel and the call returns."""

import os
import unittest

from test_setup_dialog import GUI, HOST, SETUP, SetupDialogBase, sections, text_of
from xvfb_session import tools_present


@unittest.skipUnless(tools_present() and os.path.exists(HOST) and os.path.exists(GUI) and os.path.exists(SETUP),
                     'needs Xvfb, xdotool, xwd, convert, the host, marl27s and marl27r')
class SetupSavesTest(SetupDialogBase):
    def test_a_reopened_dialog_shows_and_keeps_what_another_program_saved(self):
        self.write_ini('[ODBC Data Sources]\nd1 = marl27\n\n[d1]\nDriver = marl27\nAddress = old,1\n')
        host = self.host('CONFIG', 'DSN=d1\\0', options=['--times', '2'])
        m = host.wait_shown(1)
        self.assertEqual(text_of(m, 'txtServername'), 'old,1')
        self.click_rec(self.button(host, 'Cancel'))
        host.wait_line(lambda l: l.startswith('rc='), 'the first call')
        # Another program saves the data source; the same program opens
        # the dialog again at once (well inside unixODBC's cache time).
        self.write_ini('[ODBC Data Sources]\nd1 = marl27\n\n[d1]\nDriver = marl27\nAddress = new,2\n')
        host.send('next')
        m = host.wait_shown(2)
        self.assertEqual(text_of(m, 'txtServername'), 'new,2')
        # While the dialog is open another program changes the address
        # again; the user changes only the description.
        self.write_ini('[ODBC Data Sources]\nd1 = marl27\n\n[d1]\nDriver = marl27\nAddress = new,3\nDatabase = db\n')
        self.type_into(host, 'txtDesc', 'mine')
        self.click_rec(self.button(host, 'OK'))
        host.wait_line(lambda l: l == 'done', 'the second call')
        self.assertEqual(sections(self.ini)['d1'],
                         [('Driver', 'marl27'), ('Address', 'new,3'), ('Database', 'db'), ('Description', 'mine')])

    def test_ok_without_edits_leaves_a_hand_written_file_byte_for_byte(self):
        text = ('[ODBC Data Sources]\nd1 = marl27\n\n# written by hand\n[d1]\nDriver = marl27\n'
                'Description = %s\nAddress = h,1   \nQuotedID = yes\nLoadBalancing=1\nSnapshotSerializable = maybe\n'
                'ConnectionRetryCount = 2\nIANAAppCodePage =\n' % ('d' * 1515))
        self.write_ini(text)
        host = self.host('CONFIG', 'DSN=d1\\0')
        host.wait_shown()
        self.click_rec(self.button(host, 'OK'))
        self.assertEqual(host.finish()[0]['rc'], 1)
        self.assertEqual(self.read_ini().decode(), text)

    def test_a_dialog_whose_parent_is_destroyed_ends_as_cancel(self):
        text = '[ODBC Data Sources]\nd1 = marl27\n\n[d1]\nDriver = marl27\nAddress = old,1\n'
        self.write_ini(text)
        host = self.host('CONFIG', 'DSN=d1\\0')
        host.wait_shown()
        self.type_into(host, 'txtDesc', 'unsaved')
        host.send('newshell')
        result = host.finish()[0]
        self.assertEqual(result['rc'], 0, result)
        self.assertTrue(any('the window it belonged to was destroyed' in d for d in result['diags']), result)
        self.assertEqual(self.read_ini().decode(), text)

    def test_a_new_data_source_keeps_the_keys_it_was_given(self):
        """ConfigDSN with a window adds a data source from a list holding a
        password and a key the dialog shows no control for: OK saves both
        (the password in its stored form, the file made private), with
        what the fields show."""
        self.write_ini('')
        host = self.host('ADD', 'DSN=n1\\0Address=a,1\\0UID=u\\0PWD=Given pw1\\0HandKey=keep me\\0')
        host.wait_shown()
        self.click_rec(self.button(host, 'OK'))
        self.assertEqual(host.finish()[0]['rc'], 1)
        raw = self.read_ini()
        self.assertNotIn(b'Given pw1', raw)
        keys = {}
        in_n1 = False
        for line in raw.split(b'\n'):
            line = line.strip()
            if line.startswith(b'['):
                in_n1 = line == b'[n1]'
            elif in_n1 and b'=' in line:
                key, value = line.split(b'=', 1)
                keys[key.strip()] = value.strip()
        self.assertEqual(keys.get(b'Address'), b'a,1', raw)
        self.assertEqual(keys.get(b'UID'), b'u', raw)
        self.assertEqual(keys.get(b'HandKey'), b'keep me', raw)
        stored = keys.get(b'PWD', b'')
        self.assertTrue(stored.startswith(b'\xff') and len(stored) > 1, raw)
        int(stored[1:].decode(), 16)
        self.assertEqual(os.stat(self.ini).st_mode & 0o777, 0o600)


if __name__ == '__main__':
    unittest.main()
