// The odbc.ini text editor: it reads a file as unixODBC does and changes
// only the lines an edit names.
#include <gtest/gtest.h>

#include "setup/backend/profile_text.h"

namespace {

using setupprofile::KeyValues;
using setupprofile::ProfileText;

// One text holds the odd forms: a line before any section, blanks inside and before a header,
// comments with and without indentation, a key without "=", a value that contains "=", a line
// ending in "\r\n" and a header without its closing bracket.
TEST(ProfileText, ReadsAsUnixOdbcReads) {
  ProfileText t(
      "# leading comment\nstray before any section\n[ a ]\nK1 = v1 \n  indented = counts\n;c=x\n#d=y\n"
      "  ; c2=x\n\t# d2=y\n \t\n"
      "noequals\nk2=a=b\r\n[A]\nk1=second section\n[b\nx=1\n  [ c ] tail\n\tk = v\n\f\vnoequals \n");
  // Names are listed as spelled, so "a" and "A" both appear, while the lookups below ignore case
  // and treat them as one name.
  EXPECT_EQ(t.sectionNames(), (std::vector<std::string>{"a", "A", "b", "c"}));
  EXPECT_EQ(t.keys("A"), (KeyValues{{"K1", "v1"}, {"indented", "counts"}, {"noequals", ""}, {"k2", "a=b"}}))
      << "the first section counts";
  EXPECT_EQ(t.allKeys("a").size(), 2u);
  std::string v;
  EXPECT_TRUE(t.value("a", "k1", &v));
  EXPECT_EQ(v, "v1");
  EXPECT_EQ(t.keys("B"), (KeyValues{{"x", "1"}}));
  EXPECT_EQ(t.keys("c"), (KeyValues{{"k", "v"}, {"noequals", ""}})) << "an indented header opens a section";
}

// A rewritten line keeps its own indentation and spacing; a renamed key
// keeps the rest of its line.
TEST(ProfileText, RewrittenLinesKeepTheirIndentation) {
  ProfileText t("[ODBC Data Sources]\n  d1 = drv\n\td2\t=\tdrv\r\n[ds]\n  Address = a\n\tFlag\r\n  ; note\n");
  // Keys match without regard to case and keep the file's spelling: "FLAG" finds "Flag", which had
  // no value and becomes "Flag=1".
  t.setKeys("ds", {{"address", "b"}, {"FLAG", "1"}});
  t.renameKey("odbc data sources", "D2", "d2x");
  // Renaming a key that is not there changes nothing.
  t.renameKey("ODBC Data Sources", "missing", "m");
  EXPECT_EQ(t.text(), "[ODBC Data Sources]\n  d1 = drv\n\td2x\t=\tdrv\r\n[ds]\n  Address = b\n\tFlag=1\r\n  ; note\n");
}

TEST(ProfileText, EditsTouchOnlyTheirLines) {
  const std::string other = "[other]\n# about other\nKey = 1\n\n";
  ProfileText t("[ds]\nAddress  =  old\r\nHand=kept\n; note\n\n" + other + "[ds]\nDup=1\n# before last\n\n[last]\nz=9");
  // Only the first [ds] is edited; the later one keeps just its Dup.
  t.set("DS", "address", "new");
  // A new key goes after the section's last key, ahead of the comment and blank line that follow
  // it.
  t.set("ds", "Added", "a");
  t.set("fresh", "k", "v");
  EXPECT_EQ(t.text(), "[ds]\nAddress  =  new\r\nHand=kept\nAdded=a\n; note\n\n" + other +
                          "[ds]\nDup=1\n# before last\n\n[last]\nz=9\n\n[fresh]\nk=v\n\n");
  t.removeSection("ds");
  EXPECT_EQ(t.text(), "; note\n\n" + other + "# before last\n\n[last]\nz=9\n\n[fresh]\nk=v\n\n")
      << "every section of the name goes; comments after its keys stay";
  // Taking the last key away leaves the header, so the section still exists, but empty.
  t.removeKey("last", "Z");
  EXPECT_EQ(t.keys("last"), KeyValues{});
  EXPECT_TRUE(t.hasSection("last"));
}

// unixODBC reads nothing of a file whose first header is indented: the
// header a removal makes the first starts in column one, and only that one.
TEST(ProfileText, TheHeaderThatBecomesFirstStartsInColumnOne) {
  // In the first row [keep] becomes the first header and loses its indentation while [k2] keeps
  // its tab. In the third, [a] is still first, so [keep] is left indented.
  const struct {
    const char* text;
    const char* removed;
    const char* after;
  } cases[] = {
      {"[first]\nA=1\n\n  [keep]\n  B = 2\n\t[k2]\n", "first", "[keep]\n  B = 2\n\t[k2]\n"},
      {"# top\n[ODBC Data Sources]\nx = d\n  ; note\n \t[keep]\r\nB=2\r\n", "odbc data sources",
       "# top\n  ; note\n[keep]\r\nB=2\r\n"},
      {"[a]\n[first]\n  [keep]\n", "first", "[a]\n  [keep]\n"},
      {"[first]\nA=1\n", "first", ""},
  };
  for (const auto& c : cases) {
    ProfileText t(c.text);
    t.removeSection(c.removed);
    EXPECT_EQ(t.text(), c.after) << c.text;
    // Reading the edited text afresh must give the same sections as the object that made the edit.
    EXPECT_EQ(ProfileText(t.text()).sectionNames(), t.sectionNames());
  }
}

TEST(ProfileText, SeveralKeysGoInOnePassAsSingleSetsWould) {
  ProfileText t("[ds]\nA = 1\r\n; note\n[other]\nA=x\n[ds]\nA=second\n[last]\nB=2");
  // "New" and "NEW" are one key: the line stays where the first entry puts it, with that spelling,
  // and takes the later value "n2".
  t.setKeys("ds", {{"a", "one"}, {"New", "n1"}, {"Other", "o"}, {"NEW", "n2"}});
  t.setKeys("last", {{"C", "3"}});
  EXPECT_EQ(t.text(), "[ds]\nA = one\r\nNew=n2\nOther=o\n; note\n[other]\nA=x\n[ds]\nA=second\n[last]\nB=2\nC=3\n")
      << "a later entry of a key wins; a last line without a line end gains one";
  // Removal reaches both [ds] sections, whereas setKeys changed only the first.
  t.removeKey("DS", "a");
  EXPECT_EQ(t.allKeys("ds"), (std::vector<KeyValues>{{{"New", "n2"}, {"Other", "o"}}, {}}))
      << "every section of the name loses the key";
  EXPECT_EQ(t.keys("other"), (KeyValues{{"A", "x"}}));
  EXPECT_TRUE(t.anyKey([](std::string_view key, std::string_view value) { return key == "C" && value == "3"; }));
  // Keys are passed as spelled, so the "A" left in [other] does not equal "a".
  EXPECT_FALSE(t.anyKey([](std::string_view key, std::string_view) { return key == "a"; }));
}

}  // namespace
