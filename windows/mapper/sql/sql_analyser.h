// The statement analyser: reads the SQL text an application executes,
// classifies it, finds its clauses, splits a SELECT's select list into items
// and its FROM clause into tables, and builds the catalog queries that tell
// which table column an item comes from. It never changes the executed
// text. No Windows type is used here: the platform queries are made by the
// caller (sql/analyser_platform.cpp), so the Linux unit tests run this under
// the sanitizers.
#pragma once

#include <cstddef>
#include <cstdint>

#include "util/text/sql_tokens.h"

namespace mapper {

using unit = std::uint16_t;

// One resolved (or unresolved) result column of the statement's text.
struct DateTimeColumnInfo {
  std::uint8_t unresolved;
  short kind;          // 0 none, 1 date, 2 time, 4 datetime2, 8 datetimeoffset
  short reportedType;  // 0, 91, 92, 93 (or -9 for datetimeoffset without timestamps)
  int columnSize;      // characters of the server's text form
  short fetchType;     // -8 once resolved as a date/time column
};

// Sets kind, reported type, size and fetch type from the catalog's
// DATA_TYPE and DATETIME_PRECISION; any other type leaves the record as it is.
void mapColumnType(const char* dataType, int precision, DateTimeColumnInfo* record);

// A name as written (pointer into the analysed text or the name block) and
// its unquoted copy ([..] or ".."), owned, or null when not quoted.
struct NamePart {
  const unit* text = nullptr;
  std::size_t length = 0;
  unit* copy = nullptr;
  std::size_t copyLength = 0;
  const unit* use() const { return copy ? copy : text; }
  std::size_t useLength() const { return copy ? copyLength : length; }
  bool present() const { return text != nullptr; }
};

// A select-list item the analyser can read: [[schema.]qualifier.]name
// with an optional alias. An item with no name (an expression, or a name
// it cannot place) is left to the platform's own answers.
struct SelectItem {
  NamePart name, qualifier, alias;
  NamePart schema;  // of a three-part column reference
};

// A table of the FROM list: [[server.]database.][schema.]table [AS] alias.
struct FromTable {
  NamePart schema, table, alias;
  NamePart database;
  NamePart written;  // the whole name as written (no copy)
  int remote = 0;    // four-part name: its columns cannot be looked up
  int match = 0;
};

// The rows of one column lookup: a name found in several tables answers
// only when every row agrees.
class LookupAnswer {
 public:
  void addRow(const char* dataType, int precision);
  // Fills the record from the agreed row; nothing without one.
  void apply(DateTimeColumnInfo* record) const;

 private:
  char type_[65] = {};
  int precision_ = 0;
  int rows_ = 0;
  bool disagree_ = false;
};

// Statement kinds and object kinds.
enum : int {
  kStmtAlter = 1, kStmtCreate, kStmtDelete, kStmtDrop, kStmtGrant, kStmtInsert, kStmtRevoke, kStmtSelect,
  kStmtUpdate, kStmtOther, kStmtNone
};
enum : int { kObjTable = 1, kObjIndex, kObjView, kObjSynonym, kObjOther, kObjNone };

// Copy of a quoted identifier without its quotes ("" inside a double-quoted
// name stands for one quote); null (no copy) for any other text, and *failed
// set when the copy could not be allocated.
unit* unquoteIdentifier(const unit* text, std::size_t length, std::size_t* copyLength, bool* failed);

// Kinds of the pieces a SqlReader hands out; an operator piece's kind is its
// unit instead ('(', ',', '.', '?', ...), and both escape forms open with
// '{' and close with '}'.
enum : int {
  kPieceEnd = 0x10000,
  kPieceWord,      // a word that does not start with a digit
  kPieceNumber,    // digits, a decimal point, the digits after it
  kPieceName,      // [..] or ".."
  kPieceString,    // '..' or N'..'
  kPieceUnclosed,  // a string or name the text ends inside
  kPieceComment,
};

// One piece of statement text: a slice of the text read.
struct SqlPiece {
  int kind = kPieceEnd;
  const unit* buffer = nullptr;
  std::size_t length = 0;
  std::size_t position = 0;  // units from the start of the text
  bool longFormBefore = false;
};

// The analyser's and the statement rewrites' reading of T-SQL text: the
// statement lexer's tokens (util/text/sql_tokens.h), in its escape reading
// as the platform driver that translates the escapes reads the text, or
// with SQL_NOSCAN_ON in the server's (braces are characters, the long form
// a line comment). A
// word is a word, a string or name one piece, a comment one piece (nested,
// a line comment through its line end); a number is read as the server
// reads it (SqlNumberLength): "1union" is the number 1 and the word union.
class SqlReader {
 public:
  // Reads text[0, length) from start (a token boundary).
  SqlReader(const unit* text, std::size_t length, std::size_t start = 0,
            SqlLexMode mode = SqlLexMode::kEscapes);
  // The next piece: comments are passed over unless keepComments is set.
  void next(SqlPiece& piece, bool keepComments = false);
  // Back to where piece was read.
  void unget(const SqlPiece& piece);
  std::size_t position() const { return static_cast<std::size_t>(lexer_.Position()); }

 private:
  const unit* text_;
  std::size_t length_;
  SqlLexer lexer_;
};

class SqlAnalyser {
 public:
  SqlAnalyser() = default;
  ~SqlAnalyser();
  SqlAnalyser(const SqlAnalyser&) = delete;
  SqlAnalyser& operator=(const SqlAnalyser&) = delete;

  // Clears kinds, positions, flags, items and tables; analysis pending.
  void reset();
  // A new text (not owned); implies reset. noScan: the text goes with
  // SQL_NOSCAN_ON, its escapes are text.
  void setText(const unit* text, std::size_t length, bool noScan = false);

  int classifyStatement();
  int locateClauses();
  // 0, or -1 for a malformed qualified name (or out of memory).
  int parseSelectList();
  // 0, or -1 without text (or out of memory).
  int parseFromList();

  // A lone "*" or "q.*" item with at least one table.
  bool wantsStarExpansion() const;
  // "SELECT * FROM <tables as written> WHERE 0=1"; malloc'd, or null.
  unit* buildStarQuery(std::size_t* length) const;
  // Replaces the items by count plain names held in block (taken over;
  // lengths[i] characters each, each name followed by a terminator).
  // 0, or -1 out of memory (the block is freed then).
  int takeExpandedNames(unit* block, const std::size_t* lengths, int count);
  // Frees all items and makes count empty ones.
  int resize(int count);

  // Selects the candidate tables of item n (from 1) and builds its catalog
  // query (malloc'd; the caller frees it). *tables gets the number of
  // candidates (0: nothing to look up, null returned); null with
  // *tables > 0 means out of memory.
  unit* buildLookupQuery(int item, std::size_t* length, int* tables);

  int itemCount() const { return selectCount; }
  const SelectItem* item(int n) const { return n >= 1 && n <= selectCount ? selectItems[n - 1] : nullptr; }
  int tableCount() const { return fromCount; }
  const FromTable* table(int n) const { return n >= 1 && n <= fromCount ? fromTables[n - 1] : nullptr; }

  void* owner = nullptr;  // the statement wrapper
  SqlLexMode mode = SqlLexMode::kEscapes;
  const unit* text = nullptr;
  std::size_t length = 0;
  unit* nameBlock = nullptr;
  int statementKind = 0;
  int objectKind = 0;
  // Positions in characters from the start of the analysed text, 0 absent.
  std::size_t forUpdate = 0, whereStart = 0, selectStart = 0, fromStart = 0, orderByStart = 0, groupBy = 0,
              having = 0, statementEnd = 0, selectEnd = 0, fromEnd = 0;
  int hasGroupBy = 0, hasOrderBy = 0, severalTables = 0, hasUnion = 0, hasMinus = 0, hasIntersect = 0,
      hasHaving = 0, hasSubquery = 0, hasCompute = 0, hasAggregate = 0, hasParameter = 0, analysisPending = 1,
      hasExcept = 0;
  // The FROM list holds something other than plain tables (a derived
  // table, a function, APPLY, PIVOT): unqualified items are not placed.
  int uncertainTables = 0;

  // A SELECT whose main FROM starts with a derived table: the select list
  // outside it, read after the inner one (the analysed text is the inner).
  struct Level {
    const unit* text;
    std::size_t length, selectStart, selectEnd, open;
  };

 private:
  struct ItemList {
    SelectItem** items = nullptr;
    int count = 0, capacity = 0;
  };
  static void freeList(ItemList* list);
  int parseItems(const unit* base, std::size_t start, std::size_t end, bool endIsText, ItemList* out) const;
  // Maps the select list outside derived table level onto the items of the
  // table inside it: by their names, or by position where the table's
  // alias lists its column names.
  int mapLevel(const Level& level, ItemList* inner);
  void dropFromFirstStar(ItemList* list) const;
  bool setOperation() const { return hasUnion || hasIntersect || hasExcept || hasMinus; }
  Level* levels = nullptr;
  int levelCount = 0;
  void freeItems();
  void freeTables();
  int appendItem(SelectItem* it);
  int appendTable(FromTable* t);
  // Table i (from 0) is one the lone star item covers: any for "*", the
  // one its qualifier names for "q.*".
  bool starTable(int i) const;
  bool selectListParsed = false;
  bool fromListParsed = false;
  SelectItem** selectItems = nullptr;
  int selectCount = 0;
  int selectCapacity = 0;
  FromTable** fromTables = nullptr;
  int fromCount = 0;
  int fromCapacity = 0;
};

}  // namespace mapper
