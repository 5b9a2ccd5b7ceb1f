"""A data source whose name and values are not ASCII, as the setup library
writes odbc.ini (UTF-8), through pyodbc and unixODBC in a UTF-8 locale: it
is found by its name, its values reach the server as written, and its
application code page is the one 8-bit text takes. The connect runs in a
child process of its own, which is stopped if it does not end."""

import json
import os
import subprocess
import tempfile
import unittest

from emulator_fixture import Emulator, ensure_odbc_ini, PYTHON

# Connects; then nchar(233) read as SQL_C_CHAR, its bytes in hex.
CHILD = r'''
import json, sys, pyodbc
c = pyodbc.connect(sys.argv[1], autocommit=True)
c.setdecoding(pyodbc.SQL_WCHAR, encoding='latin-1', ctype=pyodbc.SQL_CHAR)
value = c.cursor().execute('select nchar(233)').fetchone()[0]
print(json.dumps({'e9': value.encode('latin-1').hex()}))
c.close()
'''

SECONDS = 30


@unittest.skipUnless(os.environ.get('ODBCSYSINI'), 'needs the build tree ini files')
class NonAsciiDataSourceTest(unittest.TestCase):
    def setUp(self):
        ensure_odbc_ini()
        self.emu = Emulator('--databases', 'Café', log=True)
        self.emu.start()
        self.addCleanup(self.emu.stop)
        self.dir = tempfile.TemporaryDirectory(prefix='marl-dsn-text-')
        self.addCleanup(self.dir.cleanup)

    def test_name_and_values_arrive_as_written(self):
        ini = os.path.join(self.dir.name, 'odbc.ini')
        with open(ini, 'w', encoding='utf-8') as fh:
            fh.write('[Café]\nDriver = marl27\nAddress = 127.0.0.1,%d\nDatabase = Café\n'
                     'WSID = Wörk\nAPP = Zoë’s tool\nIANAAppCodePage = 4\n' % self.emu.port)
        env = dict(os.environ, ODBCINI=ini, LC_ALL='C.UTF-8')
        proc = subprocess.run([PYTHON, '-c', CHILD, 'DSN=Café;UID=sa;PWD=pw'], env=env,
                              capture_output=True, text=True, timeout=SECONDS)
        self.assertEqual(proc.returncode, 0, proc.stderr)
        # ISO-8859-1, the data source's code page, not the locale's UTF-8.
        self.assertEqual(json.loads(proc.stdout.strip().splitlines()[-1]), {'e9': 'e9'})
        with open(self.emu.log_path, encoding='utf-8') as fh:
            logins = [line for line in fh if ' login ' in line]
        self.assertEqual(len(logins), 1, logins)
        for field in ("app='Zoë’s tool'", "db='Café'", "host='Wörk'"):
            self.assertIn(field, logins[0])


if __name__ == '__main__':
    unittest.main()
