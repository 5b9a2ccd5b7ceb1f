"""Scalar functions SQLite lacks: T-SQL built-ins and the ODBC scalar
functions that arrive unwrapped from {fn ...} escapes."""

import datetime as _dt
import math
import random

from . import checks, sqltypes as types

# Date parts by every name T-SQL and ODBC (SQL_TSI_...) give them.
DATEPARTS = {
    'year': 'year', 'yy': 'year', 'yyyy': 'year', 'sql_tsi_year': 'year',
    'quarter': 'quarter', 'qq': 'quarter', 'q': 'quarter', 'sql_tsi_quarter': 'quarter',
    'month': 'month', 'mm': 'month', 'm': 'month', 'sql_tsi_month': 'month',
    'dayofyear': 'dayofyear', 'dy': 'dayofyear', 'y': 'dayofyear',
    'day': 'day', 'dd': 'day', 'd': 'day', 'sql_tsi_day': 'day',
    'week': 'week', 'wk': 'week', 'ww': 'week', 'sql_tsi_week': 'week',
    'weekday': 'weekday', 'dw': 'weekday',
    'hour': 'hour', 'hh': 'hour', 'sql_tsi_hour': 'hour',
    'minute': 'minute', 'mi': 'minute', 'n': 'minute', 'sql_tsi_minute': 'minute',
    'second': 'second', 'ss': 'second', 's': 'second', 'sql_tsi_second': 'second',
    'millisecond': 'millisecond', 'ms': 'millisecond', 'sql_tsi_frac_second': 'millisecond',
}

# Functions whose first argument is a date part written as a bare word.
DATEPART_FUNCS = {'datepart', 'datename', 'dateadd', 'datediff', 'timestampadd', 'timestampdiff'}


def _dt_of(v):
    if v is None:
        return None
    try:
        return types.to_datetime(v)
    except ValueError:
        checks.fail(241, 'Conversion failed when converting date and/or time from character string.')


def _fmt(d):
    return d.strftime('%Y-%m-%dT%H:%M:%S.%f')[:23]  # read alike by every date order


def datepart(part, v):
    d = _dt_of(v)
    if d is None:
        return None
    p = DATEPARTS.get(str(part).lower(), str(part).lower())
    if p == 'quarter':
        return (d.month - 1) // 3 + 1
    if p == 'dayofyear':
        return d.timetuple().tm_yday
    if p == 'week':
        jan1 = _dt.date(d.year, 1, 1)
        return (d.timetuple().tm_yday + (jan1.weekday() + 1) % 7 - 1) // 7 + 1
    if p == 'weekday':
        return (d.weekday() + 1) % 7 + 1  # Sunday = 1
    if p == 'millisecond':
        return d.microsecond // 1000
    return getattr(d, p)


def datename(part, v):
    d = _dt_of(v)
    if d is None:
        return None
    p = DATEPARTS.get(str(part).lower(), str(part).lower())
    if p == 'month':
        return d.strftime('%B')
    if p == 'weekday':
        return d.strftime('%A')
    return str(datepart(part, v))


def dateadd(part, n, v):
    try:
        r = _dateadd(part, n, v)
    except OverflowError:
        r = '0000'
    except ValueError as e:
        if 'range' not in str(e):
            raise
        r = '0000'
    if r is not None and not '1753-01-01' <= r[:10] <= '9999-12-31':
        checks.date_overflow()
    return r


def _dateadd(part, n, v):
    d = _dt_of(v)
    if d is None or n is None:
        return None
    n = int(n)
    p = DATEPARTS.get(str(part).lower(), str(part).lower())
    if p in ('year', 'quarter', 'month'):
        months = n * {'year': 12, 'quarter': 3, 'month': 1}[p]
        y, m = divmod(d.month - 1 + months, 12)
        year, month = d.year + y, m + 1
        day = min(d.day, [31, 29 if year % 4 == 0 and (year % 100 or year % 400 == 0) else 28, 31, 30, 31, 30,
                          31, 31, 30, 31, 30, 31][month - 1])
        return _fmt(d.replace(year=year, month=month, day=day))
    unit = {'day': 'days', 'dayofyear': 'days', 'weekday': 'days', 'week': 'weeks', 'hour': 'hours',
            'minute': 'minutes', 'second': 'seconds', 'millisecond': 'milliseconds'}[p]
    return _fmt(d + _dt.timedelta(**{unit: n}))


def datediff(part, a, b):
    x, y = _dt_of(a), _dt_of(b)
    if x is None or y is None:
        return None
    p = DATEPARTS.get(str(part).lower(), str(part).lower())
    if p == 'year':
        return y.year - x.year
    if p == 'quarter':
        return (y.year - x.year) * 4 + ((y.month - 1) // 3 - (x.month - 1) // 3)
    if p == 'month':
        return (y.year - x.year) * 12 + y.month - x.month
    if p in ('day', 'dayofyear', 'weekday'):
        return (y.date() - x.date()).days
    if p == 'week':
        return ((y.date() - x.date()).days + (x.weekday() + 1) % 7) // 7
    secs = {'hour': 3600, 'minute': 60, 'second': 1, 'millisecond': 0.001}[p]
    # Boundaries crossed, as the server counts them.
    def units(d):
        return int((d - _dt.datetime(1900, 1, 1)).total_seconds() // secs)
    return units(y) - units(x)


def soundex(s):
    if not s:
        return '0000'
    s = str(s).upper()
    codes = {c: str(d) for d, letters in enumerate(['AEIOUYHW', 'BFPV', 'CGJKQSXZ', 'DT', 'L', 'MN', 'R'])
             for c in letters}
    out = s[0]
    last = codes.get(s[0], '')
    for ch in s[1:]:
        code = codes.get(ch, '')
        if code and code != '0' and code != last:
            out += code
        if ch not in 'HW':
            last = code
    return (out + '000')[:4]


def stuff(s, start, length, new):
    if s is None or start is None or length is None:
        return None
    s = str(s)
    start = int(start)
    if start < 1 or start > len(s):
        return None
    return s[:start - 1] + ('' if new is None else str(new)) + s[start - 1 + int(length):]


def _text(v):
    return None if v is None else types.to_text(v)


def quotename(name, quote='['):
    """QUOTENAME: the name in brackets (or the quote given), the closing
    character doubled; NULL for a name over 128 characters or another quote."""
    if name is None or quote is None:
        return None
    name = str(name)
    pairs = {'[': ']', ']': ']', '"': '"', "'": "'", '(': ')', ')': ')', '<': '>', '>': '>', '{': '}', '}': '}',
             '`': '`'}
    quote = str(quote)[:1]
    if len(name) > 128 or quote not in pairs:
        return None
    opener = {']': '[', ')': '(', '>': '<', '}': '{'}.get(quote, quote)
    closer = pairs[quote]
    return opener + name.replace(closer, closer * 2) + closer


FUNCTIONS = [
    ('quotename', 1, quotename), ('quotename', 2, quotename),
    ('datepart', 2, datepart), ('datename', 2, datename), ('dateadd', 3, dateadd), ('datediff', 3, datediff),
    ('timestampadd', 3, dateadd), ('timestampdiff', 3, datediff),
    ('stuff', 4, stuff), ('tds_insert', 4, stuff), ('soundex', 1, soundex),
    ('difference', 2, lambda a, b: sum(x == y for x, y in zip(soundex(a), soundex(b)))),
    ('repeat', 2, lambda s, n: None if s is None else str(s) * int(n)),
    ('atn2', 2, math.atan2), ('atan2', 2, math.atan2),
    ('cot', 1, lambda x: None if x is None else 1 / math.tan(x)),
    ('ceiling', 1, lambda x: None if x is None else math.ceil(x)),
    ('rand', 0, random.random), ('rand', 1, lambda seed: random.Random(seed).random()),
    ('octet_length', 1, lambda s: None if s is None else len(s if isinstance(s, bytes) else str(s).encode('latin-1', 'replace'))),
    ('bit_length', 1, lambda s: None if s is None else 8 * len(s if isinstance(s, bytes) else str(s).encode('latin-1', 'replace'))),
    ('char_length', 1, lambda s: None if s is None else len(_text(s))),
    ('character_length', 1, lambda s: None if s is None else len(_text(s))),
    ('ascii', 1, lambda s: None if not s else ord(str(s)[0])),
    ('nchar', 1, lambda n: None if n is None else chr(int(n))),
    ('dayname', 1, lambda d: datename('weekday', d)), ('monthname', 1, lambda d: datename('month', d)),
    ('dayofmonth', 1, lambda d: datepart('day', d)), ('dayofweek', 1, lambda d: datepart('weekday', d)),
    ('dayofyear', 1, lambda d: datepart('dayofyear', d)), ('quarter', 1, lambda d: datepart('quarter', d)),
    ('week', 1, lambda d: datepart('week', d)), ('hour', 1, lambda d: datepart('hour', d)),
    ('minute', 1, lambda d: datepart('minute', d)), ('second', 1, lambda d: datepart('second', d)),
    # round(x, n, f): with f not 0 the value is truncated, as truncate's
    # translation asks.
    ('round', 3, lambda x, n, f: None if x is None else
     (round(x, int(n)) if not f else math.trunc(x * 10 ** int(n)) / 10 ** int(n))),
    ('user', 0, lambda: 'dbo'), ('tds_truncate', 2, lambda x, n: None if x is None else math.trunc(x * 10 ** n) / 10 ** n),
]


def register(c):
    for name, n, fn in FUNCTIONS:
        c.create_function(name, n, fn)
