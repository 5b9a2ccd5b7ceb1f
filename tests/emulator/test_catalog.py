"""The emulator's catalog: INFORMATION_SCHEMA.COLUMNS with the declared
types and date/time precisions, sp_sproc_columns for created procedures, and
SET FMTONLY (metadata without rows, DML skipped), through FreeTDS."""

import unittest

from emulator_fixture import Emulator


class CatalogTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.emu = Emulator('--version', '10')
        cls.emu.__enter__()
        cls.conn = cls.emu.pyodbc_connect()
        cur = cls.conn.cursor()
        cur.execute("create table dt (i int not null, d date, t time(3), dt2 datetime2, "
                    "off datetimeoffset(2), v varchar(12), n decimal(9, 3), [x'); DROP TABLE dt; --] date)")
        cur.execute("create procedure pr @a int, @b varchar(10) output, @c datetime as select 1")

    @classmethod
    def tearDownClass(cls):
        cls.conn.close()
        cls.emu.__exit__(None, None, None)

    def rows(self, sql):
        cur = self.conn.cursor()
        cur.execute(sql)
        return [tuple(r) for r in cur.fetchall()]

    def test_information_schema_columns(self):
        rows = self.rows("SELECT COLUMN_NAME, DATA_TYPE, DATETIME_PRECISION, ORDINAL_POSITION, IS_NULLABLE, "
                         "CHARACTER_MAXIMUM_LENGTH, NUMERIC_PRECISION, NUMERIC_SCALE FROM INFORMATION_SCHEMA.COLUMNS "
                         "WHERE TABLE_SCHEMA = SCHEMA_NAME() AND TABLE_NAME = N'DT' ORDER BY ORDINAL_POSITION")
        self.assertEqual(rows, [
            ('i', 'int', None, 1, 'NO', None, 10, 0),
            ('d', 'date', 0, 2, 'YES', None, None, None),
            ('t', 'time', 3, 3, 'YES', None, None, None),
            ('dt2', 'datetime2', 7, 4, 'YES', None, None, None),
            ('off', 'datetimeoffset', 2, 5, 'YES', None, None, None),
            ('v', 'varchar', None, 6, 'YES', 12, None, None),
            ('n', 'decimal', None, 7, 'YES', None, 9, 3),
            ("x'); DROP TABLE dt; --", 'date', 0, 8, 'YES', None, None, None),
        ])
        # A name compared as a literal finds its column; the table is untouched.
        self.assertEqual(self.rows("SELECT DATA_TYPE FROM INFORMATION_SCHEMA.COLUMNS "
                                   "WHERE COLUMN_NAME = N'x''); DROP TABLE dt; --'"), [('date',)])
        self.assertEqual(self.rows('select count(*) from dt'), [(0,)])

    def test_information_schema_columns_as_a_server_shows_them(self):
        # sysname as its base type with its lengths, an identity column not
        # nullable without NOT NULL, ntext's octet length; the catalog name
        # compared without case, as the other names are.
        cur = self.conn.cursor()
        cur.execute("create table shown (idn int identity(1, 1), sn sysname, ntx ntext, tx text)")
        rows = self.rows("SELECT COLUMN_NAME, DATA_TYPE, IS_NULLABLE, CHARACTER_MAXIMUM_LENGTH, "
                         "CHARACTER_OCTET_LENGTH FROM INFORMATION_SCHEMA.COLUMNS "
                         "WHERE TABLE_CATALOG = N'MASTER' AND TABLE_NAME = N'shown' ORDER BY ORDINAL_POSITION")
        self.assertEqual(rows, [
            ('idn', 'int', 'NO', None, None),
            ('sn', 'nvarchar', 'YES', 128, 256),
            ('ntx', 'ntext', 'YES', 1073741823, 2147483646),
            ('tx', 'text', 'YES', 2147483647, 2147483647),
        ])

    def test_union_of_lookups_in_item_order(self):
        rows = self.rows("SELECT COLUMN_NAME, DATA_TYPE, 1 FROM INFORMATION_SCHEMA.COLUMNS WHERE COLUMN_NAME = N't' "
                         "UNION ALL SELECT 'nodata_vkt', 'nodata_vkt', 0 ORDER BY 3, 1")
        self.assertEqual(rows, [('nodata_vkt', 'nodata_vkt', 0), ('t', 'time', 1)])

    def test_sp_sproc_columns(self):
        rows = self.rows("exec sp_sproc_columns N'pr', NULL, NULL, @ODBCVer = 3")
        described = [(r[3], r[4], r[5], r[7], r[9], r[11]) for r in rows]
        self.assertEqual(described, [
            ('@RETURN_VALUE', 5, 4, 10, 0, 0),
            ('@a', 1, 4, 10, 0, 1),
            ('@b', 2, 12, 10, None, 1),
            ('@c', 1, 93, 23, 3, 1),
        ])
        self.assertEqual(self.rows("exec sp_sproc_columns N'nothere'"), [])

    def test_procedure_views(self):
        # The views the newer servers' SQLProcedureColumns text reads.
        self.assertEqual(self.rows("select SPECIFIC_NAME, PARAMETER_NAME, PARAMETER_MODE, DATA_TYPE, "
                                   "CHARACTER_MAXIMUM_LENGTH from INFORMATION_SCHEMA.PARAMETERS "
                                   "where SPECIFIC_NAME = 'pr' order by ORDINAL_POSITION"),
                         [('pr', '@a', 'IN', 'int', None), ('pr', '@b', 'INOUT', 'varchar', 10),
                          ('pr', '@c', 'IN', 'datetime', None)])
        self.assertEqual(self.rows("select ROUTINE_NAME, ROUTINE_TYPE from INFORMATION_SCHEMA.ROUTINES"),
                         [('pr', 'PROCEDURE')])

    def test_procedure_redefined_is_seen_by_the_views(self):
        # Dropped and made again with other parameter types, many times: the
        # views never keep the rows of an earlier definition.
        cur = self.conn.cursor()
        for i in range(20):
            kind = 'int' if i % 2 == 0 else 'varchar(10)'
            cur.execute("create procedure redo @a %s as select 1" % kind)
            rows = self.rows("select DATA_TYPE from INFORMATION_SCHEMA.PARAMETERS where SPECIFIC_NAME = 'redo'")
            cur.execute("drop procedure redo")
            self.assertEqual(rows, [(kind.split('(')[0],)], i)

    def test_like_sets(self):
        # A ']' first in a set is a member; a set no character can be in
        # (a reversed range) matches nothing instead of failing the query.
        for pattern, value, expected in [('[z-a]', 'b', 0), ('[]b]', 'b', 1), ('[]b]', ']', 1),
                                         ('[^]]', 'b', 1), ('[^]]', ']', 0), ('[a-c]', 'b', 1)]:
            self.assertEqual(self.rows("select count(*) from (select '%s' v) t where v like '%s'"
                                       % (value, pattern)), [(expected,)], pattern)

    def test_sp_ddopen_opens_a_cursor_over_a_catalog_procedure(self):
        cur = self.conn.cursor()
        cur.execute("declare @h int, @s int, @c int, @r int "
                    "exec sp_ddopen @h output, N'sp_tables', @s output, @c output, @r output, N'dt' "
                    "select @h, @s, @c, @r")
        while cur.description is None or len(cur.description) != 4:
            self.assertTrue(cur.nextset())
        handle, scroll, concurrency, count = cur.fetchone()
        self.assertEqual((scroll, concurrency, count), (8, 1, 1))
        cur.execute("exec sp_cursorfetch %d, 2, 0, 10" % handle)
        while cur.description is None:
            self.assertTrue(cur.nextset())
        self.assertEqual([tuple(r)[:4] for r in cur.fetchall()], [('master', 'dbo', 'dt', 'TABLE')])
        cur.execute("exec sp_cursorclose %d" % handle)

    def test_fmtonly(self):
        cur = self.conn.cursor()
        cur.execute("SET FMTONLY ON select i, v from dt\r\nSET FMTONLY OFF")
        self.assertEqual([d[0] for d in cur.description], ['i', 'v'])
        self.assertEqual(cur.fetchall(), [])
        cur.execute("SET FMTONLY ON insert into dt (i) values (1)\r\nSET FMTONLY OFF")
        self.assertEqual(self.rows('select count(*) from dt'), [(0,)])

    def test_repeated_catalog_query_sees_schema_changes(self):
        # Asked again and again as a driver asks (its parse, translation and
        # rows are kept), then after the tables changed: the new columns.
        query = ("SELECT CAST(ORDINAL_POSITION AS smallint) AS op, COLUMN_NAME, CAST(CHARACTER_MAXIMUM_LENGTH AS int) "
                 "FROM INFORMATION_SCHEMA.COLUMNS WHERE TABLE_NAME LIKE N'REP_T' ESCAPE '\\' "
                 "AND COLUMN_NAME LIKE N'%' ORDER BY 1")
        cur = self.conn.cursor()
        cur.execute("create table rep_t (a int, b varchar(7))")
        for _ in range(3):
            self.assertEqual(self.rows(query), [(1, 'a', None), (2, 'b', 7)])
        cur.execute("drop table rep_t")
        cur.execute("create table rep_t (c varchar(9))")
        for _ in range(2):
            self.assertEqual(self.rows(query), [(1, 'c', 9)])
        cur.execute("drop table rep_t")
        self.assertEqual(self.rows(query), [])

    def test_catalog_casts_and_patterns_keep_server_rules(self):
        # An integer cast of a view column still checks the range; a name
        # pattern without wildcards ignores case, one with them still works.
        cur = self.conn.cursor()
        cur.execute("create table wide_t (w varchar(300))")
        cast = "SELECT CAST(CHARACTER_MAXIMUM_LENGTH AS %s) FROM INFORMATION_SCHEMA.COLUMNS WHERE TABLE_NAME = N'wide_t'"
        self.assertEqual(self.rows(cast % 'smallint'), [(300,)])
        with self.assertRaises(Exception) as caught:
            cur.execute(cast % 'tinyint')
            cur.fetchall()
        self.assertIn('overflow', str(caught.exception).lower())
        cur.execute("drop table wide_t")
        query = "SELECT COLUMN_NAME FROM INFORMATION_SCHEMA.COLUMNS WHERE TABLE_NAME LIKE N'%s' ORDER BY 1"
        self.assertEqual(self.rows(query % 'Dt'), [('d',), ('dt2',), ('i',), ('n',), ('off',), ('t',), ('v',),
                                                   ("x'); DROP TABLE dt; --",)])
        self.assertEqual(self.rows(query % 'd_'), self.rows(query % 'DT'))
        self.assertEqual(self.rows(query % 'd[s-u]'), self.rows(query % 'dt'))
        self.assertEqual(self.rows(query % 'd'), [])


if __name__ == '__main__':
    unittest.main()
