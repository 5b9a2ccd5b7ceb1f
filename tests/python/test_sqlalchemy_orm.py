"""SQLAlchemy's mssql+pyodbc dialect through the driver against the TDS
emulator, as a newcomer tries it: the first connect (SERVERPROPERTY, the
default schema), create_all (INFORMATION_SCHEMA.TABLES, an IDENTITY key),
ORM inserts (INSERT ... OUTPUT inserted.id), a filtered, ordered and
offset query (OFFSET ... FETCH), an update, a delete and a rollback;
reflection (columns, keys, foreign keys, indexes); and
pyodbc's output-parameter idiom, a batch that declares a variable beside
parameters."""

import os
import unittest
import urllib.parse

import pyodbc

from emulator_fixture import Emulator, ensure_odbc_ini

try:
    import sqlalchemy as sa
    from sqlalchemy import orm
except ImportError:  # python3-sqlalchemy (./dev.sh deps installs it)
    sa = None


def connection_string(emu):
    return 'DRIVER={marl27};ADDRESS=127.0.0.1,%d;UID=sa;PWD=pw' % emu.port


@unittest.skipUnless(os.environ.get('ODBCSYSINI'), 'needs the build tree ini files')
@unittest.skipIf(sa is None, 'needs python3-sqlalchemy')
class SqlAlchemyOrmTest(unittest.TestCase):
    def setUp(self):
        ensure_odbc_ini()
        self.emu = Emulator()
        self.emu.start()
        url = 'mssql+pyodbc:///?odbc_connect=' + urllib.parse.quote_plus(connection_string(self.emu))
        self.engine = sa.create_engine(url)

    def tearDown(self):
        self.engine.dispose()
        self.emu.stop()

    def test_orm_round_trip(self):
        Base = orm.declarative_base()

        class Item(Base):
            __tablename__ = 'items'
            id = sa.Column(sa.Integer, primary_key=True)
            name = sa.Column(sa.String(50), nullable=False)
            qty = sa.Column(sa.Integer)

        Base.metadata.create_all(self.engine)
        # A second create_all finds the table and makes nothing.
        Base.metadata.create_all(self.engine)
        self.assertEqual(self.engine.dialect.server_version_info[:2], (15, 0))
        self.assertEqual(sa.inspect(self.engine).get_table_names(), ['items'])

        with orm.Session(self.engine) as s:
            s.add_all([Item(name='n%d' % i, qty=i) for i in range(10)])
            s.commit()
            self.assertEqual(sorted(i.id for i in s.query(Item)), list(range(1, 11)))

            page = (s.query(Item).filter(Item.qty >= 3).order_by(Item.qty.desc())
                    .offset(2).limit(3).all())
            self.assertEqual([(i.name, i.qty) for i in page], [('n7', 7), ('n6', 6), ('n5', 5)])

            page[0].qty = 70
            s.delete(page[1])
            s.commit()
            self.assertEqual(s.query(Item).filter_by(name='n7').one().qty, 70)
            self.assertIsNone(s.query(Item).filter_by(name='n6').one_or_none())

            s.add(Item(name='gone', qty=1))
            s.query(Item).filter_by(name='n0').delete()
            s.flush()
            self.assertEqual(s.query(Item).count(), 9)
            s.rollback()
            self.assertEqual(s.query(Item).count(), 9)
            self.assertEqual(s.query(Item).filter_by(name='gone').count(), 0)
            self.assertEqual(s.query(Item).filter_by(name='n0').count(), 1)
            self.assertEqual([i.name for i in s.query(Item).order_by(Item.id).offset(7)],
                             ['n8', 'n9'])

    def test_reflection(self):
        with self.engine.begin() as c:
            c.exec_driver_sql('create table owners (id int identity primary key, name varchar(40) not null, '
                              'code varchar(10) unique)')
            c.exec_driver_sql('create index ix_owners_name on owners (name)')
            c.exec_driver_sql('create table pets (pid int not null primary key, '
                              'owner_id int references owners (id), nick nvarchar(20))')
        insp = sa.inspect(self.engine)
        self.assertEqual(insp.get_table_names(), ['owners', 'pets'])
        columns = {c['name']: c for c in insp.get_columns('owners')}
        self.assertEqual(list(columns), ['id', 'name', 'code'])
        self.assertEqual(columns['id'].get('identity'), {'start': 1, 'increment': 1})
        self.assertFalse(columns['name']['nullable'])
        self.assertEqual(columns['name']['type'].length, 40)
        self.assertEqual(insp.get_pk_constraint('pets')['constrained_columns'], ['pid'])
        fks = insp.get_foreign_keys('pets')
        self.assertEqual([(f['constrained_columns'], f['referred_table'], f['referred_columns']) for f in fks],
                         [(['owner_id'], 'owners', ['id'])])
        self.assertEqual(sorted((i['column_names'], i['unique']) for i in insp.get_indexes('owners')),
                         [(['code'], True), (['name'], False)])
        pets = sa.Table('pets', sa.MetaData(), autoload_with=self.engine)
        self.assertEqual([c.name for c in pets.primary_key], ['pid'])
        self.assertEqual([c.name for c in pets.c], ['pid', 'owner_id', 'nick'])

    def test_declare_beside_parameters(self):
        cn = pyodbc.connect(connection_string(self.emu), autocommit=True, timeout=10)
        try:
            cur = cn.cursor()
            row = cur.execute('SET NOCOUNT ON; DECLARE @out varchar(20); SET @out = ?; SELECT @out AS v',
                              'given').fetchone()
            self.assertEqual(row[0], 'given')
        finally:
            cn.close()


if __name__ == '__main__':
    unittest.main()
