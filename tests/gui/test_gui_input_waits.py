"""The GUI tests' input helper acts only on what is on screen: a widget of a
notebook page that is not shown is mapped and viewable, yet outside every
window around it; a click on it waits until the page is shown, and fails
within its bound, naming the widget, when it never is. A command sent to
the host after a click is answered once the click has had its effect."""

import os
import time
import unittest

import test_setup_dialog as base
from test_setup_dialog import GUI, HOST, SETUP, sections, text_of
from xvfb_session import _run, tools_present


@unittest.skipUnless(tools_present() and os.path.exists(HOST) and os.path.exists(GUI) and os.path.exists(SETUP),
                     'needs Xvfb, xdotool, xwd, convert, the host, marl27s and marl27r')
class InputWaitsTest(base.SetupDialogBase):
    def test_a_hidden_pages_field_is_clicked_once_its_page_is_shown(self):
        host = self.host('ADD', 'DSN=d1\\0')
        m = host.wait_shown()
        hidden = [r for r in m['txtwokid'] if r['class'] == 'XmTextField'][0]
        self.assertTrue(hidden['viewable'], 'a page moved out of sight stays viewable')
        self.assertFalse(hidden['onscreen'], hidden)
        self.assertEqual(hidden['visible'][2:], [0, 0], hidden)
        shown = [r for r in m['txtDSN'] if r['class'] == 'XmTextField'][0]
        self.assertTrue(shown['onscreen'], shown)
        # Right after the tab, before the host has drawn the page: by name,
        # and by the record read while the page was hidden.
        for target, text in (('txtwokid', 'ws1'), (hidden, 'ws2')):
            with self.subTest(target=target if isinstance(target, str) else 'record'):
                self.x.click('General')
                host.wait_map(lambda m: not any(r['onscreen'] for r in m['txtwokid']), 'page General')
                self.x.click('Advanced')
                if isinstance(target, str):
                    self.x.click(target)
                else:
                    self.click_rec(target)
                self.x.key('End', 'shift+Home')
                self.x.type(text)
                host.wait_map(lambda m: text_of(m, 'txtwokid') == text, 'the field replaced')
        self.click_rec(self.button(host, 'Cancel'))
        self.assertEqual(host.finish()[0]['rc'], 1)

    def test_a_widget_that_stays_hidden_fails_the_click_within_its_bound(self):
        host = self.host('ADD', 'DSN=d1\\0')
        host.wait_shown()
        start = time.monotonic()
        with self.assertRaisesRegex(AssertionError, r'click txtwokid: not on screen in 2 s .*"onscreen": false'):
            self.x.click('txtwokid', timeout=2)
        self.assertLess(time.monotonic() - start, 8)
        self.assertEqual(text_of(host.map(), 'txtwokid'), '', 'nothing was typed or clicked')
        self.click_rec(self.button(host, 'Cancel'))
        self.assertEqual(host.finish()[0]['rc'], 1)

    def test_a_command_after_a_click_sees_the_clicks_effect(self):
        """A command is the tests' round trip after a click: the host
        handles the click first even when both reach it at once (a busy
        host reads its commands before its X events)."""
        self.write_ini('[ODBC Data Sources]\nd1 = marl27\n\n[d1]\nDriver = marl27\nAddress = old,1\n')
        host = self.host('CONFIG', 'DSN=d1\\0')
        host.wait_shown()
        host.send('paste txtDSN x')
        host.wait_map(lambda m: text_of(m, 'txtDSN') == 'd1x', 'the new name')
        apply = host.wait_on_screen(lambda m: next((r for r in m.get('Apply', []) if r['class'] == 'XmPushButton'
                                                    and r['onscreen']), None), 'the Apply button')
        host.send('stall 3000')
        host.wait_line(lambda l: l == 'stalling', 'the host stalled')
        # The click reaches the host while it is busy; then the command.
        _run(['xdotool', 'mousemove', str(apply['x'] + apply['width'] // 2), str(apply['y'] + apply['height'] // 2),
              'click', '1'], self.x.env(), 'xdotool click Apply')
        host.send('paste txtDesc .')
        host.wait_line(lambda l: l == 'pasted', 'the host after Apply')
        self.assertIn('d1x', sections(self.ini), 'Apply had not saved when the command was answered')
        self.click_rec(self.button(host, 'Cancel'))
        self.assertEqual(host.finish()[0]['rc'], 1)


if __name__ == '__main__':
    unittest.main()
