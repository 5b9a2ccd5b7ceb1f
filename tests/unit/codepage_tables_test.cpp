// Lookups over the code-page tables, the tables' agreement with the ICU data
// in use, and the generated source's agreement with its data file.
#include "util/text/codepage_tables.h"

#include <gtest/gtest.h>
#include <unicode/ucnv.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>

namespace {

// The repository root: from the test environment, else from this file's path.
std::string SourceDir() {
  if (const char* dir = std::getenv("MARL_SOURCE_DIR")) return dir;
  std::string self = __FILE__;
  return self.substr(0, self.rfind("/tests/unit/"));
}

TEST(CodePageTables, NameLookups) {
  struct Case {
    const char* name;
    long id;
  } cases[] = {
      {"utf-8", 106},                 // case-insensitive
      {"UTF-16LE", 1014},             // 1015 shares the name but never maps back
      {"windows-874", 2000000038},    // published name
      {"IBM-939", 2000000939},        // published alias
      {"iso-8859-1", 4},
      {"ibm-1025", kCodePageNoId},    // variant left out of the reverse map...
      {"ibm-1025_P100-1995", 2000001025},  // ...in favour of its full name
      {"cpibm1149", 2100},
      {"no-such-converter", kCodePageNoId},
      {"", kCodePageNoId},
      {nullptr, kCodePageNoId},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ucnvICUnameToIANAid(c.name), c.id) << (c.name ? c.name : "(null)");
  }
}

TEST(CodePageTables, IdentifierLookups) {
  EXPECT_EQ(ucnvIANAidToICUname(2000000000), nullptr);
  EXPECT_STREQ(ucnvIANAidToICUname(1015), "UTF-16LE");
  EXPECT_EQ(ucnvIANAidToICUname(107), nullptr);
  EXPECT_EQ(ucnvIANAidToICUname(-1), nullptr);
  EXPECT_STREQ(ucnvIANAidToICUname(3), "ANSI_X3.4-1968");                  // first row
  EXPECT_STREQ(ucnvIANAidToICUname(2000013124), "ibm-13124_P100-1995");    // last row
  EXPECT_STREQ(ucnvIANAidToICUname(2000002024), "windows-932-2000");
  EXPECT_STREQ(ucnvIANAidToICUname(2000000036), "windows-949");
  EXPECT_STREQ(ucnvIANAidToICUnameExport(9), "ISO_8859-6:1987");  // falls back
  EXPECT_STREQ(ucnvIANAidToICUnameExport(4), "iso-8859-1");
  EXPECT_EQ(ucnvIANAidToICUnameExport(2000000000), nullptr);
}

TEST(CodePageTables, NumberLookups) {
  struct Case {
    long (*lookup)(long);
    long number;
    long id;
  } cases[] = {
      {ucnvWindowsToIANA, 65001, 106},   {ucnvWindowsToIANA, 1200, 1014},
      {ucnvWindowsToIANA, 1201, 1013},   {ucnvWindowsToIANA, 1252, 2252},
      {ucnvWindowsToIANA, 37, 2028},     {ucnvWindowsToIANA, 65000, 1012},
      {ucnvWindowsToIANA, 1, kCodePageNotFound},
      {ucnvWindowsToIANA, 65002, kCodePageNotFound},
      {ucnvUnilibToIANA, -1, 1015},      {ucnvUnilibToIANA, 1, 4},
      {ucnvUnilibToIANA, 932, 17},       {ucnvUnilibToIANA, 1258, 2258},
      {ucnvUnilibToIANA, -2, kCodePageNotFound},
      {ucnvUnilibToIANA, 99999, kCodePageNotFound},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.lookup(c.number), c.id) << c.number;
  }
  EXPECT_EQ(kCodePageNotFound, static_cast<long>(0x8000000000000000ULL));
}

TEST(CodePageTables, OnlyAsciiCapitalsFold) {
  EXPECT_EQ(ucnvCompareNames("Big5", "big5"), 0);
  EXPECT_LT(ucnvCompareNames("A_", "Aa"), 0);  // '_' (0x5F) sorts before 'a', not after 'A'
  EXPECT_NE(ucnvCompareNames("\xC9", "\xE9"), 0);  // Latin-1 capitals are not folded
  EXPECT_LT(ucnvCompareNames("IBM", "ibm-"), 0);   // a key that ends first orders first
  EXPECT_GT(ucnvCompareNames("ibm-", "IBM"), 0);
}

// Each table is searched by bisection, so a row out of order would hide
// itself or its neighbours: every row must be found through its own lookup.
TEST(CodePageTables, EveryRowIsFoundByItsLookup) {
  for (const CodePageIdName& r : IANAtoICUTable) {
    EXPECT_EQ(ucnvMapToName(r.id, IANAtoICUTable, kIANAtoICUTableRows), r.name) << r.id;
  }
  for (const CodePageIdName& r : IANAtoICUTableExport) {
    EXPECT_EQ(ucnvIANAidToICUnameExport(r.id), r.name) << r.id;
  }
  for (const CodePageNameId& r : ICUtoIANATable) {
    EXPECT_EQ(ucnvMapToID(r.name, ICUtoIANATable, kICUtoIANATableRows), r.id) << r.name;
  }
  for (const CodePageNameId& r : DocumentedICUtoIANATable) {
    EXPECT_EQ(ucnvICUnameToIANAid(r.name), r.id) << r.name;
  }
  for (const CodePageNumberId& r : UnilibToIANATable) EXPECT_EQ(ucnvUnilibToIANA(r.number), r.id);
  for (const CodePageNumberId& r : WindowsToIANATable) EXPECT_EQ(ucnvWindowsToIANA(r.number), r.id);
}

// Every identifier the number maps produce must have a converter name.
TEST(CodePageTables, NumberMapsLeadToNamedIdentifiers) {
  for (const CodePageNumberId& r : UnilibToIANATable) {
    EXPECT_NE(ucnvIANAidToICUname(r.id), nullptr) << "legacy " << r.number;
  }
  for (const CodePageNumberId& r : WindowsToIANATable) {
    EXPECT_NE(ucnvIANAidToICUname(r.id), nullptr) << "windows " << r.number;
  }
}

// The data file lists the names that the ICU data does not open, with the
// reason. Opening every name keeps that list true in both directions.
TEST(CodePageTables, NamesOpenInIcuUnlessListed) {
  std::ifstream data(SourceDir() + "/tools/codepages/codepages.txt");
  ASSERT_TRUE(data.is_open()) << SourceDir();
  std::map<std::string, std::string> listed;
  std::string line;
  bool inList = false;
  while (std::getline(data, line)) {
    if (line.empty() || line[0] == '#') continue;
    if (line[0] == '[') {
      inList = line == "[not-in-icu]";
      continue;
    }
    if (inList) {
      std::istringstream fields(line);
      std::string name, why;
      fields >> name >> why;
      listed[name] = why;
    }
  }
  ASSERT_FALSE(listed.empty());

  std::set<std::string> names;
  for (const CodePageIdName& r : IANAtoICUTable)
    if (r.name) names.insert(r.name);
  for (const CodePageIdName& r : IANAtoICUTableExport) names.insert(r.name);
  for (const CodePageNameId& r : ICUtoIANATable) names.insert(r.name);
  for (const CodePageNameId& r : DocumentedICUtoIANATable) names.insert(r.name);

  for (const std::string& name : names) {
    UErrorCode status = U_ZERO_ERROR;
    UConverter* converter = ucnv_open(name.c_str(), &status);
    bool opens = U_SUCCESS(status);
    if (converter) ucnv_close(converter);
    EXPECT_EQ(opens, listed.count(name) == 0)
        << name << (opens ? " opens but is listed as " + listed[name] : " does not open and is not listed");
  }
  // The encodings applications meet most must open.
  for (long id : {3L, 4L, 106L, 1013L, 1014L, 1015L, 2252L, 2024L, 113L, 114L, 2026L}) {
    UErrorCode status = U_ZERO_ERROR;
    UConverter* converter = ucnv_open(ucnvIANAidToICUname(id), &status);
    EXPECT_TRUE(U_SUCCESS(status)) << id;
    if (converter) ucnv_close(converter);
  }
}

TEST(CodePageTables, GeneratedSourceMatchesData) {
  std::string command =
      "/usr/bin/python3 '" + SourceDir() + "/tools/codepages/gen_codepage_tables.py' --check";
  EXPECT_EQ(std::system(command.c_str()), 0) << "regenerate util/text/codepage_tables_data.cpp";
}

}  // namespace
