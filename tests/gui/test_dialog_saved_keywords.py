"""A data source saved by the setup dialog, read back by the driver: the
dialog writes its toggles as "YES" and "NO", and a connect through that
data source must take each one as the dialog showed it. The dialog runs in
the Motif host (gui_host setup) on a private Xvfb; the connects go through
unixODBC from pyodbc against two emulators, whose request logs show what
the driver asked of the session."""

import os
import shutil
import subprocess
import tempfile
import unittest

from emulator_fixture import EmulatorCase
from xvfb_session import BUILD_DIR, HOST, XvfbSession, tools_present

LIB = os.path.join(BUILD_DIR, 'stage', 'lib')
DRIVER = os.path.join(LIB, 'marl27.so')
SETUP = os.path.join(LIB, 'marl27s.so')
GUI = os.path.join(LIB, 'marl27r.so')

# Three connects in one program through the data source, each asking for
# serializable isolation: with SnapshotSerializable on, the driver asks the
# server for SNAPSHOT.
CONNECT = '''
import pyodbc
for _ in range(3):
    c = pyodbc.connect('DSN=rt;UID=alice;PWD=s3cret', autocommit=True, timeout=10)
    c.set_attr(pyodbc.SQL_ATTR_TXN_ISOLATION, pyodbc.SQL_TXN_SERIALIZABLE)
    c.cursor().execute('select 1').fetchall()
    c.close()
'''


def toggles(m, label):
    return [r['set'] for r in m.get(label, []) if 'set' in r]


@unittest.skipUnless(tools_present() and os.path.exists(HOST) and os.path.exists(GUI) and os.path.exists(SETUP),
                     'needs Xvfb, xdotool, xwd, convert, the host, marl27s and marl27r')
class DialogSavedKeywordsTest(EmulatorCase, unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix='marl-saved-keywords-')
        self.addCleanup(shutil.rmtree, self.tmp, True)
        self.ini = os.path.join(self.tmp, 'odbc.ini')
        with open(os.path.join(self.tmp, 'odbcinst.ini'), 'w') as fh:
            fh.write('[marl27]\nDriver = %s\nSetup = %s\nThreading = 1\n' % (DRIVER, SETUP))
        with open(self.ini, 'w'):
            pass
        self.env = dict(os.environ)
        self.env.update({'ODBCSYSINI': self.tmp, 'ODBCINSTINI': 'odbcinst.ini', 'ODBCINI': self.ini,
                         'ODBCINST': os.path.join(self.tmp, 'odbcinst.ini'), 'HOME': self.tmp})
        self.env.pop('ODBC_HOME', None)
        self.x = XvfbSession(self.id().split('.')[-1])
        self.x.start()
        self.addCleanup(self.x.stop)

    def click_toggle(self, host, label, state=True):
        rec = [r for r in host.map()[label] if 'set' in r and r['viewable']][0]
        self.x.click(rec, at=(10, rec['height'] // 2))
        host.wait_map(lambda m: toggles(m, label) == [state], '%s %s' % (label, 'on' if state else 'off'))

    def page(self, host, tab, field):
        self.x.click(tab)
        host.wait_map(lambda m: any(r['onscreen'] for r in m.get(field, [])), 'page %s' % tab)

    def test_toggles_saved_by_the_dialog_reach_the_session(self):
        first = self.emulator('--user', 'alice:s3cret')
        second = self.emulator('--user', 'alice:s3cret')
        host = self.x.start_host(['setup', 'ADD', 'marl27', 'DSN=rt\\0Address=127.0.0.1,%d\\0' % first.port],
                                 env=self.env, dialog='marlwpsetup')
        m = host.wait_shown()
        # Quoted identifiers are turned off and snapshot on; load balancing
        # stays on (the driver's default, so it is not written), with the
        # second server as the alternate.
        self.page(host, 'Advanced', 'txtAppName')
        self.assertEqual(toggles(host.map(), 'Enable Quoted Identifiers'), [True])
        self.click_toggle(host, 'Enable Quoted Identifiers', False)
        self.click_toggle(host, 'Snapshot Serializable')
        self.page(host, 'Failover', 'txtaltservers')
        self.assertEqual(toggles(host.map(), 'Load Balancing'), [True])
        host.send('paste txtaltservers (Address="127.0.0.1,%d")' % second.port)
        host.wait_line(lambda l: l == 'pasted', 'the alternate server')
        self.x.shot('saved-toggles')
        ok = [r for r in host.map()['OK'] if r['class'] == 'XmPushButton' and r['viewable']][0]
        self.x.click(ok)
        self.assertEqual(host.finish()[0]['rc'], 1)
        with open(self.ini) as fh:
            saved = fh.read()
        for line in ('QuotedID = NO', 'SnapshotSerializable = YES'):
            self.assertIn(line, saved.replace('=', ' = ').replace('  ', ' '))
        self.assertNotIn('LoadBalancing', saved)

        # Under the sanitizer tree Debian's python needs the runtimes
        # preloaded before it loads the sanitized driver.
        client_env = dict(self.env)
        if os.environ.get('MARL_CLIENT_PRELOAD'):
            client_env.update({'LD_PRELOAD': os.environ['MARL_CLIENT_PRELOAD'], 'ASAN_OPTIONS': 'detect_leaks=0'})
        p = subprocess.run(['/usr/bin/python3', '-c', CONNECT], env=client_env, capture_output=True, text=True,
                           timeout=60)
        self.assertEqual(p.returncode, 0, p.stderr)
        logs = self.log(first) + self.log(second)
        # QuotedID=NO: every session turns quoted identifiers off.
        self.assertEqual(logs.count('quoted_identifier off'), 3, logs)
        # SnapshotSerializable=YES: serializable became SNAPSHOT.
        self.assertEqual(logs.count('isolation snapshot'), 3, logs)
        self.assertNotIn('isolation serializable', logs)
        # Load balancing (on without the key): successive connects start at
        # different servers.
        self.assertIn("user='alice'", self.log(first))
        self.assertIn("user='alice'", self.log(second))


if __name__ == '__main__':
    unittest.main()
