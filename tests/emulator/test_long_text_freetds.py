"""The emulator's long-text requests driven by FreeTDS tsql: orphan texts
(sp_createorphan, the {fn gettext(h)} placeholder, sp_droporphans) on TDS
7.0, and text pointers (TEXTPTR, UPDATETEXT copying one row's value into
another) on TDS 4.2. tsql cannot send the bulk-load message that WRITETEXT
BULK and UPDATETEXT BULK announce; the driver's own tests cover those."""

import re
import unittest

from emulator_fixture import Emulator


class LongTextTest(unittest.TestCase):
    def run_tsql(self, emu, sql, tds):
        rc, out, err = emu.tsql(sql, tds=tds)
        self.assertEqual(rc, 0, err)
        return out, err

    def test_orphans_on_70(self):
        with Emulator() as emu:
            out, err = self.run_tsql(emu, "create table o (id int, t text null)\ngo\n"
                                          "declare @h int exec @h=sp_createorphan '[o].[t]' select @h\n", '7.0')
            handle = re.search(r'(?m)^(\d+)$', out).group(1)
            # Handles count per session: the next session's first is the same.
            # The orphan reads as an empty text until a bulk message fills it.
            out, err = self.run_tsql(emu, "declare @h int exec @h=sp_createorphan '[o].[t]'\n"
                                          "insert into o values (1, {fn gettext(%s)})\n"
                                          "select id, datalength(t) from o\n" % handle, '7.0')
            self.assertRegex(out, r'(?m)^1\t0$', err)
            # An orphan names its table and column; an unknown handle is refused.
            out, err = self.run_tsql(emu, "declare @h int exec @h=sp_createorphan '[o].[t]'\n"
                                          "WRITETEXT BULK [o].[nope] @h\n", '7.0')
            self.assertIn('7133', out + err)
            # sp_droporphans ends every orphan of the session.
            out, err = self.run_tsql(emu, "declare @h int exec @h=sp_createorphan '[o].[t]'\n"
                                          "exec sp_droporphans\n"
                                          "go\ninsert into o values (2, {fn gettext(%s)})\n" % handle, '7.0')
            self.assertIn('7133', out + err)

    def test_text_pointers_on_42(self):
        with Emulator('--refuse-login7', '--version', '6.5') as emu:
            out, _ = self.run_tsql(emu, "create table p (id int, t text null, i image null)\n"
                                        "insert into p values (1, 'first value', 0x0102)\n"
                                        "insert into p values (2, 'x', null)\n"
                                        "select id, textptr(t), textptr(i) from p order by id\n", '4.2')
            rows = dict(re.findall(r'(?m)^(\d)\t([0-9a-f]{32})', out))
            self.assertEqual(set(rows), {'1', '2'}, out)
            # A NULL value has no pointer yet.
            self.assertRegex(out, r'(?m)^2\t[0-9a-f]{32}\tNULL$')
            out, err = self.run_tsql(emu, "UPDATETEXT p.t 0x%s 0 NULL WITH LOG p.t 0x%s\n"
                                          "select t from p where id = 2\n" % (rows['2'], rows['1']), '4.2')
            self.assertIn('first value', out, err)
            # A pointer the server never gave out is refused.
            out, err = self.run_tsql(emu, "UPDATETEXT p.t 0x%s 0 NULL p.t 0x%s\n" % ('00' * 16, rows['1']), '4.2')
            self.assertIn('7133', out + err)


if __name__ == '__main__':
    unittest.main()
