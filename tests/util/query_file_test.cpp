// Saved-query files: the header forms accepted and refused, a file with a
// marker, a "use" line, a statement over several lines and sections, and
// read -> write -> read round trips, plain and scrambled, with the file
// replaced in one rename and left intact when a save fails.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <dirent.h>
#include <sys/stat.h>

#include "tests/util/error_capture.h"
#include "tests/util/temp_home.h"
#include "util/base/ram_alloc.h"
#include "util/text/wy_query_file.h"

namespace {

const uchar* U(const std::string& s) { return reinterpret_cast<const uchar*>(s.c_str()); }
const uchar* U(const char* s) { return reinterpret_cast<const uchar*>(s); }
std::string str(const WyString& s) { return std::string(reinterpret_cast<const char*>(s.buffer), s.length); }

class QueryFile : public TempHome {
 protected:
  std::string read(const std::string& name) {
    std::ifstream in(path(name), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  size_t files() const {
    size_t n = 0;
    DIR* d = opendir(home_.c_str());
    while (dirent* e = d ? readdir(d) : nullptr)
      if (e->d_name[0] != '.' || std::string(e->d_name).size() > 2) n += std::string(e->d_name) != "..";
    if (d) closedir(d);
    return n;
  }
  std::string section(WyQueryFile& q, const char* name) {
    WyString out(wyCPLocale);
    EXPECT_EQ(q.getSectionChunk(U(name), &out), 0) << name;
    return str(out);
  }
  std::string statement(WyQueryFile& q) {
    WyString out(wyCPLocale);
    EXPECT_EQ(q.getSqlStmt(&out), 0);
    return str(out);
  }
};

const char kSample[] =
    "W+Y 7.0 for SQL Server\n"
    "\n"
    "ctwyf marker\n"
    "use pubs;\n"
    "\n"
    "SELECT a, 'x  y'\n"
    "FROM t\n"
    "WHERE b = 1;\n"
    "\n"
    "[PAGE_LAYOUT]\n"
    "\n"
    "layout line\n"
    "[custom]\n"
    "c1\n"
    "c2\n"
    "[PARAMETERS]\n"
    "PARAMETER.CLEAR ()\n"
    "PARAMETER.ITEM ('p1', 'it''s', '', 'x', 42)\n"
    "[parameters]\n"
    "lower\n"
    "[DEFINITION]\n"
    "SET.QUERY.DESCRIPTION ('It's mine')\n";

TEST_F(QueryFile, HeaderForms) {
  struct Case {
    const char* header;
    int ok;
    ulong v0, v1, v2;
    const char* type;
  } cases[] = {
      {"W&Y 6.1.2b for SQL Server", 1, 6, 1, 2, "SQL Server"},
      {"w+y for Oracle", 1, 1, 0, 0, "Oracle"},
      {"W+Y 7.0 for X (2)", 1, 7, 0, 0, "X"},
      {"W+Y 7.0 for", 0, 0, 0, 0, nullptr},
      {"W+Y 7.0 SQL Server", 0, 0, 0, 0, nullptr},
      {"W+Y 7.0 for X (a)", 0, 0, 0, 0, nullptr},
      {"W+Y 7.0 for X (2) more", 0, 0, 0, 0, nullptr},
      {"W+Y 7.0 for X (2", 0, 0, 0, 0, nullptr},
      {"WY 7.0 for X", 0, 0, 0, 0, nullptr},
  };
  for (const Case& c : cases) {
    write("h.wyq", std::string(c.header) + "\n\nselect 1;\n");
    ErrorCapture errors;
    WyQueryFile q;
    int r = q.openFile(U(path("h.wyq")));
    if (!c.ok) {
      EXPECT_EQ(r, 1) << c.header;
      EXPECT_EQ(errors.numbers(), std::vector<unsigned long>{2720}) << c.header;
      EXPECT_EQ(q.path, nullptr) << c.header;
      continue;
    }
    ASSERT_EQ(r, 0) << c.header;
    EXPECT_EQ(q.version[0], c.v0) << c.header;
    EXPECT_EQ(q.version[1], c.v1) << c.header;
    EXPECT_EQ(q.version[2], c.v2) << c.header;
    EXPECT_STREQ(reinterpret_cast<const char*>(q.dbType), c.type);
  }
}

TEST_F(QueryFile, ReadsStatementSectionsParametersAndDescription) {
  write("s.wyq", kSample);
  WyQueryFile q;
  ASSERT_EQ(q.openFile(U(path("s.wyq"))), 0);
  EXPECT_EQ(q.marker, 1u);
  EXPECT_STREQ(reinterpret_cast<const char*>(q.dbName), "pubs");
  EXPECT_EQ(statement(q), "SELECT a, 'x  y' FROM t WHERE b = 1");
  EXPECT_EQ(section(q, "custom"), "c1\nc2\n\n");
  EXPECT_EQ(section(q, "PAGE_LAYOUT"), "layout line\n\n");  // leading empty lines dropped
  EXPECT_EQ(section(q, "parameters"), "lower\n\n");         // names are exact
  EXPECT_EQ(section(q, "missing"), "");
  unsigned exists = 9;
  ASSERT_EQ(q.doesSectionExist(U("custom"), &exists), 0);
  EXPECT_EQ(exists, 1u);
  ASSERT_EQ(q.doesSectionExist(U("Custom"), &exists), 0);
  EXPECT_EQ(exists, 0u);
  WyArray params;
  params.flags |= WyArray::kOwnsElements;
  ASSERT_EQ(q.getParams(&params), 0);
  ASSERT_EQ(params.count, 1u);
  auto* p = static_cast<WyfParam*>(params.slots[0]);
  EXPECT_EQ(str(p->texts[0]), "p1");
  EXPECT_EQ(str(p->texts[1]), "it's");
  EXPECT_EQ(str(p->texts[2]), "");
  EXPECT_EQ(p->number, 42u);
  WyString line(wyCPLocale);
  ASSERT_EQ(p->getParamLine(line), 0);
  EXPECT_EQ(str(line), "PARAMETER.ITEM ('p1', 'it''s', '', 'x', 42)\n");
  WyString description(wyCPLocale);
  ASSERT_EQ(q.getDescription(&description), 0);
  EXPECT_EQ(str(description), "It's mine");
  uchar* data = nullptr;
  ulong length = 0;
  ASSERT_EQ(q.getHugeSectionChunk(U("custom"), &data, &length), 0);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(data), length), "c1\nc2\n\n");
  free(data);
  ulong first = 0;
  ASSERT_EQ(q.getFirstSectionOffset(&first), 0);
  EXPECT_EQ(std::string(kSample).substr(first, 13), "[PAGE_LAYOUT]");
}

// Version 2 files hold the definition after the statement without a
// header; a line longer than the reader's buffer is joined again.
TEST_F(QueryFile, VersionTwoDefinitionAndLongLines) {
  std::string longValue(5000, 'v');
  write("v2.wyq", "W+Y 2.0 for X\n\nselect '" + longValue + "';\n\ndef text\n[other]\n" + longValue + "\n");
  WyQueryFile q;
  ASSERT_EQ(q.openFile(U(path("v2.wyq"))), 0);
  EXPECT_EQ(statement(q), "select '" + longValue + "'");
  EXPECT_EQ(section(q, "DEFINITION"), "def text\n\n");
  EXPECT_EQ(section(q, "other"), longValue + "\n\n");
  // Saved under the write name: that file is written and then the one open.
  ASSERT_EQ(q.setWriteFileName(U(path("w.wyq"))), 0);
  ASSERT_EQ(q.save(), 0);
  // The statement is broken at a blank outside quotes to fit 79 columns.
  EXPECT_TRUE(read("w.wyq") == "W+Y 7.0 for X\n\nselect\n'" + longValue + "';\n\n[DEFINITION]\ndef text\n\n[other]\n" +
                                  longValue + "\n\n");
  EXPECT_TRUE(statement(q) == "select '" + longValue + "'");
  EXPECT_NE(std::string(reinterpret_cast<const char*>(q.path)).find("w.wyq"), std::string::npos);
  EXPECT_EQ(section(q, "other"), longValue + "\n\n");
}

// Changes written under a new name read back the same, plain and
// scrambled; the sections keep their order (standard ones first).
TEST_F(QueryFile, RoundTripPlainAndScrambled) {
  for (unsigned scramble : {0u, 1u}) {
    write("s.wyq", kSample);
    WyQueryFile q;
    ASSERT_EQ(q.openFile(U(path("s.wyq"))), 0);
    WyArray params;
    params.flags |= WyArray::kOwnsElements;
    ASSERT_EQ(q.getParams(&params), 0);
    ASSERT_EQ(q.setParams(&params), 0);
    std::string before = section(q, "PARAMETERS");
    ASSERT_EQ(q.setParams(&params), 0);
    EXPECT_EQ(section(q, "PARAMETERS"), before);  // the same text each time
    ASSERT_EQ(q.setHugeSectionChunk(U("added"), "new text\n", 9), 0);
    ASSERT_EQ(q.removeSection(U("parameters")), 0);
    WyString d(wyCPLocale);
    d.initialize(U("Another one"));
    ASSERT_EQ(q.setDescription(&d), 0);
    q.scrambleOnSave = scramble;
    ASSERT_EQ(q.saveAs(U(path("out.wyq"))), 0) << scramble;

    std::string raw = read("out.wyq");
    EXPECT_EQ(raw.substr(0, raw.find('\n')), scramble ? "W+Y 7.0 for SQL Server (2)" : "W+Y 7.0 for SQL Server");
    EXPECT_EQ(raw.find("SELECT") == std::string::npos, scramble == 1);
    if (!scramble) {
      EXPECT_EQ(raw,
                "W+Y 7.0 for SQL Server\n\nuse pubs;\nSELECT a, 'x  y' FROM t WHERE b = 1;\n\n"
                "[PAGE_LAYOUT]\nlayout line\n\n"
                "[PARAMETERS]\nPARAMETER.CLEAR ()\nPARAMETER.ITEM ('p1', 'it''s', '', 'x', 42)\n\n"
                "[DEFINITION]\nSET.QUERY.DESCRIPTION ('Another one')\n\n"
                "[custom]\nc1\nc2\n\n[added]\nnew text\n\n");
    }
    for (int pass = 0; pass < 2; ++pass) {
      WyQueryFile& r = q;  // saveAs reopened the written file
      WyQueryFile fresh;
      WyQueryFile& use = pass == 0 ? r : fresh;
      if (pass == 1) {
        ASSERT_EQ(fresh.openFile(U(path("out.wyq"))), 0);
      }
      EXPECT_EQ(use.scrambled, scramble);
      EXPECT_STREQ(reinterpret_cast<const char*>(use.dbName), "pubs");
      EXPECT_EQ(statement(use), "SELECT a, 'x  y' FROM t WHERE b = 1");
      EXPECT_EQ(section(use, "custom"), "c1\nc2\n\n");
      EXPECT_EQ(section(use, "added"), "new text\n\n");
      EXPECT_EQ(section(use, "PARAMETERS"), before);
      EXPECT_EQ(section(use, "parameters"), "");
      WyString desc(wyCPLocale);
      ASSERT_EQ(use.getDescription(&desc), 0);
      EXPECT_EQ(str(desc), "Another one");
    }
  }
}

// A query started in memory, saved in place: the file is replaced in one
// rename, and a save that cannot be written leaves the old file as it was.
TEST_F(QueryFile, SaveReplacesInPlaceOrLeavesTheOldFile) {
  WyQueryFile q;
  ASSERT_EQ(q.initialize(U("Oracle"), U("select * from t"), static_cast<ulong>(-3)), 0);
  ASSERT_EQ(q.setHugeSectionChunk(wySectionUserCommands, "cmd\n", 4), 0);
  ASSERT_EQ(q.saveAs(U(path("m.wyq"))), 0);
  EXPECT_EQ(read("m.wyq"), "W+Y 7.0 for Oracle\n\nselect * from t;\n\n[USER COMMANDS]\ncmd\n\n");
  struct stat st {};
  ASSERT_EQ(stat(path("m.wyq").c_str(), &st), 0);
  const ino_t before = st.st_ino;
  ASSERT_EQ(q.setSqlStmt(U("select 2"), 8), 0);
  ASSERT_EQ(q.save(), 0);
  ASSERT_EQ(stat(path("m.wyq").c_str(), &st), 0);
  EXPECT_NE(st.st_ino, before);  // a new file took the old one's place
  EXPECT_EQ(statement(q), "select 2");
  EXPECT_EQ(section(q, "USER COMMANDS"), "cmd\n\n");

  // Saves that fail at every allocation in turn: the old file stays as it
  // was and no temporary file is left beside it.
  const std::string old = read("m.wyq");
  ASSERT_EQ(q.setSqlStmt(U("select 3"), 8), 0);
  int failures = 0;
  for (long after = 0; after < 200; ++after) {
    ErrorCapture errors;
    ramInjectFailure(after);
    int r = q.saveToFile(U(path("m.wyq")));
    ramInjectFailure(-1);
    if (r == 0) break;
    ++failures;
    EXPECT_EQ(read("m.wyq"), old) << after;
    EXPECT_EQ(files(), 1u) << after;
  }
  EXPECT_GT(failures, 0);
  EXPECT_NE(read("m.wyq").find("select 3;"), std::string::npos);
}

}  // namespace
