/*
 * Composes the SELECT statements behind the column and procedure-column catalogs, and chooses
 * which string-table rows make up a type information result. All SQL goes through SqlWriter, which
 * counts units when it has no buffer and stores them when it has one, so a builder can be run once
 * to measure and again to fill; it must therefore write the same text for the same arguments.
 * Names from the application enter the SQL through the two predicate functions, which double their
 * quotes, and a procedure number enters as a parsed integer. CatalogCodes carries the ODBC version
 * and two options into the type codes, so that DATA_TYPE, SQL_DATA_TYPE and SQL_DATETIME_SUB agree
 * with each other.
 */
#include "windows/mapper/rewrite/catalog_sql.h"

#include <initializer_list>

namespace mapper {

// ---- writer ----

void SqlWriter::put(unit u) {
  // Without a buffer the writer just counts, and position ends as the number of units needed. With
  // one, a unit beyond capacity is dropped and overflow is set, while position stays at capacity.
  if (buffer) {
    if (position >= capacity) {
      overflow = true;
      return;
    }
    buffer[position] = u;
  } else if (position == SIZE_MAX) {
    // One more step would wrap the count to 0 and make a huge text look tiny.
    overflow = true;
    return;
  }
  ++position;
}

// The step through unsigned char keeps a byte above 127 from being sign-extended: 0xE9 becomes
// 0x00E9, not 0xFFE9.
void SqlWriter::put(const char* ascii) {
  while (*ascii) put(static_cast<unit>(static_cast<unsigned char>(*ascii++)));
}

void SqlWriter::put(const unit* text, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) put(text[i]);
}

// Digits are produced from the lowest up and written back in reverse: -150 fills the array with 0,
// 5, 1 and comes out as -150. Negating in unsigned arithmetic also covers the smallest long long,
// whose positive value does not fit the signed type. The do loop makes 0 print one digit, and 24
// places are enough for the 20 digits of a 64-bit value.
void SqlWriter::putInt(long long value) {
  char digits[24];
  int n = 0;
  unsigned long long v = value < 0 ? 0ULL - static_cast<unsigned long long>(value) : static_cast<unsigned long long>(value);
  do {
    digits[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v);
  if (value < 0) put('-');
  while (n) put(static_cast<unit>(digits[--n]));
}

// Null text counts as 0 units whatever its length says. A length of -3 is SQL_NTS and means the
// text is measured to its terminator; other negative lengths count as 0.
std::size_t ArgText::units() const {
  if (!text) return 0;
  if (length == -3) return unitLength(text);
  return length < 0 ? 0 : static_cast<std::size_t>(length);
}

// ---- predicates ----

void appendPatternPredicate(SqlWriter& out, const ArgText& pattern) {
  // A null pattern leaves the name unrestricted, whereas an empty one that is not null goes on to
  // = N'' and is compared with the empty string.
  if (!pattern.text) {
    out.put("LIKE N'%'");
    return;
  }
  const unit* t = pattern.text;
  const std::size_t n = pattern.units();
  bool wildcard = false;
  // Looks for a wildcard that is not escaped, to choose between = and LIKE. my\_table has none and
  // becomes = N'my_table'; my_table has one and becomes LIKE N'my_table' ESCAPE '\'.
  for (std::size_t i = 0; i < n && !wildcard; ++i) {
    if (t[i] == '\\')
      ++i;  // the escaped character is literal
    else if (t[i] == '%' || t[i] == '_')
      wildcard = true;
  }
  if (!wildcard) {
    out.put("= N'");
    for (std::size_t i = 0; i < n; ++i) {
      unit u = t[i];
      // In a plain comparison the escape itself must go and the unit after it stays. A backslash
      // at the very end has nothing to escape and is kept.
      if (u == '\\' && i + 1 < n) u = t[++i];
      // Doubling comes after the escape is resolved, so a quote that followed a backslash is
      // doubled as well; a single one would end the literal.
      if (u == '\'') out.put(u);
      out.put(u);
    }
    out.put('\'');
    return;
  }
  out.put("LIKE N'");
  for (std::size_t i = 0; i < n; ++i) {
    unit u = t[i];
    if (u == '\\') {
      if (i + 1 == n) {  // a lone backslash at the end: itself
        // This writes two backslashes: the text is read with backslash as its escape character, so
        // a literal one has to be escaped.
        out.put("\\\\");
        break;
      }
      u = t[++i];
      // The escape is kept only before the units that need it in LIKE. Before anything else the
      // backslash is dropped and the unit goes through the checks below, so \x% becomes x%, and \[
      // gets its backslash back from the bracket check.
      if (u == '%' || u == '_' || u == '\\') {
        out.put('\\');
        out.put(u);
        continue;
      }
    }
    // ODBC patterns know only % and _ as wildcards, so a bracket is meant literally: a[b% becomes
    // LIKE N'a\[b%'.
    if (u == '[') {  // the server reads [ as the start of a set
      out.put("\\[");
      continue;
    }
    if (u == '\'') out.put(u);
    out.put(u);
  }
  // The server's LIKE has no escape character unless this clause names one; without it the
  // backslashes written above would be matched as text.
  out.put("' ESCAPE '\\'");
}

// For arguments that are plain names and not patterns: %, _ and backslash pass through unchanged
// and only quotes are doubled. Null text has 0 units, so it gives = N'' without the pointer being
// read.
void appendEqualsPredicate(SqlWriter& out, const ArgText& text) {
  out.put("= N'");
  const std::size_t n = text.units();
  for (std::size_t i = 0; i < n; ++i) {
    if (text.text[i] == '\'') out.put('\'');
    out.put(text.text[i]);
  }
  out.put('\'');
}

// ---- type codes ----

CatalogCodes CatalogCodes::forOdbcVersion(long version, bool ft, bool fz) {
  CatalogCodes c;
  // Version 2 is SQL_OV_ODBC2, whose applications expect the older date, time and timestamp codes
  // 9, 10 and 11. For any other version the struct's own defaults stand.
  if (version == 2) {
    c.date = 9;
    c.time = 10;
    c.timestamp = 11;
  }
  c.fetchTimeAsTime = ft;
  c.offsetAsTimestamp = fz;
  return c;
}

namespace {

// The name goes between quotes as it is, without doubling, so this is for fixed type names and not
// for text from the application.
void when(SqlWriter& out, const char* name, long long code) {
  out.put(" WHEN '");
  out.put(name);
  out.put("' THEN ");
  out.putInt(code);
}

// Writes a nested CASE for a type whose code depends on its (max) form: for varchar in a column
// query, WHEN 'varchar' THEN CASE WHEN c.max_length = -1 THEN -1 ELSE 12 END.
void whenMax(SqlWriter& out, const char* name, const char* maxTest, long long ifMax, long long otherwise) {
  out.put(" WHEN '");
  out.put(name);
  out.put("' THEN CASE WHEN ");
  out.put(maxTest);
  out.put(" THEN ");
  out.putInt(ifMax);
  out.put(" ELSE ");
  out.putInt(otherwise);
  out.put(" END");
}

}  // namespace

// Writes a CASE that turns a type name into its ODBC code. With sqlDataType false it gives the
// concise code for DATA_TYPE; with true, the date and time types collapse to 9, and
// SQL_DATETIME_SUB has to tell them apart. A name outside the list gives NULL.
void appendTypeCodeCase(SqlWriter& out, const char* nameExpr, const char* maxTest, const CatalogCodes& codes,
                        bool sqlDataType) {
  struct Fixed {
    const char* name;
    int code;
  };
  // Types whose code depends on neither the (max) form, the ODBC version nor an option. The
  // identity spellings carry the code of their base type.
  static const Fixed kFixed[] = {
      {"xml", -10},      {"sql_variant", -150}, {"uniqueidentifier", -11}, {"ntext", -10},
      {"sysname", -9},   {"nchar", -8},         {"bit", -7},               {"tinyint", -6},
      {"tinyint identity", -6}, {"bigint", -5}, {"bigint identity", -5},   {"image", -4},
      {"binary", -2},    {"timestamp", -2},     {"text", -1},              {"char", 1},
      {"numeric", 2},    {"numeric() identity", 2}, {"decimal", 3},        {"money", 3},
      {"smallmoney", 3}, {"decimal() identity", 3}, {"int", 4},            {"int identity", 4},
      {"smallint", 5},   {"smallint identity", 5},  {"float", 6},          {"real", 7},
  };
  out.put("CASE ");
  out.put(nameExpr);
  for (const Fixed& f : kFixed) when(out, f.name, f.code);
  // The (max) forms are reported as the long types: -1 is SQL_LONGVARCHAR, -4 SQL_LONGVARBINARY
  // and -10 SQL_WLONGVARCHAR.
  whenMax(out, "varchar", maxTest, -1, 12);
  whenMax(out, "varbinary", maxTest, -4, -3);
  whenMax(out, "nvarchar", maxTest, -10, -9);
  const int timestamp = sqlDataType ? 9 : codes.timestamp;
  when(out, "date", sqlDataType ? 9 : codes.date);
  // Unless time is fetched as time, it is reported as a timestamp. Under ODBC 2 DATA_TYPE is thus
  // 10 with fetchTimeAsTime and 11 without, while SQL_DATA_TYPE is 9 either way.
  when(out, "time", sqlDataType ? 9 : (codes.fetchTimeAsTime ? codes.time : codes.timestamp));
  when(out, "datetime2", timestamp);
  when(out, "datetime", timestamp);
  when(out, "smalldatetime", timestamp);
  // When not treated as a timestamp, datetimeoffset takes the same code as nvarchar and sysname,
  // in both DATA_TYPE and SQL_DATA_TYPE.
  when(out, "datetimeoffset", codes.offsetAsTimestamp ? timestamp : -9);
  out.put(" ELSE NULL END");
}

// ---- column catalog ----

namespace {

// These expressions name the alias c, so they work only where the FROM clause gives
// sys.all_columns that alias.
const char kOctets[] = "ColumnProperty(c.object_id, c.name, 'octetmaxlen')";
const char kOdbcPrec[] = "OdbcPrec(c.system_type_id, c.max_length, c.precision)";
// The server stores -1 as max_length for the (max) types, and for xml too.
const char kColumnMax[] = "c.max_length = -1";

// Unlike whenMax this writes a bare CASE without a WHEN for the type, and takes its results as SQL
// text, so they can be expressions such as c.max_length / 2.
void ifMax(SqlWriter& out, const char* maxTest, const char* ifMaxValue, const char* otherwise) {
  out.put("CASE WHEN ");
  out.put(maxTest);
  out.put(" THEN ");
  out.put(ifMaxValue);
  out.put(" ELSE ");
  out.put(otherwise);
  out.put(" END");
}

// The octets of a column of a type with a (max) form, as BUFFER_LENGTH and
// CHAR_OCTET_LENGTH report them: the largest length when it is (max), else
// max_length.
void maxTypeOctets(SqlWriter& out) {
  // Begins with WHEN, so it must be written inside an open CASE on the type name. The Unicode
  // types stop at 2147483646, because 1073741823 characters of two bytes make that many octets.
  out.put(" WHEN 'varchar' THEN ");
  ifMax(out, kColumnMax, "2147483647", "c.max_length");
  out.put(" WHEN 'varbinary' THEN ");
  ifMax(out, kColumnMax, "2147483647", "c.max_length");
  out.put(" WHEN 'xml' THEN ");
  ifMax(out, kColumnMax, "2147483646", "c.max_length");
  out.put(" WHEN 'nvarchar' THEN ");
  ifMax(out, kColumnMax, "2147483646", "c.max_length");
}

// The cast gives the column one fixed type, smallint, whichever codes the CASE contains; the
// procedure branches also need this to line up in their UNION.
void typedCase(SqlWriter& out, const char* nameExpr, const char* maxTest, const CatalogCodes& codes, bool sqlDataType,
               const char* alias) {
  out.put("CAST(");
  appendTypeCodeCase(out, nameExpr, maxTest, codes, sqlDataType);
  out.put(" AS smallint) AS ");
  out.put(alias);
}

// Must follow the same options as appendTypeCodeCase. Time is subcode 2 as a time and 3 as a
// timestamp, and datetimeoffset gets 3 only when it is reported as a timestamp; otherwise its code
// is a character type and the subcode stays NULL.
void datetimeSub(SqlWriter& out, const char* nameExpr, const CatalogCodes& codes) {
  out.put("CAST(CASE ");
  out.put(nameExpr);
  out.put(" WHEN 'date' THEN 1 WHEN 'time' THEN ");
  out.put(codes.fetchTimeAsTime ? "2" : "3");
  out.put(" WHEN 'datetime2' THEN 3 WHEN 'datetime' THEN 3 WHEN 'smalldatetime' THEN 3");
  if (codes.offsetAsTimestamp) out.put(" WHEN 'datetimeoffset' THEN 3");
  out.put(" ELSE NULL END AS smallint) AS SQL_DATETIME_SUB");
}

}  // namespace

void buildColumnsSql(SqlWriter& out, const CatalogCodes& codes, const ArgText& catalog, const ArgText& schema,
                     const ArgText& table, const ArgText& column) {
  const bool ft = codes.fetchTimeAsTime, fz = codes.offsetAsTimestamp;
  out.put("SELECT db_name() AS TABLE_CAT, SCHEMA_NAME(o.schema_id) AS TABLE_SCHEM, o.name AS TABLE_NAME, "
          "c.name AS COLUMN_NAME, ");
  typedCase(out, "t.name", kColumnMax, codes, false, "DATA_TYPE");
  // TYPE_NAME is adapted to the reported code: varchar(max) is named text, varbinary(max) image
  // and nvarchar(max) ntext. Identity columns get a suffix, as in 'int identity' or 'numeric()
  // identity'.
  out.put(", CAST(CASE WHEN t.name = 'varchar' AND c.max_length = -1 THEN 'text'"
          " WHEN t.name = 'varbinary' AND c.max_length = -1 THEN 'image'"
          " WHEN t.name = 'nvarchar' AND c.max_length = -1 THEN 'ntext'"
          " WHEN c.is_identity = 1 AND t.name IN ('numeric', 'decimal') THEN t.name + '() identity'"
          " WHEN c.is_identity = 1 AND t.name IN ('bigint', 'int', 'smallint', 'tinyint') THEN t.name + ' identity'"
          " ELSE t.name END AS nvarchar(128)) AS TYPE_NAME");
  // COLUMN_SIZE
  out.put(", CASE t.name WHEN 'uniqueidentifier' THEN 36 WHEN 'ntext' THEN ");
  out.put(kOctets);
  // ntext stores two bytes per character, so halving the octets gives COLUMN_SIZE in characters;
  // text and image need no division.
  out.put(" / 2 WHEN 'text' THEN ");
  out.put(kOctets);
  out.put(" WHEN 'image' THEN ");
  out.put(kOctets);
  out.put(" WHEN 'varchar' THEN ");
  ifMax(out, kColumnMax, "2147483647", "c.max_length");
  out.put(" WHEN 'varbinary' THEN ");
  ifMax(out, kColumnMax, "2147483647", "c.max_length");
  out.put(" WHEN 'xml' THEN ");
  ifMax(out, kColumnMax, "1073741823", "c.max_length");
  out.put(" WHEN 'nvarchar' THEN ");
  ifMax(out, kColumnMax, "1073741823", "c.max_length / 2");
  out.put(" WHEN 'time' THEN ");
  // As a time the size is 16, the length of hh:mm:ss with a point and 7 decimals, which matches
  // the 7 reported in DECIMAL_DIGITS. As a timestamp the date is counted too: 19 characters up to
  // the seconds, and a point plus the decimals if there are some, so scale 7 gives 27 and scale 0
  // gives 19.
  out.put(ft ? "16" : "CASE WHEN c.scale > 0 THEN 20 + c.scale ELSE 19 END");
  // Without this option datetimeoffset has no branch here and takes its size from OdbcPrec in the
  // ELSE.
  if (fz) out.put(" WHEN 'datetimeoffset' THEN CASE WHEN c.scale > 0 THEN 20 + c.scale ELSE 19 END");
  out.put(" ELSE ");
  out.put(kOdbcPrec);
  out.put(" END AS COLUMN_SIZE");
  // BUFFER_LENGTH
  out.put(", CASE t.name WHEN 'ntext' THEN ");
  out.put(kOctets);
  out.put(" WHEN 'text' THEN ");
  out.put(kOctets);
  out.put(" WHEN 'image' THEN ");
  out.put(kOctets);
  out.put(" WHEN 'date' THEN c.max_length * 2 WHEN 'time' THEN ");
  out.put(ft ? "c.max_length * 2" : "16");
  out.put(" WHEN 'datetime2' THEN c.max_length * 2 WHEN 'datetime' THEN c.max_length * 2"
          " WHEN 'smalldatetime' THEN c.max_length * 2 WHEN 'datetimeoffset' THEN c.max_length * 2");
  // These types are sized as text: the digits plus a sign and a decimal point, so decimal(10,2)
  // gives 10 + 2 = 12.
  for (const char* name : {"decimal", "numeric", "money", "smallmoney"}) {
    out.put(" WHEN '");
    out.put(name);
    out.put("' THEN ");
    out.put(kOdbcPrec);
    out.put(" + 2");
  }
  maxTypeOctets(out);
  out.put(" ELSE c.max_length END AS BUFFER_LENGTH");
  // DECIMAL_DIGITS .. COLUMN_DEF
  out.put(ft ? ", CAST(CASE WHEN t.name = 'time' THEN 7 ELSE OdbcScale(c.system_type_id, c.scale) END AS smallint)"
             : ", CAST(OdbcScale(c.system_type_id, c.scale) AS smallint)");
  out.put(" AS DECIMAL_DIGITS"
          ", CAST(CASE WHEN c.system_type_id IN (48, 52, 56, 60, 106, 108, 122, 127) THEN 10"
          " WHEN c.system_type_id IN (59, 62) THEN 2 ELSE NULL END AS smallint) AS NUM_PREC_RADIX"
          ", CAST(ColumnProperty(c.object_id, c.name, 'AllowsNull') AS smallint) AS NULLABLE"
          ", CAST(NULL AS varchar(254)) AS REMARKS"
          ", CAST(object_definition(ColumnProperty(c.object_id, c.name, 'default')) AS nvarchar(4000)) AS COLUMN_DEF, ");
  typedCase(out, "t.name", kColumnMax, codes, true, "SQL_DATA_TYPE");
  out.put(", ");
  datetimeSub(out, "t.name", codes);
  // CHAR_OCTET_LENGTH
  out.put(", CASE t.name");
  // Reported as Unicode text, datetimeoffset needs two bytes per character: at scale 7 its
  // precision is 34, which gives 68. Reported as a timestamp, it has no branch here and falls to
  // the ELSE.
  if (!fz) out.put(" WHEN 'datetimeoffset' THEN c.precision * 2");
  out.put(" WHEN 'timestamp' THEN 8");
  maxTypeOctets(out);
  out.put(" ELSE ");
  out.put(kOctets);
  // An alias type shares its system_type_id with its base type, as sysname does with nvarchar.
  // Without the match on user_type_id one column would therefore come back once per such type. Ids
  // above 255 let alias types through under their own names.
  out.put(" END AS CHAR_OCTET_LENGTH"
          ", CAST(ColumnProperty(c.object_id, c.name, 'ordinal') AS int) AS ORDINAL_POSITION"
          ", CAST(CASE ColumnProperty(c.object_id, c.name, 'AllowsNull') WHEN 1 THEN 'YES' ELSE 'NO' END"
          " AS varchar(254)) AS IS_NULLABLE"
          ", CAST(XTypeToTds(c.system_type_id, c.is_nullable) AS tinyint) AS SS_DATA_TYPE"
          " FROM sys.all_objects o, sys.all_columns c, sys.types t"
          " WHERE c.object_id = o.object_id AND t.system_type_id = c.system_type_id"
          " and (t.user_type_id = c.user_type_id and (t.user_type_id = t.system_type_id or c.user_type_id > 255))"
          " AND o.type in ('S','U','V', 'TF', 'IF', 'TT') AND db_name() ");
  // The views describe the current database, so the catalog is compared with db_name(): naming
  // another database gives an empty result, not an error.
  appendEqualsPredicate(out, catalog);
  out.put(" AND o.name ");
  appendPatternPredicate(out, table);
  out.put(" AND SCHEMA_NAME(o.schema_id) ");
  appendPatternPredicate(out, schema);
  out.put(" AND c.name ");
  appendPatternPredicate(out, column);
  // The numbers are positions in the select list, 17 being ORDINAL_POSITION; a column inserted
  // before it would change the sort.
  out.put(" ORDER BY 1, 2, 3, 17");
}

// ---- procedure columns ----

int splitProcedureNumber(const ArgText& pattern, ProcedureName* out) {
  // Splits name;number without copying: out->name keeps pointing into the caller's text and only
  // its length is cut. For proc;12 the name gets 4 units and the number is 12. Returns 1 when what
  // follows the semicolon is not a usable number.
  out->name = pattern;
  out->hasNumber = false;
  out->number = 0;
  // The name stays null here, which the pattern predicate later turns into a match for every
  // procedure.
  if (!pattern.text) return 0;
  const std::size_t n = pattern.units();
  std::size_t semicolon = n;
  for (std::size_t i = 0; i < n; ++i)
    if (pattern.text[i] == ';') {
      semicolon = i;
      break;
    }
  if (semicolon == n) {
    // Replaces a length of SQL_NTS by the measured one.
    out->name.length = static_cast<long long>(n);
    return 0;
  }
  const std::size_t digits = n - semicolon - 1;
  // At least one digit is required and at most five are taken, so the number ends at 99999 and
  // cannot overflow a long. Since the first semicolon splits the text, a second one fails the
  // digit check: p;1;2 is refused, as is p; alone.
  if (digits < 1 || digits > 5) return 1;
  long number = 0;
  for (std::size_t i = semicolon + 1; i < n; ++i) {
    unit u = pattern.text[i];
    if (u < '0' || u > '9') return 1;
    number = number * 10 + (u - '0');
  }
  out->name.length = static_cast<long long>(semicolon);
  out->hasNumber = true;
  out->number = number;
  return 0;
}

namespace {

// Conditions every branch shares: catalog, schema and procedure name.
void routineFilter(SqlWriter& out, const char* catalogExpr, const char* schemaExpr, const char* nameExpr,
                   const ArgText& catalog, const ArgText& schema, const ArgText& name) {
  // Starts with AND, so the calling branch must already have written a WHERE condition. The
  // catalog is compared exactly, while schema and name are patterns.
  out.put(" AND ");
  out.put(catalogExpr);
  out.put(" ");
  appendEqualsPredicate(out, catalog);
  out.put(" AND ");
  out.put(schemaExpr);
  out.put(" ");
  appendPatternPredicate(out, schema);
  out.put(" AND ");
  out.put(nameExpr);
  out.put(" ");
  appendPatternPredicate(out, name);
}

// The fixed columns 5 to 20 of a procedure's return value.
const char kReturnValueColumns[] =
    "CAST('@RETURN_VALUE' AS sysname) AS COLUMN_NAME, CAST(5 AS smallint) AS COLUMN_TYPE"
    ", CAST(4 AS smallint) AS DATA_TYPE, CAST('int' AS sysname) AS TYPE_NAME, CAST(10 AS int) AS COLUMN_SIZE"
    ", CAST(4 AS int) AS BUFFER_LENGTH, CAST(0 AS smallint) AS DECIMAL_DIGITS"
    ", CAST(10 AS smallint) AS NUM_PREC_RADIX, CAST(0 AS smallint) AS NULLABLE"
    ", CAST(NULL AS varchar(254)) AS REMARKS, CAST(NULL AS nvarchar(4000)) AS COLUMN_DEF"
    ", CAST(4 AS smallint) AS SQL_DATA_TYPE, CAST(NULL AS smallint) AS SQL_DATETIME_SUB"
    ", CAST(NULL AS int) AS CHAR_OCTET_LENGTH, CAST(0 AS int) AS ORDINAL_POSITION"
    ", CAST('NO' AS varchar(254)) AS IS_NULLABLE, CAST(56 AS tinyint) AS SS_DATA_TYPE";

void parameterBranch(SqlWriter& out, const CatalogCodes& codes, const ArgText& catalog, const ArgText& schema,
                     const ProcedureName& procedure, const ArgText& column) {
  const char* maxTest = "a.CHARACTER_MAXIMUM_LENGTH = -1";
  // The server lists a function's result as a parameter with an empty name; it is shown as
  // @RETURN_VALUE with COLUMN_TYPE 5. PROCEDURE_NAME is 134 wide: 128 for the name, 1 for the
  // semicolon and 5 for the number.
  out.put("SELECT CAST(r.ROUTINE_CATALOG AS sysname) AS PROCEDURE_CAT, CAST(r.ROUTINE_SCHEMA AS sysname) AS PROCEDURE_SCHEM"
          ", CAST(r.ROUTINE_NAME + ';' + CAST(c.number AS varchar(5)) AS nvarchar(134)) AS PROCEDURE_NAME"
          ", CAST(CASE WHEN a.PARAMETER_NAME = '' AND r.ROUTINE_TYPE = 'FUNCTION' THEN '@RETURN_VALUE'"
          " ELSE a.PARAMETER_NAME END AS sysname) AS COLUMN_NAME"
          ", CAST(CASE WHEN a.PARAMETER_NAME = '' THEN 5 WHEN a.PARAMETER_MODE = 'IN' THEN 1"
          " WHEN a.PARAMETER_MODE = 'OUT' THEN 4 WHEN a.PARAMETER_MODE = 'INOUT' THEN 2 ELSE 0 END AS smallint)"
          " AS COLUMN_TYPE, ");
  typedCase(out, "a.DATA_TYPE", maxTest, codes, false, "DATA_TYPE");
  out.put(", CAST(CASE WHEN c.usertype = 18 THEN 'sysname'"
          " WHEN a.DATA_TYPE = 'varchar' AND a.CHARACTER_MAXIMUM_LENGTH = -1 THEN 'text'"
          " WHEN a.DATA_TYPE = 'nvarchar' AND a.CHARACTER_MAXIMUM_LENGTH = -1 THEN 'ntext'"
          " WHEN a.DATA_TYPE = 'varbinary' AND a.CHARACTER_MAXIMUM_LENGTH = -1 THEN 'image'"
          " ELSE a.DATA_TYPE END AS sysname) AS TYPE_NAME"
          ", CAST(CASE WHEN a.DATA_TYPE = 'uniqueidentifier' THEN 36"
          " WHEN a.DATA_TYPE = 'ntext' THEN a.CHARACTER_OCTET_LENGTH / 2"
          " WHEN a.DATA_TYPE IN ('text', 'image') THEN a.CHARACTER_OCTET_LENGTH"
          " WHEN a.DATA_TYPE IN ('xml', 'nvarchar') AND a.CHARACTER_MAXIMUM_LENGTH = -1 THEN 1073741823"
          " WHEN a.DATA_TYPE IN ('varchar', 'varbinary') AND a.CHARACTER_MAXIMUM_LENGTH = -1 THEN 2147483647"
          " ELSE c.prec END AS int) AS COLUMN_SIZE"
          ", CAST(CASE WHEN a.DATA_TYPE IN ('ntext', 'text', 'image') THEN a.CHARACTER_OCTET_LENGTH"
          " WHEN a.DATA_TYPE IN ('date', 'time', 'datetime2') THEN c.length * 2"
          " WHEN a.DATA_TYPE IN ('datetime', 'smalldatetime', 'datetimeoffset') THEN p.max_length * 2"
          " WHEN a.DATA_TYPE = 'xml' THEN 2147483646"
          " WHEN a.DATA_TYPE = 'nvarchar' AND a.CHARACTER_MAXIMUM_LENGTH = -1 THEN 2147483646"
          " WHEN a.DATA_TYPE IN ('varchar', 'varbinary') AND a.CHARACTER_MAXIMUM_LENGTH = -1 THEN 2147483647"
          " ELSE p.max_length END AS int) AS BUFFER_LENGTH"
          ", CAST(p.scale AS smallint) AS DECIMAL_DIGITS"
          ", CAST(a.NUMERIC_PRECISION_RADIX AS smallint) AS NUM_PREC_RADIX"
          ", CAST(CASE c.isnullable WHEN 1 THEN 1 WHEN 0 THEN 0 ELSE 2 END AS smallint) AS NULLABLE"
          ", CAST(NULL AS varchar(254)) AS REMARKS"
          ", CAST(p.default_value AS nvarchar(4000)) AS COLUMN_DEF, ");
  typedCase(out, "a.DATA_TYPE", maxTest, codes, true, "SQL_DATA_TYPE");
  out.put(", ");
  datetimeSub(out, "a.DATA_TYPE", codes);
  out.put(", CAST(CASE WHEN a.DATA_TYPE IN ('nvarchar', 'xml') AND a.CHARACTER_MAXIMUM_LENGTH = -1 THEN 2147483646"
          " WHEN a.DATA_TYPE IN ('varchar', 'varbinary') AND a.CHARACTER_MAXIMUM_LENGTH = -1 THEN 2147483647"
          " ELSE a.CHARACTER_OCTET_LENGTH END AS int) AS CHAR_OCTET_LENGTH"
          ", CAST(a.ORDINAL_POSITION AS int) AS ORDINAL_POSITION"
          ", CAST(CASE c.isnullable WHEN 1 THEN 'YES' ELSE 'NO' END AS varchar(254)) AS IS_NULLABLE"
          ", CAST(c.type AS tinyint) AS SS_DATA_TYPE"
          " FROM INFORMATION_SCHEMA.ROUTINES r, INFORMATION_SCHEMA.PARAMETERS a, sys.parameters p, syscolumns c"
          " WHERE p.object_id = OBJECT_ID(QUOTENAME(r.ROUTINE_CATALOG) + '.' + QUOTENAME(r.ROUTINE_SCHEMA) + '.'"
          " + QUOTENAME(r.ROUTINE_NAME)) AND c.id = p.object_id AND a.SPECIFIC_CATALOG = r.SPECIFIC_CATALOG"
          " AND a.SPECIFIC_SCHEMA = r.SPECIFIC_SCHEMA AND a.SPECIFIC_NAME = r.SPECIFIC_NAME"
          " AND p.name = a.PARAMETER_NAME AND c.name = p.name AND c.number ");
  // syscolumns also holds the parameters of the higher numbers in a procedure group. Without this
  // bound a parameter name they share would match here as well and give extra rows.
  if (procedure.hasNumber) {
    out.put("= ");
    out.putInt(procedure.number);
  } else {
    out.put("<= 1");
  }
  routineFilter(out, "r.ROUTINE_CATALOG", "r.ROUTINE_SCHEMA", "r.ROUTINE_NAME", catalog, schema, procedure.name);
  // A function's result is stored under an empty name but shown as @RETURN_VALUE, so the column
  // pattern is tested against the shown name as well as the stored one.
  out.put(" AND ((a.PARAMETER_NAME = '' AND '@RETURN_VALUE' ");
  appendPatternPredicate(out, column);
  out.put(") OR a.PARAMETER_NAME ");
  appendPatternPredicate(out, column);
  out.put(")");
}

// The views hold no row for a procedure's return value, so one is made up from constants for each
// matching procedure. Functions are left out because parameterBranch already reports their result.
void returnBranch(SqlWriter& out, const ArgText& catalog, const ArgText& schema, const ProcedureName& procedure,
                  const ArgText& column) {
  out.put("SELECT CAST(ROUTINE_CATALOG AS sysname) AS PROCEDURE_CAT, CAST(ROUTINE_SCHEMA AS sysname) AS PROCEDURE_SCHEM"
          ", CAST(ROUTINE_NAME + ';1' AS nvarchar(134)) AS PROCEDURE_NAME, ");
  out.put(kReturnValueColumns);
  // A number of 0 names no procedure's own return value: the branch stays
  // in the statement but yields no row.
  out.put(" FROM INFORMATION_SCHEMA.ROUTINES WHERE ROUTINE_TYPE = ");
  out.put(procedure.hasNumber && procedure.number == 0 ? "'PROCEDUREBAD'" : "'PROCEDURE'");
  routineFilter(out, "ROUTINE_CATALOG", "ROUTINE_SCHEMA", "ROUTINE_NAME", catalog, schema, procedure.name);
  out.put(" AND '@RETURN_VALUE' ");
  appendPatternPredicate(out, column);
}

void numberFilter(SqlWriter& out, const ProcedureName& procedure) {
  // Without a number nothing is added and the whole numbered group qualifies. The condition names
  // the alias y, which both numbered branches give to sys.numbered_procedures.
  if (!procedure.hasNumber) return;
  out.put(" AND y.procedure_number = ");
  out.putInt(procedure.number);
}

void numberedParameterBranch(SqlWriter& out, const CatalogCodes& codes, const ArgText& catalog,
                             const ArgText& schema, const ProcedureName& procedure, const ArgText& column) {
  const char* maxTest = "x.max_length = -1";
  // Must keep the same columns in the same order as parameterBranch, because the two are joined by
  // UNION. The source here has just an output flag, so COLUMN_TYPE is 2 or 1, and COLUMN_DEF is
  // NULL.
  out.put("SELECT CAST(irout.ROUTINE_CATALOG AS sysname) AS PROCEDURE_CAT, CAST(s.name AS sysname) AS PROCEDURE_SCHEM"
          ", CAST(z.name + ';' + CAST(y.procedure_number AS nvarchar(5)) AS nvarchar(134)) AS PROCEDURE_NAME"
          ", CAST(x.name AS sysname) AS COLUMN_NAME"
          ", CAST(CASE x.is_output WHEN 1 THEN 2 ELSE 1 END AS smallint) AS COLUMN_TYPE, ");
  typedCase(out, "t.name", maxTest, codes, false, "DATA_TYPE");
  out.put(", CAST(t.name AS sysname) AS TYPE_NAME"
          ", CAST(CASE WHEN t.name = 'uniqueidentifier' THEN 36 WHEN t.name = 'ntext' THEN 1073741823"
          " WHEN t.name IN ('text', 'image') THEN 2147483647"
          " WHEN t.name IN ('xml', 'nvarchar') AND x.max_length = -1 THEN 1073741823"
          " WHEN t.name IN ('varchar', 'varbinary') AND x.max_length = -1 THEN 2147483647"
          " ELSE c.prec END AS int) AS COLUMN_SIZE"
          ", CAST(CASE WHEN t.name = 'ntext' THEN 2147483646 WHEN t.name IN ('text', 'image') THEN 2147483647"
          " WHEN t.name IN ('date', 'time', 'datetime2') THEN t.length * 2"
          " WHEN t.name IN ('datetime', 'smalldatetime', 'datetimeoffset') THEN x.max_length * 2"
          " WHEN t.name IN ('nvarchar', 'xml') AND x.max_length = -1 THEN 2147483646"
          " WHEN t.name IN ('varchar', 'varbinary') AND x.max_length = -1 THEN 2147483647"
          " ELSE x.max_length END AS int) AS BUFFER_LENGTH"
          ", CAST(CASE WHEN t.name IN ('char', 'varchar', 'text', 'nchar', 'nvarchar', 'ntext', 'sysname', 'binary',"
          " 'varbinary', 'image', 'timestamp', 'xml', 'sql_variant', 'uniqueidentifier', 'float', 'real')"
          " THEN NULL ELSE x.scale END AS smallint) AS DECIMAL_DIGITS"
          ", CAST(CASE WHEN t.name IN ('bit', 'tinyint', 'smallint', 'int', 'bigint', 'decimal', 'numeric', 'money',"
          " 'smallmoney', 'tinyint identity', 'smallint identity', 'int identity', 'bigint identity',"
          " 'decimal() identity', 'numeric() identity') THEN 10 WHEN t.name IN ('float', 'real') THEN 2"
          " ELSE NULL END AS smallint) AS NUM_PREC_RADIX"
          ", CAST(CASE c.isnullable WHEN 1 THEN 1 WHEN 0 THEN 0 ELSE 2 END AS smallint) AS NULLABLE"
          ", CAST(NULL AS varchar(254)) AS REMARKS, CAST(NULL AS nvarchar(4000)) AS COLUMN_DEF, ");
  typedCase(out, "t.name", maxTest, codes, true, "SQL_DATA_TYPE");
  out.put(", ");
  datetimeSub(out, "t.name", codes);
  out.put(", CAST(CASE WHEN t.name = 'ntext' THEN 2147483646 WHEN t.name IN ('text', 'image') THEN 2147483647"
          " WHEN t.name IN ('nvarchar', 'xml') AND x.max_length = -1 THEN 2147483646"
          " WHEN t.name IN ('varchar', 'varbinary') AND x.max_length = -1 THEN 2147483647"
          " ELSE x.max_length END AS int) AS CHAR_OCTET_LENGTH"
          ", CAST(x.parameter_id AS int) AS ORDINAL_POSITION"
          ", CAST(CASE c.isnullable WHEN 1 THEN 'YES' ELSE 'NO' END AS varchar(254)) AS IS_NULLABLE"
          ", CAST(c.type AS tinyint) AS SS_DATA_TYPE"
          " FROM sys.procedures z, sys.numbered_procedure_parameters x, sys.numbered_procedures y, syscolumns c,"
          " systypes t, INFORMATION_SCHEMA.ROUTINES irout, sys.objects o, sys.schemas s"
          " WHERE x.object_id = z.object_id AND y.object_id = z.object_id"
          " AND x.procedure_number = y.procedure_number AND c.id = z.object_id AND c.number = y.procedure_number"
          " AND c.name = x.name AND t.xusertype = x.user_type_id AND o.object_id = z.object_id"
          " AND s.schema_id = o.schema_id AND irout.ROUTINE_NAME = z.name AND irout.ROUTINE_SCHEMA = s.name");
  numberFilter(out, procedure);
  routineFilter(out, "irout.ROUTINE_CATALOG", "irout.ROUTINE_SCHEMA", "z.name", catalog, schema, procedure.name);
  out.put(" AND x.name ");
  appendPatternPredicate(out, column);
}

void numberedReturnBranch(SqlWriter& out, const ArgText& catalog, const ArgText& schema,
                          const ProcedureName& procedure, const ArgText& column) {
  // Gives one made-up return row per numbered procedure, with the number taken from the view
  // instead of the fixed ;1 of returnBranch.
  out.put("SELECT CAST(irout.ROUTINE_CATALOG AS sysname) AS PROCEDURE_CAT, CAST(s.name AS sysname) AS PROCEDURE_SCHEM"
          ", CAST(z.name + ';' + CAST(y.procedure_number AS nvarchar(5)) AS nvarchar(134)) AS PROCEDURE_NAME, ");
  out.put(kReturnValueColumns);
  out.put(" FROM sys.procedures z, sys.numbered_procedures y, INFORMATION_SCHEMA.ROUTINES irout, sys.objects o,"
          " sys.schemas s WHERE y.object_id = z.object_id AND o.object_id = z.object_id"
          " AND s.schema_id = o.schema_id AND irout.ROUTINE_NAME = z.name AND irout.ROUTINE_SCHEMA = s.name");
  numberFilter(out, procedure);
  routineFilter(out, "irout.ROUTINE_CATALOG", "irout.ROUTINE_SCHEMA", "z.name", catalog, schema, procedure.name);
  out.put(" AND '@RETURN_VALUE' ");
  appendPatternPredicate(out, column);
}

}  // namespace

void buildProcedureColumnsSql(SqlWriter& out, const CatalogCodes& codes, const ArgText& catalog,
                              const ArgText& schema, const ProcedureName& procedure, const ArgText& column) {
  // Plain procedures and functions carry number 1 (0 for a function's own
  // entries); numbers above 1 exist only in numbered groups.
  if (!procedure.hasNumber || procedure.number <= 1) {
    // With no number, or one up to 1, the statement has four branches; for p;3 it has just the two
    // numbered ones. Its column names come from whichever SELECT is first, so all the branches use
    // the same aliases.
    parameterBranch(out, codes, catalog, schema, procedure, column);
    out.put(" UNION ");
    returnBranch(out, catalog, schema, procedure, column);
    out.put(" UNION ");
  }
  numberedParameterBranch(out, codes, catalog, schema, procedure, column);
  out.put(" UNION ");
  numberedReturnBranch(out, catalog, schema, procedure, column);
  // Applies to the whole UNION. Position 18 is ORDINAL_POSITION, which puts the return value at 0
  // ahead of the parameters.
  out.put("\tORDER BY  1, 2, 3, 18");
}

// ---- type information ----

TypeInfoChoice chooseTypeInfoRows(int dataType, bool server2005, bool server2008, bool reportDateTimeType,
                                  bool fetchTimeAsTime, bool offsetAsTimestamp) {
  TypeInfoChoice c;
  // Entries are kept in the order added, and the caller loads them after the group's text.
  // SQLGetTypeInfoW has room for eight of them besides its suffix entry; the longest list here is
  // the six for -9.
  auto add = [&c](int id) { c.entries[c.count++] = id; };
  // With forward set the caller passes the request to the platform driver and ignores the group
  // and entries.
  if (!server2005) {
    c.forward = true;
    return c;
  }
  switch (dataType) {
    case 0:  // SQL_ALL_TYPES
      c.group = 0;
      // The group alone answers for a 2005 server; the entries below add the types that came with
      // 2008.
      if (!server2008) return c;
      if (reportDateTimeType) {
        // Each option swaps one entry for another, so the count stays four: with fetchTimeAsTime
        // on and offsetAsTimestamp off the list is 267, 268, 269, 270.
        add(fetchTimeAsTime ? 267 : 266);
        add(268);
        add(269);
        add(offsetAsTimestamp ? 271 : 270);
      } else {
        for (int id : {221, 222, 223, 224}) add(id);
      }
      return c;
    // The three long types come from their preloaded groups on 2005 and 2008 alike, whatever the
    // options say.
    case -1: c.group = 1; return c;   // SQL_LONGVARCHAR
    case -4: c.group = 2; return c;   // SQL_LONGVARBINARY
    case -10: c.group = 3; return c;  // SQL_WLONGVARCHAR
    default: break;
  }
  if (!server2008) {
    c.forward = true;
    return c;
  }
  if (reportDateTimeType) {
    switch (dataType) {
      case 91: add(218); return c;
      case 93:
        add(219);
        // The list follows the codes of appendTypeCodeCase: 271 joins when datetimeoffset is
        // reported as a timestamp, and 266 when time is.
        if (offsetAsTimestamp) add(271);
        add(264);
        add(265);
        if (!fetchTimeAsTime) add(266);
        return c;
      case 92:
        // With time reported as a timestamp the mapper has no row of its own for this code, so the
        // platform driver answers.
        if (fetchTimeAsTime)
          add(216);
        else
          c.forward = true;
        return c;
      case -9:
        add(220);
        add(236);
        // The reverse of the timestamp case: when datetimeoffset is not reported as a timestamp,
        // it has the code -9 and its entry belongs in this list.
        if (!offsetAsTimestamp) add(224);
        return c;
      default: c.forward = true; return c;
    }
  }
  if (dataType == -9) {
    // With reportDateTimeType off, entries 221 to 224, the same four that the list of all types
    // adds, are answered under -9.
    for (int id : {220, 236, 221, 222, 223, 224}) add(id);
    return c;
  }
  c.forward = true;
  return c;
}

}  // namespace mapper
