"""`./dev.sh install` as a user meets it: from a build tree where nothing
else was built, into a temporary prefix, registered in a private
odbcinst.ini. Then a data source made by SQLConfigDataSource with no
window, isql connecting by its name, every installed library showing its
texts from the installed catalogs, and the dialog's OK with no edits
keeping text intact on a UTF-8 locale. The machine's own files are never
touched."""

import ctypes
import os
import pwd
import shutil
import subprocess
import tempfile
import unittest

from emulator_fixture import Emulator, PYTHON, SOURCE_DIR
from xvfb_session import HOST, XvfbSession, tools_present

BUILD = os.environ.get('MARL_BUILD_DIR', '')
LIBRARIES = ['marl27.so', 'marl27s.so', 'marl27r.so', 'marldlg27.so']
CATALOGS = ['marl27.mo', 'marl27s.mo', 'marl27r.mo', 'marlback.mo',
            'sqlsrv_connect.txt']  # the logon dialog's help text lives beside the catalogs
HELP_PAGES = ['marlwpgeneral.html', 'marlwpadvanced.html', 'marlwpfail.html']
WORDS = 'caf\u00e9 \U0001F600'


def message(table, number):
    """A text of a messages.tsv table, as its catalog holds it."""
    with open(os.path.join(SOURCE_DIR, table), encoding='utf-8') as fh:
        for line in fh:
            fields = line.rstrip('\n').split('\t')
            if fields[0] == str(number):
                return fields[-1]
    raise KeyError(number)


def messages(table):
    """Every text of a messages.tsv table."""
    with open(os.path.join(SOURCE_DIR, table), encoding='utf-8') as fh:
        return [line.rstrip('\n').split('\t')[-1] for line in fh if line[:1].isdigit()]


def ini_sections(path):
    out, current = {}, None
    with open(path, encoding='utf-8') as fh:
        for line in fh:
            line = line.strip()
            if line.startswith('[') and line.endswith(']'):
                current = out.setdefault(line[1:-1], {})
            elif '=' in line and current is not None:
                key, _, value = line.partition('=')
                current[key.strip()] = value.strip()
    return out


def launcher_of(build):
    """The compiler launcher (ccache) the main build was configured with."""
    try:
        with open(os.path.join(build, 'CMakeCache.txt')) as fh:
            for line in fh:
                if line.startswith('CMAKE_CXX_COMPILER_LAUNCHER:'):
                    return line.split('=', 1)[1].strip()
    except OSError:
        pass
    return ''


@unittest.skipUnless(BUILD and os.environ.get('ODBCSYSINI'), 'needs the build tree')
class FreshInstallTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.root = tempfile.mkdtemp(prefix='marl-install-')
        cls.prefix = os.path.join(cls.root, 'pre fix')
        cls.lib = os.path.join(cls.prefix, 'lib', 'marl27')
        cls.etc = os.path.join(cls.root, 'etc')
        os.makedirs(cls.etc)
        open(os.path.join(cls.etc, 'odbcinst.ini'), 'w').close()
        cls.env = dict(os.environ, ODBCSYSINI=cls.etc, ODBCINSTINI='odbcinst.ini',
                       ODBCINI=os.path.join(cls.etc, 'odbc.ini'), HOME=cls.root)
        for name in ('DESTDIR', 'LD_PRELOAD', 'MARL_DEV_BUILD_DIR'):
            cls.env.pop(name, None)
        # A tree of its own, made anew each run, beside the build tree: at
        # the same depth, a compiler cache finds the build tree's objects.
        cls.tree = os.path.normpath(BUILD) + '-install'
        shutil.rmtree(cls.tree, True)
        env = dict(cls.env, MARL_DEV_BUILD_DIR=cls.tree)
        launcher = launcher_of(BUILD)
        if launcher:
            env.update(CMAKE_CXX_COMPILER_LAUNCHER=launcher, CMAKE_C_COMPILER_LAUNCHER=launcher)
            # The tests run with a HOME of their own: the cache keeps the
            # user's configuration (its directory and base directory).
            home = pwd.getpwuid(os.getuid()).pw_dir
            for conf in (os.path.join(home, '.config', 'ccache', 'ccache.conf'),
                         os.path.join(home, '.ccache', 'ccache.conf')):
                if 'CCACHE_CONFIGPATH' not in env and os.path.exists(conf):
                    env['CCACHE_CONFIGPATH'] = conf
        cls.install = subprocess.run([os.path.join(SOURCE_DIR, 'dev.sh'), 'install', cls.prefix], env=env,
                                     capture_output=True, text=True, timeout=1500)
        cls.emu = Emulator()
        cls.emu.start()

    @classmethod
    def tearDownClass(cls):
        cls.emu.stop()
        shutil.rmtree(cls.root, True)

    def setUp(self):
        self.assertEqual(self.install.returncode, 0, self.install.stdout[-4000:] + self.install.stderr[-4000:])

    def run_client(self, args, stdin='', env=None):
        p = subprocess.run(args, input=stdin, env=env or self.env, capture_output=True, text=True, timeout=60)
        return p

    def config_data_source(self, attributes, request=1):
        """SQLConfigDataSource with no window, in a process of its own (the
        installer reads the ini locations once); (BOOL, installer texts)."""
        script = (
            'import ctypes, sys\n'
            'l = ctypes.CDLL("libodbcinst.so.2")\n'
            'l.SQLConfigDataSource.argtypes = [ctypes.c_void_p, ctypes.c_ushort, ctypes.c_char_p, ctypes.c_char_p]\n'
            'ok = l.SQLConfigDataSource(None, %d, b"marl27", sys.argv[1].replace("|", "\\0").encode() + b"\\0\\0")\n'
            'print(ok)\n'
            'code, text, n = ctypes.c_uint(), ctypes.create_string_buffer(1024), ctypes.c_ushort()\n'
            'if l.SQLInstallerError(1, ctypes.byref(code), text, 1024, ctypes.byref(n)) in (0, 1):\n'
            '    print(text.value.decode())\n' % request)
        p = self.run_client([PYTHON, '-c', script, attributes])
        self.assertEqual(p.returncode, 0, p.stderr)
        lines = p.stdout.splitlines()
        return int(lines[0]), lines[1:]

    def isql(self, dsn, sql, locale='C'):
        return self.run_client(['isql', '-b', '-v', dsn, 'sa', 'pw'], sql, dict(self.env, LC_ALL=locale))

    def test_nothing_else_is_built_and_all_is_installed_and_registered(self):
        self.assertEqual(sorted(os.listdir(os.path.join(self.tree, 'stage', 'lib'))), sorted(LIBRARIES))
        for name in LIBRARIES:
            self.assertTrue(os.path.isfile(os.path.join(self.lib, name)), name)
        for name in CATALOGS:
            self.assertTrue(os.path.isfile(os.path.join(self.lib, 'locale', 'en_US', 'LC_MESSAGES', name)), name)
        for name in HELP_PAGES:
            self.assertTrue(os.path.isfile(os.path.join(self.lib, 'help', name)), name)
        driver = ini_sections(os.path.join(self.etc, 'odbcinst.ini'))['marl27']
        self.assertEqual(driver['Driver'], os.path.join(self.lib, 'marl27.so'))
        self.assertEqual(driver['Setup'], os.path.join(self.lib, 'marl27s.so'))
        self.assertEqual(driver['Threading'], '1')

    def test_threads_allocating_statements_right_after_connect_through_the_registration(self):
        # The ODBC test of this case, run with the install's odbcinst.ini:
        # the driver manager loads the installed driver by its registration.
        program = os.path.join(BUILD, 'tests', 'odbc_tests')
        if not os.path.exists(program):
            self.skipTest('odbc_tests is not built')
        p = subprocess.run([program, '--gtest_filter=ThreadsRightAfterConnect.*'], env=self.env,
                           capture_output=True, text=True, timeout=120)
        self.assertEqual(p.returncode, 0, p.stdout[-4000:] + p.stderr[-4000:])
        self.assertIn('[  PASSED  ] 1 test', p.stdout)

    def test_scripted_data_source_connects_and_the_libraries_show_their_texts(self):
        address = '127.0.0.1,%d' % self.emu.port
        ok, errors = self.config_data_source('DSN=bys|Address=%s|Description=by script' % address)
        self.assertEqual((ok, errors), (1, []))
        self.assertEqual(ini_sections(os.path.join(self.etc, 'odbc.ini'))['bys']['Address'], address)
        # The setup library's texts: a refused name, named in a text of its
        # catalog (without the catalog the text would be a number).
        ok, errors = self.config_data_source('DSN=bad[name|Address=%s' % address)
        self.assertEqual(ok, 0)
        self.assertEqual(len(errors), 1, errors)
        self.assertIn(errors[0], [t.replace('%s1', 'bad[name') for t in messages('util/messages/messages.tsv')
                                  if '%s1' in t])
        # isql by the data source's name; the driver's own texts.
        p = self.isql('bys', "select N'abc' as v\nselect ?\n")
        self.assertIn('| abc', p.stdout, p.stdout + p.stderr)
        self.assertIn(message('driver/messages/messages.tsv', 20114), p.stdout + p.stderr)

    def test_prefix_with_a_control_character_is_refused_and_a_relative_one_made_absolute(self):
        etc = tempfile.mkdtemp(prefix='etc-', dir=self.root)
        work = tempfile.mkdtemp(prefix='work-', dir=self.root)
        inst = os.path.join(etc, 'odbcinst.ini')
        open(inst, 'w').close()
        env = dict(self.env, ODBCSYSINI=etc, MARL_DEV_BUILD_DIR=self.tree)
        evil = os.path.join(work, 'p\n[evil]\nDriver=/tmp/evil.so\n')
        for command in (['cmake', '--install', self.tree, '--prefix', evil],
                        [os.path.join(SOURCE_DIR, 'dev.sh'), 'install', evil]):
            with self.subTest(command=command[0]):
                p = subprocess.run(command, cwd=work, env=env, capture_output=True, text=True, timeout=300)
                self.assertNotEqual(p.returncode, 0, p.stdout + p.stderr)
                self.assertIn('control character', p.stdout + p.stderr)
                self.assertEqual(os.listdir(work), [], 'nothing is installed')
                with open(inst) as fh:
                    self.assertEqual(fh.read(), '')
        # A relative prefix is where the files went, from where the command ran.
        for command, where in ((['cmake', '--install', self.tree, '--prefix', 'rel1'], 'rel1'),
                               ([os.path.join(SOURCE_DIR, 'dev.sh'), 'install', 'rel2'], 'rel2')):
            with self.subTest(command=command[0]):
                p = subprocess.run(command, cwd=work, env=env, capture_output=True, text=True, timeout=300)
                self.assertEqual(p.returncode, 0, p.stdout + p.stderr)
                driver = os.path.join(work, where, 'lib', 'marl27', 'marl27.so')
                self.assertTrue(os.path.isfile(driver))
                self.assertEqual(ini_sections(inst)['marl27']['Driver'], driver)

    def test_uninstall_takes_back_its_prefix_and_only_its_own_registration(self):
        etc = tempfile.mkdtemp(prefix='etc-', dir=self.root)
        inst = os.path.join(etc, 'odbcinst.ini')
        with open(inst, 'w') as fh:
            fh.write('[Other]\nDriver = /opt/other/other.so\n')
        env = dict(self.env, ODBCSYSINI=etc, MARL_DEV_BUILD_DIR=self.tree)
        first, second = os.path.join(self.root, 'un one'), os.path.join(self.root, 'un two')

        def dev(*args):
            return subprocess.run([os.path.join(SOURCE_DIR, 'dev.sh')] + list(args), env=env,
                                  capture_output=True, text=True, timeout=300)

        for prefix in (first, second):
            p = dev('install', prefix)
            self.assertEqual(p.returncode, 0, p.stdout + p.stderr)
        # The registration names the second prefix (counted twice): taking
        # back the first leaves it, taking back the second removes it whole.
        p = dev('uninstall', first)
        self.assertEqual(p.returncode, 0, p.stdout + p.stderr)
        self.assertFalse(os.path.exists(os.path.join(first, 'lib', 'marl27')))
        self.assertEqual(ini_sections(inst)['marl27']['Driver'], os.path.join(second, 'lib', 'marl27', 'marl27.so'))
        p = dev('uninstall', second)
        self.assertEqual(p.returncode, 0, p.stdout + p.stderr)
        self.assertFalse(os.path.exists(os.path.join(second, 'lib', 'marl27')))
        self.assertEqual(ini_sections(inst), {'Other': {'Driver': '/opt/other/other.so'}})
        # Nothing installed there any more: refused, with the reason.
        p = dev('uninstall', second)
        self.assertNotEqual(p.returncode, 0)
        self.assertIn('no driver is installed', p.stderr)

    @unittest.skipUnless(tools_present() and os.path.exists(HOST), 'needs Xvfb, xdotool, xwd, convert and the host')
    def test_dialog_ok_without_edits_keeps_text_intact(self):
        # A data source made by script, opened in the dialog and saved
        # with OK: isql on a UTF-8 locale still stores and shows the text
        # exactly. The dialog shows its own and the utility library's texts
        # from the installed catalogs.
        ok, errors = self.config_data_source('DSN=dlg|Address=127.0.0.1,%d' % self.emu.port)
        self.assertEqual((ok, errors), (1, []))
        x = XvfbSession(self.id().split('.')[-1])
        x.start()
        self.addCleanup(x.stop)

        def click(host, name, kind):
            x.click([r for r in host.map()[name] if r['class'] == kind and r['viewable']][0])

        def dialog_box(m):
            return [r for r in m.get('Message', []) if r['viewable'] and 'label' in r]

        ok_label = message('setup/gui/messages.tsv', 7309)
        # A description too long for a line of odbc.ini: the backend's
        # refusal, in a message box, from the utility library's catalog.
        host = x.start_host(['setup', 'CONFIG', 'marl27', 'DSN=dlg'], env=self.env, dialog='marlwpsetup')
        host.wait_shown()
        self.assertEqual(host.widget('marlwpsetup_popup', viewable=False)['title'],
                         message('setup/gui/messages.tsv', 24192))
        host.send('paste txtDesc ' + 'x' * 990)
        host.wait_map(lambda m: any(len(r.get('text', '')) == 990 for r in m.get('txtDesc', [])), 'the long text')
        click(host, ok_label, 'XmPushButton')
        m = host.wait_map(dialog_box, 'the refusal')
        self.assertEqual(' '.join(dialog_box(m)[0]['label'].split()),
                         message('util/messages/messages.tsv', 7454).replace('%s1', 'Description'))
        click(host, ok_label, 'XmPushButtonGadget')
        host.wait_map(lambda m: not dialog_box(m), 'the refusal gone')
        click(host, message('setup/gui/messages.tsv', 7310), 'XmPushButton')  # Cancel
        self.assertEqual(host.finish()[0]['rc'], 1)

        # Opened again, saved with OK and no edits.
        host = x.start_host(['setup', 'CONFIG', 'marl27', 'DSN=dlg'], env=self.env, dialog='marlwpsetup')
        host.wait_shown()
        click(host, ok_label, 'XmPushButton')
        self.assertEqual(host.finish()[0]['rc'], 1)
        saved = ini_sections(os.path.join(self.etc, 'odbc.ini'))['dlg']
        self.assertNotIn('IANAAppCodePage', saved)
        self.assertEqual(saved['Address'], '127.0.0.1,%d' % self.emu.port)

        p = self.isql('dlg', "create table words (v nvarchar(20))\ninsert into words values (N'%s')\n"
                             "select v from words where v = N'%s'\n" % (WORDS, WORDS), locale='C.UTF-8')
        self.assertIn('| %s ' % WORDS, p.stdout, p.stdout + p.stderr)
        self.assertIn('1 rows fetched', p.stdout)
        # Read back through the wide entry points: stored exactly.
        script = ('import pyodbc\n'
                  'c = pyodbc.connect("DSN=dlg;UID=sa;PWD=pw", autocommit=True)\n'
                  'print(ascii(c.cursor().execute("select v from words").fetchone()[0]))\n')
        p = self.run_client([PYTHON, '-c', script])
        self.assertEqual(p.stdout.strip(), ascii(WORDS), p.stderr)


if __name__ == '__main__':
    unittest.main()
