// The Windows setup's text rules: the installer's attribute list, the
// output-string address and the connection strings it builds.
#include <gtest/gtest.h>

#include <string>

#include "windows/setup/setup_text.h"

using namespace setup;

namespace {

// The length counts the NUL after each entry but not the extra one that ends the list: "DSN=a" is
// 5 characters plus its NUL, so 6. A null pointer and an empty list both measure 0.
TEST(SetupAttributeList, MeasuredToTheDoubleNulWhateverItsLength) {
  EXPECT_EQ(attributeListLength(nullptr), 0u);
  EXPECT_EQ(attributeListLength("\0\0"), 0u);
  EXPECT_EQ(attributeListLength("DSN=a\0\0"), 6u);
  EXPECT_EQ(attributeListLength("DSN=a\0Server=s\0\0"), 15u);
  // Far beyond 2,048 bytes: the last entry still counts.
  std::string big = "Description=" + std::string(3000, 'd') + std::string(1, '\0') + "Server=far" +
                    std::string(2, '\0');
  size_t n = attributeListLength(big.c_str());
  // The text ends in two NULs and the second is not counted, hence the size less one.
  EXPECT_EQ(n, big.size() - 1);
  std::vector<AttributePair> pairs;
  size_t offset = 0;
  // The parser takes the measured part, with the entries' own NULs inside it. Key lookup then
  // ignores case.
  ASSERT_EQ(parseAttributeList(big.substr(0, n), &pairs, &offset), 0);
  ASSERT_NE(findAttribute(pairs, "server"), nullptr);
  EXPECT_EQ(*findAttribute(pairs, "SERVER"), "far");
}

// A refusal returns 1 and sets the offset to the start of the offending entry: "DSN=x" and its NUL
// take bytes 0 to 5, so a bad second entry is reported at 6. The strings are built with explicit
// lengths because a plain literal would stop at the first NUL.
TEST(SetupAttributeList, ParsesEntriesAndRefusesMalformedOnes) {
  struct Case {
    std::string text;
    int result;
    size_t offset;
  } cases[] = {
      {std::string("DSN=x\0Server=a=b\0Empty=\0", 24), 0, 0},
      {std::string("DSN=x\0NoEquals\0", 15), 1, 6},
      {std::string("=v\0", 3), 1, 0},
      {std::string("DSN=x\0dsn=y\0", 12), 1, 6},  // repeated key
      {std::string("  Key  =  v \0", 13), 0, 0},
  };
  for (const Case& c : cases) {
    std::vector<AttributePair> pairs;
    // The starting value 99 matches no expected offset, so a refusal that failed to set it would
    // be noticed.
    size_t offset = 99;
    EXPECT_EQ(parseAttributeList(c.text, &pairs, &offset), c.result) << c.text;
    if (c.result) {
      EXPECT_EQ(offset, c.offset) << c.text;
    }
  }
  std::vector<AttributePair> pairs;
  size_t offset = 0;
  // The 38 bytes include the literal's own closing NUL, so the parser also meets the empty entry
  // that ends a list and still succeeds.
  ASSERT_EQ(parseAttributeList(std::string("DSN=x\0Server=a=b\0Empty=\0  Key  =  v \0", 38), &pairs, &offset), 0);
  // The first equals sign splits the entry and later ones belong to the value. Blanks are trimmed
  // from the key but kept in the value, and an empty value is found, unlike a missing key, which
  // gives null.
  EXPECT_EQ(*findAttribute(pairs, "Server"), "a=b");
  EXPECT_EQ(*findAttribute(pairs, "empty"), "");
  EXPECT_EQ(*findAttribute(pairs, "key"), "  v ");
  EXPECT_EQ(findAttribute(pairs, "Missing"), nullptr);
}

TEST(SetupAttributeList, ParenthesisedSecondEntryIsCut) {
  std::string l("DSN=x\0()\0Server=s\0\0", 19);
  size_t n = attributeListLength(l.c_str());
  // The entry goes together with its NUL, so 18 bytes become 15.
  EXPECT_EQ(cutParenEntry(l.c_str(), n), std::string("DSN=x\0Server=s\0", 15));
  // Only the second entry, and only when it begins with "()".
  std::string first("()\0DSN=x\0\0", 10);
  EXPECT_EQ(cutParenEntry(first.c_str(), attributeListLength(first.c_str())), std::string("()\0DSN=x\0", 9));
  std::string third("DSN=x\0Server=s\0()\0\0", 19);
  EXPECT_EQ(cutParenEntry(third.c_str(), attributeListLength(third.c_str())), std::string("DSN=x\0Server=s\0()\0", 18));
  // Beginning with "()" is enough: "()x" is dropped whole.
  std::string last("DSN=x\0()x\0\0", 11);
  EXPECT_EQ(cutParenEntry(last.c_str(), attributeListLength(last.c_str())), std::string("DSN=x\0", 6));
}

// The digits are the address's bytes from the lowest up, two digits a byte, so "0x08a0...f000"
// reads as 0x00f0...a008. Exactly sixteen digits are needed, in either case.
TEST(SetupOutStrAddr, SixteenDigitsInMemoryOrderNonNullAndAligned) {
  struct Case {
    const char* text;
    int result;
    uint64_t address;
  } cases[] = {
      {"0x1000000000000000", 0, 0x10},
      {"0x08a0b0c0d0e0f000", 0, 0x00f0e0d0c0b0a008ull},
      {"0xF8FFFFFFFFFFFF7F", 0, 0x7ffffffffffffff8ull},
      {"0x0000000000000000", 1, 0},  // null
      {"0x0100000000000000", 1, 0},  // not aligned
      {"0x0c000000000000", 1, 0},    // too short
      {"0x100000000000000000", 1, 0},  // too long
      {"0x10000000000000g0", 1, 0},  // not hexadecimal
      {"0x10000000", 1, 0},          // the old eight-digit form
  };
  for (const Case& c : cases) {
    uint64_t a = 0;
    EXPECT_EQ(parseOutStrAddr(c.text, &a), c.result) << c.text;
    if (c.result == 0) {
      EXPECT_EQ(a, c.address) << c.text;
    }
  }
}

// A closing brace inside a braced value is doubled, an opening one is not: "x}y" becomes "{x}}y}"
// and "{x" becomes "{{x}". Blanks call for braces at the ends of a value, not in its middle.
TEST(SetupConnectString, ValuesBracedWhereTheyWouldBreakTheString) {
  struct Case {
    const char* value;
    const char* out;
  } cases[] = {
      {"plain", "plain"},       {"a;b", "{a;b}"},     {"{x", "{{x}"},   {"x}y", "{x}}y}"},
      {" lead", "{ lead}"},     {"trail ", "{trail }"}, {"in side", "in side"}, {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(braceConnectValue(c.value), c.out) << c.value;
}

// The driver name is braced even when it is plain, as "D" shows. Pairs keep their order, and the
// empty Description and UID disappear.
TEST(SetupConnectString, TestStringUsesAliasesAndOmitsEmptyValues) {
  std::vector<ConnectPair> pairs = {{"Description", ""}, {"Server", "h;1"}, {"DB", "d"}, {"UID", ""},
                                    {"QuotedID", "No"},  {"SSS", "0"},      {"FTWFSAT", "1"}};
  EXPECT_EQ(testConnectString("Marl {Test}", pairs),
            "DRIVER={Marl {Test}}};Server={h;1};DB=d;QuotedID=No;SSS=0;FTWFSAT=1;");
  EXPECT_EQ(testConnectString("D", {}), "DRIVER={D};");
}

// Braces already around the description are taken off first, then put back only if the name needs
// them, so "{Marl Driver}" ends up bare and "Odd;Name" braced.
TEST(SetupConnectString, OutputStringDropsTheDescriptionsBraces) {
  std::vector<ConnectPair> pairs = {{"Server", "s"}, {"Database", ""}, {"App", " x"}};
  EXPECT_EQ(outputConnectString("{Marl Driver}", pairs), "DRIVER=Marl Driver;Server=s;App={ x};");
  EXPECT_EQ(outputConnectString("Odd;Name", {}), "DRIVER={Odd;Name};");
}

}  // namespace
