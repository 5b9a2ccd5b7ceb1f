"""Application code pages that cannot serve: named in a data source or in a
pyodbc connection string, a code page whose converter does not open, or one
that does not hold ASCII as single bytes (UTF-16, UTF-32), fails the
connect at once with a message naming it, in bounded memory; a browse
(SQLBrowseConnect) takes the data source's code page as a connect does.
Each connect runs in a child process of its own, which is stopped if it
does not end."""

import json
import os
import resource
import subprocess
import tempfile
import time
import unittest

from emulator_fixture import Emulator, ensure_odbc_ini, PYTHON

CHILD = r'''
import json, sys, pyodbc
try:
    pyodbc.connect(sys.argv[1], autocommit=True).close()
    print(json.dumps({'connected': True}))
except pyodbc.Error as e:
    print(json.dumps({'connected': False, 'state': e.args[0], 'text': e.args[1]}))
'''

# A browse in two calls (the data source, then the login values) through
# the driver manager; then, when it logged in, nchar(233) read as SQL_C_CHAR.
BROWSE_CHILD = r'''
import ctypes, json, sys
odbc = ctypes.CDLL('libodbc.so.2')
H = ctypes.c_void_p
env, dbc, stmt = H(), H(), H()
odbc.SQLAllocHandle(1, None, ctypes.byref(env))
odbc.SQLSetEnvAttr(env, 200, ctypes.c_void_p(3), 0)
odbc.SQLAllocHandle(2, env, ctypes.byref(dbc))
def browse(text):
    out = ctypes.create_string_buffer(1024)
    n = ctypes.c_short()
    return odbc.SQLBrowseConnect(dbc, text.encode(), -3, out, 1024, ctypes.byref(n))
def diags():
    found, state, native, text, n, i = [], ctypes.create_string_buffer(6), ctypes.c_int(), \
        ctypes.create_string_buffer(1024), ctypes.c_short(), 1
    while odbc.SQLGetDiagRec(2, dbc, i, state, ctypes.byref(native), text, 1024, ctypes.byref(n)) == 0:
        found.append([state.value.decode(), text.value.decode('latin-1')])
        i += 1
    return found
result = {'first': browse(sys.argv[1])}
result['second'] = browse(sys.argv[2])
result['diags'] = diags()
if result['second'] in (0, 1):
    odbc.SQLAllocHandle(3, dbc, ctypes.byref(stmt))
    odbc.SQLExecDirect(stmt, b'select nchar(233)', -3)
    odbc.SQLFetch(stmt)
    value, length = ctypes.create_string_buffer(16), ctypes.c_long()
    odbc.SQLGetData(stmt, 1, 1, value, 16, ctypes.byref(length))
    result['value'] = value.raw[:max(length.value, 0)].hex()
    odbc.SQLFreeHandle(3, stmt)
    odbc.SQLDisconnect(dbc)
print(json.dumps(result))
'''

# Generous for a loaded machine; a working refusal takes milliseconds.
SECONDS = 10
# The child is python with pyodbc and the driver: a few tens of MB.
MAX_RSS_KB = 200 * 1024


@unittest.skipUnless(os.environ.get('ODBCSYSINI'), 'needs the build tree ini files')
class UnusableAppCodePageTest(unittest.TestCase):
    def setUp(self):
        ensure_odbc_ini()
        self.emu = Emulator()
        self.emu.start()
        self.addCleanup(self.emu.stop)
        self.dir = tempfile.TemporaryDirectory(prefix='marl-codepage-')
        self.addCleanup(self.dir.cleanup)

    def run_child(self, args, env):
        """Runs a child script with its arguments; its last line as JSON."""
        proc = subprocess.Popen([PYTHON, '-c'] + args, env=env,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        try:
            out, err = proc.communicate(timeout=SECONDS)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.communicate()
            self.fail('the child did not return in %d s: %s' % (SECONDS, args[1:]))
        self.assertEqual(proc.returncode, 0, err)
        lines = out.strip().splitlines()
        self.assertTrue(lines, err)
        return json.loads(lines[-1])

    def connect_in_child(self, connection_string, env):
        """Runs one connect in a child; its outcome and the seconds it took.
        The peak RSS of the children ended so far stays bounded (the
        emulator, still running, does not count)."""
        start = time.monotonic()
        outcome = self.run_child([CHILD, connection_string], env)
        elapsed = time.monotonic() - start
        self.assertLess(resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss, MAX_RSS_KB)
        return outcome, elapsed

    def assert_refused(self, outcome, elapsed, code_page):
        self.assertFalse(outcome['connected'], outcome)
        self.assertEqual(outcome['state'], '08001', outcome)
        self.assertIn('application code page %d ' % code_page, outcome['text'])
        self.assertLess(elapsed, SECONDS)

    def test_code_pages_of_a_data_source(self):
        ini = os.path.join(self.dir.name, 'odbc.ini')
        pages = [14, 15, 19, 20, 1015, 1017]
        with open(ini, 'w') as fh:
            for page in pages:
                fh.write('[cp%d]\nDriver = marl27\nAddress = 127.0.0.1,%d\nIANAAppCodePage = %d\n\n'
                         % (page, self.emu.port, page))
        env = dict(os.environ, ODBCINI=ini)
        for page in pages:
            with self.subTest(code_page=page):
                outcome, elapsed = self.connect_in_child('DSN=cp%d;UID=sa;PWD=pw' % page, env)
                self.assert_refused(outcome, elapsed, page)

    def test_code_page_in_the_connection_string(self):
        cs = 'DRIVER={marl27};ADDRESS=127.0.0.1,%d;UID=sa;PWD=pw;IACP=20' % self.emu.port
        outcome, elapsed = self.connect_in_child(cs, dict(os.environ))
        self.assert_refused(outcome, elapsed, 20)
        # The same connect with a code page that works goes through.
        cs = 'DRIVER={marl27};ADDRESS=127.0.0.1,%d;UID=sa;PWD=pw;IACP=106' % self.emu.port
        outcome, _ = self.connect_in_child(cs, dict(os.environ))
        self.assertTrue(outcome['connected'], outcome)

    def test_browse_takes_the_data_source_code_page(self):
        ini = os.path.join(self.dir.name, 'odbc.ini')
        with open(ini, 'w') as fh:
            for page in (20, 1015, 106):
                fh.write('[cp%d]\nDriver = marl27\nIANAAppCodePage = %d\n\n' % (page, page))
        env = dict(os.environ, ODBCINI=ini)
        login = 'ADDRESS=127.0.0.1,%d;UID=sa;PWD=pw;' % self.emu.port
        for page in (20, 1015):
            with self.subTest(code_page=page):
                outcome = self.run_child([BROWSE_CHILD, 'DSN=cp%d;' % page, login], env)
                self.assertEqual(outcome['first'], 99, outcome)  # SQL_NEED_DATA
                self.assertEqual(outcome['second'], -1, outcome)
                self.assertEqual(len(outcome['diags']), 1, outcome)
                state, text = outcome['diags'][0]
                self.assertEqual(state, '08001', outcome)
                self.assertIn('application code page %d ' % page, text)
        # A code page that serves is the one 8-bit text takes: UTF-8 here.
        outcome = self.run_child([BROWSE_CHILD, 'DSN=cp106;', login], env)
        self.assertEqual(outcome['second'], 0, outcome)
        self.assertEqual(outcome['value'], 'c3a9', outcome)


if __name__ == '__main__':
    unittest.main()
