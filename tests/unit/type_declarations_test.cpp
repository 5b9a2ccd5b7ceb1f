// Declaration text of TDS types and the parts of dotted table names.
#include <gtest/gtest.h>

#include <sqlext.h>

#include <string>

#include "driver/tds/type_declarations.h"

namespace {

// Compares the text written for type codes, and the parts cut from dotted names, with expected
// strings. Declare fills its 64-unit buffer with 0xFFFF, narrows the units before the returned end
// pointer and checks that the unit at that pointer still holds the filler. Part turns the returned
// start and length into a string, so a part is judged by its length and not by a terminator.
std::string Declare(uint8_t type, int32_t length, int32_t size, int32_t scale) {
  SQLWCHAR buffer[64];
  for (SQLWCHAR& u : buffer) u = 0xFFFF;
  SQLWCHAR* end = TypeDeclarationText(type, length, size, scale, buffer);
  std::string out;
  for (SQLWCHAR* p = buffer; p < end; ++p) out.push_back(static_cast<char>(*p));
  EXPECT_EQ(0xFFFF, *end) << "nothing is written after the comma";
  return out;
}

// For the two-byte character types the size is in bytes: 60 becomes nvarchar(30) and 8 becomes
// nchar(4). Code 0x37 prints a bare decimal even when given precision 10 and scale 2.
TEST(TypeDeclarationText, NamesSizesAndScales) {
  struct {
    uint8_t type;
    int32_t length, size, scale;
    const char* text;
  } cases[] = {
      {0xE7, 0, 60, 0, "nvarchar(30),"},  {0xEF, 0, 8, 0, "nchar(4),"},
      {0x6A, 0, 10, 2, "decimal(10,2),"}, {0x6C, 0, 38, 0, "numeric(38,0),"},
      {0x38, 0, 0, 0, "int,"},            {0x37, 0, 10, 2, "decimal,"},
      {0xA7, 0, 8000, 0, "varchar(8000),"}, {0x25, 0, 1, 0, "varbinary(1),"},
      {0xAD, 0, 16, 0, "binary(16),"},    {0x2F, 0, 5, 0, "char(5),"},
      {0x24, 16, 0, 0, "uniqueidentifier,"}, {0x63, 0, 0, 0, "ntext,"},
      {0x22, 0, 0, 0, "image,"},          {0x7F, 0, 0, 0, "bigint,"},
      {0x68, 1, 0, 0, "bit,"},            {0x7A, 0, 0, 0, "smallmoney,"},
      // Length-dependent forms.
      {0x26, 1, 0, 0, "tinyint,"},        {0x26, 2, 0, 0, "smallint,"},
      {0x26, 4, 0, 0, "int,"},            {0x26, 0, 0, 0, "int,"},
      {0x6D, 4, 0, 0, "real,"},           {0x6D, 8, 0, 0, "float,"},
      {0x6E, 4, 0, 0, "smallmoney,"},     {0x6E, 8, 0, 0, "money,"},
      {0x6F, 4, 0, 0, "smalldatetime,"},  {0x6F, 8, 0, 0, "datetime,"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.text, Declare(c.type, c.length, c.size, c.scale)) << int(c.type);
}

TEST(TypeDeclarationText, UndeclarableTypeWritesNothing) {
  EXPECT_EQ("", Declare(0xAA, 0, 10, 0));
  // 0x70 is 112, and 112 - 78 = 34 = 0x22, the image code, so a match on the slot alone would
  // print image here.
  EXPECT_EQ("", Declare(0x70, 0, 10, 0));  // shares a slot with image modulo 78
}

std::u16string Part(const char16_t* name, int field) {
  // If the call left the length unset, -1 would turn into a huge size_t and the string constructor
  // would throw.
  int32_t length = -1;
  const SQLWCHAR* start = SplitQualifiedName(reinterpret_cast<const SQLWCHAR*>(name), &length, field);
  return std::u16string(reinterpret_cast<const char16_t*>(start), static_cast<size_t>(length));
}

TEST(SplitQualifiedName, PicksTheRequestedPart) {
  EXPECT_EQ(u"cat", Part(u"cat.dbo.orders", SQL_DESC_CATALOG_NAME));
  EXPECT_EQ(u"dbo", Part(u"cat.dbo.orders", SQL_DESC_SCHEMA_NAME));
  EXPECT_EQ(u"orders", Part(u"cat.dbo.orders", SQL_DESC_TABLE_NAME));
  EXPECT_EQ(u"orders", Part(u"cat.dbo.orders", SQL_DESC_BASE_TABLE_NAME));

  EXPECT_EQ(u"t", Part(u"t", SQL_DESC_TABLE_NAME));
  EXPECT_EQ(u"", Part(u"t", SQL_DESC_SCHEMA_NAME));
  EXPECT_EQ(u"", Part(u"t", SQL_DESC_CATALOG_NAME));

  EXPECT_EQ(u"", Part(u"dbo.t", SQL_DESC_CATALOG_NAME));
  EXPECT_EQ(u"dbo", Part(u"dbo.t", SQL_DESC_SCHEMA_NAME));
  EXPECT_EQ(u"t", Part(u"dbo.t", SQL_DESC_TABLE_NAME));

  // Four parts: the catalog is everything before the schema.
  EXPECT_EQ(u"srv.cat", Part(u"srv.cat.dbo.t", SQL_DESC_CATALOG_NAME));
  // Two dots in a row still separate three parts, so the schema is present but empty.
  EXPECT_EQ(u"", Part(u"cat..t", SQL_DESC_SCHEMA_NAME));
  EXPECT_EQ(u"", Part(u"", SQL_DESC_TABLE_NAME));
}

}  // namespace
