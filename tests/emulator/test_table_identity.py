"""A table's identity column belongs to that table alone: once it is dropped,
a column of the same name in a new table of that name is an ordinary column.
Checked with FreeTDS as the peer, in the
order pyodbc's SQL Server tests meet it."""

import unittest

from emulator_fixture import Emulator


class TableIdentityTest(unittest.TestCase):
    def setUp(self):
        self.emu = Emulator()
        self.emu.start()
        self.addCleanup(self.emu.stop)
        self.conn = self.emu.pyodbc_connect()
        self.addCleanup(self.conn.close)

    def test_a_table_made_again_has_only_its_own_identity(self):
        drops = [
            ('drop table t1', 't1'),
            ('drop table dbo.[t1]', '[t1]'),
        ]
        for drop, name in drops:
            with self.subTest(drop=drop):
                cur = self.conn.cursor()
                cur.execute('create table %s (c1 int identity(1, 1), c2 varchar(50))' % name)
                cur.execute("insert into %s (c2) values ('a')" % name)
                self.assertEqual([tuple(r) for r in cur.execute('select c1, c2 from t1').fetchall()], [(1, 'a')])
                cur.execute(drop)
                cur.execute('create table t1 (c1 varchar(300), c2 varchar(300))')
                cur.execute("insert into t1 (c1, c2) values ('b', 'c')")
                self.assertEqual([tuple(r) for r in cur.execute('select c1, c2 from t1').fetchall()], [('b', 'c')])
                cur.execute('drop table t1')


if __name__ == '__main__':
    unittest.main()
