"""The code page field of the data-source dialog: it starts empty, an empty
field writes no code page (the driver then takes the locale's), and a value
the file holds or the user types is kept as it is."""

import os
import unittest

from test_setup_dialog import GUI, SETUP, SetupDialogBase, sections, text_of
from xvfb_session import HOST, tools_present

SECTION = '[ODBC Data Sources]\nd1 = marl27\n\n[d1]\nDriver = marl27\nAddress = host,1\n'


@unittest.skipUnless(tools_present() and os.path.exists(HOST) and os.path.exists(GUI) and os.path.exists(SETUP),
                     'needs Xvfb, xdotool, xwd, convert, the host, marl27s and marl27r')
class CodePageFieldTest(SetupDialogBase):
    def show_advanced(self, host):
        self.x.click('Advanced')
        return host.wait_map(lambda m: any(r['onscreen'] for r in m.get('txtappCodePage', [])), 'page Advanced')

    def ok(self, host):
        self.click_rec(self.button(host, 'OK'))
        self.assertEqual(host.finish()[0]['rc'], 1)
        return dict(sections(self.ini)['d1'])

    def test_ok_without_edits_writes_no_code_page(self):
        cases = [('ADD', 'DSN=d1\\0Address=host,1\\0', None),
                 ('CONFIG', 'DSN=d1\\0', SECTION),
                 ('CONFIG', 'DSN=d1\\0', SECTION + 'IANAAppCodePage =\n')]
        for request, attributes, ini in cases:
            with self.subTest(request=request, ini=ini):
                self.write_ini(ini or '')
                host = self.host(request, attributes)
                host.wait_shown()
                self.assertEqual(text_of(self.show_advanced(host), 'txtappCodePage'), '')
                values = self.ok(host)
                if ini is None:
                    self.assertNotIn('IANAAppCodePage', values)
                    self.assertEqual(values['Address'], 'host,1')
                else:
                    # Nothing was changed: the file stays as it was, an
                    # empty code page (which sets none) included.
                    self.assertEqual(self.read_ini().decode(), ini)

    def test_held_value_is_kept_and_an_emptied_one_removed(self):
        self.write_ini(SECTION + 'IANAAppCodePage = 106\n')
        host = self.host('CONFIG', 'DSN=d1\\0')
        host.wait_shown()
        self.assertEqual(text_of(self.show_advanced(host), 'txtappCodePage'), '106')
        self.assertEqual(self.ok(host)['IANAAppCodePage'], '106')

        host = self.host('CONFIG', 'DSN=d1\\0')
        host.wait_shown()
        self.show_advanced(host)
        self.x.click('txtappCodePage')
        self.x.key('End', 'BackSpace', 'BackSpace', 'BackSpace')
        host.wait_map(lambda m: text_of(m, 'txtappCodePage') == '', 'the field emptied')
        values = self.ok(host)
        self.assertNotIn('IANAAppCodePage', values)
        self.assertEqual(values['Address'], 'host,1')

        host = self.host('CONFIG', 'DSN=d1\\0')
        host.wait_shown()
        self.show_advanced(host)
        self.type_into(host, 'txtappCodePage', '2252')
        self.assertEqual(self.ok(host)['IANAAppCodePage'], '2252')


if __name__ == '__main__':
    unittest.main()
