"""How the data-source dialog's toggles show their state: a check mark in a
box, dark on light, so on and off differ at a glance (Motif's default fill
differs from the background by a faint shade only). Judged on screenshots
of one toggle in both states."""

import os
import subprocess
import unittest

from test_setup_dialog import GUI, SETUP, SetupDialogBase
from xvfb_session import HOST, WAIT, tools_present

LABEL = 'Enable Quoted Identifiers'


def luma_square(shot, x, y, size):
    """The luma (0-255) of every pixel of a square of a screenshot, row by row."""
    p = subprocess.run(['convert', shot, '-crop', '%dx%d+%d+%d' % (size, size, x, y), '+repage', '-depth', '8',
                        'rgb:-'], capture_output=True, timeout=WAIT)
    if p.returncode != 0:
        raise AssertionError('convert failed: %s' % p.stderr.decode(errors='replace'))
    data = p.stdout
    return [(299 * data[i] + 587 * data[i + 1] + 114 * data[i + 2]) // 1000 for i in range(0, len(data), 3)]


@unittest.skipUnless(tools_present() and os.path.exists(HOST) and os.path.exists(GUI) and os.path.exists(SETUP),
                     'needs Xvfb, xdotool, xwd, convert, the host, marl27s and marl27r')
class SetupToggleTest(SetupDialogBase):
    def shot_of_toggle(self, value):
        """Opens the dialog with QuotedID=value on the Advanced page; the
        toggle's record and a screenshot. No click touches the toggle, so
        no focus mark differs between the two pictures."""
        host = self.host('ADD', 'DSN=t1\\0Address=127.0.0.1,1\\0QuotedID=%s\\0' % value)
        host.wait_shown()
        self.x.click('Advanced')
        host.wait_map(lambda m: any(r['onscreen'] for r in m.get(LABEL, [])), 'the Advanced page')
        shot = self.x.shot('toggle-' + value)
        # Where the toggle was when the screen was taken (the shot waits
        # until the dialog is drawn and holds still).
        rec = host.widget(LABEL)
        host.send('close')
        self.assertEqual(host.finish()[0]['rc'], 1)
        return rec, shot

    def test_on_and_off_differ_by_a_dark_mark_on_a_light_box(self):
        rec, on = self.shot_of_toggle('yes')
        self.assertTrue(rec['set'])
        rec_off, off = self.shot_of_toggle('no')
        self.assertFalse(rec_off['set'])
        self.assertEqual((rec['x'], rec['y'], rec['height']), (rec_off['x'], rec_off['y'], rec_off['height']))
        # The indicator sits at the toggle's left, as high as the toggle.
        size = rec['height']
        lit = luma_square(on, rec['x'], rec['y'], size)
        unlit = luma_square(off, rec['x'], rec['y'], size)
        changed = [abs(a - b) for a, b in zip(lit, unlit) if a != b]
        self.assertTrue(changed, 'the two states look the same')
        # A mark: many pixels, and far apart in brightness (black on white),
        # not a shade of the form's grey.
        self.assertGreaterEqual(max(changed), 160, 'on and off differ by a faint shade only')
        self.assertGreaterEqual(sum(1 for d in changed if d >= 160), 12, 'no mark to see')
