"""The data-source dialog as a user meets it: text that is not ASCII (in a
UTF-8 locale and in C), bytes in odbc.ini that are not UTF-8, Tab through
every control, a long message inside the dialog's width, input fields and
the About icons as drawn. Pictures land in build/gui-shots/<test>/."""

import os
import subprocess
import unittest

import test_setup_dialog as base
from test_setup_dialog import DIALOG, GUI, HOST, SETUP, sections, text_of
from xvfb_session import WAIT, tools_present


def focused(m):
    return [n for n, recs in m.items() for r in recs if r.get('focus') and r['viewable']]


@unittest.skipUnless(tools_present() and os.path.exists(HOST) and os.path.exists(GUI) and os.path.exists(SETUP),
                     'needs Xvfb, xdotool, xwd, convert, the host, marl27s and marl27r')
class SetupTextAndKeysTest(base.SetupDialogBase):
    def pixel(self, shot, x, y):
        """The colour of one pixel of a screenshot as '#rrggbb'."""
        p = subprocess.run(['convert', shot, '-crop', '1x1+%d+%d' % (x, y), '-depth', '8', 'txt:-'],
                           capture_output=True, timeout=WAIT, env=self.x.env())
        self.assertEqual(p.returncode, 0, p.stderr.decode(errors='replace'))
        return p.stdout.decode().split('#', 2)[2][:6].lower() if p.stdout.count(b'#') > 1 else \
            p.stdout.decode().split('#')[1][:6].lower()

    def test_text_shows_in_the_locales_encoding_and_saves_unchanged(self):
        # Description is UTF-8 with a character C cannot show; WSID holds
        # bytes that are not UTF-8 (such bytes aborted the host inside
        # XmTextFieldSetString). Neither is touched, so neither is written:
        # the file keeps both as they were.
        for lang in ('C.UTF-8', 'C'):
            with self.subTest(lang=lang):
                with open(self.ini, 'wb') as fh:
                    fh.write(b'[ODBC Data Sources]\nd1 = marl27\n\n[d1]\nDriver = marl27\nAddress = h,1\n'
                             b'Description = caf\xc3\xa9 \xc2\xa9 \xe2\x82\xac\nWSID = \xe9t\xe9 \xe0 la plage\n')
                host = self.host('CONFIG', 'DSN=d1\\0', lang=lang)
                m = host.wait_shown()
                self.assertEqual(text_of(m, 'txtDesc'), 'caf\u00e9 \u00a9 ' + ('\u20ac' if lang == 'C.UTF-8' else '?'))
                host.send('bindkey eacute')
                host.wait_line(lambda l: l == 'bound eacute', 'a key for e-acute')
                self.type_into(host, 'txtDbname', '\u00e9t\u00e9')
                self.x.shot('general-' + lang)
                self.x.click('Advanced')
                m = host.wait_map(lambda m: any(r['onscreen'] for r in m.get('txtwokid', [])), 'page Advanced')
                bad = '\ufffd' if lang == 'C.UTF-8' else '?'
                self.assertEqual(text_of(m, 'txtwokid'), '%st%s %s la plage' % (bad, bad, bad))
                self.x.click('About')
                m = host.wait_map(lambda m: any(r['onscreen'] for r in m.get('lbCompName', [])), 'page About')
                self.assertTrue(m['lbCompName'][0]['label'].startswith('\u00a9 Copyright'), m['lbCompName'])
                self.x.shot('about-' + lang)
                self.click_rec(self.button(host, 'OK'))
                self.assertEqual(host.finish()[0]['rc'], 1)
                with open(self.ini, 'rb') as fh:
                    raw = fh.read().replace(b' = ', b'=')
                self.assertIn(b'Description=caf\xc3\xa9 \xc2\xa9 \xe2\x82\xac\n', raw,
                              'a value not touched stays as the file had it')
                self.assertIn(b'Database=\xc3\xa9t\xc3\xa9\n', raw, 'typed text saved as UTF-8')
                self.assertIn(b'WSID=\xe9t\xe9 \xe0 la plage\n', raw, 'bytes that are not UTF-8 stay untouched')

    def test_tab_reaches_every_control_in_reading_order(self):
        host = self.host('ADD', 'DSN=d1\\0')
        host.wait_shown()
        tabs_and_buttons = ['General', 'Advanced', 'Failover', 'About', 'Test Connect', 'OK', 'Cancel', 'Apply']
        pages = {
            'General': ['txtDSN', 'Help', 'txtDesc', 'txtServername', 'txtDbname'],
            'Advanced': ['txtAppName', 'Help', 'txtDefUserName', 'txtlang', 'txtwokid', 'Enable Quoted Identifiers',
                         'txtappCodePage', 'Snapshot Serializable', 'txtQueryTimeout'],
            'Failover': ['Load Balancing', 'Help', 'txtaltservers', 'txtretrycnt', 'txtretrydelay'],
            'About': [],
        }
        tabs = list(pages)
        for page, controls in pages.items():
            with self.subTest(page=page):
                self.x.click(page)
                host.wait_map(lambda m: focused(m) == [page], 'the %s tab focused' % page)
                # Tab enters the row of page tabs at the tab of the page on
                # show and goes on to the tabs after it.
                later = tabs[tabs.index(page):]
                cycle = controls + later + tabs_and_buttons[4:]
                start = cycle.index(page)
                want = cycle[start + 1:] + cycle[:start + 1]
                seen = []
                for _ in want:
                    before = focused(host.map())
                    self.x.key('Tab')
                    m = host.wait_map(lambda m: focused(m) and focused(m) != before, 'the focus to move')
                    seen += focused(m)
                self.assertEqual(seen, want)
                if page == 'Failover':
                    self.x.shot('tab-order')
                # Shift+Tab goes back through the whole order, the tabs of
                # the pages before this one included.
                full = controls + tabs_and_buttons
                self.x.key('shift+Tab')
                host.wait_map(lambda m: focused(m) == [full[full.index(page) - 1]], 'Shift+Tab back')
        self.click_rec(self.button(host, 'Cancel'))
        self.assertEqual(host.finish()[0]['rc'], 1)

    def test_long_message_is_wrapped_to_the_dialog(self):
        host = self.host('ADD', 'DSN=a[b\\0')
        host.wait_shown()
        self.click_rec(self.button(host, 'OK'))
        self.message(host)
        m = host.map()
        box = [r for r in m['dialog'] if r['viewable']][0]
        label = [r['label'] for r in m['Message'] if r['viewable']][0]
        self.x.shot('refusal')
        self.assertLessEqual(box['width'], host.widget(DIALOG)['width'], 'the box is no wider than the dialog')
        self.assertIn('\n', label, 'the long text is wrapped')
        self.dismiss(host)
        self.click_rec(self.button(host, 'Cancel'))
        self.assertEqual(host.finish()[0]['rc'], 1)

    def test_fields_and_about_icons_as_drawn(self):
        host = self.host('ADD', 'DSN=d1\\0')
        m = host.wait_shown()
        shot = self.x.shot('fields')
        field = host.widget('txtDesc')
        self.assertEqual(self.pixel(shot, field['x'] + field['width'] - 8, field['y'] + field['height'] // 2),
                         'ffffff', 'input fields have the white input background')
        label = [r for r in m['Description'] if r['class'] == 'XmLabel'][0]
        form_grey = self.pixel(shot, label['x'] - 3, label['y'] + 2)
        self.assertNotEqual(form_grey, 'ffffff')
        self.x.click('About')
        host.wait_map(lambda m: any(r['onscreen'] for r in m.get('lbico1', [])), 'page About')
        shot = self.x.shot('about-icons')
        m = host.map()
        for name in ('lbico1', 'lbico2', 'lbico3', 'lbico4'):
            icon = m[name][0]
            # The corners are the page's own colour, so the icons stand apart.
            self.assertEqual(self.pixel(shot, icon['x'], icon['y']), form_grey, name)
            self.assertEqual(self.pixel(shot, icon['x'] + 16, icon['y'] + icon['height'] - 1), form_grey, name)
        self.click_rec(self.button(host, 'Cancel'))
        self.assertEqual(host.finish()[0]['rc'], 1)


if __name__ == '__main__':
    unittest.main()
