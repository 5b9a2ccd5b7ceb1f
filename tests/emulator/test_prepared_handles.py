"""The emulator's prepared statements seen from FreeTDS tsql: handles from
sp_prepare run with sp_execute, a text that does not compile gets no handle,
and EXEC tds_prepared_count counts handles nobody released (also those of
ended sessions) and the generated procedures that still exist."""

import unittest

from emulator_fixture import Emulator


def counts(emu):
    """(handles, procedures) as tds_prepared_count answers them."""
    rc, out, err = emu.tsql('exec tds_prepared_count')
    lines = out.strip().splitlines()
    row = lines[lines.index('handles\tprocedures\topen_handles') + 1].split('\t')
    return int(row[0]), int(row[1])


class PreparedHandlesTest(unittest.TestCase):
    def setUp(self):
        self.emu = Emulator().start()

    def tearDown(self):
        self.emu.stop()

    def test_prepare_execute_unprepare_and_what_is_left_behind(self):
        rc, out, err = self.emu.tsql(
            "declare @h int\n"
            "exec sp_prepare @h output, N'@P1 int, @P2 varchar(10)', N'select @P1 + 1 as v, @P2 as s'\n"
            "exec sp_execute @h, 41, 'abc'\n"
            "exec sp_execute @h, 1, 'x'\n"
            "exec sp_unprepare @h\n"
            "exec sp_execute @h, 1, 'x'\n")
        self.assertIn('42\tabc', out)
        self.assertIn('2\tx', out)
        self.assertIn('Msg 8179', err)      # executed after it was released
        self.assertEqual((0, 0), counts(self.emu))

        # A session that ends without releasing leaves its handle behind.
        rc, out, err = self.emu.tsql("declare @h int\nexec sp_prepare @h output, NULL, N'select 1'\n")
        self.assertEqual(rc, 0, err)
        self.assertEqual((1, 0), counts(self.emu))

    def test_text_that_does_not_compile_gets_no_handle(self):
        for text in ("select * from no_such_table", "update no_such_table set a = 1", "select * fromm t"):
            with self.subTest(text=text):
                rc, out, err = self.emu.tsql(
                    "declare @h int\nexec sp_prepare @h output, NULL, N'%s'\nselect isnull(@h, -1) as h\n" % text)
                self.assertIn('Msg', err)
                self.assertIn('h\n-1', out)
        self.assertEqual((0, 0), counts(self.emu))

    def test_generated_procedures_are_counted_while_they_exist(self):
        self.emu.tsql("create proc odbc#sa1 (@P1 int) as select @P1\ngo\n"
                      "create proc #odbc#sa2 (@P1 int) as select @P1\ngo\n"
                      "create proc plain_proc as select 1\ngo\n", tds='4.2')
        # The #-procedure ended with its session; the other one stays.
        self.assertEqual((0, 1), counts(self.emu))
        self.emu.tsql("drop proc odbc#sa1\n")
        self.assertEqual((0, 0), counts(self.emu))


if __name__ == '__main__':
    unittest.main()
