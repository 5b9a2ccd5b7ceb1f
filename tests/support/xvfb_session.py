"""A private X server for GUI tests, and the Motif host program they drive.

    with XvfbSession('test_name') as x:
        host = x.start_host(['prompt', 'DRIVER={marl27};...'], env=...)
        host.wait_shown()              # the watched dialog is on screen
        x.click('User Name'); x.type('alice'); x.key('Tab')
        x.shot('typed')                # build/gui-shots/test_name/typed.png
        result = host.finish()         # rc, out and diag lines

Xvfb is started with -displayfd, so it picks a free display number itself
(tests may run side by side) and tells it on a pipe; it is stopped by its
pid. The host (tests/gui/gui_host.cpp) prints the events a test waits for
on standard output ("shown N", "map N", the result lines) and writes the
widget map (JSON lines) that click() uses. Every wait is bounded.

Input goes only to what is on screen: before a click the helper asks the
host for the map as it is now and waits until the widget is viewable, its
point to click lies on the screen inside every window around it (a page a
notebook moved out of sight is mapped and viewable, yet off screen), and two
answers in a row agree on its place; before keys, until the widget with the
keyboard focus is on screen. A position that is negative or no longer true
is waited out, never clicked.

Programs that are not under test (Xvfb, xdotool, xwd, convert) never get
LD_PRELOAD, so a sanitizer tree's preload cannot reach them.
"""

import json
import os
import queue
import shutil
import signal
import subprocess
import tempfile
import threading

WAIT = 30  # seconds: the bound of every wait (a sanitized host starts slowly on a loaded machine)
INPUT_CLASSES = ('XmTextField', 'XmText', 'XmPushButton', 'XmPushButtonGadget', 'XmToggleButton',
                 'XmToggleButtonGadget', 'XmList')

SOURCE_DIR = os.environ.get('MARL_SOURCE_DIR') or os.path.abspath(
    os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', '..'))
BUILD_DIR = os.environ.get('MARL_BUILD_DIR') or os.path.join(SOURCE_DIR, 'build')
HOST = os.environ.get('MARL_GUI_HOST') or os.path.join(BUILD_DIR, 'tests', 'gui', 'gui_host')


def tools_present():
    """True when the programs this harness runs are installed."""
    return all(shutil.which(p) for p in ('Xvfb', 'xdotool', 'xwd', 'convert'))


def _die_with_parent():
    """Runs in the child before exec: the child gets SIGTERM when the test
    process dies, so even a test killed from outside leaves no Xvfb or host
    behind."""
    import ctypes
    ctypes.CDLL(None, use_errno=True).prctl(1, signal.SIGTERM)  # PR_SET_PDEATHSIG


def clean_env(extra=None):
    env = dict(os.environ)
    env.pop('LD_PRELOAD', None)
    env.update(extra or {})
    return env


def _inside(point, area):
    """True when point (x, y) lies in area [x, y, width, height]."""
    return area[0] <= point[0] < area[0] + area[2] and area[1] <= point[1] < area[1] + area[3]


def _run(cmd, env, what):
    """Runs a helper program; a failure raises with its stderr."""
    p = subprocess.run(cmd, env=env, capture_output=True, timeout=WAIT)
    if p.returncode != 0:
        raise RuntimeError('%s failed (%d): %s' % (what, p.returncode, p.stderr.decode(errors='replace')))
    return p


class Host:
    """The running gui_host: its output lines arrive on a queue read by a
    thread, so every wait has a time bound."""

    def __init__(self, args, env, map_path, cwd=None):
        self.map_path = map_path
        self.lines = []
        self._queue = queue.Queue()
        # Answers to "refresh" and the count of maps written, for the waits
        # before input; they never take a line from the tests' queue.
        self._cond = threading.Condition()
        self._fresh = {}
        self._tokens = 0
        self._maps = 0
        self._ended = False
        self._stderr = tempfile.TemporaryFile()
        self.proc = subprocess.Popen([HOST] + list(args), stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=self._stderr, env=env, preexec_fn=_die_with_parent, cwd=cwd)
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self):
        for raw in self.proc.stdout:
            line = raw.decode('utf-8', errors='replace').rstrip('\n')
            if line.startswith('fresh '):
                _, token, shown = (line.split(' ') + ['', ''])[:3]
                with self._cond:
                    self._fresh[token] = shown == '1'
                    self._cond.notify_all()
                continue
            self._queue.put(line)
            if line.startswith('map '):
                with self._cond:
                    self._maps += 1
                    self._cond.notify_all()
        with self._cond:
            self._ended = True
            self._cond.notify_all()
        self._queue.put(None)

    def stderr(self):
        if self._stderr.closed:
            return ''
        self._stderr.seek(0)
        return self._stderr.read().decode(errors='replace')

    def wait_line(self, test, what, timeout=WAIT):
        """The next output line for which test(line) holds; lines before
        it are kept in self.lines."""
        import time
        end = time.monotonic() + timeout
        while True:
            left = end - time.monotonic()
            try:
                line = self._queue.get(timeout=max(left, 0.01))
            except queue.Empty:
                line = False
            if line is None or line is False:
                raise AssertionError('%s: %s; host output %r; stderr %s' % (
                    what, 'host ended (status %s)' % self.proc.poll() if line is None
                    else 'no answer in %d s' % timeout,
                    self.lines[-20:], self.stderr()[-2000:]))
            self.lines.append(line)
            if test(line):
                return line
            if time.monotonic() >= end:
                raise AssertionError('%s: no answer in %d s; host output %r' % (what, timeout, self.lines[-20:]))

    def wait_shown(self, n=None):
        """Waits until the watched dialog is on screen (for the n-th time)."""
        want = 'shown' if n is None else 'shown %d' % n
        self.wait_line(lambda l: l == want or (n is None and l.startswith('shown ')), 'dialog shown')
        return self.map()

    def map(self):
        """The last widget map: name -> list of records (names repeat)."""
        out = {}
        # A host in a locale other than UTF-8 writes its texts in that
        # locale's encoding.
        with open(self.map_path, encoding='utf-8', errors='replace') as fh:
            for line in fh:
                if line.strip():
                    rec = json.loads(line)
                    out.setdefault(rec['name'], []).append(rec)
        return out

    def wait_map(self, test, what, timeout=WAIT):
        """Waits for a map for which test(map) holds (the host rewrites the
        map whenever the screen changes)."""
        try:
            if test(self.map()):
                return self.map()
        except (OSError, ValueError):
            pass
        found = {}

        def check(line):
            if not line.startswith('map '):
                return False
            m = self.map()
            if test(m):
                found['map'] = m
                return True
            return False
        self.wait_line(check, what, timeout)
        return found['map']

    def widget(self, name, viewable=True):
        """The record of a widget by name. Labels are named like their
        fields: when several share the name, a control that takes input
        comes first."""
        recs = self.map().get(name, [])
        recs = sorted(recs, key=lambda r: r['class'] not in INPUT_CLASSES)
        for r in recs:
            if r['viewable'] or not viewable:
                return r
        raise AssertionError('no %swidget %r in the map: %s; host stderr %s' % (
            'viewable ' if viewable else '', name, sorted(self.map()), self.stderr()[-2000:]))

    def send(self, command):
        self.proc.stdin.write((command + '\n').encode())
        self.proc.stdin.flush()

    def refresh(self, timeout=WAIT):
        """The map as the screen is now: the host writes it afresh (when it
        changed) and answers. Returns the map, or {} while the watched
        dialog is not on screen."""
        import time
        with self._cond:
            self._tokens += 1
            token = str(self._tokens)
        self.send('refresh ' + token)
        end = time.monotonic() + timeout
        with self._cond:
            while token not in self._fresh:
                left = end - time.monotonic()
                if self._ended or left <= 0:
                    raise AssertionError('the host %s a request for the map; host output %r; stderr %s' % (
                        'ended (status %s) before answering' % self.proc.poll() if self._ended
                        else 'did not answer in %d s' % timeout, self.lines[-20:], self.stderr()[-2000:]))
                self._cond.wait(left)
            shown = self._fresh.pop(token)
        return self.map() if shown else {}

    def drawn(self, timeout=WAIT):
        """Waits until the host has drawn what the X server asked of it and
        its map holds still: a refresh that finds the screen as the one
        before found it. Nothing to wait for once the host has ended."""
        import time
        if self._ended or self.proc.poll() is not None:
            return
        end = time.monotonic() + timeout
        try:
            self.refresh(timeout)
            while True:
                with self._cond:
                    maps = self._maps
                self.refresh(max(end - time.monotonic(), 0.01))
                with self._cond:
                    if self._maps == maps:
                        return
                if time.monotonic() >= end:
                    raise AssertionError('the screen did not settle in %d s; host output %r' % (
                        timeout, self.lines[-20:]))
        except (AssertionError, BrokenPipeError, ValueError):
            # A host that ends meanwhile has nothing left to draw.
            if not self._ended and self.proc.poll() is None:
                raise

    def wait_on_screen(self, pick, what, stable=True, timeout=WAIT, name=None):
        """Waits until pick(map) gives a record of a widget on screen in the
        map as it is now (with stable, in two such maps in a row at the same
        place) and returns it. pick returns None while there is none; a
        failure shows the records called name."""
        import time
        end = time.monotonic() + timeout
        last = None
        m = {}
        while True:
            with self._cond:
                maps = self._maps
            m = self.refresh(max(end - time.monotonic(), 0.01))
            rec = pick(m)
            place = rec and (rec['x'], rec['y'], rec['width'], rec['height'], tuple(rec['visible']))
            if rec is not None and (not stable or place == last):
                return rec
            last = place
            if rec is not None:
                continue  # ask once more: the place must hold
            # Nothing to act on yet: wait for the screen to change.
            with self._cond:
                while self._maps == maps and not self._ended:
                    left = end - time.monotonic()
                    if left <= 0:
                        break
                    self._cond.wait(left)
            if time.monotonic() >= end:
                raise AssertionError('%s: not on screen in %d s (%s); host output %r; stderr %s' % (
                    what, timeout, 'the dialog is not shown' if not m else
                    'records now: %s' % json.dumps(m.get(name, [])) if name else 'nothing to act on',
                    self.lines[-20:], self.stderr()[-2000:]))

    def results(self, count=1, timeout=WAIT):
        """Waits for `count` result lines; returns them as dicts with rc,
        out and diags."""
        out = []
        for i in range(count):
            line = self.wait_line(lambda l: l.startswith('rc='), 'connect result %d' % (i + 1), timeout)
            rc, _, text = line[3:].partition(' out=')
            out.append({'rc': int(rc), 'out': text, 'diags': []})
        return out

    def finish(self, count=1, timeout=WAIT):
        """Waits for the results and the host's end; returns the results
        with the diag lines that followed each."""
        results = []
        current = None
        while True:
            line = self.wait_line(lambda l: l.startswith(('rc=', 'diag ', 'done')), 'host to finish', timeout)
            if line.startswith('rc='):
                rc, _, text = line[3:].partition(' out=')
                current = {'rc': int(rc), 'out': text, 'diags': []}
                results.append(current)
            elif line.startswith('diag ') and current is not None:
                current['diags'].append(line[5:])
            elif line == 'done':
                break
        err = self.stderr()
        self.stop()
        if self.proc.returncode != 0:
            # A sanitizer report at exit, or a crash while closing.
            raise AssertionError('host ended with status %s: %s' % (self.proc.returncode, err[-4000:]))
        if len(results) != count:
            raise AssertionError('expected %d results, got %r' % (count, results))
        return results

    def stop(self):
        if self.proc.poll() is None:
            try:
                self.proc.stdin.close()
            except OSError:
                pass
            if 'done' not in self.lines:
                self.proc.kill()  # still inside a dialog: the test has failed already
            try:
                self.proc.wait(WAIT)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self._reader.join(WAIT)
        self.proc.stdout.close()
        if not self._stderr.closed:
            self._stderr.close()


class XvfbSession:
    """A private Xvfb for one test, the host programs started on it, and the
    input and screenshot tools pointed at it."""

    def __init__(self, test_name, width=1024, height=768):
        self.test_name = test_name
        self.size = '%dx%dx24' % (width, height)
        self.proc = None
        self.display = None
        self.hosts = []
        self.host = None
        self.tmp = tempfile.mkdtemp(prefix='marl-gui-')
        # MARL_GUI_SHOTS_DIR keeps the pictures of two runs of one tree apart.
        self.shots_dir = os.path.join(os.environ.get('MARL_GUI_SHOTS_DIR') or os.path.join(BUILD_DIR, 'gui-shots'),
                                      test_name)

    def start(self):
        self._log = open(os.path.join(self.tmp, 'xvfb.log'), 'w')
        read_fd, write_fd = os.pipe()
        try:
            self.proc = subprocess.Popen(
                ['Xvfb', '-displayfd', str(write_fd), '-screen', '0', self.size, '-nolisten', 'tcp'],
                pass_fds=(write_fd,), stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                stderr=self._log, env=clean_env(), preexec_fn=_die_with_parent)
        finally:
            os.close(write_fd)
        result = {}

        def read():
            data = b''
            while not data.endswith(b'\n'):
                chunk = os.read(read_fd, 64)
                if not chunk:
                    break
                data += chunk
            result['data'] = data
        reader = threading.Thread(target=read, daemon=True)
        reader.start()
        reader.join(WAIT)
        os.close(read_fd)
        number = result.get('data', b'').strip()
        if not number.isdigit():
            self.stop()
            with open(os.path.join(self.tmp, 'xvfb.log')) as fh:
                raise RuntimeError('Xvfb did not start: %r %s' % (number, fh.read()))
        self.display = ':' + number.decode()
        return self

    def env(self, extra=None):
        """Environment for a program on this display, without LD_PRELOAD, in
        a UTF-8 locale (xdotool reads the text to type in the locale's
        encoding)."""
        return clean_env(dict({'DISPLAY': self.display, 'LC_ALL': 'C.UTF-8'}, **(extra or {})))

    def start_host(self, args, env=None, dialog=None, cwd=None, lang='C.UTF-8'):
        """Starts gui_host with args on this display in LANG=lang (in the
        working directory cwd when given); its map goes to a file of this
        session. env (a full environment) keeps any sanitizer settings;
        LD_PRELOAD is never passed on."""
        map_path = os.path.join(self.tmp, 'map%d.jsonl' % len(self.hosts))
        base = dict(env if env is not None else os.environ)
        base.pop('LD_PRELOAD', None)
        base.pop('LC_ALL', None)
        base.update({'DISPLAY': self.display, 'LANG': lang, 'MARL_GUI_MAP': map_path})
        if dialog:
            base['MARL_GUI_DIALOG'] = dialog
        host = Host(args, base, map_path, cwd=cwd)
        self.hosts.append(host)
        self.host = host
        host.wait_line(lambda l: l == 'ready', 'host ready')
        return host

    # -- input and pictures ----------------------------------------------------

    def click(self, target, at=None, timeout=WAIT):
        """Clicks a widget of the current host's map once it is on screen:
        target is a name (a text field or button before a label of the same
        name) or a record taken from the map (the same widget is clicked
        where it is now). at=(dx, dy) clicks that point of the widget
        instead of its middle."""
        if isinstance(target, dict):
            name = target['name']
            same = lambda r: (r['class'], r['window']) == (target['class'], target['window'])
        else:
            name, same = target, lambda r: True

        def point(r):
            return (r['x'] + r['width'] // 2, r['y'] + r['height'] // 2) if at is None else \
                (r['x'] + at[0], r['y'] + at[1])

        def pick(m):
            recs = sorted((r for r in m.get(name, []) if same(r)), key=lambda r: r['class'] not in INPUT_CLASSES)
            for r in recs:
                if r['onscreen'] and _inside(point(r), r['visible']):
                    return r
            return None
        w = self.host.wait_on_screen(pick, 'click %s' % name, timeout=timeout, name=name)
        # Root coordinates from the map: xdotool's --window offsets count
        # from the window's parent, not from the screen.
        x, y = point(w)
        _run(['xdotool', 'mousemove', str(x), str(y), 'click', '1'], self.env(), 'xdotool click %s' % name)

    def _wait_focus(self, what):
        """Waits until the widget with the keyboard focus is on screen."""
        self.host.wait_on_screen(
            lambda m: next((r for recs in m.values() for r in recs if r.get('focus') and r['onscreen']), None),
            what, stable=False)

    def type(self, text):
        self._wait_focus('type %r' % text)
        _run(['xdotool', 'type', '--delay', '20', '--', text], self.env(), 'xdotool type')

    def key(self, *keys):
        self._wait_focus('key %s' % ' '.join(keys))
        _run(['xdotool', 'key', '--delay', '20'] + list(keys), self.env(), 'xdotool key')

    def shot(self, step, drawn=True):
        """Saves the screen as build/gui-shots/<test>/<step>.png, once every
        running host has drawn what is pending (its answer to a refresh).
        drawn=False takes the screen as it is, for a host that is busy and
        cannot answer."""
        for host in self.hosts if drawn else []:
            host.drawn()
        os.makedirs(self.shots_dir, exist_ok=True)
        path = os.path.join(self.shots_dir, step + '.png')
        env = self.env()
        xwd = subprocess.Popen(['xwd', '-root', '-silent', '-display', self.display], stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, env=env)
        try:
            conv = subprocess.run(['convert', 'xwd:-', 'png:' + path], stdin=xwd.stdout, capture_output=True,
                                  timeout=WAIT, env=env)
        finally:
            xwd.stdout.close()
            try:
                xwd.wait(WAIT)
            except subprocess.TimeoutExpired:
                xwd.kill()
                xwd.wait()
        if xwd.returncode != 0 or conv.returncode != 0:
            raise RuntimeError('screenshot failed: %s %s' % (xwd.stderr.read().decode(errors='replace'),
                                                             conv.stderr.decode(errors='replace')))
        xwd.stderr.close()
        return path

    def stop(self):
        for host in self.hosts:
            host.stop()
        self.hosts = []
        if self.proc is not None:
            self.proc.terminate()
            try:
                self.proc.wait(WAIT)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
            self.proc = None
        if getattr(self, '_log', None):
            self._log.close()
            self._log = None
        shutil.rmtree(self.tmp, True)

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()
