"""Starting the TDS server emulator from Python tests, and reaching it with
independent clients (FreeTDS tsql, the FreeTDS ODBC driver via pyodbc).

    with Emulator('--version', '9') as emu:
        conn = emu.pyodbc_connect()            # FreeTDS ODBC, TDS 7.0
        out = emu.tsql('select 1', tds='4.2')   # FreeTDS tsql
"""

import atexit
import json
import os
import shutil
import subprocess
import sys
import tempfile
import threading

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE_DIR = os.environ.get('MARL_SOURCE_DIR') or os.path.abspath(os.path.join(HERE, '..', '..'))
TOOLS_DIR = os.path.join(SOURCE_DIR, 'tools')
PYTHON = '/usr/bin/python3' if os.path.exists('/usr/bin/python3') else sys.executable
FREETDS_DRIVER = '/usr/lib/x86_64-linux-gnu/odbc/libtdsodbc.so'

_private_ini = None


def ensure_odbc_ini():
    """Uses the build tree's ini files when CTest set them; otherwise writes
    a private odbcinst.ini naming the FreeTDS driver, so the machine's own
    files are never read."""
    global _private_ini
    sysini = os.environ.get('ODBCSYSINI')
    if sysini and os.path.exists(os.path.join(sysini, 'odbcinst.ini')):
        return
    if _private_ini is None:
        _private_ini = tempfile.mkdtemp(prefix='tdsemu-ini-')
        with open(os.path.join(_private_ini, 'odbcinst.ini'), 'w') as fh:
            fh.write('[FreeTDS]\nDriver = %s\n' % FREETDS_DRIVER)
        open(os.path.join(_private_ini, 'odbc.ini'), 'w').close()
        atexit.register(shutil.rmtree, _private_ini, True)
    os.environ['ODBCSYSINI'] = _private_ini
    os.environ['ODBCINSTINI'] = 'odbcinst.ini'
    os.environ['ODBCINI'] = os.path.join(_private_ini, 'odbc.ini')


class Emulator:
    """Runs `python3 -m tdsserver --port 0 ARGS` as a child process on a free
    loopback port; stops it on exit. `script` (a dict) is written to a temp
    JSON file and passed as --script. With `events=True` the emulator
    announces each request it receives; `wait_request()` waits for the next."""

    def __init__(self, *args, script=None, host='127.0.0.1', log=False, events=False):
        self.args = list(args) + (['--events'] if events else [])
        self.host = host
        self.proc = None
        self.port = None
        self.tmp = tempfile.mkdtemp(prefix='tdsemu-')
        self.log_path = os.path.join(self.tmp, 'requests.log') if log else None
        if script is not None:
            path = os.path.join(self.tmp, 'script.json')
            with open(path, 'w') as fh:
                json.dump(script, fh)
            self.args += ['--script', path]

    def start(self):
        env = dict(os.environ)
        env['PYTHONPATH'] = TOOLS_DIR + os.pathsep + env.get('PYTHONPATH', '')
        env.pop('LD_PRELOAD', None)  # the emulator is not the code under test
        # -P keeps the working directory off the module path.
        cmd = [PYTHON, '-P', '-m', 'tdsserver', '--host', self.host, '--port', '0'] + self.args
        if self.log_path:
            cmd += ['--log', self.log_path]
        self.stderr = open(os.path.join(self.tmp, 'stderr.txt'), 'w+')
        self.proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=self.stderr, env=env, text=True)
        line = self.proc.stdout.readline()
        if not line.strip().isdigit():
            self.proc.kill()
            self.proc.wait()
            self.stderr.seek(0)
            err = self.stderr.read()
            self.proc.stdout.close()
            self.proc = None
            self.stop()
            raise RuntimeError('emulator did not start: %r %s' % (line, err))
        self.port = int(line)
        return self

    def wait_request(self, kind=None, timeout=30):
        """Waits until the emulator has received the next request (of `kind`:
        'batch', 'rpc', 'attention' when given); returns its event line. A
        guard stops the emulator if none comes in `timeout` seconds."""
        guard = threading.Timer(timeout, self.proc.kill)
        guard.start()
        try:
            while True:
                line = self.proc.stdout.readline()
                if not line:
                    raise RuntimeError('the emulator announced no %s request' % (kind or 'further'))
                words = line.split()
                if words[:1] == ['request'] and (kind is None or words[2:3] == [kind]):
                    return line.strip()
        finally:
            guard.cancel()

    def wait_event(self, text, timeout=30):
        """Waits for the event line `text` (with events=True); False when
        the emulator prints none in `timeout` seconds."""
        done = threading.Event()

        def expire():
            if not done.is_set():
                self.proc.kill()
        guard = threading.Timer(timeout, expire)
        guard.start()
        try:
            while True:
                line = self.proc.stdout.readline()
                if not line:
                    return False
                if line.strip() == text:
                    return True
        finally:
            done.set()
            guard.cancel()

    def stop(self):
        if self.proc is not None:
            self.proc.terminate()
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
            self.proc.stdout.close()
            self.proc = None
        if getattr(self, 'stderr', None):
            self.stderr.close()
            self.stderr = None
        shutil.rmtree(self.tmp, True)

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    def requests(self):
        """Lines of the request log (needs log=True)."""
        with open(self.log_path) as fh:
            return fh.read().splitlines()

    # -- clients -------------------------------------------------------------

    def tsql(self, sql, tds='7.0', user='sa', password='pw', timeout=30, extra_env=None):
        """Runs FreeTDS tsql with the given batch(es); returns (rc, stdout, stderr)."""
        env = dict(os.environ)
        env['TDSVER'] = tds
        env.pop('LD_PRELOAD', None)
        env.update(extra_env or {})
        text = sql if sql.rstrip().endswith('go') else sql + '\ngo\n'
        p = subprocess.run(['tsql', '-H', self.host, '-p', str(self.port), '-U', user, '-P', password, '-o', 'q'],
                           input=text + 'exit\n', capture_output=True, text=True, timeout=timeout, env=env)
        return p.returncode, p.stdout, p.stderr

    def odbc_connection_string(self, tds='7.0', user='sa', password='pw', database=None, extra=''):
        s = 'DRIVER={FreeTDS};SERVER=%s;PORT=%d;TDS_Version=%s;UID=%s;PWD=%s;' % (
            self.host, self.port, tds, user, password)
        if database:
            s += 'DATABASE=%s;' % database
        return s + extra

    def pyodbc_connect(self, tds='7.0', autocommit=True, **kw):
        import pyodbc
        ensure_odbc_ini()
        return pyodbc.connect(self.odbc_connection_string(tds, **kw), autocommit=autocommit, timeout=10)


class EmulatorCase:
    """Mixed into a unittest.TestCase: emulators started for one test (with
    their request log) and stopped when it ends."""

    def emulator(self, *args):
        emu = Emulator(*args, log=True)
        emu.start()
        self.addCleanup(emu.stop)
        return emu

    def log(self, emu):
        """The emulator's request log as text."""
        with open(emu.log_path, encoding='utf-8', errors='replace') as fh:
            return fh.read()
