"""The emulator's server cursors seen from FreeTDS's ODBC driver, which runs
a statement through sp_cursoropen / sp_cursorfetch / sp_cursorclose (and
sp_cursor for positioned changes) when a scrollable cursor is asked for;
and the procedures' error answers seen from tsql."""

import unittest

from emulator_fixture import Emulator, ensure_odbc_ini
import odbc_ctypes as odbc

SQL_ATTR_CONCURRENCY, SQL_ATTR_CURSOR_TYPE = 7, 6
SQL_CURSOR_KEYSET_DRIVEN, SQL_CURSOR_DYNAMIC, SQL_CURSOR_STATIC = 1, 2, 3
SQL_CONCUR_LOCK = 2
SQL_FETCH_NEXT, SQL_FETCH_FIRST, SQL_FETCH_LAST, SQL_FETCH_PRIOR = 1, 2, 3, 4
SQL_FETCH_ABSOLUTE, SQL_FETCH_RELATIVE = 5, 6
SQL_DELETE = 3


def open_cursors(emu):
    rc, out, err = emu.tsql('exec tds_open_cursors')
    lines = out.strip().splitlines()
    return int(lines[lines.index('cursors\tnames') + 1].split('\t')[0])


class CursorProceduresTest(unittest.TestCase):
    def setUp(self):
        self.emu = Emulator(log=True).start()
        ensure_odbc_ini()
        rc, out, err = self.emu.tsql(
            'create table t (id int primary key, name varchar(20))\n' +
            ''.join("insert into t values (%d, 'n%d')\n" % (i, i) for i in range(1, 11)))
        self.assertEqual('', err)

    def tearDown(self):
        self.emu.stop()

    def scroll(self, cursor_type, concurrency=None):
        conn = odbc.Connection(self.emu.odbc_connection_string())
        stmt = conn.statement()
        stmt.set_attr(SQL_ATTR_CURSOR_TYPE, cursor_type)
        if concurrency is not None:
            stmt.set_attr(SQL_ATTR_CONCURRENCY, concurrency)
        stmt.execute('select id, name from t order by id')
        return conn, stmt

    def rows_by_orientation(self, stmt, dynamic):
        seen = []
        moves = [(SQL_FETCH_FIRST, 0), (SQL_FETCH_NEXT, 0), (SQL_FETCH_LAST, 0), (SQL_FETCH_PRIOR, 0),
                 (SQL_FETCH_ABSOLUTE, 4), (SQL_FETCH_RELATIVE, 3)]
        # FreeTDS turns ABSOLUTE on a dynamic cursor into FIRST and RELATIVE
        # also for negative rows, which then lie before the start.
        if not dynamic:
            moves += [(SQL_FETCH_ABSOLUTE, -2), (SQL_FETCH_RELATIVE, -1)]
        for orientation, offset in moves:
            self.assertEqual(0, stmt.fetch_scroll(orientation, offset))
            seen.append(stmt.text(1))
        self.assertEqual(odbc.SQL_NO_DATA, stmt.fetch_scroll(SQL_FETCH_ABSOLUTE, 11))
        return seen

    def test_scrolling_over_keyset_static_and_dynamic_cursors(self):
        for cursor_type in (SQL_CURSOR_KEYSET_DRIVEN, SQL_CURSOR_STATIC, SQL_CURSOR_DYNAMIC):
            conn, stmt = self.scroll(cursor_type)
            dynamic = cursor_type == SQL_CURSOR_DYNAMIC
            expected = ['1', '2', '10', '9', '4', '7'] + ([] if dynamic else ['9', '8'])
            self.assertEqual(expected, self.rows_by_orientation(stmt, dynamic), cursor_type)
            self.assertEqual(1, open_cursors(self.emu))
            stmt.close_cursor()
            self.assertEqual(0, open_cursors(self.emu))
            stmt.close()
            conn.close()
        log = open(self.emu.log_path).read()
        for proc in ('sp_cursoropen', 'sp_cursorfetch', 'sp_cursorclose'):
            self.assertIn(proc, log)

    def test_keyset_sees_a_deleted_row_missing_and_positioned_delete(self):
        conn, stmt = self.scroll(SQL_CURSOR_KEYSET_DRIVEN, SQL_CONCUR_LOCK)
        self.assertEqual(0, stmt.fetch_scroll(SQL_FETCH_ABSOLUTE, 3))
        stmt.set_pos(1, SQL_DELETE)
        self.emu.tsql('delete from t where id = 5')
        self.assertEqual(0, stmt.fetch_scroll(SQL_FETCH_ABSOLUTE, 4))
        self.assertEqual('4', stmt.text(1))
        rc, out, err = self.emu.tsql('select count(*) from t')
        self.assertIn('8', out)  # rows 3 and 5 are gone
        stmt.close()
        conn.close()

    def test_procedure_errors(self):
        rc, out, err = self.emu.tsql('exec sp_cursorclose 12345\nexec sp_cursorfetch 12345, 2, 1, 1\n')
        self.assertEqual(2, err.count('Msg 16909'))
        rc, out, err = self.emu.tsql(
            "declare @c int, @s int, @cc int, @n int\n"
            "set @s = 1\nset @cc = 1\n"
            "exec sp_cursoropen @c output, N'insert into t values (99, ''x'')', @s output, @cc output, @n output\n"
            "select @c as handle\n")
        self.assertIn('16954', out + err)
        rc, out, err = self.emu.tsql('select name from t where id = 99')
        self.assertIn('x', out)


if __name__ == '__main__':
    unittest.main()
