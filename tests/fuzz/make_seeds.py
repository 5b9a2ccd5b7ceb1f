"""Writes seed inputs for the fuzz targets: replies of thousands of
ERROR/INFO tokens, replies nested thousands of levels deep and statement
texts thousands, so every bounded run covers them. Usage: make_seeds.py <reply-dir> <text-dir>"""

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


def main(reply_dir, text_dir):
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
    }
    for name, data in texts.items():
        with open(os.path.join(text_dir, name), 'wb') as fh:
            fh.write(data)


if __name__ == '__main__':
    main(sys.argv[1], sys.argv[2])
