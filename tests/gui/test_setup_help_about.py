"""Help, About and the security page of marl27r on screen. Help is opened
through a stub xdg-open first in PATH that records its arguments; the About
page reads the driver named in odbcinst.ini; the security page is built by
gui_host's "page" mode in a form of its own."""

import os
import shutil
import stat
import time
import unittest
import urllib.parse

import test_setup_dialog as base
from test_setup_dialog import DRIVER, GUI, HOST, SETUP, text_of
from xvfb_session import tools_present



@unittest.skipUnless(tools_present() and os.path.exists(HOST) and os.path.exists(GUI) and os.path.exists(SETUP),
                     'needs Xvfb, xdotool, xwd, convert, the host, marl27s and marl27r')
class SetupHelpAboutTest(base.SetupDialogBase):
    def stub_xdg_open(self):
        bindir = os.path.join(self.tmp, 'bin')
        os.makedirs(bindir)
        record = os.path.join(self.tmp, 'xdg-open.args')
        stub = os.path.join(bindir, 'xdg-open')
        with open(stub, 'w') as fh:
            fh.write('#!/bin/sh\nprintf "%%s\\n" "$#" "$@" > "%s.part"\nmv "%s.part" "%s"\n' % (record, record, record))
        os.chmod(stub, stat.S_IRWXU)
        return {'PATH': bindir + ':' + os.environ.get('PATH', '/usr/bin:/bin')}, record

    def wait_file(self, path, timeout=10):
        end = time.monotonic() + timeout
        while not os.path.exists(path):
            self.assertLess(time.monotonic(), end, 'no %s in %d s' % (path, timeout))
            time.sleep(0.05)
        with open(path, encoding='utf-8') as fh:
            return fh.read().split('\n')[:-1]

    def test_help_starts_the_browser_with_one_argument(self):
        env, record = self.stub_xdg_open()
        odd = os.path.join(self.tmp, 'help dir;$(touch x) "q\'')
        os.makedirs(odd)
        with open(os.path.join(odd, 'marlwpgeneral.html'), 'w') as fh:
            fh.write('<p>help</p>\n')
        host = self.host('ADD', 'DSN=h1\\0', extra_env=env, odbcinst_extra='HelpRootDirectory = %s\n' % odd)
        host.wait_shown()
        self.click_rec(self.button(host, 'Help'))
        args = self.wait_file(record)
        self.assertEqual(args[0], '1', args)
        url = args[1]
        self.assertTrue(url.startswith('file:///'), url)
        self.assertEqual(urllib.parse.unquote(url[len('file://'):]), odd + '/marlwpgeneral.html')
        self.assertNotIn(' ', url)
        self.assertFalse(os.path.exists(os.path.join(self.tmp, 'x')))
        self.assertFalse(os.path.exists('x'))
        self.click_rec(self.button(host, 'Cancel'))
        self.assertEqual(host.finish()[0]['rc'], 1)

    def test_help_without_a_directory_opens_the_shipped_page(self):
        env, record = self.stub_xdg_open()
        shipped = os.path.join(base.BUILD_DIR, 'stage', 'help')
        for extra in ('', 'HelpRootDirectory = relative/dir\n'):
            with self.subTest(extra=extra):
                if os.path.exists(record):
                    os.unlink(record)
                host = self.host('ADD', 'DSN=h1\\0', extra_env=env, odbcinst_extra=extra)
                host.wait_shown()
                self.click_rec(self.button(host, 'Help'))
                args = self.wait_file(record)
                page = urllib.parse.unquote(args[1][len('file://'):])
                self.assertEqual(page, os.path.join(shipped, 'marlwpgeneral.html'))
                with open(page, encoding='utf-8') as fh:
                    self.assertIn('Data Source Name', fh.read())
                self.assertFalse(any(r['viewable'] for r in host.map().get('dialog', [])), 'no message')
                self.click_rec(self.button(host, 'Cancel'))
                self.assertEqual(host.finish()[0]['rc'], 1)
        for topic in ('marlwpadvanced', 'marlwpfail'):
            self.assertTrue(os.path.isfile(os.path.join(shipped, topic + '.html')), topic)

    def test_help_says_in_one_line_when_no_viewer_starts(self):
        empty = os.path.join(self.tmp, 'empty-bin')
        os.makedirs(empty)
        failing = os.path.join(self.tmp, 'failing-bin')
        os.makedirs(failing)
        with open(os.path.join(failing, 'xdg-open'), 'w') as fh:
            fh.write('#!/bin/sh\necho "xdg-open: no method available" >&2\nexit 3\n')
        os.chmod(os.path.join(failing, 'xdg-open'), stat.S_IRWXU)
        page = os.path.join(base.BUILD_DIR, 'stage', 'help', 'marlwpgeneral.html')
        for name, bindir in (('missing', empty), ('failing', failing)):
            with self.subTest(viewer=name):
                host = self.host('ADD', 'DSN=h1\\0', extra_env={'PATH': bindir})
                host.wait_shown()
                self.click_rec(self.button(host, 'Help'))
                self.assert_message(host, 'No program could be started to show the help page %s.' % page)
                self.x.shot('help-no-viewer-' + name)
                self.dismiss(host)
                self.click_rec(self.button(host, 'Cancel'))
                self.assertEqual(host.finish()[0]['rc'], 1)

    def test_help_page_missing_from_the_configured_directory(self):
        env, record = self.stub_xdg_open()
        empty = os.path.join(self.tmp, 'no-pages')
        os.makedirs(empty)
        host = self.host('ADD', 'DSN=h1\\0', extra_env=env, odbcinst_extra='HelpRootDirectory = %s\n' % empty)
        host.wait_shown()
        self.click_rec(self.button(host, 'Help'))
        self.assert_message(host, 'The help page %s/marlwpgeneral.html is not installed.' % empty)
        self.dismiss(host)
        self.click_rec(self.button(host, 'Cancel'))
        self.assertEqual(host.finish()[0]['rc'], 1)
        self.assertFalse(os.path.exists(record), 'nothing started')

    def test_help_keeps_the_hosts_own_child(self):
        env, record = self.stub_xdg_open()
        env['MARL_GUI_CHILD'] = '7'
        host = self.host('ADD', 'DSN=h1\\0', extra_env=env)
        host.wait_line(lambda l: l == 'child ended', 'the host child to end')
        host.wait_shown()
        # The launcher collects finished viewers at the next Help and when
        # the dialog ends: twice here, with the host's child waiting.
        for _ in range(2):
            if os.path.exists(record):
                os.unlink(record)
            self.click_rec(self.button(host, 'Help'))
            self.wait_file(record)
        self.click_rec(self.button(host, 'Cancel'))
        self.assertEqual(host.finish()[0]['rc'], 1)
        self.assertIn('child status 7', host.lines)

    def about(self, driver):
        """The About labels for a driver path in odbcinst.ini."""
        host = self.host('ADD', 'DSN=a1\\0', odbcinst_extra='')
        m = host.wait_shown()
        self.x.click('About')
        m = host.wait_map(lambda m: any(r['onscreen'] for r in m.get('lbFileName', [])), 'the About page')
        labels = {n: [r['label'] for r in m[n]][0] for n in ('lbFileName', 'lbVersion', 'lbDate', 'lbFileSize',
                                                             'lbCompName')}
        self.x.shot('about-' + os.path.basename(driver))
        self.click_rec(self.button(host, 'Cancel'))
        self.assertEqual(host.finish()[0]['rc'], 1)
        return labels

    def test_about_page_reads_the_driver(self):
        real = self.about(DRIVER)
        self.assertEqual(real['lbFileName'], DRIVER)
        self.assertRegex(real['lbVersion'], r'^\d\d\.\d\d\.\d{4}')
        self.assertIn('Marlstone Data', real['lbCompName'])
        self.assertRegex(real['lbFileSize'], r'^\d+ kb$')
        self.assertTrue(real['lbDate'].strip())

    def test_about_page_with_a_fake_or_missing_driver(self):
        fake = os.path.join(self.tmp, 'fake.so')
        with open(fake, 'wb') as fh:
            fh.write(b'\0' * 1500)
        self.driver_path = fake
        labels = self.about(fake)
        self.assertEqual(labels['lbFileSize'], '1 kb')
        self.assertEqual(labels['lbVersion'].strip(), '')
        self.assertEqual(labels['lbCompName'].replace('\u00a9', '').replace('Copyright', '').strip(' .'), '')
        self.driver_path = os.path.join(self.tmp, 'missing.so')
        labels = self.about(self.driver_path)
        self.assertEqual(labels['lbDate'].strip(), '')
        self.assertEqual(labels['lbVersion'].strip(), '')


@unittest.skipUnless(tools_present() and os.path.exists(HOST) and os.path.exists(GUI),
                     'needs Xvfb, xdotool, xwd, convert, the host and marl27r')
class SecurityPageTest(base.SetupDialogBase):
    def page(self, kind):
        env = dict(os.environ, MARL_SETUP_GUI=GUI)
        host = self.x.start_host(['page', str(kind)], env=env, dialog='formSecurityTab')
        return host, host.wait_shown()

    def sensitive(self, m, name):
        return [r['sensitive'] for r in m[name] if r['class'] != 'XmLabel'][0]

    def test_kinds_build_their_lists_and_fields(self):
        auth0 = ['0 - No Encryption', '1 - Encrypt Password', '2 - Encrypt UserID and Password', '3 - Client',
                 '4 - Kerberos', '7 - Encrypt Password (AES)', '8 - Encrypt UserID and Password (AES)']
        cases = {
            0: (auth0, ['0 - No Encryption', '1 - SSL Auto', '2 - Database Encryption'], True, False),
            1: (['0 - No Encryption', '1 - Encrypt Password', '4 - Kerberos'], ['0 - No Encryption', '1 - SSL Auto'],
                False, True),
            2: (['1 - Encrypt Password', '3 - Client', '4 - Kerberos', '5 - Kerberos with UID & PWD'],
                ['0 - No Encryption', '1 - SSL Auto', '3 - SSL3', '4 - SSL2', '5 - TLS1'], True, False),
            3: ([], ['0 - No Encryption', '1 - SSL Auto'], True, False),
        }
        for kind, (auth, enc, keystore, principal) in cases.items():
            with self.subTest(kind=kind):
                host, m = self.page(kind)
                self.x.shot('kind-%d' % kind)
                self.assertEqual(m['cbAuthMethodSectab'][0]['items'], auth)
                self.assertEqual(m['cbEncryptMethodSectab'][0]['items'], enc)
                self.assertEqual(m['cbAuthMethodSectab'][0]['selected'], auth[0] if auth else '')
                self.assertEqual('txtKeyStoreSectab' in m, keystore)
                self.assertEqual('txtServicePrnNameSectab' in m, principal)
                self.assertEqual(text_of(m, 'txtGssLibSectab'), 'native')
                # At start: no encryption, so every certificate field is off.
                for name in ('txtTrustStoreSectab', 'txtTrustStorePwdSecTab', 'txtHostNameCertSectab'):
                    self.assertFalse(self.sensitive(m, name), name)
                # Outside the dialog no catalog is open: labels show their numbers.
                self.assertFalse(self.sensitive(m, '7321'))
                self.assertFalse(self.sensitive(m, 'txtGssLibSectab'))
                host.send('quit')
                host.finish(count=0)

    def test_selections_switch_sensitivity(self):
        host, m = self.page(2)
        host.send('select cbAuthMethodSectab 4 - Kerberos')
        m = host.wait_map(lambda m: self.sensitive(m, 'txtGssLibSectab'), 'Kerberos fields on')
        host.send('select cbEncryptMethodSectab 1 - SSL Auto')
        m = host.wait_map(lambda m: self.sensitive(m, 'txtTrustStoreSectab'), 'certificate fields on')
        self.assertTrue(self.sensitive(m, 'txtKeyPasswordSectab'))
        self.x.click('txtTrustStorePwdSecTab')
        self.x.type('abc')
        host.wait_map(lambda m: text_of(m, 'txtTrustStorePwdSecTab') == '***', 'the password masked')
        self.x.shot('switched')
        host.send('select cbAuthMethodSectab 1 - Encrypt Password')
        host.wait_map(lambda m: not self.sensitive(m, 'txtGssLibSectab'), 'Kerberos fields off')
        host.send('quit')
        host.finish(count=0)


if __name__ == '__main__':
    unittest.main()
