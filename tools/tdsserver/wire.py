"""Packet framing and the token builder shared by SQL mode and scripted mode.

A `TokenWriter` collects reply tokens for one protocol flavour (TDS 7.0 or
4.2) in a byte buffer; `split_packets` cuts a finished reply into packets
that never exceed the negotiated packet size.
"""

import struct

# Packet types.
PKT_QUERY = 1
PKT_LOGIN42 = 2
PKT_RPC = 3
PKT_REPLY = 4
PKT_ATTENTION = 6
PKT_BULK = 7
PKT_LOGIN7 = 16
PKT_PRELOGIN = 18

STATUS_EOM = 0x01
STATUS_IGNORE = 0x02

# Token codes.
TOK_RETURNSTATUS = 0x79
TOK_COLMETADATA = 0x81
TOK_ALTMETADATA = 0x88
TOK_COLNAME = 0xA0
TOK_COLFMT = 0xA1
TOK_TABNAME = 0xA4
TOK_COLINFO = 0xA5
TOK_ALTNAME = 0xA7
TOK_ALTFMT = 0xA8
TOK_ORDER = 0xA9
TOK_ERROR = 0xAA
TOK_INFO = 0xAB
TOK_RETURNVALUE = 0xAC
TOK_LOGINACK = 0xAD
TOK_ROW = 0xD1
TOK_ALTROW = 0xD3
TOK_ENVCHANGE = 0xE3
TOK_DONE = 0xFD
TOK_DONEPROC = 0xFE
TOK_DONEINPROC = 0xFF

# DONE status bits.
DONE_FINAL = 0x00
DONE_MORE = 0x01
DONE_ERROR = 0x02
DONE_INXACT = 0x04
DONE_COUNT = 0x10
DONE_ATTN = 0x20
DONE_SRVERROR = 0x100

# DONE command codes.
CMD_SELECT = 193
CMD_INSERT = 195
CMD_DELETE = 196
CMD_UPDATE = 197
CMD_EXECUTE = 224

HEADER = struct.Struct('>BBHHBB')


def packet_header(ptype, status, length, number):
    return HEADER.pack(ptype, status, length, 0, number & 0xFF, 0)


def split_packets(payload, packet_size, ptype=PKT_REPLY, first_number=1):
    """Cuts a whole reply into packets of at most packet_size bytes each."""
    room = max(packet_size - 8, 1)
    out = []
    number = first_number
    pos = 0
    while True:
        chunk = payload[pos:pos + room]
        pos += len(chunk)
        last = pos >= len(payload)
        out.append(packet_header(ptype, STATUS_EOM if last else 0, len(chunk) + 8, number) + chunk)
        number += 1
        if last:
            return out


class Flavour:
    """Text and layout rules of one protocol version."""

    def __init__(self, tds7, codec='latin-1', numeric_be=False):
        self.tds7 = tds7
        self.codec = codec
        # 4.2 numerics: little-endian with sign 1 = positive like 7.0 unless
        # the Sybase order is asked for.
        self.numeric_be = numeric_be and not tds7

    def text(self, s):
        """Server text (names, messages): UTF-16 on 7.0, code page on 4.2."""
        return s.encode('utf-16-le') if self.tds7 else s.encode(self.codec, 'replace')

    def b_varchar(self, s):
        """Length byte (characters on 7.0, bytes on 4.2) then the text."""
        data = self.text(s)
        n = len(data) // 2 if self.tds7 else len(data)
        return bytes([min(n, 255)]) + data[:(255 * 2 if self.tds7 else 255)]

    def us_varchar(self, s):
        data = self.text(s)
        n = len(data) // 2 if self.tds7 else len(data)
        return struct.pack('<H', n) + data


class TokenWriter:
    """Accumulates reply tokens. Each method appends one token."""

    def __init__(self, flavour):
        self.f = flavour
        self.buf = bytearray()

    def raw(self, data):
        self.buf += data
        return self

    def _sized(self, code, body):
        self.buf += bytes([code]) + struct.pack('<H', len(body)) + body
        return self

    def envchange(self, kind, new, old=''):
        body = bytes([kind]) + self.f.b_varchar(new) + self.f.b_varchar(old)
        return self._sized(TOK_ENVCHANGE, body)

    def message(self, number, text, severity=16, state=1, server='', proc='', line=1, info=None):
        if info is None:
            info = severity <= 10
        body = struct.pack('<iBB', number, state, severity)
        body += self.f.us_varchar(text) + self.f.b_varchar(server) + self.f.b_varchar(proc)
        body += struct.pack('<H', line)
        return self._sized(TOK_INFO if info else TOK_ERROR, body)

    def loginack(self, prog_name, major, minor, build):
        f = self.f
        if f.tds7:
            body = bytes([1, 7, 0, 0, 0]) + f.b_varchar(prog_name) + struct.pack('>BBH', major, minor, build)
        else:
            body = bytes([1, 4, 2, 0, 0]) + f.b_varchar(prog_name) + bytes([0x5F, major, minor, build & 0xFF])
        return self._sized(TOK_LOGINACK, body)

    def done(self, status=0, cmd=0, count=0, token=TOK_DONE):
        self.buf += struct.pack('<BHHI', token, status, cmd, count & 0xFFFFFFFF)
        return self

    def returnstatus(self, value):
        self.buf += struct.pack('<Bi', TOK_RETURNSTATUS, value)
        return self

    def columns(self, cols):
        """Result description: COLMETADATA on 7.0, COLNAME + COLFMT on 4.2."""
        f = self.f
        if f.tds7:
            body = bytearray(struct.pack('<BH', TOK_COLMETADATA, len(cols)))
            for c in cols:
                body += c.type_info(f) + f.b_varchar(c.name)
            self.buf += body
        else:
            names = b''.join(f.b_varchar(c.name) for c in cols)
            self._sized(TOK_COLNAME, names)
            self._sized(TOK_COLFMT, b''.join(c.type_info(f) for c in cols))
        return self

    def encoded(self, cols, values):
        """A row's values, all encoded before its token is written: a value
        the server refuses fails the statement with no row begun."""
        return b''.join(c.encode(v, self.f) for c, v in zip(cols, values))

    def row(self, cols, values):
        data = self.encoded(cols, values)
        self.buf.append(TOK_ROW)
        self.buf += data
        return self

    def returnvalue(self, name, col, value, status=1):
        body = self.f.b_varchar(name) + bytes([status]) + col.type_info(self.f) + col.encode(value, self.f)
        return self._sized(TOK_RETURNVALUE, body)

    def order(self, column_numbers):
        # 7.0 orders are u16 column numbers, 4.2 ones single bytes.
        fmt = '<H' if self.f.tds7 else '<B'
        return self._sized(TOK_ORDER, b''.join(struct.pack(fmt, n) for n in column_numbers))

    def tabname(self, names):
        if self.f.tds7:
            body = b''.join(self.f.us_varchar(n) for n in names)
        else:
            body = b''.join(self.f.b_varchar(n) for n in names)
        return self._sized(TOK_TABNAME, body)

    def colinfo(self, entries):
        """entries: (column number, table number, status, base name or None)."""
        body = bytearray()
        for colnum, tabnum, status, base in entries:
            if base is not None:
                status |= 0x20
            body += bytes([colnum, tabnum, status])
            if base is not None:
                body += self.f.b_varchar(base)
        return self._sized(TOK_COLINFO, bytes(body))

    def altmetadata(self, compute_id, by_columns, aggregates):
        """aggregates: (operator code, operand column, Column). On 4.2 this
        is ALTNAME followed by ALTFMT."""
        f = self.f
        if not f.tds7:
            self._sized(TOK_ALTNAME, struct.pack('<H', compute_id) + b''.join(f.b_varchar(c.name) for _, _, c in aggregates))
            body = struct.pack('<HB', compute_id, len(aggregates))
            for op, operand, col in aggregates:
                body += bytes([op, operand]) + col.type_info(f)
            body += bytes([len(by_columns)]) + bytes(by_columns)
            return self._sized(TOK_ALTFMT, body)
        body = struct.pack('<HB', compute_id, len(by_columns))
        body += b''.join(struct.pack('<H', b) for b in by_columns)
        for op, operand, col in aggregates:
            body += struct.pack('<BH', op, operand) + col.type_info(f) + f.b_varchar(col.name)
        # The leading count stands where other tokens carry a length.
        self.buf += struct.pack('<BH', TOK_ALTMETADATA, len(aggregates)) + body
        return self

    def altrow(self, compute_id, cols, values):
        data = self.encoded(cols, values)
        self.buf += struct.pack('<BH', TOK_ALTROW, compute_id)
        self.buf += data
        return self

    def bytes(self):
        return bytes(self.buf)
