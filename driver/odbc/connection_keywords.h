// Connection keywords: the table of the 55 keywords, the record that holds
// one value per keyword during a connect, the connection-string parser, the
// merge with the data source's odbc.ini section and the defaults, and the
// output connection string.
#pragma once


#include <sql.h>
#include <sqlucode.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <type_traits>
#include <vector>

#include "driver/core/handle_types.h"
#include "driver/core/keyword_record.h"
#include "driver/messages/message_numbers.h"
#include <sqlext.h>

struct ConnectionHandle;

// Accept masks: bit n accepts keyword number n.
extern const uint64_t kDriverConnectKeywords;  // SQLDriverConnectW
extern const uint64_t kBrowseConnectKeywords;  // SQLBrowseConnectW
// Keywords the browse form marks optional.
extern const uint64_t kBrowseOptionalKeywords;

// Catalog text of a keyword's label on the browse form: this id plus the
// keyword number.
inline constexpr int kKeywordLabelStringBase = 20500;

// Full name of a keyword number (null for 44, 47 and out of range).
const SQLWCHAR* KeywordName(int number);
// Keyword number of a name or alias within the mask, else -1.
int FindKeyword(const SQLWCHAR* key, int length, uint64_t mask);
// Built-in default of a keyword ("" when it has none).
const SQLWCHAR* KeywordDefault(int number);

// Fills slots from key=value pairs separated by ";" (length -1: a list of
// NUL-terminated pairs ended by an empty string; -3: a terminated text).
// 1 when every pair was understood, else 0 (pairs before stay stored).
// tooLong (when given) receives the number of the first keyword whose value
// is longer than a slot keeps; it is left alone when none is. unknown (when
// given) receives the first keyword not understood, as written. With
// codePageKeywords the application code-page keywords (IANAAppCodePage,
// IACP, AppCodePage, ACP), which ReadApplicationCodePage takes from the
// string itself, count as understood and fill no slot.
int ParseConnectionString(const SQLWCHAR* text, int64_t length, AttributeSlot* slots, uint64_t mask,
                          int* tooLong = nullptr, std::u16string* unknown = nullptr,
                          bool codePageKeywords = false);

// How a yes/no value reads. Every yes/no keyword takes the same spellings:
// 1/0, Yes/No, True/False, On/Off in any case, blanks around them ignored.
enum class Toggle { kOff, kOn, kEmpty, kUnknown };
Toggle ReadToggle(const SQLWCHAR* value);
// The keywords whose values are yes/no.
bool IsToggleKeyword(int number);
// 1 when a yes/no keyword's slot reads on: its value, or the keyword's
// default when the value is empty or not a yes/no.
int ToggleIsOn(const AttributeSlot& slot, int number);

// Completes every slot from the data source's section, defaults and derived
// values and sets the connection fields the keywords feed. A yes/no
// keyword whose value is none of the spellings keeps its default;
// refusedToggles (when given) receives "Keyword=value" for each of them,
// for the caller to warn about once the connect is over.
void ReadConnectionAttributes(ConnectionHandle* connection, ConnectionAttributeRecord* record,
                              void* window, const SQLWCHAR* connectionString, int64_t length,
                              std::vector<std::u16string>* refusedToggles = nullptr);
// Sets the application name and workstation id the login record carries:
// the values given in the slots, else those of the data source's section,
// else none (the workstation id: the host name). The slots stay as they
// are.
void SetLoginNames(ConnectionHandle* connection, const AttributeSlot* slots);
// Chooses the connection's application code page (the server's starts out
// the same) from the code-page keywords of the connection string, else the
// data source it names, else the locale; a locale's character set that
// cannot serve is noted for the caller to warn about.
void ReadApplicationCodePage(ConnectionHandle* connection, const SQLWCHAR* connectionString, int64_t length);
// Tells of the data source's values that were read in the locale's code
// page because they were not UTF-8 (one 01000 record naming each keyword)
// and forgets them; SQL_SUCCESS becomes SQL_SUCCESS_WITH_INFO.
int TellProfileNotUtf8(ConnectionHandle* connection, int result);
void ReadDsnAttribute(ConnectionHandle* connection, const SQLWCHAR* dsn, AttributeSlot* slots,
                      int number, const SQLWCHAR* keyword, const SQLWCHAR* def);
// Rewrites a yes/no value as "Yes" or "No" (the "No" marked with
// kSlotDefault); a value that is not a yes/no stays as it is.
void NormalizeYesNo(AttributeSlot* slot);
void ApplyKeywordOptions(ConnectionHandle* connection, AttributeSlot* slots, const SQLWCHAR* dsn);

// Appends the "key=value" pieces of slots first..last (given, not default)
// to text, a ';' before each but the text's first.
void ComposeOutConnectionString(ConnectionHandle* connection, const AttributeSlot* slots, int first, int last,
                                std::basic_string<SQLWCHAR>* text);
// Copies a composed connection string into output through the text copier
// (size and *outLength in characters; HY090 for a negative size with a
// buffer, 01004 posted when cut). Returns the copier's result.
int PutOutConnectionString(ConnectionHandle* connection, const std::basic_string<SQLWCHAR>& text,
                           SQLWCHAR* output, SQLSMALLINT size, SQLSMALLINT* outLength);
int GetProgramName(char* buffer, int size);

// A zero-filled record from the connection's heap, and its release (the
// password slot is wiped first).
ConnectionAttributeRecord* AllocConnectionAttributeRecord(ConnectionHandle* connection);
void FreeConnectionAttributeRecord(ConnectionHandle* connection, ConnectionAttributeRecord* record);

