"""The help pages say what the driver reads. Every example of the data-source
dialog's help pages (marked <code class="example" data-keyword="K">) and of
the logon dialog's help text ("for example ...", a server address) is
connected with through unixODBC against the emulator, the first through a
data source holding the key (what the dialog writes), the others DSN-less
(what the logon dialog hands on); the driver must take each without a
refusal or a warning naming the keyword. Host
names become loopback addresses: the last server an example names is the
emulator, the others are ports that refuse, so an example only connects
when the driver read all of it. The field names the help texts explain are
the labels the dialogs show."""

import html.parser
import json
import os
import re
import shutil
import socket
import subprocess
import tempfile
import unittest

from emulator_fixture import Emulator
from xvfb_session import BUILD_DIR, SOURCE_DIR

HELP_DIR = os.path.join(SOURCE_DIR, 'setup', 'gui', 'help')
PAGES = ['marlwpgeneral.html', 'marlwpadvanced.html', 'marlwpfail.html']
PROMPT_HELP = os.path.join(SOURCE_DIR, 'setup', 'prompt', 'sqlsrv_connect.txt')
DRIVER = os.path.join(BUILD_DIR, 'stage', 'lib', 'marl27.so')

# Connects with each connection string of argv[1] (a JSON list) through
# the driver manager and prints, for each, the return code and every
# diagnostic record as "STATE native text". The login timeout bounds what a
# server that refuses costs (the driver waits it out on each).
CONNECT = r'''
import ctypes, json, sys
odbc = ctypes.CDLL('libodbc.so.2')
odbc.SQLAllocHandle.argtypes = [ctypes.c_short, ctypes.c_void_p, ctypes.POINTER(ctypes.c_void_p)]
odbc.SQLSetEnvAttr.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_void_p, ctypes.c_int]
odbc.SQLDriverConnect.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_char_p, ctypes.c_short,
                                  ctypes.c_char_p, ctypes.c_short, ctypes.POINTER(ctypes.c_short), ctypes.c_ushort]
odbc.SQLGetDiagRec.argtypes = [ctypes.c_short, ctypes.c_void_p, ctypes.c_short, ctypes.c_char_p,
                               ctypes.POINTER(ctypes.c_int), ctypes.c_char_p, ctypes.c_short,
                               ctypes.POINTER(ctypes.c_short)]
odbc.SQLSetConnectAttr.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_void_p, ctypes.c_int]
odbc.SQLDisconnect.argtypes = [ctypes.c_void_p]
odbc.SQLFreeHandle.argtypes = [ctypes.c_short, ctypes.c_void_p]
env = ctypes.c_void_p()
odbc.SQLAllocHandle(1, None, ctypes.byref(env))
odbc.SQLSetEnvAttr(env, 200, ctypes.c_void_p(3), 0)
out = []
for text in json.loads(sys.argv[1]):
    dbc = ctypes.c_void_p()
    odbc.SQLAllocHandle(2, env, ctypes.byref(dbc))
    odbc.SQLSetConnectAttr(dbc, 103, ctypes.c_void_p(3), -6)
    buf = ctypes.create_string_buffer(2048)
    n = ctypes.c_short()
    rc = odbc.SQLDriverConnect(dbc, None, text.encode(), -3, buf, 2048, ctypes.byref(n), 0)
    diags = []
    state, native, msg, length = ctypes.create_string_buffer(6), ctypes.c_int(), ctypes.create_string_buffer(1024), ctypes.c_short()
    i = 1
    while odbc.SQLGetDiagRec(2, dbc, i, state, ctypes.byref(native), msg, 1024, ctypes.byref(length)) == 0:
        diags.append('%s %d %s' % (state.value.decode(), native.value, msg.value.decode('latin-1')))
        i += 1
    if rc in (0, 1):
        odbc.SQLDisconnect(dbc)
    odbc.SQLFreeHandle(2, dbc)
    out.append({'rc': rc, 'diags': diags})
print(json.dumps(out))
'''

HOST_PORT = re.compile(r'([A-Za-z0-9][A-Za-z0-9.-]*),(\d+)')


class CodeElements(html.parser.HTMLParser):
    """The <code> elements of a page as (attributes, text), and the terms
    of its definition list."""

    def __init__(self):
        super().__init__()
        self.codes, self.terms = [], []
        self._open = None

    def handle_starttag(self, tag, attrs):
        if tag in ('code', 'dt'):
            self._open = (tag, dict(attrs), [])

    def handle_data(self, data):
        if self._open:
            self._open[2].append(data)

    def handle_endtag(self, tag):
        if self._open and self._open[0] == tag:
            text = ''.join(self._open[2])
            if tag == 'code':
                self.codes.append((self._open[1], text))
            else:
                self.terms.append(text)
            self._open = None


def parse_page(name):
    p = CodeElements()
    with open(os.path.join(HELP_DIR, name), encoding='utf-8') as fh:
        p.feed(fh.read())
    return p


def prompt_examples():
    """The logon dialog's examples: values of its Server field (Address)."""
    with open(PROMPT_HELP, encoding='utf-8') as fh:
        text = ' '.join(fh.read().split())
    return [('Address', m.rstrip('.')) for m in re.findall(r'for example (\S+)', text)]


def known_keywords():
    """The keywords and aliases of the driver's keyword page (generated from
    its keyword table), and the values it reads outside the table."""
    names = set()
    outside = False
    with open(os.path.join(SOURCE_DIR, 'docs', 'connection-keywords.md'), encoding='utf-8') as fh:
        for line in fh:
            cells = line.split('|')
            if len(cells) > 4 and cells[1].strip().isdigit():
                names.update(re.findall(r'`([^`]+)`', cells[2] + cells[3]))
            outside = outside or line.startswith('## Values read outside')
            if outside and line.startswith('- '):
                names.update(re.findall(r'`([A-Za-z_]+)`', line.partition(':')[0]))
    return {n.lower() for n in names}


def catalog_texts(path, numbers):
    texts = {}
    with open(os.path.join(SOURCE_DIR, path), encoding='utf-8') as fh:
        for line in fh:
            cells = line.rstrip('\n').split('\t')
            if cells[0].isdigit() and int(cells[0]) in numbers:
                texts[int(cells[0])] = cells[-1]
    return texts


def refused_port():
    """A loopback port that refuses connections while the socket lives
    (bound, never listening)."""
    s = socket.socket()
    s.bind(('127.0.0.1', 0))
    return s


@unittest.skipUnless(os.path.exists(DRIVER), 'needs the staged driver')
class HelpExamplesTest(unittest.TestCase):
    def setUp(self):
        self.emu = Emulator(log=True)
        self.emu.start()
        self.addCleanup(self.emu.stop)
        tmp = tempfile.mkdtemp(prefix='marl-help-examples-')
        self.addCleanup(shutil.rmtree, tmp, True)
        self.ini = os.path.join(tmp, 'odbc.ini')
        open(self.ini, 'w').close()

    def refused(self):
        s = refused_port()
        self.addCleanup(s.close)
        return s.getsockname()[1]

    def servers(self, example):
        """The example with its servers moved onto loopback."""
        hosts = []
        for host, _ in HOST_PORT.findall(example):
            if host not in hosts:
                hosts.append(host)
        ports = {h: self.refused() for h in hosts[:-1]}
        if hosts:
            ports[hosts[-1]] = self.emu.port
        return HOST_PORT.sub(lambda m: '127.0.0.1,%d' % ports[m.group(1)], example)

    def data_source(self, name, keyword, example):
        """A data source whose key takes the example as its value (the
        dialog's fields are data-source keys); the connection string that
        uses it."""
        value = self.servers(example)
        keys = [('Driver', 'marl27')]
        if keyword.lower() == 'address':
            keys.append(('Address', value))
        else:
            # Alternate servers are tried after a primary that refuses, in
            # the order written.
            primary = self.refused() if keyword.lower() == 'alternateservers' else self.emu.port
            keys += [('Address', '127.0.0.1,%d' % primary), ('LoadBalancing', '0'), (keyword, value)]
        with open(self.ini, 'a', encoding='utf-8') as fh:
            fh.write('[%s]\n%s\n' % (name, ''.join('%s = %s\n' % kv for kv in keys)))
        return 'DSN=%s;UID=sa;PWD=pw' % name

    def dsn_less(self, keyword, example):
        """A connection string that carries the example as the value of its
        keyword (the logon dialog's fields go into the connection)."""
        self.assertEqual(keyword, 'Address')
        return 'DRIVER={marl27};Address=%s;UID=sa;PWD=pw' % self.servers(example)

    def connect_all(self, strings):
        env = dict(os.environ, ODBCINI=self.ini)
        # Under the sanitizer tree Debian's python needs the runtimes
        # preloaded before it loads the sanitized driver.
        if os.environ.get('MARL_CLIENT_PRELOAD'):
            env.update({'LD_PRELOAD': os.environ['MARL_CLIENT_PRELOAD'], 'ASAN_OPTIONS': 'detect_leaks=0'})
        p = subprocess.run(['/usr/bin/python3', '-c', CONNECT, json.dumps(strings)], env=env, capture_output=True,
                           text=True, timeout=120)
        self.assertEqual(p.returncode, 0, p.stderr)
        return json.loads(p.stdout)

    def test_every_example_connects(self):
        examples = []
        keywords = known_keywords()
        for page in PAGES:
            for attrs, text in parse_page(page).codes:
                if attrs.get('class') == 'example':
                    self.assertIn('data-keyword', attrs, '%s: example %r names no keyword' % (page, text))
                    examples.append((page, attrs['data-keyword'], text))
                else:
                    # Unmarked code must name a keyword, so no example goes
                    # unchecked.
                    self.assertIn(text.lower(), keywords, '%s: %r is neither a keyword nor marked as an example'
                                  % (page, text))
        strings = [self.data_source('ex%d' % i, k, v) for i, (_, k, v) in enumerate(examples)]
        prompt = [('sqlsrv_connect.txt', k, v) for k, v in prompt_examples()]
        strings += [self.dsn_less(k, v) for _, k, v in prompt]
        examples += prompt
        self.assertIn('AlternateServers', [k for _, k, _ in examples])
        self.assertIn('sqlsrv_connect.txt', [p for p, _, _ in examples])

        for (page, keyword, value), text, result in zip(examples, strings, self.connect_all(strings)):
            with self.subTest(page=page, keyword=keyword, example=value):
                self.assertIn(result['rc'], (0, 1), '%s: %s' % (text, result['diags']))
                about = [d for d in result['diags'] if keyword.lower() in d.lower() or d.startswith('HY000')]
                self.assertEqual(about, [], text)

    def test_help_names_the_fields_the_dialogs_show(self):
        # The data-source dialog: each term of a page is one of its labels.
        labels = set(catalog_texts('setup/gui/messages.tsv', range(24000, 24300)).values())
        for page in PAGES:
            for term in parse_page(page).terms:
                with self.subTest(page=page, term=term):
                    self.assertIn(term, labels)
        # The logon dialog: the fields its help explains, in the help's
        # order, are its labels (Server, User name, Password, Database).
        shown = catalog_texts('driver/messages/messages.tsv', {20505, 807, 808, 809})
        with open(PROMPT_HELP, encoding='utf-8') as fh:
            fields = [m.group(1) for m in (re.match(r'^(\S+(?: \S+)?) {2,}\S', line) for line in fh) if m]
        self.assertEqual(fields, [shown[20505], shown[807], shown[808], shown[809]])


if __name__ == '__main__':
    unittest.main()
