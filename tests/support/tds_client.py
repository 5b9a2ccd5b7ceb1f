"""A raw TDS client for tests that must see packets as they are: packet
sizes, split replies, attention timing, bench throughput."""

import socket
import struct


def login7_record(user='sa', password='pw', packet_size=0, database='', app='rawclient'):
    strings = [('host', 'testhost'), ('user', user), ('password', password), ('app', app), ('server', '127.0.0.1'),
               ('library', 'ODBC'), ('language', ''), ('database', database)]
    fixed = 86
    data = bytearray()
    offsets = {}
    for key, value in strings:
        raw = value.encode('utf-16-le')
        if key == 'password':
            raw = bytes((((b << 4) & 0xF0) | (b >> 4)) ^ 0xA5 for b in raw)
        offsets[key] = (fixed + len(data), len(value))
        data += raw
    rec = bytearray(fixed)
    struct.pack_into('<I', rec, 4, 0x70000000)
    struct.pack_into('<I', rec, 8, packet_size)
    rec[12:16] = b'\x00\x00\x00\x06'
    rec[24], rec[25] = 0xE0, 0x03
    layout = {'host': 36, 'user': 40, 'password': 44, 'app': 48, 'server': 52, 'library': 60,
              'language': 64, 'database': 68}
    for key, off in layout.items():
        struct.pack_into('<HH', rec, off, *offsets[key])
    struct.pack_into('<HH', rec, 56, fixed + len(data), 0)
    struct.pack_into('<HH', rec, 78, fixed + len(data), 0)
    struct.pack_into('<HH', rec, 82, fixed + len(data), 0)
    rec += data
    struct.pack_into('<I', rec, 0, len(rec))
    return bytes(rec)


def login42_record(user='sa', password='pw', packet_size=0):
    rec = bytearray(567)

    def put(off, size, text):
        b = text.encode('latin-1')[:size]
        rec[off:off + len(b)] = b
        rec[off + size] = len(b)

    put(0, 30, 'testhost')
    put(31, 30, user)
    put(62, 30, password)
    put(93, 30, '00001234')
    rec[124:130] = bytes([3, 1, 6, 10, 9, 1])
    put(140, 30, 'rawclient')
    put(171, 30, '127.0.0.1')
    rec[458:462] = bytes([4, 2, 0, 0])
    put(462, 10, 'ODBC')
    rec[473:477] = bytes([6, 0, 0, 0])
    put(557, 6, str(packet_size) if packet_size else '000')
    return bytes(rec)


class Packet:
    def __init__(self, ptype, status, length, payload):
        self.type, self.status, self.length, self.payload = ptype, status, length, payload


class RawClient:
    def __init__(self, port, host='127.0.0.1', timeout=10):
        self.sock = socket.create_connection((host, port), timeout=timeout)
        self.packet_size = 4096
        self.buf = b''

    def close(self):
        self.sock.close()

    def send(self, ptype, payload, status=1, packet_size=None):
        size = packet_size or self.packet_size
        room = size - 8
        pos, number = 0, 1
        while True:
            chunk = payload[pos:pos + room]
            pos += len(chunk)
            last = pos >= len(payload)
            st = status if last else (status & ~1)
            self.sock.sendall(struct.pack('>BBHHBB', ptype, st, len(chunk) + 8, 0, number & 0xFF, 0) + chunk)
            number += 1
            if last:
                return

    def _recv(self, n):
        while len(self.buf) < n:
            data = self.sock.recv(1 << 20)
            if not data:
                raise EOFError('server closed the connection')
            self.buf += data
        out, self.buf = self.buf[:n], self.buf[n:]
        return out

    def read_packet(self):
        head = self._recv(8)
        ptype, status, length = struct.unpack('>BBH', head[:4])
        return Packet(ptype, status, length, self._recv(length - 8) if length > 8 else b'')

    def read_reply(self):
        packets = []
        while True:
            p = self.read_packet()
            packets.append(p)
            if p.status & 1:
                return packets

    def login7(self, **kw):
        self.send(16, login7_record(**kw), packet_size=4096)
        reply = self.read_reply()
        self.packet_size = negotiated_size(reply, True) or self.packet_size
        return reply

    def login42(self, **kw):
        self.send(2, login42_record(**kw), packet_size=512)
        reply = self.read_reply()
        self.packet_size = negotiated_size(reply, False) or 512
        return reply

    def batch(self, text, tds7=True):
        self.send(1, text.encode('utf-16-le' if tds7 else 'latin-1'))
        return self.read_reply()

    def attention(self, urgent=False):
        """Sends an attention packet, as urgent (out-of-band) data if asked."""
        self.sock.send(bytes([6, 1, 0, 8, 0, 0, 1, 0]), socket.MSG_OOB if urgent else 0)


def payload_of(packets):
    return b''.join(p.payload for p in packets)


def negotiated_size(packets, tds7):
    """The packet size from an ENVCHANGE type 4 in a login reply."""
    data = payload_of(packets)
    i = data.find(b'\xe3')
    while i >= 0:
        length = struct.unpack('<H', data[i + 1:i + 3])[0]
        body = data[i + 3:i + 3 + length]
        if body and body[0] == 4:
            n = body[1]
            text = body[2:2 + (2 * n if tds7 else n)]
            return int(text.decode('utf-16-le' if tds7 else 'latin-1'))
        i = data.find(b'\xe3', i + 3 + length)
    return None


def done_tokens(data):
    """(token, status, cmd, count) of the DONE-family tokens that end a reply
    written by a well-behaved server (searched from the end)."""
    out = []
    pos = len(data) - 9
    while pos >= 0 and data[pos] in (0xFD, 0xFE, 0xFF):
        tok = data[pos]
        status, cmd, count = struct.unpack('<HHI', data[pos + 1:pos + 9])
        out.insert(0, (tok, status, cmd, count))
        pos -= 9
    return out
