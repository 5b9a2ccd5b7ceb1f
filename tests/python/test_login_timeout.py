"""The login time-out through pyodbc against a server that never answers
the login. pyodbc 4 retries a failed SQLDriverConnectW with SQLDriverConnect,
so `timeout=N` can take one N per call it makes; the driver's part is that
each call ends after N seconds with HYT00."""

import os
import time
import unittest

import pyodbc

from emulator_fixture import Emulator, ensure_odbc_ini

SILENT = {"default": "sql", "login": {"tds7": {"delay": 60}, "tds42": {"delay": 60}}, "rules": []}


@unittest.skipUnless(os.environ.get('ODBCSYSINI'), 'needs the build tree ini files')
class LoginTimeoutTest(unittest.TestCase):
    def setUp(self):
        ensure_odbc_ini()
        self.emu = Emulator(script=SILENT, log=True, events=True)
        self.emu.start()
        self.cs = 'DRIVER={marl27};ADDRESS=127.0.0.1,%d;UID=sa;PWD=pw' % self.emu.port

    def tearDown(self):
        self.emu.stop()

    def logins(self, at_least):
        """The logins the emulator received, once it announced `at_least`:
        on a loaded machine it may read a login only after the client gave
        up, so the log is read when the events say it is written."""
        for _ in range(at_least):
            self.assertTrue(self.emu.wait_event('login'), 'the emulator saw no login')
        with open(self.emu.log_path) as fh:
            return sum(1 for line in fh if ' login ' in line)

    def connect_seconds(self, **kwargs):
        start = time.monotonic()
        with self.assertRaises(pyodbc.Error) as caught:
            pyodbc.connect(self.cs, **kwargs)
        self.assertEqual(caught.exception.args[0], 'HYT00')
        return time.monotonic() - start

    def test_one_call_takes_the_time_out(self):
        took = self.connect_seconds(timeout=2, ansi=True)
        self.assertEqual(self.logins(1), 1)
        self.assertGreaterEqual(took, 1.95)
        # Well below two time-outs' worth plus the slack of a loaded machine.
        self.assertLess(took, 5.5)

    def test_each_login_pyodbc_makes_takes_the_time_out(self):
        took = self.connect_seconds(timeout=2)
        # Each call spends the whole time-out, so the time says how many
        # logins must have been sent.
        logins = self.logins(max(1, int((took + 0.05) // 2)))
        self.assertGreaterEqual(took, 2 * logins - 0.05)
        self.assertLess(took, 2 * logins + 3.5)


if __name__ == '__main__':
    unittest.main()
