"""Transactions and isolation levels in the emulator's SQL mode, through
FreeTDS as a peer client: what one session writes inside a transaction, and
what a second session sees of it."""

import unittest

import pyodbc

from emulator_fixture import Emulator


class EmulatorTransactionTest(unittest.TestCase):
    def setUp(self):
        self.emu = Emulator(log=True)
        self.emu.start()
        self.writer = self.emu.pyodbc_connect()
        self.reader = self.emu.pyodbc_connect()
        self.writer.cursor().execute('create table t (x int)')

    def tearDown(self):
        self.writer.close()
        self.reader.close()
        self.emu.stop()

    def count_seen_by_reader(self):
        return self.reader.cursor().execute('select count(*) from t').fetchone()[0]

    def test_implicit_transaction_rolled_back_and_committed(self):
        w = self.writer.cursor()
        w.execute('set implicit_transactions on')
        w.execute('insert into t values (1)')
        self.assertEqual(w.execute('select @@trancount').fetchone()[0], 1)
        w.execute('IF @@TRANCOUNT > 0 ROLLBACK TRAN')
        self.assertEqual(w.execute('select @@trancount').fetchone()[0], 0)
        self.assertEqual(self.count_seen_by_reader(), 0)
        w.execute('insert into t values (2)')
        w.execute('IF @@TRANCOUNT > 0 COMMIT TRAN')
        self.assertEqual(self.count_seen_by_reader(), 1)
        # Nothing open: the conditional forms do nothing and report nothing.
        w.execute('set implicit_transactions off')
        w.execute('IF @@TRANCOUNT > 0 COMMIT TRAN')
        w.execute('IF @@TRANCOUNT > 0 ROLLBACK TRAN')

    def test_catalog_views_outlive_a_rollback(self):
        # The views are built on first read, inside the open transaction; a
        # rollback must not take them (or their rows) away. The second table
        # is made outside the transaction that first rebuilds the views.
        conn = self.emu.pyodbc_connect(autocommit=False)
        self.addCleanup(conn.close)
        cur = conn.cursor()
        queries = [
            ("select count(*) from information_schema.columns where table_name = 't'", 1),
            ("select count(*) from sysobjects where name = 't'", 1),
            ("select count(*) from sys.all_columns c join sys.all_objects o on o.object_id = c.object_id "
             "where o.name = 't'", 1),
        ]
        for round_ in range(3):
            for sql, want in queries:
                with self.subTest(round=round_, sql=sql):
                    self.assertEqual(cur.execute(sql).fetchone()[0], want)
                conn.rollback()
        self.writer.cursor().execute('create table t2 (y int, z int)')
        sql = "select count(*) from information_schema.columns where table_name = 't2'"
        self.assertEqual(cur.execute(sql).fetchone()[0], 2)
        conn.rollback()
        self.assertEqual(cur.execute(sql).fetchone()[0], 2)
        conn.rollback()

    def test_isolation_levels(self):
        c = self.reader.cursor()
        for level in ('READ UNCOMMITTED', 'read committed', 'REPEATABLE READ', 'SERIALIZABLE', 'SNAPSHOT'):
            c.execute('SET TRANSACTION ISOLATION LEVEL ' + level)
        for text in ('SET TRANSACTION ISOLATION LEVEL BOGUS', 'SET TRANSACTION ISOLATION LEVEL READ',
                     'SET TRANSACTION LEVEL SERIALIZABLE'):
            with self.assertRaises(pyodbc.Error, msg=text):
                c.execute(text)

    def test_snapshot_needs_version_9(self):
        with Emulator('--version', '8') as old:
            c = old.pyodbc_connect().cursor()
            with self.assertRaises(pyodbc.Error):
                c.execute('SET TRANSACTION ISOLATION LEVEL SNAPSHOT')

    def test_read_uncommitted_sees_rows_a_rollback_removes(self):
        self.reader.cursor().execute('SET TRANSACTION ISOLATION LEVEL READ UNCOMMITTED')
        w = self.writer.cursor()
        w.execute('BEGIN TRAN')
        w.execute('insert into t values (1)')
        self.assertEqual(self.count_seen_by_reader(), 1)
        w.execute('ROLLBACK TRAN')
        self.assertEqual(self.count_seen_by_reader(), 0)


    def rows_seen_by_reader(self):
        return [r[0] for r in self.reader.cursor().execute('select x from t order by x').fetchall()]

    def test_rollback_keeps_what_the_session_committed_before(self):
        # A commit of the session's own (conditional, as a driver sends it)
        # is final: a later rollback takes only what came after it.
        flows = [
            ['set implicit_transactions on', 'insert into t values (2)', 'IF @@TRANCOUNT > 0 COMMIT TRAN',
             'insert into t values (4)', 'IF @@TRANCOUNT > 0 ROLLBACK TRAN', 'set implicit_transactions off'],
            ['BEGIN TRAN', 'insert into t values (2)', 'IF @@TRANCOUNT > 0 COMMIT TRAN', 'BEGIN TRAN',
             'insert into t values (4)', 'ROLLBACK TRAN'],
            ['BEGIN TRAN insert into t values (2) IF @@TRANCOUNT > 0 COMMIT TRAN '
             'BEGIN TRAN insert into t values (4) ROLLBACK TRAN'],
        ]
        w = self.writer.cursor()
        for flow in flows:
            with self.subTest(flow=flow):
                w.execute('delete from t')
                for text in flow:
                    w.execute(text)
                self.assertEqual(w.execute('select @@trancount').fetchone()[0], 0)
                self.assertEqual(self.rows_seen_by_reader(), [2])

    def test_savepoints(self):
        w = self.writer.cursor()
        w.execute('BEGIN TRAN')
        w.execute('insert into t values (1)')
        w.execute('SAVE TRAN s1')
        w.execute('insert into t values (2)')
        w.execute('SAVE TRANSACTION s2')
        w.execute('insert into t values (3)')
        w.execute('ROLLBACK TRAN s2')
        self.assertEqual(w.execute('select @@trancount').fetchone()[0], 1)
        self.assertEqual([r[0] for r in w.execute('select x from t order by x').fetchall()], [1, 2])
        # Back to an earlier savepoint: the later one goes, the earlier stays
        # and can be rolled back to again.
        w.execute('insert into t values (4)')
        w.execute('ROLLBACK TRAN s1')
        with self.assertRaisesRegex(pyodbc.Error, r'6401'):
            w.execute('ROLLBACK TRAN s2')
        w.execute('insert into t values (5)')
        w.execute('ROLLBACK TRAN s1')
        # Names compare with case; an unknown one leaves the transaction.
        with self.assertRaisesRegex(pyodbc.Error, r'6401'):
            w.execute('ROLLBACK TRAN S1')
        self.assertEqual(w.execute('select @@trancount').fetchone()[0], 1)
        # A savepoint named by a variable, in one batch with the rest.
        w.execute("DECLARE @n varchar(10) SET @n = 'v' SAVE TRAN @n insert into t values (6) ROLLBACK TRAN @n")
        self.assertEqual([r[0] for r in w.execute('select x from t order by x').fetchall()], [1])
        w.execute('COMMIT TRAN')
        self.assertEqual(w.execute('select @@trancount').fetchone()[0], 0)
        self.assertEqual(self.rows_seen_by_reader(), [1])
        with self.assertRaisesRegex(pyodbc.Error, r'628'):
            w.execute('SAVE TRAN s3')
        with self.assertRaisesRegex(pyodbc.Error, r'3903'):
            w.execute('ROLLBACK TRAN s1')

    def test_named_transactions(self):
        # The outermost transaction's name rolls everything back, savepoints
        # and nested levels with it; an inner BEGIN TRAN's name is unknown.
        w = self.writer.cursor()
        w.execute('BEGIN TRAN outer_t')
        w.execute('insert into t values (1)')
        w.execute('BEGIN TRAN inner_t')
        w.execute('SAVE TRAN s')
        w.execute('insert into t values (2)')
        self.assertEqual(w.execute('select @@trancount').fetchone()[0], 2)
        with self.assertRaisesRegex(pyodbc.Error, r'6401'):
            w.execute('ROLLBACK TRAN inner_t')
        w.execute('ROLLBACK TRAN outer_t')
        self.assertEqual(w.execute('select @@trancount').fetchone()[0], 0)
        self.assertEqual(self.rows_seen_by_reader(), [])
        # The savepoints went with it.
        w.execute('BEGIN TRAN')
        with self.assertRaisesRegex(pyodbc.Error, r'6401'):
            w.execute('ROLLBACK TRAN s')
        w.execute('COMMIT TRAN')

if __name__ == '__main__':
    unittest.main()
