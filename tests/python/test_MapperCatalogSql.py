"""The Windows mapper's catalog SQL run by a server: the column-catalog texts
the mapper sends (its golden files) and its type-information text go through
the Linux driver to the TDS emulator, over a table of every type. This checks
the meaning of the texts that the Windows tests pin byte for byte."""

import importlib.util
import os
import unittest

import pyodbc

from emulator_fixture import Emulator, ensure_odbc_ini

SOURCE = os.environ.get('MARL_SOURCE_DIR') or os.path.abspath(os.path.join(os.path.dirname(__file__), '..', '..'))
GOLDEN = os.path.join(SOURCE, 'tests', 'windows', 'golden')
REWRITE = os.path.join(SOURCE, 'windows', 'mapper', 'rewrite')

# Every type the emulator keeps apart (it stores the max types as text,
# ntext and image, so those stand for them here).
COLUMNS = [
    ('c_int', 'int not null'), ('c_smallint', 'smallint'), ('c_tinyint', 'tinyint'), ('c_bigint', 'bigint'),
    ('c_bit', 'bit'), ('c_real', 'real'), ('c_float', 'float'), ('c_decimal', 'decimal(10,2)'),
    ('c_numeric', 'numeric(12,3)'), ('c_money', 'money'), ('c_smallmoney', 'smallmoney'),
    ('c_datetime', 'datetime'), ('c_smalldatetime', 'smalldatetime'), ('c_date', 'date'), ('c_time', 'time(7)'),
    ('c_time0', 'time(0)'), ('c_datetime2', 'datetime2(3)'), ('c_dto', 'datetimeoffset(7)'),
    ('c_char', 'char(10)'), ('c_varchar', 'varchar(20)'), ('c_text', 'text'), ('c_nchar', 'nchar(5)'),
    ('c_nvarchar', 'nvarchar(30)'), ('c_ntext', 'ntext'), ('c_binary', 'binary(4)'), ('c_varbinary', 'varbinary(8)'),
    ('c_image', 'image'), ('c_guid', 'uniqueidentifier'), ('c_ts', 'timestamp'), ('c_xml', 'xml'),
    ('c_name', "sysname default 'x'"), ('c_id', 'int identity(1,1)'),
]
ODBC_COLUMNS = ['TABLE_CAT', 'TABLE_SCHEM', 'TABLE_NAME', 'COLUMN_NAME', 'DATA_TYPE', 'TYPE_NAME', 'COLUMN_SIZE',
                'BUFFER_LENGTH', 'DECIMAL_DIGITS', 'NUM_PREC_RADIX', 'NULLABLE', 'REMARKS', 'COLUMN_DEF',
                'SQL_DATA_TYPE', 'SQL_DATETIME_SUB', 'CHAR_OCTET_LENGTH', 'ORDINAL_POSITION', 'IS_NULLABLE',
                'SS_DATA_TYPE']
TABLE_PREDICATE = "o.name = N'catalog_types'"


def golden(name):
    with open(os.path.join(GOLDEN, name), encoding='utf-8') as f:
        return f.read()


def generator():
    spec = importlib.util.spec_from_file_location('make_type_info_rc', os.path.join(REWRITE, 'make_type_info_rc.py'))
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


@unittest.skipUnless(os.environ.get('ODBCSYSINI'), 'needs the build tree ini files')
class MapperCatalogSqlTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.emu = Emulator('--version', '10')
        cls.emu.start()
        ensure_odbc_ini()
        cls.conn = pyodbc.connect('DRIVER={marl27};ADDRESS=127.0.0.1,%d;UID=sa;PWD=pw' % cls.emu.port,
                                  autocommit=True)
        cur = cls.conn.cursor()
        cur.execute('create table catalog_types (%s)' % ', '.join('%s %s' % c for c in COLUMNS))
        for name in ('a_b', 'axb', 't[ab]x', 'tax'):
            cur.execute('create table "%s" (k int)' % name)

    @classmethod
    def tearDownClass(cls):
        cls.conn.close()
        cls.emu.stop()

    def run_sql(self, sql):
        cur = self.conn.cursor()
        cur.execute(sql)
        names = [d[0] for d in cur.description]
        return names, [dict(zip(names, r)) for r in cur.fetchall()]

    def columns(self, golden_name):
        names, rows = self.run_sql(golden(golden_name))
        self.assertEqual(ODBC_COLUMNS, names)
        return {r['COLUMN_NAME']: r for r in rows}, rows

    def test_one_row_per_column_in_ordinal_order(self):
        for name in ('columns_odbc3.sql', 'columns_odbc3_ft.sql', 'columns_odbc3_fz.sql', 'columns_odbc3_ft_fz.sql',
                     'columns_odbc2.sql'):
            with self.subTest(name):
                _, rows = self.columns(name)
                self.assertEqual([c[0] for c in COLUMNS], [r['COLUMN_NAME'] for r in rows])
                self.assertEqual(list(range(1, len(COLUMNS) + 1)), [r['ORDINAL_POSITION'] for r in rows])
                self.assertEqual({('master', 'dbo', 'catalog_types')},
                                 {(r['TABLE_CAT'], r['TABLE_SCHEM'], r['TABLE_NAME']) for r in rows})

    def test_date_and_time_codes_and_sizes(self):
        fields = ('DATA_TYPE', 'COLUMN_SIZE', 'DECIMAL_DIGITS', 'SQL_DATA_TYPE', 'SQL_DATETIME_SUB')
        cases = [
            ('columns_odbc3.sql', 'c_time', (93, 27, 7, 9, 3)),
            ('columns_odbc3_ft.sql', 'c_time', (92, 16, 7, 9, 2)),
            ('columns_odbc2.sql', 'c_time', (11, 27, 7, 9, 3)),
            ('columns_odbc3.sql', 'c_time0', (93, 19, 0, 9, 3)),
            ('columns_odbc3.sql', 'c_date', (91, 10, 0, 9, 1)),
            ('columns_odbc2.sql', 'c_date', (9, 10, 0, 9, 1)),
            ('columns_odbc3.sql', 'c_datetime2', (93, 23, 3, 9, 3)),
            ('columns_odbc3.sql', 'c_datetime', (93, 23, 3, 9, 3)),
            ('columns_odbc3.sql', 'c_dto', (-9, 34, 7, -9, None)),
            ('columns_odbc3_fz.sql', 'c_dto', (93, 27, 7, 9, 3)),
            ('columns_odbc3.sql', 'c_int', (4, 10, 0, 4, None)),
            ('columns_odbc3.sql', 'c_nvarchar', (-9, 30, None, -9, None)),
        ]
        for name, column, expected in cases:
            with self.subTest(name=name, column=column):
                by_name, _ = self.columns(name)
                self.assertEqual(expected, tuple(by_name[column][f] for f in fields))
        by_name, _ = self.columns('columns_odbc3.sql')
        self.assertEqual(68, by_name['c_dto']['CHAR_OCTET_LENGTH'])  # precision x 2 without FZ
        self.assertEqual(16, by_name['c_time']['BUFFER_LENGTH'])
        self.assertEqual(('int identity', 0, 'NO'), tuple(by_name['c_id'][f] for f in ('TYPE_NAME', 'NULLABLE',
                                                                                      'IS_NULLABLE')))
        self.assertEqual(('sysname', -9, "('x')"), tuple(by_name['c_name'][f] for f in ('TYPE_NAME', 'DATA_TYPE',
                                                                                        'COLUMN_DEF')))
        self.assertEqual((-11, 36), (by_name['c_guid']['DATA_TYPE'], by_name['c_guid']['COLUMN_SIZE']))
        self.assertEqual((-10, 1073741823), (by_name['c_ntext']['DATA_TYPE'], by_name['c_ntext']['COLUMN_SIZE']))
        by_name, _ = self.columns('columns_odbc3_ft.sql')
        self.assertEqual(10, by_name['c_time']['BUFFER_LENGTH'])  # max_length x 2 with FT

    def test_patterns_select_only_their_tables(self):
        # The predicates the mapper writes for the patterns a\_b and t[ab]%
        # (its own tests pin them): an escaped underscore is no wildcard, and
        # a bracket is no set.
        cases = [("o.name = N'a_b'", ['a_b']), ("o.name LIKE N't\\[ab]%' ESCAPE '\\'", ['t[ab]x']),
                 ("o.name LIKE N't[ab]%' ESCAPE '\\'", ['tax'])]  # the last: what an unescaped [ means
        sql = golden('columns_odbc3.sql')
        self.assertIn(TABLE_PREDICATE, sql)
        for predicate, tables in cases:
            with self.subTest(predicate):
                _, rows = self.run_sql(sql.replace(TABLE_PREDICATE, predicate))
                self.assertEqual(tables, sorted({r['TABLE_NAME'] for r in rows}))

    def test_all_types_rows_of_a_2008_server(self):
        gen = generator()
        rows = gen.read_rows(os.path.join(REWRITE, 'type_info.tsv'))
        entries = list(range(230, 266)) + [266, 268, 269, 270]
        sql = ''.join(gen.entry_text(e, rows[e]) for e in entries) + gen.SUFFIX
        names, got = self.run_sql(sql)
        self.assertEqual(gen.COLUMNS, names)

        def typed(row):
            full = dict(row, LOCAL_TYPE_NAME=row['TYPE_NAME'], INTERVAL_PRECISION='NULL')
            return tuple(None if full[c] == 'NULL' else (full[c] if c in gen.TEXT_COLUMNS or c == 'LOCAL_TYPE_NAME'
                                                         else int(full[c])) for c in gen.COLUMNS)
        want = sorted((typed(r) for e in entries for r in rows[e]), key=lambda t: (t[1], t[20]))
        self.assertEqual(40, len(got))
        self.assertEqual(want, [tuple(r[c] for c in gen.COLUMNS) for r in got])


if __name__ == '__main__':
    unittest.main()
