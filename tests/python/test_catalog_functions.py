"""pyodbc's catalog calls through the driver against the TDS emulator, and
what pyodbc learns from SQLGetTypeInfo (string sizes, datetime precision)."""

import datetime
import os
import unittest

import pyodbc

from emulator_fixture import Emulator, ensure_odbc_ini

SCHEMA = [
    'create table customers (id int not null primary key, name varchar(40) not null, city nvarchar(30))',
    'create table orders (oid int primary key, cid int references customers(id), placed datetime, ts timestamp)',
    'create index ix_city on customers(city)',
    'create procedure add_customer @id int, @name varchar(40) output as select 1',
]


@unittest.skipUnless(os.environ.get('ODBCSYSINI'), 'needs the build tree ini files')
class CatalogFunctionsTest(unittest.TestCase):
    version = '15.0'

    def setUp(self):
        self.emu = Emulator('--version', self.version)
        self.emu.start()
        ensure_odbc_ini()
        self.conn = pyodbc.connect('DRIVER={marl27};ADDRESS=127.0.0.1,%d;UID=sa;PWD=pw' % self.emu.port,
                                   autocommit=True, attrs_before={1061: 1})
        cur = self.conn.cursor()
        for sql in SCHEMA:
            cur.execute(sql)

    def tearDown(self):
        self.conn.close()
        self.emu.stop()

    def test_tables_and_columns(self):
        cur = self.conn.cursor()
        self.assertEqual([(r.table_cat, r.table_schem, r.table_name, r.table_type) for r in cur.tables()],
                         [('master', 'dbo', 'customers', 'TABLE'), ('master', 'dbo', 'orders', 'TABLE')])
        self.assertEqual([r.table_name for r in cur.tables(table='ord%', tableType='TABLE')], ['orders'])
        cols = cur.columns(table='customers').fetchall()
        self.assertEqual([(c.column_name, c.data_type, c.type_name, c.column_size, c.nullable,
                           c.ordinal_position) for c in cols],
                         [('id', 4, 'int', 10, 0, 1), ('name', 12, 'varchar', 40, 0, 2),
                          ('city', -9, 'nvarchar', 30, 1, 3)])
        self.assertEqual([c.data_type for c in cur.columns(table='orders', column='placed')], [93])

    def test_keys_statistics_and_procedures(self):
        cur = self.conn.cursor()
        self.assertEqual([(r.column_name, r.key_seq, r.pk_name) for r in cur.primaryKeys('customers')],
                         [('id', 1, 'PK_customers')])
        both = [[(r.pktable_name, r.pkcolumn_name, r.fktable_name, r.fkcolumn_name) for r in rows]
                for rows in (cur.foreignKeys(table='customers').fetchall(),
                             cur.foreignKeys(foreignTable='orders').fetchall())]
        self.assertEqual(both, [[('customers', 'id', 'orders', 'cid')]] * 2)
        self.assertEqual([r.index_name for r in cur.statistics('customers')], [None, 'PK_customers', 'ix_city'])
        self.assertEqual([r.column_name for r in cur.rowVerColumns('orders')], ['ts'])
        self.assertEqual([r.procedure_name for r in cur.procedures()], ['add_customer;1'])
        self.assertEqual([(r.column_name, r.column_type) for r in cur.procedureColumns(procedure='add_customer')],
                         [('@RETURN_VALUE', 5), ('@id', 1), ('@name', 2)])

    def test_type_info_sizes(self):
        cur = self.conn.cursor()
        first = {t: cur.getTypeInfo(t).fetchone() for t in (pyodbc.SQL_VARCHAR, pyodbc.SQL_WVARCHAR,
                                                            pyodbc.SQL_TYPE_TIMESTAMP)}
        self.assertEqual((first[pyodbc.SQL_VARCHAR].type_name, first[pyodbc.SQL_VARCHAR].column_size), ('varchar', 8000))
        self.assertEqual((first[pyodbc.SQL_WVARCHAR].type_name, first[pyodbc.SQL_WVARCHAR].column_size), ('nvarchar', 4000))
        self.assertEqual(first[pyodbc.SQL_TYPE_TIMESTAMP].column_size, 23)
        names = {r.type_name for r in cur.getTypeInfo()}
        self.assertTrue({'int', 'varchar', 'nvarchar', 'datetime', 'decimal', 'bit'} <= names)

    def test_datetime_parameter_keeps_its_milliseconds(self):
        cur = self.conn.cursor()
        value = datetime.datetime(2024, 5, 6, 3, 4, 5, 123000)
        cur.execute('create table #t (d datetime)')
        cur.execute('insert into #t values (?)', value)
        self.assertEqual(cur.execute('select d from #t').fetchone()[0], value)


class CatalogFunctionsProcedureFormTest(CatalogFunctionsTest):
    """The same through the catalog procedures of an older server."""
    version = '9'


if __name__ == '__main__':
    unittest.main()
