"""Character strings read as date and time values, the way a server reads
them: the session's date order (SET DATEFORMAT, or the one its language
brings) decides how numeric dates such as 03/02/2024 or 2024-02-03 are read
into datetime and smalldatetime; the unseparated form (20240203) and ISO
8601 with T (2024-02-03T10:00:00) are read alike under every order. The
newer types date and datetime2 read a date that starts with a four-digit
year as year-month-day whatever the order.

Each connection has its own thread, so the session's order is kept per
thread. Values converted here are kept in a canonical text that every order
reads alike: ISO 8601 with T for datetime, smalldatetime and datetime2, and
yyyy-mm-dd for date."""

import datetime as _dt
import functools
import re
import threading

from .sqltypes import DateRangeError

ORDERS = ('mdy', 'dmy', 'ymd', 'ydm', 'myd', 'dym')

# The date order each language of the emulator brings.
LANGUAGE_ORDERS = {
    'us_english': 'mdy', 'english': 'mdy',
    'british': 'dmy', 'deutsch': 'dmy', 'german': 'dmy', 'français': 'dmy', 'french': 'dmy',
    'español': 'dmy', 'spanish': 'dmy', 'italiano': 'dmy', 'italian': 'dmy', 'nederlands': 'dmy',
    'dutch': 'dmy', 'português': 'dmy', 'portuguese': 'dmy', '日本語': 'ymd', 'japanese': 'ymd',
}

NEWER_TYPES = ('date', 'datetime2')
TYPES = ('datetime', 'smalldatetime') + NEWER_TYPES

_slot = threading.local()

BAD_TEXT = 'Conversion failed when converting date and/or time from character string.'

_TIME = r'(\d{1,2}):(\d{1,2})(?::(\d{1,2})(?:[.:](\d*))?)?\s*([AaPp][Mm])?'
_ISO = re.compile(r'^(\d{4})-(\d{1,2})-(\d{1,2})T' + _TIME + r'$')
_UNSEPARATED = re.compile(r'^(\d{8}|\d{6})(?:\s+' + _TIME + r')?$')
_NUMERIC = re.compile(r'^(\d{1,4})([-/.])(\d{1,2})\2(\d{1,4})(?:\s+' + _TIME + r')?$')
_TIME_ONLY = re.compile(r'^' + _TIME + r'$')
# The text a datetime converted to character data reads as: Sep 11 2001 10:00AM.
_MONTHS = ('jan', 'feb', 'mar', 'apr', 'may', 'jun', 'jul', 'aug', 'sep', 'oct', 'nov', 'dec')
_NAMED = re.compile(r'^([A-Za-z]{3})[a-z]*\s+(\d{1,2}),?\s+(\d{4})(?:\s+' + _TIME + r')?$')
# ODBC's date, time and timestamp escapes: {d 'yyyy-mm-dd'}, {t 'hh:mm:ss'},
# {ts 'yyyy-mm-dd hh:mm:ss[.f]'}.
_ESCAPE_DATE = re.compile(r'^\s*(\d{4})-(\d{2})-(\d{2})\s*$')
_ESCAPE_TIME = re.compile(r'^\s*(\d{2}):(\d{2}):(\d{2})\s*$')
_ESCAPE_STAMP = re.compile(r'^\s*(\d{4})-(\d{2})-(\d{2})\s+(\d{2}):(\d{2}):(\d{2})(\.\d{0,9})?\s*$')


def order_of_language(name):
    return LANGUAGE_ORDERS.get((name or '').lower(), 'mdy')


def escape_text(kind, text):
    """The text of an ODBC date, time or timestamp escape in the unseparated
    form every order reads alike (a server reads an escape alike under every
    order; a time is a timestamp of the current date); None when it is not
    the escape's form."""
    if kind == 't':
        m = _ESCAPE_TIME.match(text)
        if not m:
            return None
        return _dt.date.today().strftime('%Y%m%d') + ' %s:%s:%s' % m.groups()
    m = (_ESCAPE_DATE if kind == 'd' else _ESCAPE_STAMP).match(text)
    if not m:
        return None
    g = m.groups()
    out = g[0] + g[1] + g[2]
    if kind != 'd':
        out += ' %s:%s:%s%s' % (g[3], g[4], g[5], (g[6] or '').rstrip('.'))
    return out


def set_order(order):
    """The date order of the session running on this thread."""
    _slot.order = order


def current_order():
    return getattr(_slot, 'order', 'mdy')


def _year(text):
    y = int(text)
    if len(text) <= 2:
        y += 2000 if y < 50 else 1900  # two-digit years up to 2049
    return y


def _time(groups):
    hh, mi, ss, frac, ampm = groups
    h, m = int(hh), int(mi)
    s = int(ss) if ss else 0
    if ampm:
        if h > 12:
            raise ValueError(BAD_TEXT)
        h = h % 12 + (12 if ampm.lower() == 'pm' else 0)
    if h > 23 or m > 59 or s > 59:
        raise ValueError(BAD_TEXT)
    return h, m, s, frac or ''


def parse(text, target='datetime', order=None):
    """(year, month, day, hour, minute, second, fraction digits) of a string
    read into the target type. ValueError when it is no date; DateRangeError
    when it reads as a date that does not exist."""
    s = text.strip()
    order = order or current_order()
    m = _ISO.match(s)
    if m:
        y, mo, d = int(m.group(1)), int(m.group(2)), int(m.group(3))
        tm = _time(m.groups()[3:])
    else:
        m = _UNSEPARATED.match(s)
        if m:
            digits = m.group(1)
            if len(digits) == 8:
                y, mo, d = int(digits[:4]), int(digits[4:6]), int(digits[6:])
            else:
                y, mo, d = _year(digits[:2]), int(digits[2:4]), int(digits[4:])
            tm = _time(m.groups()[1:]) if m.group(2) else (0, 0, 0, '')
        else:
            m = _NUMERIC.match(s)
            if m:
                a, b, c = m.group(1), m.group(3), m.group(4)
                if len(a) == 4 or len(a) == 3:
                    # A year first: the newer types read year-month-day, the
                    # older ones keep the order's month and day positions.
                    if len(c) > 2:
                        raise ValueError(BAD_TEXT)
                    y = int(a)
                    if target in NEWER_TYPES or order.index('m') < order.index('d'):
                        mo, d = int(b), int(c)
                    else:
                        d, mo = int(b), int(c)
                else:
                    parts = dict(zip(order, (a, b, c)))
                    if len(parts['m']) > 2 or len(parts['d']) > 2:
                        raise ValueError(BAD_TEXT)
                    y, mo, d = _year(parts['y']), int(parts['m']), int(parts['d'])
                tm = _time(m.groups()[4:]) if m.group(5) else (0, 0, 0, '')
            elif _NAMED.match(s):
                m = _NAMED.match(s)
                if m.group(1).lower() not in _MONTHS:
                    raise ValueError(BAD_TEXT)
                y, mo, d = int(m.group(3)), _MONTHS.index(m.group(1).lower()) + 1, int(m.group(2))
                tm = _time(m.groups()[3:]) if m.group(4) else (0, 0, 0, '')
            else:
                m = _TIME_ONLY.match(s)
                if not m:
                    raise ValueError(BAD_TEXT)
                y, mo, d = 1900, 1, 1
                tm = _time(m.groups())
    try:
        _dt.date(y, mo, d)
    except ValueError:
        if target in NEWER_TYPES:
            raise ValueError(BAD_TEXT)
        raise DateRangeError(_range_text(target))
    return (y, mo, d) + tm


def _range_text(target):
    return 'The conversion of a varchar data type to a %s data type resulted in an out-of-range value.' % target


def store(v, target='datetime'):
    """The canonical text of a value converted to a date/time type
    (datetime2 may carry its fractional digits: 'datetime2(3)')."""
    digits = 7
    m = re.match(r'datetime2\s*\(\s*(\d)\s*\)$', target)
    if m:
        target, digits = 'datetime2', int(m.group(1))
    typed = isinstance(v, _dt.date)  # a value, not text: its fraction is rounded, never refused
    if isinstance(v, _dt.datetime):
        fields = (v.year, v.month, v.day, v.hour, v.minute, v.second, '%06d' % v.microsecond)
    elif typed:
        fields = (v.year, v.month, v.day, 0, 0, 0, '')
    else:
        if isinstance(v, (bytes, bytearray)):
            v = bytes(v).decode('latin-1')
        fields = parse(str(v), target)
    y, mo, d, h, mi, s, frac = fields
    if target == 'date':
        return '%04d-%02d-%02d' % (y, mo, d)
    if target == 'datetime2':
        if len(frac) > 7 and not typed:
            raise ValueError(BAD_TEXT)
        when = _dt.datetime(y, mo, d, h, mi, s)
        units = int(frac.ljust(7, '0')[:7]) if frac else 0
        step = 10 ** (7 - digits)
        units = (units + step // 2) // step  # the column's digits, rounded
        if units >= 10 ** digits:
            when += _dt.timedelta(seconds=1)
            units = 0
        text = _iso(when)
        return text + ('.%0*d' % (digits, units) if digits else '')
    if len(frac) > 3 and not typed:
        raise ValueError(BAD_TEXT)
    when = _dt.datetime(y, mo, d, h, mi, s)
    if target == 'smalldatetime':
        # Held to the minute: 29.998 seconds and less round down, more up.
        ms = s * 1000 + (int(frac.ljust(3, '0')[:3]) if frac else 0)
        when -= _dt.timedelta(seconds=s)
        if ms >= 29999:
            when += _dt.timedelta(minutes=1)
        if not _dt.datetime(1900, 1, 1) <= when <= _dt.datetime(2079, 6, 6, 23, 59):
            raise DateRangeError(_range_text(target))
        return _iso(when) + '.000'
    if y < 1753:
        raise DateRangeError(_range_text(target))
    # A datetime holds 1/300 seconds.
    us = int(frac.ljust(6, '0')[:6]) if frac else 0
    ticks = (us * 300 + 500000) // 1000000
    try:
        when += _dt.timedelta(milliseconds=(ticks * 10 + 1) // 3)
    except OverflowError:  # rounded past 9999-12-31
        raise DateRangeError(_range_text(target))
    return _iso(when) + '.%03d' % (when.microsecond // 1000)


def _iso(when):
    """yyyy-mm-ddThh:mm:ss, the year in four digits (year 1 too)."""
    return '%04d-%02d-%02dT%02d:%02d:%02d' % (when.year, when.month, when.day, when.hour, when.minute, when.second)


@functools.lru_cache(maxsize=4096)
def _key(text, target, order):
    try:
        y, mo, d, h, mi, s, frac = parse(text, target, order)
    except ValueError:
        return None
    return (y, mo, d, h, mi, s, int(frac.ljust(9, '0')[:9]) if frac else 0)


def _compare(a, b, target):
    order = current_order()
    x, y = _key(a, target, order), _key(b, target, order)
    if x is None or y is None:
        return (a > b) - (a < b)
    return (x > y) - (x < y)


def compare_older(a, b):
    """The collation of datetime and smalldatetime columns: a stored value and
    the text it is compared with are compared as the dates they read as."""
    return _compare(a, b, 'datetime')


def compare_newer(a, b):
    """The same for date and datetime2 columns."""
    return _compare(a, b, 'datetime2')
