"""SQL Server column types: how each is described and encoded on the wire,
and how parameter values in RPC requests are decoded.

A `Column` carries the declared SQL Server type (name, length, precision,
scale, nullability). `type_info` and `encode` give its TYPE_INFO bytes and
one value's bytes for a protocol flavour.
"""

import datetime as _dt
import decimal
import re
import struct
import uuid

# TDS type numbers.
IMAGE, TEXT, GUID, VARBINARY, INTN, VARCHAR, BINARY, CHAR = 34, 35, 36, 37, 38, 39, 45, 47
INT1, BIT, INT2, INT4, DATETIM4, FLT4, MONEY, DATETIME, FLT8 = 48, 50, 52, 56, 58, 59, 60, 61, 62
NULLTYPE = 31
NTEXT, BITN, DECIMALN, NUMERICN, FLTN, MONEYN, DATETIMN, MONEY4, INT8 = 99, 104, 106, 108, 109, 110, 111, 122, 127
BIGVARBINARY, BIGVARCHAR, BIGBINARY, BIGCHAR, NVARCHAR, NCHAR = 165, 167, 173, 175, 231, 239

# User types a real server reports; the driver pads by 1 (char) and 3 (binary).
USERTYPES = {
    'char': 1, 'varchar': 2, 'binary': 3, 'varbinary': 4, 'tinyint': 5, 'smallint': 6,
    'int': 7, 'float': 8, 'numeric': 10, 'money': 11, 'datetime': 12, 'bit': 16,
    'sysname': 18, 'text': 19, 'image': 20, 'smallmoney': 21, 'smalldatetime': 22,
    'real': 23, 'decimal': 24, 'timestamp': 80,
}

EPOCH = _dt.datetime(1900, 1, 1)

# Decimal arithmetic wide enough for 38 digits on either side of the point:
# numeric and money values are exact, never rounded by the default context.
EXACT = decimal.Context(prec=100)

MONEY_UNITS = (-2 ** 63, 2 ** 63 - 1)
SMALLMONEY_UNITS = (-2 ** 31, 2 ** 31 - 1)

# Down-level text forms of the newer date/time types: (characters, format).
DOWNLEVEL = {'date': 10, 'time': 16, 'datetime2': 27, 'datetimeoffset': 34}

ALIASES = {
    'integer': 'int', 'double': 'float', 'double precision': 'float', 'rowversion': 'timestamp',
    'character': 'char', 'dec': 'decimal', 'national char': 'nchar', 'national varchar': 'nvarchar',
    'boolean': 'bit', 'blob': 'image', 'clob': 'text', 'string': 'varchar',
}

KNOWN = set(USERTYPES) | {'bigint', 'nchar', 'nvarchar', 'ntext', 'uniqueidentifier'} | set(DOWNLEVEL)


class Column:
    def __init__(self, name, typename='int', length=None, precision=None, scale=None,
                 nullable=True, usertype=None, identity=False, table=''):
        self.name = name
        self.type = typename.lower()
        self.length = length
        self.precision = precision
        self.scale = scale
        self.nullable = nullable
        self.identity = identity
        self.table = table
        self._usertype = usertype
        if self.type in ('char', 'varchar', 'binary', 'varbinary', 'nchar', 'nvarchar') and not length:
            self.length = 1 if self.type in ('char', 'binary', 'nchar') else 30
        if self.type in ('decimal', 'numeric'):
            self.precision = precision or 18
            self.scale = scale or 0
        if self.type == 'sysname':
            self.length = 128

    def __repr__(self):
        return 'Column(%r, %r, %r, %r, %r)' % (self.name, self.type, self.length, self.precision, self.scale)

    @property
    def usertype(self):
        if self._usertype is not None:
            return self._usertype
        return USERTYPES.get(self.type, 0)

    def flags(self):
        f = 0x08  # read/write
        if self.nullable:
            f |= 0x01
        if self.identity:
            f |= 0x10
        return f

    # -- description -------------------------------------------------------

    def wire_type(self, f):
        """(TDS type, type-specific info bytes) for this column."""
        t, n = self.type, self.nullable
        if t == 'int':
            return (INTN, b'\x04') if n else (INT4, b'')
        if t == 'smallint':
            return (INTN, b'\x02') if n else (INT2, b'')
        if t == 'tinyint':
            return (INTN, b'\x01') if n else (INT1, b'')
        if t == 'bigint':
            # A 7.0 client has no bigint: send it as numeric(19,0).
            return NUMERICN, bytes([9, 19, 0])  # 9 bytes in either byte order
        if t == 'bit':
            return (BITN, b'\x01') if n and f.tds7 else (BIT, b'')
        if t == 'real':
            return (FLTN, b'\x04') if n else (FLT4, b'')
        if t == 'float':
            return (FLTN, b'\x08') if n else (FLT8, b'')
        if t in ('decimal', 'numeric'):
            size = sybase_numeric_size(self.precision) if f.numeric_be else numeric_size(self.precision)
            return (DECIMALN if t == 'decimal' else NUMERICN), bytes([size, self.precision, self.scale])
        if t == 'money':
            return (MONEYN, b'\x08') if n else (MONEY, b'')
        if t == 'smallmoney':
            return (MONEYN, b'\x04') if n else (MONEY4, b'')
        if t == 'datetime':
            return (DATETIMN, b'\x08') if n else (DATETIME, b'')
        if t == 'smalldatetime':
            return (DATETIMN, b'\x04') if n else (DATETIM4, b'')
        if t == 'uniqueidentifier':
            return (GUID, b'\x10') if f.tds7 else (VARCHAR, b'\x24')
        if t in ('text', 'ntext', 'image'):
            code = {'text': TEXT, 'ntext': NTEXT if f.tds7 else TEXT, 'image': IMAGE}[t]
            size = 0x7FFFFFFE if t == 'ntext' and f.tds7 else 0x7FFFFFFF
            return code, struct.pack('<i', size) + f.us_varchar(self.table or '')
        if t == 'timestamp':
            return (BIGBINARY, struct.pack('<H', 8)) if f.tds7 else (BINARY, b'\x08')
        size = self.char_bytes(f)
        if f.tds7:
            code = {'char': BIGCHAR, 'varchar': BIGVARCHAR, 'binary': BIGBINARY, 'varbinary': BIGVARBINARY,
                    'nchar': NCHAR, 'nvarchar': NVARCHAR, 'sysname': NVARCHAR}.get(t, NVARCHAR)
            return code, struct.pack('<H', size)
        if t in ('binary', 'varbinary'):
            return (BINARY if t == 'binary' and not n else VARBINARY), bytes([size])
        return (CHAR if t in ('char', 'nchar') and not n else VARCHAR), bytes([size])

    def char_bytes(self, f):
        t = self.type
        if t in DOWNLEVEL:
            n = DOWNLEVEL[t]
        else:
            n = self.length or 1
        wide = f.tds7 and (t in ('nchar', 'nvarchar', 'sysname') or t in DOWNLEVEL)
        if wide:
            return min(n * 2, 8000)
        return min(n, 8000 if f.tds7 else 255)

    def type_info(self, f):
        code, info = self.wire_type(f)
        return struct.pack('<HHB', self.usertype, self.flags(), code) + info

    # -- values ------------------------------------------------------------

    def encode(self, v, f):
        code, info = self.wire_type(f)
        return encode_value(code, info, v, f, self)


def numeric_size(precision):
    if precision <= 9:
        return 5
    if precision <= 19:
        return 9
    if precision <= 28:
        return 13
    return 17


def sybase_numeric_size(precision):
    # Sign byte plus the fewest bytes that hold 10**precision - 1.
    return 1 + ((10 ** precision - 1).bit_length() + 7) // 8


def parse_type(text):
    """'varchar(20)' -> ('varchar', 20, None, None); precision/scale for numerics."""
    m = re.match(r'\s*([A-Za-z_][\w ]*?)\s*(?:\(\s*(\w+)\s*(?:,\s*(\d+)\s*)?\))?\s*$', text or '')
    if not m:
        return None
    name = ALIASES.get(m.group(1).lower(), m.group(1).lower())
    a, b = m.group(2), m.group(3)
    if name in ('decimal', 'numeric'):
        return name, None, int(a) if a else 18, int(b) if b else 0
    if a is not None:
        if a.lower() == 'max':
            name = {'varchar': 'text', 'nvarchar': 'ntext', 'varbinary': 'image'}.get(name, name)
            return name, None, None, None
        if name in DOWNLEVEL or name in ('float', 'real'):
            return name, None, None, None
        return name, int(a), None, None
    return name, None, None, None


# A table column of a user-defined type is declared to SQLite as
# "usertype_N_name base": SQLite takes the base type's affinity from it and
# the column reports user type N with the base type's wire form.
USER_DECL = re.compile(r'^usertype_(\d+)_\w+\s+(.+)$', re.I)


def user_decl(number, name, base):
    return 'usertype_%d_%s %s' % (number, name, base)


# A decimal or money column is declared "exact_text base": SQLite gives it
# text affinity, so a value keeps every digit (its REAL keeps 15), and the
# column's tds_number collation compares and orders values as numbers.
EXACT_DECL = re.compile(r'^exact_text\s+(.+)$', re.I)
EXACT_TYPES = ('decimal', 'numeric', 'money', 'smallmoney')


def exact_decl(base):
    return 'exact_text %s' % base


def base_decl(decl):
    """(declared base type, user type number or None)."""
    m = USER_DECL.match(decl or '')
    decl, usertype = (m.group(2), int(m.group(1))) if m else (decl, None)
    m = EXACT_DECL.match(decl or '')
    return (m.group(1) if m else decl), usertype


def compare_numbers(a, b):
    """The tds_number collation: stored decimal and money texts (and the text
    they are compared with) ordered by value."""
    try:
        x, y = decimal.Decimal(a.strip()), decimal.Decimal(b.strip())
        if x.is_finite() and y.is_finite():
            return (x > y) - (x < y)
    except decimal.InvalidOperation:
        pass
    return (a > b) - (a < b)


def sqlite_value(v):
    """A value bound to SQLite: a Decimal whole number that fits stays a
    number, any other keeps its digits as text (a decimal column stores the
    text; elsewhere SQLite reads it as a number)."""
    if isinstance(v, decimal.Decimal):
        whole = v == v.to_integral_value()
        return int(v) if whole and -2 ** 63 <= v < 2 ** 63 else str(v)
    return v


def column_from_decl(name, decl, nullable=True, table=''):
    decl, usertype = base_decl(decl)
    p = parse_type(decl)
    if not p or p[0] not in KNOWN:
        return None
    t, length, prec, scale = p
    return Column(name, t, length, prec, scale, nullable=nullable, usertype=usertype, table=table)


# -- value encoding ------------------------------------------------------

def to_datetime(v):
    if isinstance(v, _dt.datetime):
        return v
    if isinstance(v, _dt.date):
        return _dt.datetime(v.year, v.month, v.day)
    s = str(v).strip().replace('T', ' ')
    for fmt in ('%Y-%m-%d %H:%M:%S.%f', '%Y-%m-%d %H:%M:%S', '%Y-%m-%d %H:%M', '%Y-%m-%d', '%Y%m%d',
                '%Y%m%d %H:%M:%S', '%Y%m%d %H:%M:%S.%f', '%H:%M:%S.%f', '%H:%M:%S'):
        try:
            d = _dt.datetime.strptime(s[:26], fmt)
            if fmt.startswith('%H'):
                d = d.replace(year=1900, month=1, day=1)
            return d
        except ValueError:
            pass
    raise ValueError('Conversion failed when converting date and/or time from character string.')


class DateRangeError(ValueError):
    """A date the server's datetime cannot hold."""


def server_datetime(v):
    """A value as the server's datetime holds it: text has at most three
    fraction digits, the year is 1753 or later, and the time is rounded to
    1/300 second."""
    if isinstance(v, str):
        m = re.search(r':\d\d\.(\d*)\s*$', v)
        if m and len(m.group(1)) > 3:
            raise ValueError('Conversion failed when converting date and/or time from character string.')
    d = to_datetime(v)
    if d.year < 1753:
        raise DateRangeError('The conversion of a varchar data type to a datetime data type resulted in an '
                             'out-of-range value.')
    ticks = int((d.microsecond * 300 + 500000) // 1000000)
    ms = (ticks * 10 + 1) // 3
    return d.replace(microsecond=0) + _dt.timedelta(milliseconds=ms)


def encode_datetime(v, small=False):
    d = server_datetime(v) if not small else to_datetime(v)
    days = (d.date() - EPOCH.date()).days
    secs = d.hour * 3600 + d.minute * 60 + d.second
    if small:
        minutes = d.hour * 60 + d.minute + (1 if d.second >= 30 else 0)
        return struct.pack('<HH', days, minutes)
    ticks = secs * 300 + int(round(d.microsecond * 300 / 1e6))
    return struct.pack('<iI', days, ticks)


def decode_datetime(data):
    if len(data) == 4:
        days, minutes = struct.unpack('<HH', data)
        return EPOCH + _dt.timedelta(days=days, minutes=minutes)
    days, ticks = struct.unpack('<iI', data)
    ms = int(round(ticks * 10 / 3))
    return EPOCH + _dt.timedelta(days=days, milliseconds=ms)


def to_decimal(v):
    if isinstance(v, decimal.Decimal):
        return v
    if isinstance(v, float):
        return decimal.Decimal(repr(v))
    if isinstance(v, bytes):
        v = v.decode('latin-1')
    return decimal.Decimal(str(v).strip())


def scaled_integer(v, scale):
    """The value as a whole number of 10**-scale units, rounded half away
    from zero as the server rounds."""
    return int(to_decimal(v).scaleb(scale, EXACT).to_integral_value(decimal.ROUND_HALF_UP, EXACT))


def numeric_units(v, precision, scale, type_name='numeric'):
    """scaled_integer, refused past precision digits as the server refuses."""
    n = scaled_integer(v, scale)
    if len(str(abs(n))) > precision:
        raise OverflowError('Arithmetic overflow error converting expression to data type %s.' % type_name)
    return n


def money_units(v, small=False):
    units = scaled_integer(v, 4)
    lo, hi = SMALLMONEY_UNITS if small else MONEY_UNITS
    if not lo <= units <= hi:
        raise OverflowError('Arithmetic overflow error converting expression to data type %s.' % (
            'smallmoney' if small else 'money'))
    return units


def encode_numeric(v, precision, scale, size, big_endian=False):
    n = numeric_units(v, precision, scale)
    if big_endian:
        # Sybase order, as FreeTDS reads it on 4.2: sign 0 = positive.
        return bytes([size, 0 if n >= 0 else 1]) + abs(n).to_bytes(size - 1, 'big')
    return bytes([size, 1 if n >= 0 else 0]) + abs(n).to_bytes(size - 1, 'little')


def decode_numeric(data, scale, big_endian=False):
    if big_endian:
        sign, mag = data[0] == 0, int.from_bytes(data[1:], 'big')
    else:
        sign, mag = data[0] != 0, int.from_bytes(data[1:], 'little')
    d = decimal.Decimal(mag).scaleb(-scale, EXACT)
    return d if sign else d.copy_negate()  # exact: unary minus rounds to 28 digits


def format_downlevel(t, v):
    if isinstance(v, str):
        if t == 'datetime2' and len(v) > 10 and v[10] == 'T':
            return v[:10] + ' ' + v[11:]  # kept with T, shown as a server shows it
        return v
    if t == 'date':
        return v.strftime('%Y-%m-%d')
    if t == 'time':
        return v.strftime('%H:%M:%S.%f') + '0'
    return str(v)


def to_bytes(v, codec):
    if isinstance(v, (bytes, bytearray, memoryview)):
        return bytes(v)
    if isinstance(v, str):
        return v.encode(codec, 'replace')
    return str(v).encode(codec)


def to_text(v):
    if isinstance(v, (bytes, bytearray)):
        return bytes(v).decode('latin-1')
    if isinstance(v, float):
        return repr(v)
    return str(v)


TEXTPTR = b'\x10' + bytes(range(1, 17)) + b'\0' * 8


def encode_value(code, info, v, f, col=None):
    """One value in the framing its TDS type uses (a NULL where v is None)."""
    t = col.type if col else ''
    if code in (TEXT, NTEXT, IMAGE):
        if v is None:
            return b'\x00'
        if code == IMAGE:
            data = to_bytes(v, f.codec)
        elif code == NTEXT:
            data = to_text(v).encode('utf-16-le')
        else:
            data = to_bytes(to_text(v) if not isinstance(v, bytes) else v, f.codec)
        return TEXTPTR + struct.pack('<i', len(data)) + data
    if code in (BIGVARBINARY, BIGVARCHAR, BIGBINARY, BIGCHAR, NVARCHAR, NCHAR):
        if v is None:
            return b'\xff\xff'
        size = struct.unpack('<H', info[:2])[0]
        data = _char_data(code, v, f, t, size)
        return struct.pack('<H', len(data)) + data
    if code in (VARCHAR, VARBINARY, CHAR, BINARY):
        size = info[0]
        if v is None:
            return b'\x00'
        if t == 'uniqueidentifier':
            data = str(uuid.UUID(to_text(v))).upper().encode()
        else:
            data = _char_data(code, v, f, t, size)
        if not data and code in (VARCHAR, VARBINARY):
            data = b' ' if code == VARCHAR else b'\0'  # 4.2 has no empty value
        return bytes([len(data)]) + data
    if code == INTN:
        if v is None:
            return b'\x00'
        return bytes([info[0]]) + int_bytes(v, info[0])
    if code in (INT1, INT2, INT4, INT8):
        return int_bytes(v or 0, {INT1: 1, INT2: 2, INT4: 4, INT8: 8}[code])
    if code in (BIT, BITN):
        if code == BITN and v is None:
            return b'\x00'
        b = bytes([1 if _truth(v) else 0])
        return (b'\x01' + b) if code == BITN else b
    if code in (FLT4, FLT8, FLTN):
        size = info[0] if code == FLTN else (4 if code == FLT4 else 8)
        if v is None:
            return b'\x00'
        data = struct.pack('<f' if size == 4 else '<d', float(v))
        return (bytes([size]) + data) if code == FLTN else data
    if code in (MONEY, MONEY4, MONEYN):
        size = info[0] if code == MONEYN else (8 if code == MONEY else 4)
        if v is None:
            return b'\x00'
        units = money_units(v, size == 4)
        data = struct.pack('<i', units) if size == 4 else struct.pack('<iI', units >> 32, units & 0xFFFFFFFF)
        return (bytes([size]) + data) if code == MONEYN else data
    if code in (DATETIME, DATETIM4, DATETIMN):
        size = info[0] if code == DATETIMN else (8 if code == DATETIME else 4)
        if v is None:
            return b'\x00'
        data = encode_datetime(v, size == 4)
        return (bytes([size]) + data) if code == DATETIMN else data
    if code in (DECIMALN, NUMERICN):
        if v is None:
            return b'\x00'
        return encode_numeric(v, info[1], info[2], info[0], f.numeric_be)
    if code == GUID:
        if v is None:
            return b'\x00'
        if isinstance(v, bytes) and len(v) == 16:
            return b'\x10' + v
        return b'\x10' + uuid.UUID(to_text(v)).bytes_le
    raise ValueError('cannot encode type %d' % code)


def _truth(v):
    if isinstance(v, str):
        return v.strip().lower() not in ('0', 'false', '')
    return bool(v)


def int_bytes(v, size):
    if isinstance(v, (bytes, str)):
        v = int(decimal.Decimal(to_text(v).strip()))
    return int(v).to_bytes(size, 'little', signed=size != 1)


def _char_data(code, v, f, t, size):
    if code in (NVARCHAR, NCHAR):
        if t in DOWNLEVEL:
            v = format_downlevel(t, v)
        data = to_text(v).encode('utf-16-le')
    elif code in (BIGVARBINARY, BIGBINARY, VARBINARY, BINARY):
        data = to_bytes(v, f.codec) if not isinstance(v, int) else v.to_bytes(8, 'big')
    else:
        if t in DOWNLEVEL:
            v = format_downlevel(t, v)
        data = to_bytes(to_text(v) if not isinstance(v, (bytes, bytearray)) else v, f.codec)
    data = data[:size]
    if code in (BIGCHAR, NCHAR, CHAR) and t in ('char', 'nchar'):
        pad = ' '.encode('utf-16-le') if code == NCHAR else b' '
        data = data + pad * ((size - len(data)) // len(pad))
    if code in (BIGBINARY, BINARY) and t in ('binary', 'timestamp'):
        data = data + b'\0' * (size - len(data))
    return data


# -- request decoding ----------------------------------------------------

class Reader:
    def __init__(self, data, pos=0):
        self.data = data
        self.pos = pos

    def take(self, n):
        if self.pos + n > len(self.data):
            raise ValueError('request ends inside a field')
        b = self.data[self.pos:self.pos + n]
        self.pos += n
        return b

    def u8(self):
        return self.take(1)[0]

    def u16(self):
        return struct.unpack('<H', self.take(2))[0]

    def i32(self):
        return struct.unpack('<i', self.take(4))[0]

    def more(self):
        return self.pos < len(self.data)


def read_param(r, f):
    """Reads one RPC parameter: returns (name, is_output, Column, value)."""
    n = r.u8()
    name = r.take(n * 2).decode('utf-16-le') if f.tds7 else r.take(n).decode(f.codec)
    status = r.u8()
    code = r.u8()
    col, value = read_typed_value(r, f, code)
    col.name = name
    return name, bool(status & 1), col, value


FIXED = {INT1: ('tinyint', 1), BIT: ('bit', 1), INT2: ('smallint', 2), INT4: ('int', 4), INT8: ('bigint', 8),
         DATETIM4: ('smalldatetime', 4), FLT4: ('real', 4), MONEY: ('money', 8), DATETIME: ('datetime', 8),
         FLT8: ('float', 8), MONEY4: ('smallmoney', 4)}


def read_typed_value(r, f, code):
    if code == NULLTYPE:
        return Column('', 'int'), None
    if code in FIXED:
        t, size = FIXED[code]
        return Column('', t, nullable=False), _decode_fixed(code, r.take(size))
    if code in (TEXT, NTEXT, IMAGE):
        r.i32()
        length = r.i32()
        t = {TEXT: 'text', NTEXT: 'ntext', IMAGE: 'image'}[code]
        if length < 0 or (length == 0 and not f.tds7):
            return Column('', t), None  # -1 on 7.0; 4.2 sends empty values as one blank
        data = r.take(length)
        return Column('', t), (data.decode('utf-16-le') if code == NTEXT else
                               data if code == IMAGE else data.decode(f.codec))
    if code in (BIGVARBINARY, BIGVARCHAR, BIGBINARY, BIGCHAR, NVARCHAR, NCHAR):
        maxlen = r.u16()
        length = r.u16()
        t = {BIGVARBINARY: 'varbinary', BIGVARCHAR: 'varchar', BIGBINARY: 'binary', BIGCHAR: 'char',
             NVARCHAR: 'nvarchar', NCHAR: 'nchar'}[code]
        col = Column('', t, max(1, maxlen // 2 if code in (NVARCHAR, NCHAR) else maxlen))
        if length == 0xFFFF:
            return col, None
        data = r.take(length)
        if code in (NVARCHAR, NCHAR):
            return col, data.decode('utf-16-le')
        if code in (BIGVARCHAR, BIGCHAR):
            return col, data.decode(f.codec)
        return col, data
    if code in (DECIMALN, NUMERICN):
        r.u8()
        prec, scale = r.u8(), r.u8()
        length = r.u8()
        col = Column('', 'decimal' if code == DECIMALN else 'numeric', precision=prec, scale=scale)
        return col, (None if length == 0 else decode_numeric(r.take(length), scale, f.numeric_be))
    maxlen = r.u8()
    length = r.u8()
    data = r.take(length) if length else None
    if code in (VARCHAR, CHAR):
        # A length of 0 is NULL: 4.2 has no empty value (one blank stands for it).
        return Column('', 'varchar' if code == VARCHAR else 'char', max(maxlen, 1)), (
            None if data is None else data.decode(f.codec))
    if code in (VARBINARY, BINARY):
        return Column('', 'varbinary' if code == VARBINARY else 'binary', max(maxlen, 1)), data
    if data is None:
        t = {INTN: {1: 'tinyint', 2: 'smallint', 8: 'bigint'}.get(maxlen, 'int'), BITN: 'bit',
             FLTN: 'real' if maxlen == 4 else 'float', MONEYN: 'smallmoney' if maxlen == 4 else 'money',
             DATETIMN: 'smalldatetime' if maxlen == 4 else 'datetime', GUID: 'uniqueidentifier'}.get(code)
        if t is None:
            raise ValueError('unknown parameter type %d' % code)
        return Column('', t), None
    if code == INTN:
        t = {1: 'tinyint', 2: 'smallint', 4: 'int', 8: 'bigint'}[length]
        return Column('', t), int.from_bytes(data, 'little', signed=length != 1)
    if code == BITN:
        return Column('', 'bit'), data[0] != 0
    if code == FLTN:
        return Column('', 'real' if length == 4 else 'float'), struct.unpack('<f' if length == 4 else '<d', data)[0]
    if code == MONEYN:
        return Column('', 'smallmoney' if length == 4 else 'money'), _decode_fixed(MONEY4 if length == 4 else MONEY, data)
    if code == DATETIMN:
        return Column('', 'smalldatetime' if length == 4 else 'datetime'), decode_datetime(data)
    if code == GUID:
        return Column('', 'uniqueidentifier'), str(uuid.UUID(bytes_le=data)).upper()
    raise ValueError('unknown parameter type %d' % code)


def _decode_fixed(code, data):
    if code in (INT1, INT2, INT4, INT8):
        return int.from_bytes(data, 'little', signed=code != INT1)
    if code == BIT:
        return data[0] != 0
    if code == FLT4:
        return struct.unpack('<f', data)[0]
    if code == FLT8:
        return struct.unpack('<d', data)[0]
    if code == MONEY:
        hi, lo = struct.unpack('<iI', data)
        return decimal.Decimal((hi << 32) | lo).scaleb(-4, EXACT)
    if code == MONEY4:
        return decimal.Decimal(struct.unpack('<i', data)[0]).scaleb(-4, EXACT)
    return decode_datetime(data)
