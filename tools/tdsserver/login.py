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
        self.user_type = 0       # 2 remote user, 3 (7.0) or 4 (4.2) replication
        self.dump_load = False   # the client asked for dump/load
        self.client_id = ''      # the six client-id bytes as hex
        self.remote_pw = b''     # the 4.2 remote-password field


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
    li.user_type = (data[25] >> 4) & 0x07
    li.dump_load = bool(data[24] & 0x10)
    li.client_id = data[72:78].hex()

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
    li.user_type = data[132]
    li.dump_load = data[130] == 0
    li.client_id = data[117:123].hex()
    li.remote_pw = bytes(data[202:202 + data[457]])
    li.library = field(462, 10)
    li.language = field(480, 30) if len(data) > 510 else ''
    if len(data) >= 564:
        text = field(557, 6)
        try:
            li.packet_size = int(text or '0')
        except ValueError:
            li.packet_size = 0
    return li


def remote_pw_shape(field):
    """The 4.2 remote-password field as 'server:length' per entry pair (the
    passwords by their lengths only), e.g. '[srv1:3,srv2:5]'."""
    items, at = [], 0
    while at < len(field):
        n = field[at]
        items.append(field[at + 1:at + 1 + n])
        at += 1 + n
    pairs = ['%s:%d' % (items[i].decode('latin-1'), len(items[i + 1]) if i + 1 < len(items) else -1)
             for i in range(0, len(items), 2)]
    return '[' + ','.join(pairs) + ']'
