"""Server errors SQLite does not raise: divide by zero, integer overflow on
conversion and storage, date overflow and bad date strings, and the warning
for NULLs an aggregate skipped.

SQLite turns an exception raised in a user function into a bare
"user-defined function raised exception", so each check leaves the server
error it means in a per-thread slot (every connection has its own thread)
and `take_pending` hands it to the error mapper."""

import decimal
import threading

from . import datetext, sqltypes as types
from .tsql import SqlError

_slot = threading.local()

INT_RANGES = {'tinyint': (0, 255), 'smallint': (-32768, 32767), 'int': (-2 ** 31, 2 ** 31 - 1),
              'bigint': (-2 ** 63, 2 ** 63 - 1)}
DATE_TYPES = ('datetime', 'smalldatetime')


class _Raised(Exception):
    pass


def fail(number, text, severity=16, state=1):
    """Raises from inside a user function, keeping the server error."""
    _slot.pending = SqlError(number, text, severity, state)
    raise _Raised(text)


def peek_pending():
    return getattr(_slot, 'pending', None)


def take_pending():
    e = getattr(_slot, 'pending', None)
    _slot.pending = None
    return e


def reset(ansi_warnings=True, codec='latin-1'):
    """Called before each statement: nothing stale from the last one, and
    the session's settings the checks follow."""
    _slot.pending = None
    _slot.null_skipped = False
    _slot.ansi_warnings = ansi_warnings
    _slot.codec = codec


def null_skipped():
    return getattr(_slot, 'null_skipped', False)


def overflow(type_name, value):
    if type_name in ('tinyint', 'smallint'):
        return (220, 'Arithmetic overflow error for data type %s, value = %s.' % (type_name, value), 2)
    return (8115, 'Arithmetic overflow error converting expression to data type %s.' % type_name, 2)


def to_integer(v, type_name):
    """A value converted to an integer type as the server converts it:
    fractions truncate, text must be a whole number, the range is checked."""
    if v is None:
        return None
    if isinstance(v, bytes):
        v = int.from_bytes(v[-8:], 'big') if v else 0
    elif isinstance(v, str):
        s = v.strip()
        try:
            v = int(s) if s else 0
        except ValueError:
            fail(245, "Conversion failed when converting the varchar value '%s' to data type %s." % (v, type_name))
    elif isinstance(v, float):
        if v != v or v in (float('inf'), float('-inf')):
            number, text, state = overflow(type_name, v)
            fail(number, text, 16, state)
        v = int(v)
    lo, hi = INT_RANGES[type_name]
    if not lo <= v <= hi:
        number, text, state = overflow(type_name, v)
        fail(number, text, 16, state)
    return v


def to_datetime(v, type_name='datetime'):
    """A value converted to a date/time type, read by the session's date
    order; its canonical text."""
    if v is None:
        return None
    try:
        return datetext.store(v, type_name)
    except types.DateRangeError as e:
        fail(242, str(e), 16, 3)
    except ValueError:
        fail(241, datetext.BAD_TEXT)


STRING_TYPES = ('char', 'varchar', 'binary', 'varbinary', 'nchar', 'nvarchar')


def _stored_size(v, name):
    """The length a string column counts: characters of nchar and
    nvarchar, bytes of the others (text in the server's code page)."""
    if isinstance(v, (bytes, bytearray, memoryview)):
        return len(bytes(v))
    text = v if isinstance(v, str) else str(v)
    if name in ('nchar', 'nvarchar'):
        return len(text)
    return len(text.encode(getattr(_slot, 'codec', 'latin-1'), 'replace'))


def fitted(v, type_name):
    """A value cut to its string column's declared length, as a server
    stores it with ANSI_WARNINGS off (and always when only trailing blanks
    of character data go)."""
    p = types.parse_type(type_name)
    if v is None or not p or p[0] not in STRING_TYPES or not p[1] or _stored_size(v, p[0]) <= p[1]:
        return v
    if isinstance(v, (bytes, bytearray, memoryview)):
        return bytes(v)[:p[1]]
    text = v if isinstance(v, str) else str(v)
    while text and _stored_size(text, p[0]) > p[1]:
        text = text[:-1]
    return text


def column_value_ok(v, type_name):
    """The check a declared column puts on what is stored in it."""
    if v is None:
        return 1
    p = types.parse_type(type_name) if '(' in type_name else None
    if p and p[0] in STRING_TYPES and p[1]:
        # Longer than the column: refused with ANSI_WARNINGS on, unless only
        # trailing blanks of character data would go; otherwise cut after.
        if _stored_size(v, p[0]) > p[1] and getattr(_slot, 'ansi_warnings', True):
            blanks_only = (isinstance(v, str) and p[0] not in ('binary', 'varbinary')
                           and _stored_size(v.rstrip(' '), p[0]) <= p[1])
            if not blanks_only:
                fail(8152, 'String or binary data would be truncated.', 16, 14)
        return 1
    if type_name in INT_RANGES:
        if isinstance(v, (int, float, str)):
            to_integer(v, type_name)
    elif type_name in datetext.TYPES and isinstance(v, str):
        to_datetime(v, type_name)
    elif type_name.startswith(types.EXACT_TYPES):
        exact_value_ok(v, types.parse_type(type_name))
    return 1


def exact_value_ok(v, parsed):
    """A decimal or money column holds numbers within its type."""
    name, _length, precision, scale = parsed
    try:
        d = types.to_decimal(v)
        if not d.is_finite():
            raise decimal.InvalidOperation
    except (ValueError, decimal.InvalidOperation):
        target = 'money' if name in ('money', 'smallmoney') else 'numeric'
        fail(8114, 'Error converting data type varchar to %s.' % target)
    try:
        if name in ('money', 'smallmoney'):
            types.money_units(d, name == 'smallmoney')
        else:
            types.numeric_units(d, precision, scale, name)
    except OverflowError as e:
        fail(8115, str(e))


def _number(v):
    if isinstance(v, str):
        s = v.strip()
        try:
            return int(s)
        except ValueError:
            try:
                return float(s)
            except ValueError:
                fail(245, "Conversion failed when converting the varchar value '%s' to data type int." % v)
    return v


def divide(a, b, modulo=False):
    if a is None or b is None:
        return None
    a, b = _number(a), _number(b)
    if b == 0:
        fail(8134, 'Divide by zero error encountered.')
    if isinstance(a, int) and isinstance(b, int):
        q = abs(a) // abs(b)
        q = q if (a >= 0) == (b >= 0) else -q   # truncates toward zero
        return a - q * b if modulo else q
    if modulo:
        return float(decimal.Decimal(str(a)) % decimal.Decimal(str(b)))
    return a / b


def date_overflow(type_name='datetime'):
    fail(517, "Adding a value to a '%s' column caused an overflow." % type_name)


def note_null(v):
    if v is None:
        _slot.null_skipped = True
    return v


def register(c):
    c.create_function('tds_div', 2, divide, deterministic=True)
    c.create_function('tds_mod', 2, lambda a, b: divide(a, b, True), deterministic=True)
    for name in INT_RANGES:
        c.create_function('tds_to_' + name, 1, lambda v, n=name: to_integer(v, n), deterministic=True)
    c.create_function('tds_column_ok', 2, column_value_ok, deterministic=True)
    c.create_function('tds_fitted', 2, fitted, deterministic=True)
    c.create_function('tds_nullseen', 1, note_null)


# -- statement text ----------------------------------------------------------

_STOP_WORDS = {'select', 'where', 'and', 'or', 'not', 'in', 'exists', 'on', 'when', 'then', 'else', 'values',
               'by', 'having', 'from', 'join', 'as', 'is', 'like', 'between', 'case', 'end', 'set', 'return',
               'if', 'while', 'distinct', 'all', 'top', 'union', 'except', 'intersect', 'into', 'escape'}
_LOWER_OPS = {'+', '-', '||', '=', '<', '>', '<=', '>=', '<>', '!=', ',', '(', 'AND', 'OR', 'NOT', '&', '|', '^'}


def _is_operand(frag):
    return frag not in _LOWER_OPS and frag not in ('*', '/', '%', ')') and frag.lower() not in _STOP_WORDS


def _left_operand_start(out, i):
    """Index where the operand ending just before out[i] begins; the operand
    is one factor (a name, a literal, a call or a parenthesised group)."""
    j = i - 1
    if j < 0:
        return None
    if out[j] == ')':
        depth = 0
        while j >= 0:
            if out[j] == ')':
                depth += 1
            elif out[j] == '(':
                depth -= 1
                if depth == 0:
                    break
            j -= 1
        if j < 0:
            return None
        if j > 0 and _is_operand(out[j - 1]) and out[j - 1][:1].isalpha():
            j -= 1   # a function call
        return j
    return j if _is_operand(out[j]) else None


def _right_operand_end(out, i):
    """Index just past the factor that starts at out[i]."""
    j = i
    if j < len(out) and out[j] == '-':
        j += 1
    if j >= len(out) or out[j].lower() == 'case':
        return None
    if j + 1 < len(out) and out[j + 1] == '(' and out[j][:1].isalpha() and _is_operand(out[j]):
        j += 1
    if out[j] == '(':
        depth = 0
        while j < len(out):
            if out[j] == '(':
                depth += 1
            elif out[j] == ')':
                depth -= 1
                if depth == 0:
                    return j + 1
            j += 1
        return None
    return j + 1 if _is_operand(out[j]) else None


def _nonzero_literal(frags):
    if len(frags) != 1:
        return False
    try:
        return float(frags[0]) != 0
    except ValueError:
        return False


def checked_division(out):
    """Rewrites `a / b` and `a % b` over translated fragments as calls that
    raise the server's divide-by-zero error. Left-associative: the left
    operand takes in the `*`, `/` and `%` chain before it."""
    if '/' not in out and '%' not in out:
        return out
    res = []
    i = 0
    while i < len(out):
        op = out[i]
        if op in ('/', '%') and res:
            end = _right_operand_end(out, i + 1)
            start = _left_operand_start(res, len(res))
            if end is not None and start is not None and not _nonzero_literal(out[i + 1:end]):
                # Take in the multiplicative chain to the left.
                while start >= 2 and res[start - 1] in ('*', '/', '%'):
                    s = _left_operand_start(res, start - 1)
                    if s is None:
                        break
                    start = s
                left = ' '.join(res[start:])
                right = ' '.join(out[i + 1:end])
                del res[start:]
                res.append('%s(%s, %s)' % ('tds_div' if op == '/' else 'tds_mod', left, right))
                i = end
                continue
        res.append(op)
        i += 1
    return res


def aggregate_nulls_warning(h, frame_proc_name):
    """The warning a server sends when an aggregate skipped NULLs."""
    if null_skipped() and h.options.get('ansi_warnings', True):
        _slot.null_skipped = False
        h.out.message(8153, 'Warning: Null value is eliminated by an aggregate or other SET operation.', 10, 1,
                      frame_proc_name, 1, h.config.server_name)
