"""Login records: LOGIN7 (TDS 7.0) and the fixed 4.2 record, and the
server's login reply."""

import struct


class LoginInfo:
    def __init__(self):
        self.tds7 = True
        self.tds_version = 0x70000000
        self.user = ''
        self.password = ''
        self.host = ''
        self.app = ''
        self.server = ''
        self.library = ''
        self.language = ''
        self.database = ''
        self.packet_size = 0
        self.integrated = False


def decode_password(data):
    """Undoes the LOGIN7 scrambling: XOR 0xA5, then swap the nibbles."""
    out = bytearray()
    for b in data:
        b ^= 0xA5
        out.append(((b & 0x0F) << 4) | (b >> 4))
    return bytes(out).decode('utf-16-le', 'replace')


def parse_login7(data):
    if len(data) < 86:
        raise ValueError('LOGIN7 record too short')
    li = LoginInfo()
    li.tds_version = struct.unpack('<I', data[4:8])[0]
    li.packet_size = struct.unpack('<I', data[8:12])[0]
    li.integrated = bool(data[25] & 0x80)

    def field(off):
        pos, n = struct.unpack('<HH', data[off:off + 4])
        if pos + 2 * n > len(data):
            raise ValueError('LOGIN7 field outside the record')
        return data[pos:pos + 2 * n]

    li.host = field(36).decode('utf-16-le', 'replace')
    li.user = field(40).decode('utf-16-le', 'replace')
    li.password = decode_password(field(44))
    li.app = field(48).decode('utf-16-le', 'replace')
    li.server = field(52).decode('utf-16-le', 'replace')
    li.library = field(60).decode('utf-16-le', 'replace')
    li.language = field(64).decode('utf-16-le', 'replace')
    li.database = field(68).decode('utf-16-le', 'replace')
    return li


def parse_login42(data, codec):
    if len(data) < 480:
        raise ValueError('4.2 login record too short')
    li = LoginInfo()
    li.tds7 = False

    def field(off, size):
        n = min(data[off + size], size)
        return data[off:off + n].decode(codec, 'replace')

    li.host = field(0, 30)
    li.user = field(31, 30)
    li.password = field(62, 30)
    li.app = field(140, 30)
    li.server = field(171, 30)
    li.tds_version = struct.unpack('>I', data[458:462])[0]
    li.library = field(462, 10)
    li.language = field(480, 30) if len(data) > 510 else ''
    if len(data) >= 564:
        text = field(557, 6)
        try:
            li.packet_size = int(text or '0')
        except ValueError:
            li.packet_size = 0
    return li
