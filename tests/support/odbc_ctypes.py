"""A thin ctypes binding of the ODBC calls that pyodbc does not expose:
output parameters and return values bound with SQLBindParameter.
Only what the tests use is here."""

import ctypes

SQL_HANDLE_ENV, SQL_HANDLE_DBC, SQL_HANDLE_STMT = 1, 2, 3
SQL_ATTR_ODBC_VERSION = 200
SQL_OV_ODBC3 = 3
SQL_NTS = -3
SQL_NULL_DATA = -1
SQL_PARAM_INPUT, SQL_PARAM_INPUT_OUTPUT, SQL_PARAM_OUTPUT = 1, 2, 4
SQL_C_CHAR, SQL_C_SLONG = 1, -16
SQL_INTEGER, SQL_VARCHAR = 4, 12
SQL_NO_DATA = 100
SQL_DRIVER_NOPROMPT = 0
SQL_ATTR_PARAMSET_SIZE = 22

_odbc = ctypes.CDLL('libodbc.so.2')
_H = ctypes.c_void_p
_LEN = ctypes.c_long


class OdbcError(Exception):
    pass


def _check(rc, htype, handle, what):
    if rc in (0, 1, SQL_NO_DATA):
        return rc
    msgs = []
    state = ctypes.create_string_buffer(6)
    native = ctypes.c_int()
    text = ctypes.create_string_buffer(1024)
    n = ctypes.c_short()
    i = 1
    while _odbc.SQLGetDiagRec(htype, handle, i, state, ctypes.byref(native), text, 1024, ctypes.byref(n)) == 0:
        msgs.append('%s %d %s' % (state.value.decode(), native.value, text.value.decode('latin-1')))
        i += 1
    raise OdbcError('%s failed (%d): %s' % (what, rc, '; '.join(msgs)))


class Connection:
    def __init__(self, connstr):
        self.env = _H()
        _check(_odbc.SQLAllocHandle(SQL_HANDLE_ENV, None, ctypes.byref(self.env)), SQL_HANDLE_ENV, None, 'env')
        _odbc.SQLSetEnvAttr(self.env, SQL_ATTR_ODBC_VERSION, ctypes.c_void_p(SQL_OV_ODBC3), 0)
        self.dbc = _H()
        _check(_odbc.SQLAllocHandle(SQL_HANDLE_DBC, self.env, ctypes.byref(self.dbc)), SQL_HANDLE_ENV, self.env, 'dbc')
        out = ctypes.create_string_buffer(1024)
        outlen = ctypes.c_short()
        rc = _odbc.SQLDriverConnect(self.dbc, None, connstr.encode(), SQL_NTS, out, 1024,
                                    ctypes.byref(outlen), SQL_DRIVER_NOPROMPT)
        _check(rc, SQL_HANDLE_DBC, self.dbc, 'SQLDriverConnect')

    def statement(self):
        return Statement(self)

    def native_sql(self, sql):
        """SQLNativeSql: the text as the driver would send it."""
        out = ctypes.create_string_buffer(len(sql.encode()) * 4 + 256)
        n = ctypes.c_int()
        _check(_odbc.SQLNativeSql(self.dbc, sql.encode(), SQL_NTS, out, len(out), ctypes.byref(n)), SQL_HANDLE_DBC,
               self.dbc, 'SQLNativeSql')
        return out.value.decode('latin-1')

    def close(self):
        _odbc.SQLDisconnect(self.dbc)
        _odbc.SQLFreeHandle(SQL_HANDLE_DBC, self.dbc)
        _odbc.SQLFreeHandle(SQL_HANDLE_ENV, self.env)


class Statement:
    def __init__(self, conn):
        self.h = _H()
        _check(_odbc.SQLAllocHandle(SQL_HANDLE_STMT, conn.dbc, ctypes.byref(self.h)), SQL_HANDLE_DBC, conn.dbc, 'stmt')
        self.keep = []

    def bind_int(self, number, io=SQL_PARAM_INPUT, value=0, null=False):
        buf = ctypes.c_int(value)
        ind = _LEN(SQL_NULL_DATA if null else 0)
        self.keep.append((buf, ind))
        _check(_odbc.SQLBindParameter(self.h, number, io, SQL_C_SLONG, SQL_INTEGER, _LEN(10), ctypes.c_short(0),
                                      ctypes.byref(buf), _LEN(4), ctypes.byref(ind)), SQL_HANDLE_STMT, self.h, 'bind')
        return buf, ind

    def bind_text(self, number, io=SQL_PARAM_INPUT, value='', size=64):
        buf = ctypes.create_string_buffer(value.encode(), size)
        ind = _LEN(SQL_NTS if io == SQL_PARAM_INPUT else 0)
        self.keep.append((buf, ind))
        _check(_odbc.SQLBindParameter(self.h, number, io, SQL_C_CHAR, SQL_VARCHAR, _LEN(size - 1), ctypes.c_short(0),
                                      buf, _LEN(size), ctypes.byref(ind)), SQL_HANDLE_STMT, self.h, 'bind')
        return buf, ind

    def bind_int_array(self, number, values):
        """Binds a column of integers for a parameter array of len(values)
        sets (SQL_ATTR_PARAMSET_SIZE set here)."""
        n = len(values)
        buf = (ctypes.c_int * n)(*values)
        ind = (_LEN * n)(*([0] * n))
        self.keep.append((buf, ind))
        self.set_attr(SQL_ATTR_PARAMSET_SIZE, n)
        _check(_odbc.SQLBindParameter(self.h, number, SQL_PARAM_INPUT, SQL_C_SLONG, SQL_INTEGER, _LEN(10),
                                      ctypes.c_short(0), buf, _LEN(4), ind), SQL_HANDLE_STMT, self.h, 'bind')
        return buf, ind

    def num_params(self):
        n = ctypes.c_short()
        _check(_odbc.SQLNumParams(self.h, ctypes.byref(n)), SQL_HANDLE_STMT, self.h, 'SQLNumParams')
        return n.value

    def execute(self, sql):
        return _check(_odbc.SQLExecDirect(self.h, sql.encode(), SQL_NTS), SQL_HANDLE_STMT, self.h, 'SQLExecDirect')

    def fetch_all_text(self):
        """All rows of the current result as lists of strings (None for NULL)."""
        ncols = ctypes.c_short()
        _odbc.SQLNumResultCols(self.h, ctypes.byref(ncols))
        rows = []
        while _check(_odbc.SQLFetch(self.h), SQL_HANDLE_STMT, self.h, 'SQLFetch') != SQL_NO_DATA:
            row = []
            for c in range(1, ncols.value + 1):
                buf = ctypes.create_string_buffer(4096)
                ind = _LEN()
                _odbc.SQLGetData(self.h, c, SQL_C_CHAR, buf, _LEN(4096), ctypes.byref(ind))
                row.append(None if ind.value == SQL_NULL_DATA else buf.value.decode('latin-1'))
            rows.append(row)
        return rows

    def more_results(self):
        return _check(_odbc.SQLMoreResults(self.h), SQL_HANDLE_STMT, self.h, 'SQLMoreResults') != SQL_NO_DATA

    def drain(self):
        while self.more_results():
            pass

    def prepare(self, sql):
        return _check(_odbc.SQLPrepare(self.h, sql.encode(), SQL_NTS), SQL_HANDLE_STMT, self.h, 'SQLPrepare')

    def execute_prepared(self):
        return _check(_odbc.SQLExecute(self.h), SQL_HANDLE_STMT, self.h, 'SQLExecute')

    def bind_col_text(self, column, size=64):
        """Binds a result column as text; returns (buffer, indicator)."""
        buf = ctypes.create_string_buffer(size)
        ind = _LEN()
        self.keep.append((buf, ind))
        _check(_odbc.SQLBindCol(self.h, ctypes.c_ushort(column), ctypes.c_short(SQL_C_CHAR), buf, _LEN(size),
                                ctypes.byref(ind)), SQL_HANDLE_STMT, self.h, 'SQLBindCol')
        return buf, ind

    def set_attr(self, attribute, value):
        _check(_odbc.SQLSetStmtAttr(self.h, attribute, ctypes.c_void_p(value), 0), SQL_HANDLE_STMT, self.h,
               'SQLSetStmtAttr')

    def fetch_scroll(self, orientation, offset=0):
        """SQLFetchScroll; returns its code (errors raise)."""
        return _check(_odbc.SQLFetchScroll(self.h, ctypes.c_short(orientation), _LEN(offset)), SQL_HANDLE_STMT,
                      self.h, 'SQLFetchScroll')

    def text(self, column):
        buf = ctypes.create_string_buffer(4096)
        ind = _LEN()
        _check(_odbc.SQLGetData(self.h, column, SQL_C_CHAR, buf, _LEN(4096), ctypes.byref(ind)), SQL_HANDLE_STMT,
               self.h, 'SQLGetData')
        return None if ind.value == SQL_NULL_DATA else buf.value.decode('latin-1')

    def set_pos(self, row, operation):
        return _check(_odbc.SQLSetPos(self.h, ctypes.c_ushort(row), ctypes.c_ushort(operation), ctypes.c_ushort(0)),
                      SQL_HANDLE_STMT, self.h, 'SQLSetPos')

    def close_cursor(self):
        return _check(_odbc.SQLCloseCursor(self.h), SQL_HANDLE_STMT, self.h, 'SQLCloseCursor')

    def close(self):
        _odbc.SQLFreeHandle(SQL_HANDLE_STMT, self.h)
