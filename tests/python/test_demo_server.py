"""tools/demo.sh against a server given by SERVER, as README shows it for a
real one, here the emulator: non-ASCII text of wide (nvarchar) and 8-bit
(varchar) columns prints as it was stored, on a terminal (the prompt after
the fixed queries) and without one."""

import os
import pty
import select
import subprocess
import termios
import time
import unittest

from emulator_fixture import SOURCE_DIR, Emulator

BUILD = os.environ.get('MARL_BUILD_DIR', '')
DEMO = os.path.join(SOURCE_DIR, 'tools', 'demo.sh')


def demo_env(emu, **extra):
    env = dict(os.environ)
    # A UTF-8 terminal, the newcomer's usual one.
    env.update(SERVER='127.0.0.1,%d' % emu.port, UID='zo\u00eb', PASSWORD='pw', DATABASE='caf\u00e9',
               LC_ALL='C.UTF-8')
    env.update(extra)
    return env


@unittest.skipUnless(BUILD, 'needs the build tree')
class DemoServerTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.emu = Emulator('--version', '15.0', '--server-name', 'Z\u00fcrich', '--databases', 'caf\u00e9',
                           '--user', 'zo\u00eb:pw').start()

    @classmethod
    def tearDownClass(cls):
        cls.emu.stop()

    def test_fixed_queries_show_wide_names(self):
        run = subprocess.run([DEMO, BUILD], env=demo_env(self.emu), stdin=subprocess.DEVNULL,
                             capture_output=True, timeout=300)
        out = run.stdout.decode('utf-8')
        self.assertEqual(run.returncode, 0, out + run.stderr.decode('utf-8', 'replace'))
        self.assertIn('database caf\u00e9\n', out)
        self.assertRegex(out, r'\| Z\u00fcrich +\| caf\u00e9 +\|')

    def test_prompt_shows_nvarchar_and_varchar_values(self):
        master, slave = pty.openpty()
        # No echo: what the test reads back is the demo's own output.
        attrs = termios.tcgetattr(slave)
        attrs[3] &= ~termios.ECHO
        termios.tcsetattr(slave, termios.TCSANOW, attrs)
        proc = subprocess.Popen([DEMO, BUILD], env=demo_env(self.emu), stdin=slave, stdout=slave, stderr=slave,
                                start_new_session=True)
        os.close(slave)
        seen = b''

        def read_until(marker, timeout=120):
            # The marker in what arrives from now on.
            nonlocal seen
            start = len(seen)
            deadline = time.monotonic() + timeout
            while marker not in seen[start:]:
                left = deadline - time.monotonic()
                if left <= 0 or not select.select([master], [], [], left)[0]:
                    self.fail('no %r from the demo; it wrote: %s' % (marker, seen.decode('utf-8', 'replace')))
                try:
                    chunk = os.read(master, 4096)
                except OSError:
                    chunk = b''
                if not chunk:
                    self.fail('the demo ended before %r: %s' % (marker, seen.decode('utf-8', 'replace')))
                seen += chunk

        try:
            read_until(b'Type SQL')
            os.write(master, "select 'caf\u00e9' as v, N'Zo\u00eb \u2603' as w, ".encode('utf-8') +
                     "cast('na\u00efve' as varchar(10)) as c\n".encode('utf-8'))
            read_until(b'1 rows\r\nSQL> ')
            os.write(master, b'quit\n')
            self.assertEqual(proc.wait(timeout=120), 0)
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
            os.close(master)
        text = seen.decode('utf-8')
        self.assertRegex(text, r'\| caf\u00e9 +\| Zo\u00eb \u2603 +\| na\u00efve +\|')


if __name__ == '__main__':
    unittest.main()
