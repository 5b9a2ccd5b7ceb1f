"""The data-source dialog of marl27r on screen: SQLConfigDataSource from a
Motif program (tests/gui/gui_host.cpp, mode "setup") through unixODBC's
installer into marl27s, which loads the real marl27r. Each test has its
own odbc.ini and odbcinst.ini; the files are read back here, never by the
host. Pictures land in build/gui-shots/<test>/."""

import os
import re
import shutil
import tempfile
import unittest

from emulator_fixture import Emulator
from xvfb_session import BUILD_DIR, HOST, WAIT, XvfbSession, tools_present

LIB = os.path.join(BUILD_DIR, 'stage', 'lib')
DRIVER = os.path.join(LIB, 'marl27.so')
SETUP = os.path.join(LIB, 'marl27s.so')
GUI = os.path.join(LIB, 'marl27r.so')
DIALOG = 'marlwpsetup'
INVALID_NAME = 'The data source name is not valid'
TESTED = 'The connection was tested successfully.'


def sections(path):
    """odbc.ini as {section: [(key, value), ...]} in file order."""
    out, current = {}, None
    with open(path, encoding='utf-8') as fh:
        for line in fh:
            line = line.strip()
            if line.startswith('[') and line.endswith(']'):
                current = out.setdefault(line[1:-1], [])
            elif '=' in line and current is not None:
                k, _, v = line.partition('=')
                current.append((k.strip(), v.strip()))
    return out


def text_of(m, name):
    return [r['text'] for r in m.get(name, []) if 'text' in r][0]


class SetupDialogBase(unittest.TestCase):
    """Per-test files and display, and the steps every dialog test takes."""

    # The driver odbcinst.ini names; a test may name another.
    driver_path = DRIVER

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix='marl-setup-gui-')
        self.addCleanup(shutil.rmtree, self.tmp, True)
        self.ini = os.path.join(self.tmp, 'odbc.ini')
        self.help_root = None
        self.x = XvfbSession(self.id().split('.')[-1])
        self.x.start()
        self.addCleanup(self.x.stop)

    def write_ini(self, text):
        with open(self.ini, 'w') as fh:
            fh.write(text)

    def read_ini(self):
        with open(self.ini, 'rb') as fh:
            return fh.read()

    def host(self, request, attributes, extra_env=None, odbcinst_extra='', lang='C.UTF-8', options=()):
        with open(os.path.join(self.tmp, 'odbcinst.ini'), 'w') as fh:
            fh.write('[marl27]\nDriver = %s\nSetup = %s\nThreading = 1\n%s' % (self.driver_path, SETUP, odbcinst_extra))
        if not os.path.exists(self.ini):
            self.write_ini('')
        env = dict(os.environ)
        env.update({'ODBCSYSINI': self.tmp, 'ODBCINSTINI': 'odbcinst.ini', 'ODBCINI': self.ini,
                    'ODBCINST': os.path.join(self.tmp, 'odbcinst.ini'), 'HOME': self.tmp})
        env.pop('ODBC_HOME', None)
        env.pop('VK_INSTALLDIR', None)
        env.update(extra_env or {})
        return self.x.start_host(['setup'] + list(options) + [request, 'marl27', attributes], env=env, dialog=DIALOG,
                                 lang=lang)

    def click_rec(self, rec):
        self.x.click(rec)

    def button(self, host, name):
        """A button of the dialog itself (the message boxes have gadgets)."""
        recs = [r for r in host.map().get(name, []) if r['class'] == 'XmPushButton' and r['viewable']]
        self.assertTrue(recs, 'no button %r' % name)
        return recs[0]

    def shown_message(self, host, timeout=WAIT):
        """Waits for the message box; returns its text as shown, wrapped to
        the dialog's width."""
        m = host.wait_map(lambda m: any(r['viewable'] for r in m.get('dialog', [])), 'a message box', timeout)
        return [r['label'] for r in m.get('Message', []) if r['viewable'] and 'label' in r][0]

    def message(self, host, timeout=WAIT):
        """Waits for the message box; returns its text, lines joined by blanks
        (for texts checked in part)."""
        return self.shown_message(host, timeout).replace('\n', ' ')

    def assert_message(self, host, expected, timeout=WAIT):
        """Waits for the message box and checks that it shows expected. Long
        texts are wrapped at blanks, or inside a word too wide for a line (a
        long path): each line break stands for blanks or for nothing."""
        shown = self.shown_message(host, timeout)
        pattern = ' *'.join(re.escape(line) for line in shown.split('\n'))
        self.assertTrue(re.fullmatch(pattern, expected), 'shown %r, expected %r' % (shown, expected))

    def dismiss(self, host):
        ok = [r for r in host.map().get('OK', []) if r['class'] == 'XmPushButtonGadget' and r['viewable']][0]
        self.click_rec(ok)
        host.wait_map(lambda m: not any(r['viewable'] for r in m.get('dialog', [])), 'the message box gone')

    def type_into(self, host, field, text):
        self.x.click(field)
        self.x.type(text)
        return host.wait_map(lambda m: text_of(m, field).endswith(text), 'field %s to end with %r' % (field, text))

    def toggle(self, m, label):
        return [r['set'] for r in m[label] if 'set' in r][0]


@unittest.skipUnless(tools_present() and os.path.exists(HOST) and os.path.exists(GUI) and os.path.exists(SETUP),
                     'needs Xvfb, xdotool, xwd, convert, the host, marl27s and marl27r')
class SetupDialogTest(SetupDialogBase):
    # ---- opening --------------------------------------------------------------

    def test_open_sets_controls_from_the_list(self):
        # Read as the driver reads it; a value it does not know, an empty
        # one or none keeps the toggle at the driver's default (on).
        cases = [('no', False), ('0', False), ('1', True), ('On', True), ('TRUE', True), ('off', False),
                 ('', True), ('maybe', True), (None, True)]
        for i, (value, on) in enumerate(cases):
            with self.subTest(value=value):
                attrs = 'DSN=d1\\0Address=127.0.0.1,1\\0' + ('QuotedID=%s\\0' % value if value is not None else '')
                host = self.host('ADD', attrs)
                m = host.wait_shown()
                self.assertEqual(text_of(m, 'txtDSN'), 'd1')
                self.assertEqual(text_of(m, 'txtServername'), '127.0.0.1,1')
                self.assertEqual(self.toggle(m, 'Enable Quoted Identifiers'), on)
                self.assertEqual(text_of(m, 'txtappCodePage'), '')
                self.assertEqual(text_of(m, 'txtretrydelay'), '0')
                if i == 0:
                    self.assertEqual(host.widget('marlwpsetup_popup', viewable=False)['title'],
                                     'SQL Server Data Source Setup')
                    for page in ('General', 'Advanced', 'Failover', 'About'):
                        self.x.click(page)
                        want = {'General': 'txtDSN', 'Advanced': 'txtAppName', 'Failover': 'txtaltservers',
                                'About': 'lbFileName'}[page]
                        host.wait_map(lambda m: any(r['onscreen'] for r in m.get(want, [])), 'page %s' % page)
                        self.x.shot('page-' + page.lower())
                    m = host.map()
                    self.assertEqual([r['label'] for r in m['lbFileName']][0], DRIVER)
                    self.assertIn('Marlstone', [r['label'] for r in m['lbCompName']][0])
                    self.assertRegex([r['label'] for r in m['lbVersion']][0], r'^\d\d\.\d\d\.\d{4}')
                self.click_rec(self.button(host, 'Cancel'))
                result = host.finish()[0]
                self.assertEqual(result['rc'], 1, result)
        self.assertEqual(self.read_ini(), b'', 'Cancel writes nothing')

    # ---- saving ---------------------------------------------------------------

    def test_edit_and_ok_writes_the_section(self):
        self.write_ini('[ODBC Data Sources]\nd1 = marl27\n\n[d1]\nDriver = marl27\nAddress = old,1\n'
                       'HandAdded = keep me\nQuotedID = 0\nSnapshotSerializable = True\nLoadBalancing = off\n')
        host = self.host('CONFIG', 'DSN=d1\\0')
        m = host.wait_shown()
        self.assertFalse(self.toggle(m, 'Enable Quoted Identifiers'), 'a hand-written 0 opens as off')
        self.assertTrue(self.toggle(m, 'Snapshot Serializable'))
        self.type_into(host, 'txtDesc', 'first source')
        host.send('paste txtDbname x\\ny')
        host.wait_map(lambda m: text_of(m, 'txtDbname') == 'xy', 'the pasted line break dropped')
        self.x.click('Advanced')
        host.wait_map(lambda m: any(r['onscreen'] for r in m.get('txtAppName', [])), 'page Advanced')
        self.x.click('Enable Quoted Identifiers')
        host.wait_map(lambda m: self.toggle(m, 'Enable Quoted Identifiers'), 'the toggle on')
        self.x.shot('edited')
        self.click_rec(self.button(host, 'OK'))
        result = host.finish()[0]
        self.assertEqual(result['rc'], 1, result)
        ini = sections(self.ini)
        d1 = ini['d1']
        values = dict(d1)
        self.assertEqual(values['Description'], 'first source')
        self.assertEqual(values['Database'], 'xy')
        self.assertEqual(values['QuotedID'], 'YES')
        # Toggles left alone keep the file's spelling; one changed is saved as YES or NO.
        self.assertEqual(values['SnapshotSerializable'], 'True')
        self.assertEqual(values['LoadBalancing'], 'off')
        self.assertEqual(values['Driver'], 'marl27', 'the driver stays as the data source names it')
        self.assertEqual(values['HandAdded'], 'keep me', 'a key the dialog does not show stays')
        self.assertEqual(values['Address'], 'old,1', 'configuring starts from the section')
        self.assertNotIn('DSN', values)
        self.assertIn('d1', dict(ini['ODBC Data Sources']))

    def test_add_and_ok_writes_a_new_section_in_dialog_order(self):
        host = self.host('ADD', 'DSN=new1\\0Address=h,1\\0QuotedID=0\\0LoadBalancing=On\\0')
        host.wait_shown()
        self.click_rec(self.button(host, 'OK'))
        self.assertEqual(host.finish()[0]['rc'], 1)
        ini = sections(self.ini)
        # Only what the list gave, in the dialog's order; keys it lacks
        # (Description among them) stay out.
        keys = [k for k, _ in ini['new1']]
        self.assertEqual(keys, ['Address', 'QuotedID', 'LoadBalancing', 'Driver'], ini['new1'])
        self.assertEqual(dict(ini['new1'])['Driver'], 'marl27', 'a new data source names its driver')
        self.assertEqual(dict(ini['new1'])['QuotedID'], 'NO', 'a given 0 is saved as NO')
        self.assertEqual(dict(ini['new1'])['LoadBalancing'], 'YES')
        self.assertEqual(dict(ini['ODBC Data Sources'])['new1'], 'marl27')

    def test_rename_and_apply_twice(self):
        self.write_ini('[ODBC Data Sources]\nd1 = marl27\n\n[d1]\nDriver = marl27\nAddress = old,1\n')
        host = self.host('CONFIG', 'DSN=d1\\0')
        host.wait_shown()
        host.send('paste txtDSN x')
        host.wait_map(lambda m: text_of(m, 'txtDSN') == 'd1x', 'the new name')
        for n in (1, 2):
            before = self.read_ini()
            self.click_rec(self.button(host, 'Apply'))
            # Apply shows nothing: wait for the file to change (first) or
            # for a no-op round trip through the host (second).
            host.send('paste txtDesc %d' % n)
            host.wait_line(lambda l: l == 'pasted', 'the host after Apply')
            ini = sections(self.ini)
            self.assertIn('d1x', ini, 'Apply %d' % n)
            self.assertNotIn('d1', ini)
            self.assertEqual(dict(ini['ODBC Data Sources']), {'d1x': 'marl27'})
            self.assertEqual(dict(ini['d1x'])['Address'], 'old,1')
            if n == 2:
                self.assertNotEqual(before, b'')
        self.click_rec(self.button(host, 'Cancel'))
        self.assertEqual(host.finish()[0]['rc'], 1)
        self.assertEqual(dict(sections(self.ini)['d1x'])['Description'], '1', 'Cancel keeps what Apply wrote')

    def test_remove_request_ok_writes_nothing(self):
        self.write_ini('[ODBC Data Sources]\nd1 = marl27\n\n[d1]\nDriver = marl27\n')
        before = self.read_ini()
        host = self.host('REMOVE', 'DSN=d1\\0')
        host.wait_shown()
        self.type_into(host, 'txtDesc', 'ignored')
        self.click_rec(self.button(host, 'OK'))
        self.assertEqual(host.finish()[0]['rc'], 1)
        self.assertEqual(self.read_ini(), before)

    # ---- refusals -------------------------------------------------------------

    def test_bad_names_are_refused_and_nothing_is_written(self):
        self.write_ini('[ODBC Data Sources]\nd1 = marl27\n\n[d1]\nDriver = marl27\n')
        before = self.read_ini()
        # A reserved name is refused by the backend, which says why.
        for name, says in (('', INVALID_NAME), ('a[b', INVALID_NAME),
                           ('ODBC', 'ODBC is a section name that odbc.ini keeps for itself')):
            with self.subTest(name=name):
                host = self.host('ADD', ('DSN=%s\\0' % name) if name else 'Description=x\\0')
                host.wait_shown()
                self.click_rec(self.button(host, 'OK'))
                self.assertIn(says, self.message(host))
                self.x.shot('refused-%s' % (name or 'empty').replace('[', '_'))
                self.dismiss(host)
                self.assertTrue(host.widget(DIALOG)['viewable'], 'the dialog stays open')
                self.click_rec(self.button(host, 'Cancel'))
                self.assertEqual(host.finish()[0]['rc'], 1)
                self.assertEqual(self.read_ini(), before)

    def test_rename_onto_another_source_is_refused(self):
        self.write_ini('[ODBC Data Sources]\nd1 = marl27\nd2 = marl27\n\n[d1]\nDriver = marl27\n\n'
                       '[d2]\nDriver = marl27\n')
        before = self.read_ini()
        host = self.host('CONFIG', 'DSN=d1\\0')
        host.wait_shown()
        host.send('paste txtDSN \\r')  # nothing: line breaks are dropped
        self.x.click('txtDSN')
        self.x.key('BackSpace')
        self.x.type('2')
        host.wait_map(lambda m: text_of(m, 'txtDSN') == 'd2', 'the name d2')
        self.click_rec(self.button(host, 'Apply'))
        text = self.message(host)
        self.assertIn('d2', text)
        self.x.shot('rename-refused')
        self.dismiss(host)
        self.click_rec(self.button(host, 'Cancel'))
        self.assertEqual(host.finish()[0]['rc'], 1)
        self.assertEqual(self.read_ini(), before)


if __name__ == '__main__':
    unittest.main()
