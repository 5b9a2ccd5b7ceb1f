"""Writes seed inputs for the fuzz targets: replies of thousands of
ERROR/INFO tokens, replies nested thousands of levels deep and statement
texts thousands, so every bounded run covers them; whole replies and
statements of several KB as a client meets them; and small corpora for the
utility library's readers (connection strings, INI and XML files, scanner
texts). Usage: make_seeds.py <reply-dir> <text-dir> [<util-dir>]"""

import os
import struct
import sys


def token(kind, body):
    return bytes([kind]) + struct.pack('<H', len(body)) + body


def message7(number, text, klass):
    t = text.encode('utf-16le')
    return struct.pack('<iBBH', number, 1, klass, len(text)) + t + b'\x00\x00' + struct.pack('<H', 1)


def message42(number, text, klass):
    t = text.encode('latin-1')
    return struct.pack('<iBBH', number, 1, klass, len(t)) + t + b'\x00\x00' + struct.pack('<H', 1)


def done(status, tds7=True):
    return struct.pack('<HHI', status, 0, 0) if tds7 else struct.pack('<HHI', status, 0, 0)


def stream(shape, repeat, opening, core, closing):
    """The targets' layout: shape, 16-bit repeat, the two cut points, body."""
    assert len(opening) < 256 and len(core) < 256
    return bytes([shape]) + struct.pack('<H', repeat) + bytes([len(opening), len(core)]) + opening + core + closing


def loginack7(name='Microsoft SQL Server'):
    t = name.encode('utf-16le')
    return struct.pack('<BI', 1, 0x07000000) + bytes([len(name)]) + t + bytes([8, 0, 0x0A, 0x32])


def envchange7(kind, new, old):
    return bytes([kind, len(new)]) + new.encode('utf-16le') + bytes([len(old)]) + old.encode('utf-16le')


def colmetadata7(columns):
    """count, then per column: user type, flags, type info and name."""
    body = struct.pack('<H', len(columns))
    for name, info in columns:
        body += struct.pack('<HH', 0, 0x0009) + info + bytes([len(name)]) + name.encode('utf-16le')
    return body


def real_replies():
    """Whole replies in the targets' framing, once each (repeat 1)."""
    login = b''.join([
        token(0xE3, envchange7(1, 'master', '')),
        token(0xAB, message7(5701, "Changed database context to 'master'.", 0)),
        token(0xE3, envchange7(2, 'us_english', '')),
        token(0xAB, message7(5703, 'Changed language setting to us_english.', 0)),
        token(0xE3, envchange7(4, '4096', '4096')),
        token(0xAD, loginack7()),
        token(0xFD, done(0)),
    ])
    columns = [('id', b'\x38'), ('name', b'\xE7\x00\x01'), ('price', b'\x6C\x11\x26\x04'),
               ('stamp', b'\x6F\x08'), ('flag', b'\x32'), ('note', b'\x23\x10\x00\x00\x00')]
    result = [token(0x81, colmetadata7(columns))]
    for i in range(120):
        result.append(token(0xD1, struct.pack('<i', i) + ('row %d' % i).encode('utf-16le')))
    result.append(token(0xFD, struct.pack('<HHI', 0x10, 0xC1, 120)))
    errors = []
    for i in range(60):
        errors.append(token(0xAA, message7(50000 + i, 'Error %d in a long batch of statements' % i, 16)))
        errors.append(token(0xFF, done(1)))
    proc = [token(0x79, struct.pack('<i', 0)),
            token(0xAC, b'\x00\x06@p\x00a\x00r\x00\x01\x00\x00\x00\x00\x26\x04\x04\x2A\x00\x00\x00'),
            token(0xFE, done(0))]
    tds42 = b''.join([token(0xA0, b'\x02id\x04name'), token(0xA1, b'\x00\x00\x38\x00\x00\x27\x1E'),
                      token(0xAA, message42(208, "Invalid object name 'x'.", 16))] * 40)
    return {
        'real_login7': stream(0x71, 1, b'', b'', login * 12),
        'real_rows7': stream(0x71, 1, b'', b'', b''.join(result)),
        'real_errors7': stream(0x71, 1, b'', b'', b''.join(errors)),
        'real_proc7': stream(0x71, 1, b'', b'', b''.join(proc) * 40),
        'real_tds42': stream(0x40, 1, b'', b'', tds42),
    }


def real_statements():
    """Whole statements of several KB (repeat 1: the text as it is)."""
    select = ('SELECT {fn ucase(c.name)}, {fn concat(a.x, ?)}, {d \'2024-01-05\'}, {ts \'2024-01-05 10:11:12\'} '
              'FROM {oj t1 a LEFT OUTER JOIN t2 c ON a.id = c.id} WHERE a.v = ? AND c.w LIKE \'%?%\' -- comment ?\n'
              '/* block ? */ AND [odd ? name] = "q?" ')
    batch = ''.join(select + 'UNION ALL\n' for _ in range(20)) + 'SELECT 1'
    call = '{? = call dbo.proc(' + ', '.join('?' for _ in range(400)) + ')}'
    inserts = ';\n'.join("INSERT INTO t (a, b, c) VALUES (?, 'it''s', {fn now()})" for _ in range(60))
    return {
        'real_select': stream(0x04, 1, b'', b'', batch.encode()),
        'real_select_w': stream(0x24, 1, b'', b'', batch.encode('utf-16le')),
        'real_call': stream(0x14, 1, b'', b'', call.encode()),
        'real_inserts': stream(0x13, 1, b'', b'', inserts.encode()),
    }


def util_seeds(util_dir):
    """Small corpora of the utility library's readers, one directory each."""
    seeds = {
        'attr': {
            'dsn': b'\x00ODBC;DSN=a;UID=u;PWD={p}};w};Server=h,1433;Trusted Connection=no',
            'driver': b'\x04DRIVER={SQL Server};Server=h;Database=d;App={x;y};A=1;;B=2;a=3',
            'installer': b'\x01DSN=x\x00Server=h;p\x00Description=some text\x00\x00',
            'quoted': b"\x02Q='a;b';R=\"c;d\";S=`e`;T= spaced ;ODBC",
            'wide': b'\x00' + 'DSN=\u00e9t\u00e9;PWD=s\u00e9cret;Server=h'.encode('utf-16le'),
        },
        'ini': {
            'odbc': b'[ODBC Data Sources]\nd1=marl27\n\n[d1]\nDriver=/opt/lib/marl27.so\nAddress=h,1433\n'
                    b'; comment\n# other\nPWD = = secret  \n\n[ODBC]\r\nInstallDir=/opt/p\r\nTrace=0\n',
            'odd': b'[a]b]\nx\n[\n=v\nk=\n  [S]\nkey with blanks = 1\n[S]\ndup=2\n\x00after',
        },
        'xml': {
            'doc': b'<?xml version="1.0" encoding="UTF-8"?>\n<a x="1" p:k="v w">\n  <b>hi\n there</b>'
                   b'<!-- c --><p:c/><d e="&amp;&lt;"/></a>\n',
            'bom': b'\xef\xbb\xbf<r><s><t><u>deep</u></t></s></r>',
        },
        'scan': {
            'sql': b"\x1cSELECT a.b, 'q''s', \"id\", [x y], 1.5e3, (+) -- c\n/* d */ {e} (f(g)) x<=y!=z;",
            'list': b'\x41a;b;{c;}};  d ;\'e;f\';',
            'utf8': b'\x80caf\xc3\xa9 \xe2\x82\xac12 `tick` \xff\xfe',
        },
    }
    for kind, files in seeds.items():
        d = os.path.join(util_dir, kind)
        os.makedirs(d, exist_ok=True)
        for name, data in files.items():
            with open(os.path.join(d, name), 'wb') as fh:
                fh.write(data)


def main(reply_dir, text_dir, util_dir=None):
    os.makedirs(reply_dir, exist_ok=True)
    os.makedirs(text_dir, exist_ok=True)
    end = token(0xFD, done(0))
    replies = {
        'info7': stream(0x71, 8191, token(0xAB, message7(5701, 'm', 0)), end, b''),
        'error7': stream(0x71, 8191, token(0xAA, message7(50000, 'm', 16)), end, b''),
        'error42': stream(0x40, 8191, token(0xAA, message42(50000, 'm', 16)), end, b''),
        'envchange7': stream(0x71, 8191, token(0xE3, b'\x01\x01p\x00\x01m\x00'), end, b''),
        # Procedure levels: each opens with DONEINPROC (more follows) and
        # closes with DONEPROC.
        'nested7': stream(0x71, 8191, token(0xFF, done(1)), token(0xAB, message7(1, 'x', 0)),
                          token(0xFE, done(0))),
    }
    replies.update(real_replies())
    for name, data in replies.items():
        with open(os.path.join(reply_dir, name), 'wb') as fh:
            fh.write(data)
    texts = {
        'fn': stream(0x04, 255, b'{fn ucase(', b'x', b')}'),
        'fn65': stream(0x02, 255, b'{fn ', b'1', b'}'),
        'oj': stream(0x04, 255, b'{oj ', b't', b' left outer join u on 1=1}'),
        'long': stream(0x00, 255, b'--(*vendor(microsoft),product(odbc) fn ', b'1', b'*)--'),
        'call': stream(0x14, 255, b'{call p(?, ', b'?', b')}'),
        'quotes': stream(0x03, 255, b"'?'[?]/*?*/", b'?', b'(?)'),
        'fn4095': stream(0x02, 4095, b'{fn ucase(', b'x', b')}'),
        'siblings': stream(0x12, 4095, b'{fn lcase(x)},{d \'2024-01-05\'}', b'[a--b]', b'{oj t}'),
        'brackets': stream(0x01, 4095, b'[a--b]{fn ', b'1', b'}'),
        # Words far past an identifier's length, which the translator steps
        # through one unit at a time: symbols at 6.5, letters, digits and
        # letters mixed.
        'word65': stream(0x02, 4095, b'\xff' * 16, b'0', b'}'),
        'word70': stream(0x03, 4095, b'abcdefgh', b'1', b'x'),
        'digits': stream(0x04, 4095, b'1a', b'0', b'9'),
    }
    texts.update(real_statements())
    for name, data in texts.items():
        with open(os.path.join(text_dir, name), 'wb') as fh:
            fh.write(data)


    if util_dir:
        util_seeds(util_dir)


if __name__ == '__main__':
    main(*sys.argv[1:4])
