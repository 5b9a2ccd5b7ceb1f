"""The data-source dialog while Test Connect waits for the server: the
thread that draws it is inside the driver, so the dialog must show a busy
cursor and stay drawn (what covers and uncovers it meanwhile, the driver's
prompt among them, leaves no hole). A server that accepts and never answers
holds the login for as long as the test needs; every step waits for an
event (the accept, a window mapped, the message box), never for time."""

import os
import socket
import subprocess
import threading
import unittest

from test_setup_dialog import DRIVER, GUI, SETUP, SetupDialogBase, text_of
from test_window_handles import PROBE, probe
from xvfb_session import HOST, WAIT, tools_present

XC_WATCH = 150


class SilentServer:
    """Accepts TCP connections on loopback and never answers them."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(('127.0.0.1', 0))
        self.sock.listen(4)
        self.port = self.sock.getsockname()[1]
        self.accepted = threading.Event()
        self.peers = []
        self.thread = threading.Thread(target=self._accept, daemon=True)
        self.thread.start()

    def _accept(self):
        while True:
            try:
                peer, _ = self.sock.accept()
            except OSError:
                return
            self.peers.append(peer)
            self.accepted.set()

    def hang_up(self):
        for peer in self.peers:
            peer.close()

    def close(self):
        self.hang_up()
        self.sock.close()


def crop_bytes(shot, rect):
    x, y, w, h = rect
    p = subprocess.run(['convert', shot, '-crop', '%dx%d+%d+%d' % (w, h, x, y), '+repage', '-depth', '8', 'rgb:-'],
                       capture_output=True, timeout=WAIT)
    if p.returncode != 0:
        raise AssertionError('convert failed: %s' % p.stderr.decode(errors='replace'))
    return p.stdout


@unittest.skipUnless(tools_present() and all(os.path.exists(p) for p in (HOST, GUI, SETUP, DRIVER, PROBE)),
                     'needs Xvfb, xdotool, xwd, convert, the host, x_probe and the libraries')
class SetupBusyTest(SetupDialogBase):
    def test_the_dialog_stays_drawn_with_a_busy_cursor_while_the_login_waits(self):
        server = SilentServer()
        self.addCleanup(server.close)
        # No cursor theme: the cursor font's glyphs (a theme's watch is
        # animated, and no single picture of it can be compared).
        plain = {'XCURSOR_PATH': os.path.join(self.tmp, 'no-cursor-themes')}
        host = self.host('ADD', 'DSN=busy\\0Address=127.0.0.1,%d\\0UID=bob\\0' % server.port, extra_env=plain)
        host.wait_shown()
        drawn = self.x.shot('1-before')
        # Places as the screen was taken (the dialog drawn and still).
        m = host.map()
        label = [r for r in m['Data Source Name'] if r['class'] == 'XmLabel'][0]
        page = host.widget('frmGen')
        shell = host.widget('marlwpsetup_popup', viewable=False)
        # The labels' column of the page: nothing there takes the focus or
        # blinks, so it must look the same whenever the dialog is drawn.
        labels = (page['x'], page['y'], label['width'] + 12, page['height'])
        at_label = (str(label['x'] + label['width'] // 2), str(label['y'] + label['height'] // 2))
        # x_probe reads the cursor through XFIXES; built without it, the
        # cursor is not checked.
        can_see_cursor = subprocess.run([PROBE, 'cursor', '0', '0'], env=self.x.env(),
                                        capture_output=True).returncode != 4
        if can_see_cursor:
            normal = probe(self.x, 'cursor', *at_label)
            watch = probe(self.x, 'font-cursor', str(XC_WATCH), '980', '720', env=plain)
            self.assertNotEqual(normal, watch)

        self.click_rec(self.button(host, 'Test Connect'))
        # The driver asks for the password the data source does not hold.
        host.wait_map(lambda m: any(r['viewable'] for r in m.get('tds', [])), 'the connect prompt')
        self.x.click('Password')
        self.x.type('pw')
        host.wait_map(lambda m: text_of(m, 'Password') == '**', 'the password typed')
        self.x.key('Return')
        self.assertTrue(server.accepted.wait(WAIT), 'the driver did not connect')

        # The login now waits inside the driver.
        if can_see_cursor:
            self.assertEqual(probe(self.x, 'cursor', *at_label), watch, 'no busy cursor during the login')
        probe(self.x, 'cover', str(shell['x']), str(shell['y']), str(shell['width']), str(shell['height']))
        # The host is inside the driver: the screen as the X server keeps it.
        uncovered = self.x.shot('2-uncovered-during-login', drawn=False)
        self.assertEqual(crop_bytes(uncovered, labels), crop_bytes(drawn, labels),
                         'the dialog was not drawn while the login waited (see %s)' % uncovered)

        # The server hangs up: the login fails and the driver asks again,
        # with the reason; cancelling ends the attempt.
        server.hang_up()
        host.wait_map(lambda m: any(r['viewable'] and r.get('text', '').strip() for r in m.get('errors', [])),
                      'the reason in the prompt', 60)
        self.x.shot('3-failed')
        self.x.click('Password')
        self.x.key('Escape')
        host.wait_map(lambda m: not any(r['viewable'] for r in m.get('tds', [])), 'the prompt gone')
        # A round trip through the host's event loop: Test Connect has
        # returned once the paste is answered.
        host.send('paste txtDesc .')
        host.wait_line(lambda l: l == 'pasted', 'the host after Test Connect')
        if can_see_cursor:
            self.assertEqual(probe(self.x, 'cursor', *at_label), normal, 'the busy cursor stayed')
        self.click_rec(self.button(host, 'Cancel'))
        self.assertEqual(host.finish()[0]['rc'], 1)


if __name__ == '__main__':
    unittest.main()
