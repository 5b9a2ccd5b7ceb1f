"""The bench result: N generated rows of a chosen shape, encoded once and
then streamed from memory, so a benchmark measures its client.

    EXEC tds_bench_result 100000, 'int,varchar(20),float'

Row values cycle every BLOCK rows. A text, ntext or image column given a
length ('text(1048576)') carries values of exactly that length. The reply
cannot be cancelled midway."""

import re
import threading

from . import wire
from .sqltypes import Column, parse_type

BLOCK = 1000
DEFAULT_SHAPE = 'int,varchar(20),float,datetime,decimal(12,2)'
_cache = {}
_lock = threading.Lock()


def sample_value(col, i):
    t = col.type
    if t in ('int', 'smallint', 'tinyint', 'bigint'):
        return i % 100 if t == 'tinyint' else i
    if t in ('float', 'real'):
        return i * 0.5
    if t in ('decimal', 'numeric', 'money', 'smallmoney'):
        return '%d.%02d' % (i, i % 100)
    if t in ('datetime', 'smalldatetime'):
        return '2024-01-%02d 10:%02d:00' % (1 + i % 28, i % 60)
    if t == 'bit':
        return i & 1
    if t == 'image' and col.length:
        # A long value of the given size: the bytes 0..255 over and over.
        return (bytes(range(256)) * (col.length // 256 + 1))[:col.length]
    if t in ('text', 'ntext') and col.length:
        return ('row %d ' % i * (col.length // 6 + 1))[:col.length]
    if t in ('binary', 'varbinary', 'image'):
        return bytes([i & 0xFF]) * min(col.length or 8, 8)
    if t == 'uniqueidentifier':
        return '00000000-0000-0000-0000-%012d' % i
    return ('row %d ' % i * 8)[:col.length or 20]


def encoded(rows, shape, flavour, packet_size):
    key = (rows, shape, flavour.tds7, flavour.codec, packet_size)
    with _lock:
        if key in _cache:
            return _cache[key]
    cols = []
    for k, decl in enumerate(re.split(r',(?![^(]*\))', shape)):
        p = parse_type(decl.strip())
        cols.append(Column('c%d' % (k + 1), p[0], p[1], p[2], p[3]))
    head = wire.TokenWriter(flavour).columns(cols).bytes()
    w = wire.TokenWriter(flavour)
    for i in range(min(rows, BLOCK)):
        w.row(cols, [sample_value(c, i) for c in cols])
    block = w.bytes()
    full, part = divmod(rows, BLOCK)
    body = block * full
    if part:
        w2 = wire.TokenWriter(flavour)
        for i in range(part):
            w2.row(cols, [sample_value(c, i) for c in cols])
        body += w2.bytes()
    tail = wire.TokenWriter(flavour).done(wire.DONE_COUNT, wire.CMD_SELECT, rows).bytes()
    data = b''.join(wire.split_packets(head + body + tail, packet_size))
    with _lock:
        _cache.clear()  # keep one result in memory
        _cache[key] = data
    return data


PATTERN = re.compile(r"^exec(?:ute)? tds_bench_result (\d+)(?: ?, ?n?'([^']*)')?$")


def q_bench(h, m, frame):
    rows = int(m.group(1))
    shape = m.group(2) or DEFAULT_SHAPE
    data = encoded(rows, shape, h.flavour, h.session.packet_size)
    h.log('bench', rows, shape, len(data))
    conn = h.session.conn
    step = 1 << 20
    for pos in range(0, len(data), step):
        conn.send(data[pos:pos + step])
    h.out.stream.finished = True
    h.reply_sent = True
