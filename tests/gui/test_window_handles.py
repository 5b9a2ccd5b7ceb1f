"""Window handles an application may pass to SQLConfigDataSource (the setup
library's ConfigDSN) and to SQLDriverConnect (the connect prompt): null, a
pointer to an int, other memory that is no widget, unixODBC's ODBCINSTWND,
the shell of an Xt program without Motif, and a real Motif shell. None may
crash the program; a refused one is named (an installer error, or IM008
from the driver) and nothing is written; an ODBCINSTWND, which carries a
window of another toolkit, gets the dialog as a top-level window of its
own.

The Motif cases run in gui_host, the others in foreign_host (no Motif; it
loads Xt itself when asked). A dialog on a display connection of its own
is watched from outside with x_probe."""

import ctypes
import os
import subprocess
import unittest

from test_setup_dialog import DIALOG, GUI, SETUP, SetupDialogBase
from test_connect_prompt import DRIVER as PROMPT_DRIVER, DIALOG as PROMPT_LIB, SQL_ERROR, SQL_NO_DATA
from xvfb_session import BUILD_DIR, HOST, WAIT, tools_present

FOREIGN = os.environ.get('MARL_FOREIGN_HOST') or os.path.join(BUILD_DIR, 'tests', 'gui', 'foreign_host')
PROBE = os.environ.get('MARL_X_PROBE') or os.path.join(BUILD_DIR, 'tests', 'gui', 'x_probe')
SETUP_TITLE = 'SQL Server Data Source Setup'
PROMPT_TITLE = 'Connect to SQL Server'
INVALID_HWND = 3  # ODBC_ERROR_INVALID_HWND
NOT_MOTIF = 'is not a Motif widget of this program'
NOT_A_MOTIF_PROGRAM = "this program's X toolkit is not Motif"
NO_DISPLAY = 'no X display could be opened'
KEPT = '[kept]\nDriver=marl27\nAddress=127.0.0.1,1\n'
ATTRS = 'DSN=w1\\0Address=127.0.0.1,1\\0'
PROMPT_STRING = 'DRIVER={marl27};Address=127.0.0.1,1;'


def probe(x, *args, env=None):
    """Runs x_probe on the session's display (env: more variables for
    it); returns its output."""
    p = subprocess.run([PROBE] + list(args), env=x.env(env), capture_output=True, timeout=WAIT + 5)
    if p.returncode != 0:
        raise AssertionError('x_probe %s failed (%d): %s' % (' '.join(args), p.returncode,
                                                             p.stderr.decode(errors='replace')))
    return p.stdout.decode()


class ForeignHost:
    """foreign_host running in the background; its output is read when it
    ends."""

    def __init__(self, args, env):
        self.proc = subprocess.Popen([FOREIGN] + list(args), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     env=env)

    def finish(self):
        try:
            out, err = self.proc.communicate(timeout=WAIT + 20)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            out, err = self.proc.communicate()
            raise AssertionError('foreign_host did not end: %r %r' % (out, err))
        out, err = out.decode(errors='replace'), err.decode(errors='replace')
        if self.proc.returncode != 0:
            raise AssertionError('foreign_host ended with %d: %s %s' % (self.proc.returncode, out, err[-3000:]))
        lines = out.splitlines()
        rc = [int(l[3:].partition(' ')[0]) for l in lines if l.startswith('rc=')]
        if len(rc) != 1 or lines[-1] != 'done':
            raise AssertionError('foreign_host output %r, stderr %s' % (lines, err[-3000:]))
        return {'rc': rc[0], 'diags': [l[5:] for l in lines if l.startswith('diag ')]}

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        for pipe in (self.proc.stdout, self.proc.stderr):
            pipe.close()


@unittest.skipUnless(tools_present() and all(os.path.exists(p) for p in (HOST, GUI, SETUP, FOREIGN, PROBE,
                                                                            PROMPT_DRIVER, PROMPT_LIB)),
                     'needs Xvfb, xdotool, xwd, convert, the hosts, x_probe and the libraries')
class WindowHandleTest(SetupDialogBase):
    def setUp(self):
        super().setUp()
        # Xvfb starts over when its last client leaves, and refuses
        # connections meanwhile; the cases here start many short-lived
        # clients one after the other. One connection held for the whole
        # test keeps it up.
        x11 = ctypes.CDLL('libX11.so.6')
        x11.XOpenDisplay.restype = ctypes.c_void_p
        x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
        x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
        held = x11.XOpenDisplay(self.x.display.encode())
        self.assertTrue(held, 'cannot open %s' % self.x.display)
        self.addCleanup(x11.XCloseDisplay, held)

    def env(self, drop_display=False):
        with open(os.path.join(self.tmp, 'odbcinst.ini'), 'w') as fh:
            fh.write('[marl27]\nDriver = %s\nSetup = %s\nThreading = 1\n' % (self.driver_path, SETUP))
        env = dict(os.environ)
        env.update({'ODBCSYSINI': self.tmp, 'ODBCINSTINI': 'odbcinst.ini', 'ODBCINI': self.ini,
                    'ODBCINST': os.path.join(self.tmp, 'odbcinst.ini'), 'HOME': self.tmp})
        for name in ('ODBC_HOME', 'VK_INSTALLDIR', 'LD_PRELOAD'):
            env.pop(name, None)
        env.update({'DISPLAY': self.x.display, 'LANG': 'C.UTF-8'})
        env.pop('LC_ALL', None)
        if drop_display:
            env.pop('DISPLAY')
        return env

    def foreign(self, *args, drop_display=False):
        host = ForeignHost(args, self.env(drop_display))
        self.addCleanup(host.stop)
        return host

    def close_own_window(self, title, shot):
        """Waits for the dialog as a top-level window of its own, pictures
        it and closes it as a window manager does (Cancel)."""
        window, _, _, width, height = probe(self.x, 'toplevel', title).split()[1:6]
        self.assertGreater(int(width), 100)
        self.assertGreater(int(height), 100)
        # The dialog runs on a display connection of its own, inside the
        # host's call: the host cannot answer until it has ended.
        self.x.shot(shot, drawn=False)
        probe(self.x, 'close', window)

    def assert_refused(self, result, text):
        self.assertEqual(result['rc'], 0, result)
        self.assertTrue(result['diags'], result)
        code, _, message = result['diags'][0].partition(' 0 ')
        self.assertEqual(int(code), INVALID_HWND, result)
        self.assertIn(text, message)

    # ---- ConfigDSN --------------------------------------------------------------

    def test_config_dsn_over_every_kind_of_window(self):
        cases = [
            # (host, window, expected): the text of a refusal; 'saved' (no
            # dialog: the attributes are written, as without a window);
            # 'shown' on the caller's shell or on an 'own window', then
            # closed (Cancel).
            ('gui', 'null', 'saved'),
            ('gui', 'int', NOT_MOTIF),
            ('gui', 'heap', NOT_MOTIF),
            ('gui', 'unmapped', NOT_MOTIF),
            ('gui', 'shell', 'shown'),
            ('gui', 'odbcinst', 'own window'),
            ('foreign', 'xt', NOT_MOTIF),
            ('foreign', 'xt-odbcinst', NOT_A_MOTIF_PROGRAM),
            ('foreign', 'odbcinst', 'own window'),
            ('foreign-no-display', 'odbcinst', NO_DISPLAY),
        ]
        for host_kind, window, expected in cases:
            with self.subTest(host=host_kind, window=window):
                self.write_ini(KEPT)
                before = self.read_ini()
                if host_kind == 'gui':
                    host = self.x.start_host(['setup', '--window', window, 'ADD', 'marl27', ATTRS], env=self.env(),
                                             dialog=DIALOG)
                    if expected == 'shown':
                        host.wait_shown()
                        host.send('close')
                    elif expected == 'own window':
                        self.close_own_window(SETUP_TITLE, 'setup-%s-%s' % (host_kind, window))
                    result = host.finish()[0]
                    if expected != 'shown':
                        self.assertNotIn('shown 1', host.lines)
                else:
                    host = self.foreign('setup', window, 'ADD', 'marl27', ATTRS,
                                        drop_display=host_kind == 'foreign-no-display')
                    if expected == 'own window':
                        self.close_own_window(SETUP_TITLE, 'setup-%s-%s' % (host_kind, window))
                    result = host.finish()
                if expected == 'saved':
                    self.assertEqual(result['rc'], 1, result)
                    self.assertIn(b'[w1]', self.read_ini())
                    continue
                if expected in ('shown', 'own window'):
                    self.assertEqual(result['rc'], 1, result)  # Cancel
                else:
                    self.assert_refused(result, expected)
                self.assertEqual(self.read_ini(), before)

    # ---- the connect prompt -------------------------------------------------------

    def test_connect_prompt_over_every_kind_of_window(self):
        cases = [
            # The driver manager refuses a prompt without a window itself.
            ('gui', 'null', 'HY092'),
            ('gui', 'int', 'IM008', 'the window handle is not a Motif widget'),
            ('gui', 'heap', 'IM008', 'the window handle is not a Motif widget'),
            ('gui', 'shell', 'shown'),
            ('gui', 'odbcinst', 'own window'),
            ('foreign', 'xt', 'IM008', 'the window handle is not a Motif widget'),
            ('foreign', 'xt-odbcinst', 'IM008', 'toolkit is not Motif'),
            ('foreign', 'odbcinst', 'own window'),
            ('foreign-no-display', 'odbcinst', 'IM008', 'no X display could be opened'),
        ]
        self.write_ini('')
        for host_kind, window, expected, *why in cases:
            with self.subTest(host=host_kind, window=window):
                if host_kind == 'gui':
                    host = self.x.start_host(['prompt', '--window', window, PROMPT_STRING], env=self.env())
                    if expected == 'shown':
                        host.wait_shown()
                        host.send('close')
                    elif expected == 'own window':
                        self.close_own_window(PROMPT_TITLE, 'prompt-%s-%s' % (host_kind, window))
                    result = host.finish()[0]
                else:
                    host = self.foreign('prompt', window, PROMPT_STRING,
                                        drop_display=host_kind == 'foreign-no-display')
                    if expected == 'own window':
                        self.close_own_window(PROMPT_TITLE, 'prompt-%s-%s' % (host_kind, window))
                    result = host.finish()
                if expected in ('IM008', 'HY092'):
                    self.assertEqual(result['rc'], SQL_ERROR, result)
                    # IM008 says why the prompt could not be shown.
                    self.assertTrue(any(d.startswith(expected) and all(w in d for w in why)
                                        for d in result['diags']), result)
                else:
                    self.assertEqual(result['rc'], SQL_NO_DATA, result)
