"""The emulator's server cursors seen from FreeTDS's ODBC driver, which runs
a statement through sp_cursoropen / sp_cursorfetch / sp_cursorclose (and
sp_cursor for positioned changes) when a scrollable cursor is asked for;
and the procedures' error answers seen from tsql."""

import os
import shutil
import unittest

from emulator_fixture import FREETDS_DRIVER, Emulator, ensure_odbc_ini
import odbc_ctypes as odbc

SQL_ATTR_CONCURRENCY, SQL_ATTR_CURSOR_TYPE = 7, 6
SQL_CURSOR_KEYSET_DRIVEN, SQL_CURSOR_DYNAMIC, SQL_CURSOR_STATIC = 1, 2, 3
SQL_CONCUR_LOCK = 2
SQL_FETCH_NEXT, SQL_FETCH_FIRST, SQL_FETCH_LAST, SQL_FETCH_PRIOR = 1, 2, 3, 4
SQL_FETCH_ABSOLUTE, SQL_FETCH_RELATIVE = 5, 6
SQL_UPDATE, SQL_DELETE = 2, 3
SQL_NTS = -3

HAVE_FREETDS = os.path.exists(FREETDS_DRIVER) and shutil.which('tsql') is not None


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

    @unittest.skipUnless(HAVE_FREETDS, 'FreeTDS is not installed')
    def test_update_through_a_cursor_keeps_decimal_and_money_values(self):
        # FreeTDS sends the new values as decimal parameters of sp_cursor.
        rc, out, err = self.emu.tsql('create table tm (id int primary key, m money, d decimal(19,10))\n'
                                     'insert into tm values (1, 1, 1)')
        self.assertEqual(0, rc, err)
        conn = odbc.Connection(self.emu.odbc_connection_string())
        stmt = conn.statement()
        stmt.set_attr(SQL_ATTR_CURSOR_TYPE, SQL_CURSOR_KEYSET_DRIVEN)
        stmt.set_attr(SQL_ATTR_CONCURRENCY, SQL_CONCUR_LOCK)
        stmt.execute('select id, m, d from tm')
        stmt.bind_col_text(1)
        m, m_ind = stmt.bind_col_text(2)
        d, d_ind = stmt.bind_col_text(3)
        self.assertEqual(0, stmt.fetch_scroll(SQL_FETCH_ABSOLUTE, 1))
        m.value, m_ind.value = b'922337203685477.5807', SQL_NTS
        d.value, d_ind.value = b'-922337203.6854775807', SQL_NTS
        self.assertEqual(0, stmt.set_pos(1, SQL_UPDATE))
        stmt.close_cursor()
        stmt.close()
        conn.close()
        rc, out, err = self.emu.tsql('select m, d from tm')
        self.assertEqual(['922337203685477.5807\t-922337203.6854775807'], out.strip().splitlines()[1:], err)

    @unittest.skipUnless(HAVE_FREETDS, 'FreeTDS is not installed')
    def test_parameterised_cursor_and_update_by_column_name_through_freetds(self):
        # FreeTDS opens a prepared statement with a marker as a parameterised
        # sp_cursoropen, names the cursor with sp_cursoroption and sends an
        # update's values as parameters named after the columns.
        conn = odbc.Connection(self.emu.odbc_connection_string())
        stmt = conn.statement()
        stmt.set_attr(SQL_ATTR_CURSOR_TYPE, SQL_CURSOR_KEYSET_DRIVEN)
        stmt.set_attr(SQL_ATTR_CONCURRENCY, SQL_CONCUR_LOCK)
        stmt.prepare('select id, name from t where id > ? order by id')
        stmt.bind_int(1, value=3)
        for run in range(2):
            stmt.execute_prepared()
            self.assertEqual(0, stmt.fetch_scroll(SQL_FETCH_ABSOLUTE, 2))
            self.assertEqual(['5', 'n5'], [stmt.text(1), stmt.text(2)])
            self.assertEqual(0, stmt.fetch_scroll(SQL_FETCH_LAST))
            self.assertEqual('10', stmt.text(1))
            stmt.close_cursor()
        stmt.execute_prepared()
        ids, _ = stmt.bind_col_text(1)
        names, name_ind = stmt.bind_col_text(2)
        self.assertEqual(0, stmt.fetch_scroll(SQL_FETCH_ABSOLUTE, 3))
        self.assertEqual((b'6', b'n6'), (ids.value, names.value))
        names.value = b'changed'
        name_ind.value = SQL_NTS
        self.assertEqual(0, stmt.set_pos(1, SQL_UPDATE))
        stmt.close_cursor()
        stmt.close()
        conn.close()
        rc, out, err = self.emu.tsql('select id from t where name = \'changed\'')
        self.assertEqual(['6'], out.strip().splitlines()[1:], err)
        with open(self.emu.log_path) as fh:
            log = fh.read()
        self.assertEqual(3, log.count("rpc sp_cursoropen [('', 'int', None, True), "
                                      "('', 'ntext', 'select id, name from t where id > @P1 order by id'"))
        self.assertIn("('', 'int', 4097, True)", log)  # keyset, parameterised
        self.assertIn('rpc sp_cursoroption', log)
        self.assertIn("('', 'nvarchar', 't', False), ('@id', 'int', 6, False), ('@name', 'varchar', 'changed', False)",
                      log)
        self.assertEqual(0, open_cursors(self.emu))

    @unittest.skipUnless(HAVE_FREETDS, 'FreeTDS is not installed')
    def test_prepared_cursor_procedures_and_refresh_through_tsql(self):
        # The procedures a prepared cursor goes through, called by name from
        # a FreeTDS client over both protocols: the plan's handle and
        # options, the rows the execution counts, a fetch, an update by
        # column name, a refresh of that row, and the plan's release.
        batch = (
            "declare @p int, @c int, @s int, @cc int, @n int\n"
            "set @s = 1\nset @cc = 2\n"
            "exec sp_cursorprepare @p output, N'@lo int', "
            "N'select id, name from t where id > @lo order by id', 1, @s output, @cc output\n"
            "select @p as plan_handle, @s as scroll, @cc as cc\n"
            "exec sp_cursorexecute @p, @c output, @s output, @cc output, @n output, 7\n"
            "select @n as row_count\n"
            "exec sp_cursorfetch @c, 2, 0, 2\n"
            "exec sp_cursor @c, 33, 2, N't', @name = 'viaproc'\n"
            "exec sp_cursor @c, 40, 2\n"
            "exec sp_cursorclose @c\n"
            "exec sp_cursorunprepare @p\n"
            "exec sp_cursorunprepare @p\n"
            "update t set name = 'n9' where id = 9\n")
        for tds in ('7.0', '4.2'):
            with self.subTest(tds=tds):
                rc, out, err = self.emu.tsql(batch, tds=tds)
                lines = [line for line in out.splitlines() if line.strip()]
                plan = lines.index('plan_handle\tscroll\tcc')
                self.assertEqual(['1', '2'], lines[plan + 1].split('\t')[1:], out)  # keyset, lock
                count = lines.index('row_count')
                self.assertEqual('3', lines[count + 1])
                rows = [line.split('\t')[:2] for line in lines[count + 2:] if not line.startswith('id\t')]
                # The fetch (rows 8 and 9), then the refreshed row 9.
                self.assertEqual([['8', 'n8'], ['9', 'n9'], ['9', 'viaproc']], rows, out)
                # A plan released once is gone.
                self.assertEqual(1, err.count('Msg 8179'), err)
                self.assertEqual(0, open_cursors(self.emu))

    def test_position_bit_read_only_cursor_and_optimistic_checks(self):
        # Each batch opens a cursor over ids 1-3 (scroll, concurrency), names
        # it c1 and fetches the first three rows; then the case's calls.
        def run(scroll, cc, calls):
            rc, out, err = self.emu.tsql(
                "declare @c int, @s int, @cc int, @n int\n"
                "set @s = %d\nset @cc = %d\n"
                "exec sp_cursoropen @c output, N'select id, name from t where id <= 3 order by id', "
                "@s output, @cc output, @n output\n"
                "exec sp_cursoroption @c, 2, 'c1'\n"
                "exec sp_cursorfetch @c, 2, 0, 3\n%s"
                "exec sp_cursorclose @c\n" % (scroll, cc, calls))
            rc, names, _ = self.emu.tsql('select name from t where id <= 3 order by id')
            self.emu.tsql("update t set name = 'n' + cast(id as varchar(9)) where id <= 3")
            return err, names.split()[1:]

        # A refresh of row 2 with the position bit: WHERE CURRENT OF row 2.
        err, names = run(1, 2, "exec sp_cursor @c, 40, 2\nupdate t set name = 'pos' where current of c1\n")
        self.assertEqual(['n1', 'pos', 'n3'], names, err)
        # A static cursor is read only, WHERE CURRENT OF too.
        err, names = run(8, 1, "update t set name = 'ro' where current of c1\n")
        self.assertIn('Msg 16929', err)
        self.assertEqual(['n1', 'n2', 'n3'], names)
        # Values and row versions: a row changed since the fetch is not
        # overwritten; an unchanged row, and a row read again, are.
        for cc in (4, 8):
            with self.subTest(cc=cc):
                err, names = run(1, cc, "update t set name = 'other' where id = 2\n"
                                        "exec sp_cursor @c, 1, 2, N't', @name = 'mine'\n"
                                        "exec sp_cursor @c, 1, 1, N't', @name = 'mine'\n")
                self.assertEqual(1, err.count('Msg 16934'), err)
                self.assertEqual(['mine', 'other', 'n3'], names)
                err, names = run(1, cc, "delete from t where id = 3\n"
                                        "update t set name = 'other' where id = 2\n"
                                        "exec sp_cursor @c, 40, 2\n"
                                        "exec sp_cursor @c, 2, 3\n"
                                        "exec sp_cursor @c, 1, 2, N't', @name = 'mine'\n")
                self.emu.tsql("insert into t values (3, 'n3')")
                self.assertEqual(1, err.count('Msg 16934'), err)
                self.assertEqual(['n1', 'mine'], names)
        # Lock concurrency checks nothing.
        err, names = run(1, 2, "update t set name = 'other' where id = 2\n"
                               "exec sp_cursor @c, 1, 2, N't', @name = 'mine'\n")
        self.assertEqual(['n1', 'mine', 'n3'], names, err)


if __name__ == '__main__':
    unittest.main()
