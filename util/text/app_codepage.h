// The application code page of a connection, and the configuration snapshot
// it is read from.
//
// The code page comes from the connection string (IANAAPPCODEPAGE / IACP,
// APPCODEPAGE / ACP), else from the data source's section and the "ODBC"
// sections of odbc.ini and odbcinst.ini (keys IANAAppCodePage, AppCodePage),
// else 4 (ISO-8859-1). The two files are copied into memory once, when the
// library is loaded, so that the lookup never opens a file.
#pragma once

#include <unicode/ucnv.h>

#include <cstdint>

extern "C" {

// Snapshot of odbc.ini and odbcinst.ini: NUL-terminated heap copies and their
// sizes (file size + 1). Null pointers mean there is no snapshot.
extern char* VKLAB_UCNV_INI_Buf;
extern uint64_t VKLAB_UCNV_INI_BufSize;
extern char* VKLAB_UCNV_INST_Buf;
extern uint64_t VKLAB_UCNV_INST_BufSize;

// A length of this value means the text is NUL-terminated.
enum : unsigned long { kUcnvNulTerminated = static_cast<unsigned long>(-3L) };

// Application code page of a UTF-16 connection string of `length` units.
// *dsnOut must be null on entry; when the string names a data source,
// *dsnOut receives a NUL-terminated UTF-16 copy of the name (free it with
// ucnv_free).
long ucnvGetAppCodePageW(const unsigned short* text, unsigned long length, char** dsnOut);
// The same for 8-bit text in the locale's code page; *dsnOut receives an
// 8-bit copy of the name.
long ucnvGetAppCodePage(const void* text, unsigned long length, char** dsnOut);
// ucnvGetAppCodePageW that also tells when the locale decided and its
// codeset could not serve: refused (refusedSize bytes) then holds the
// codeset's name, else "". A null text looks at the configuration alone.
long ucnvGetAppCodePageWEx(const unsigned short* text, unsigned long length, char** dsnOut, char* refused,
                           unsigned long refusedSize);
// Code page configured for a data source (null: none) or globally; never
// fails. Without a configured one, the locale's (ucnvLocaleAppCodePage).
long ucnvGetAppCodePageFromDSN(const char* dsn);
// The code page of the locale's codeset as the C library reads it from the
// environment (LC_ALL, else LC_CTYPE, else LANG); 4 (ISO-8859-1) for the C
// locale, a locale that is not installed, and a codeset that cannot serve
// as an application code page (see ucnvCodesetAppCodePage).
long ucnvLocaleAppCodePage();
// The same, with the name of a codeset that could not serve copied to
// refused ("" when none was refused).
long ucnvLocaleAppCodePageChecked(char* refused, unsigned long refusedSize);
// The code page a C library codeset name stands for, when it can serve as
// an application code page (ucnvAppCodePageUsable); else 4, with the name
// copied to refused. "" and US-ASCII give 4 and refuse nothing.
long ucnvCodesetAppCodePage(const char* codeset, char* refused, unsigned long refusedSize);
// The code page that odbc.ini text which is not UTF-8 (a file written by
// hand in another encoding) is read in: the locale's
// (ucnvLocaleAppCodePage), or ISO-8859-1 (4) when that is UTF-8, since
// such text cannot be UTF-8.
long ucnvProfileFallbackCodePage();
// Opens the converter of a code page identifier: by the table's converter
// name, and where this ICU lacks that table, by the code page's IANA name
// (Shift_JIS for 17, KS_C_5601-1987 for 36), which ICU may map to a table
// it has. The default converter for 0 and for numbers the table lacks. Null
// with *status failing when neither opens. A multibyte table without shift
// states substitutes '?' for a character it lacks, as the server and Windows
// do. Every converter of a connection's code pages is opened here.
UConverter* ucnvOpenAppCodePage(long id, UErrorCode* status);
// Whether a code page can serve as an application code page: 0 yes; 1 its
// converter does not open; 2 it does not carry ASCII text as single bytes
// of the same value (EBCDIC, UTF-16, UTF-32).
int ucnvAppCodePageUsable(long id);

// The connection-string scan alone: the identifier named by the code-page
// keywords, or kCodePageNotFound (0x8000000000000000).
long ucnvUnicodeIANAAppCodePage(const unsigned short* text, unsigned long length, char** dsnOut);
long ucnvAnsiIANAAppCodePage(const char* text, unsigned long length, char** dsnOut);

// 1 when the text at `pos` spells the keyword (case-insensitive, as a
// prefix: text ending inside the keyword also matches).
int ucnvEquals(const unsigned short* pos, const unsigned short* end, const char* upper, const char* lower);
// Reads "= number" at *pos (blanks allowed around "="); moves *pos past the
// digits. kCodePageNotFound without "=".
long ucnvGetNumericValue(const unsigned short** pos, const unsigned short* end);

// Frees memory returned by these functions; null is ignored.
void ucnv_free(void* block);

// Profile lookups over the odbc.ini snapshot (...Inst: odbcinst.ini).
unsigned long ucnvGetProfileString(const char* section, const char* key, const char* def, char* dst,
                                   unsigned long dstLen);
unsigned long ucnvGetProfileStringInst(const char* section, const char* key, const char* def, char* dst,
                                       unsigned long dstLen);
long ucnvGetProfileInt(const char* section, const char* key, long def);
long ucnvGetProfileIntInst(const char* section, const char* key, long def);

// Profile-string lookup over any in-memory INI text of textSize bytes.
// With a key: the value's length (without NUL). Without a key: the list of
// the section's keys, each NUL-terminated, and the number of bytes written
// including the final NUL.
unsigned long ucnvNWGetProfileString(char* text, unsigned long textSize, const char* section, const char* key,
                                     const char* def, char* dst, unsigned long dstLen);
// Finds "[section]" (given with its brackets) at a line start; 0 on success
// with *start at its "[" and *end at the next section header or the text end.
int getSection(char* text, unsigned long textSize, const char* bracketedSection, char** start, char** end);
// From a section header at *cursor, finds `key` in that section of a
// NUL-terminated text; 0 on success with the value in [*valueStart,
// *valueEnd) and *cursor moved to the key's line.
int getEntry(const char* key, char** cursor, char** valueStart, char** valueEnd);

}  // extern "C"

// Takes and releases the snapshot; run by the static initialiser at load and
// its destructor at unload. `load` replaces an existing snapshot.
class IniInitialize {
 public:
  IniInitialize();
  ~IniInitialize();
  IniInitialize(const IniInitialize&) = delete;
  IniInitialize& operator=(const IniInitialize&) = delete;
  static void load();
  static void unload();
};
