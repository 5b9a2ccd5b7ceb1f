// Conversion between the driver's UTF-16 text and 8-bit code pages through
// an ICU converter the caller supplies (a connection's client or server
// converter), with allocation, termination, truncation and the connection's
// policy for characters that have no mapping.
#pragma once

#include <sql.h>
#include <sqlucode.h>
#include <unicode/ucnv.h>

#include <cstdint>
#include "driver/messages/message_numbers.h"

struct ConnectionHandle;
struct StatementHandle;

// Source length of a terminated text, and "as large as needed" for a
// MultiByteToWide destination.
inline constexpr int64_t kLengthNts = -3;

// UTF-16 (sourceBytes bytes, or kLengthNts) to the converter's code page.
// *destination is the caller's buffer of destinationBytes bytes, or with
// allocate set receives a malloc'd buffer the caller frees. A terminator is
// written unless noTerminator is set, and always fits: a text that does not
// fit is cut so that it does. *outLength gets the bytes written without the
// terminator (kLengthNts stays for a terminated source); after a cut it gets
// the bytes the whole text needs. Returns 1, or 0 on failure with a
// diagnostic posted on the connection when there is one.
int WideToMultiByte(ConnectionHandle* connection, StatementHandle* statement, UConverter* converter,
                    const void* source, int64_t sourceBytes, char** destination,
                    int64_t destinationBytes, int64_t* outLength, int allocate, int noTerminator);

// Code-page text (sourceBytes bytes, or kLengthNts) to UTF-16. A
// destinationBytes of kLengthNts means as large as needed. *outLength gets
// the units written without the terminator; after a cut the units the whole
// text needs. Returns 1 or 0 as above.
int MultiByteToWide(ConnectionHandle* connection, UConverter* converter, const char* source,
                    int64_t sourceBytes, SQLWCHAR** destination, int64_t destinationBytes,
                    int64_t* outLength, int allocate, int noTerminator);

// Posts the driver message for an ICU error code (nothing for codes that
// have none: 0, 11, negative, above 23).
void PostConversionError(ConnectionHandle* connection, int icuError);
// The message number PostConversionError posts, or 0.
int ConversionErrorMessage(int icuError);

// Checks that the connection's application code page can serve: its
// converter opens and it holds ASCII as single bytes. 0, or -1 with an
// error naming the code page posted; the connection's code pages then fall
// back to ISO-8859-1 so that its messages stay readable.
int CheckClientCodePage(ConnectionHandle* connection);
// When the locale's codeset was passed over for ISO-8859-1, posts the
// warning that says so and turns a result of success into success with
// information; returns the result.
int TellLocaleCodesetFallback(ConnectionHandle* connection, int result);

// Whether the converter's code page maps the 7-bit bytes to the same UTF-16
// units and back, without state, so 7-bit text needs no conversion. False
// for a null converter. The answer is probed once per code page.
bool ConverterKeepsAscii(const UConverter* converter);

// Where ICU's single-byte tables part from the server's and Windows' ones,
// after a conversion through such a converter that started at a character
// (source is what the conversion consumed and out what it produced):
// - the IBM PC code pages (437, 850 and kin) give the control codes 0x1A,
//   0x1C and 0x7F one another's code points: each control code (0x00-0x1F,
//   0x7F) is put back in its own place;
// - a character the code page lacks becomes 0x1A (SUB), the substitute of
//   every single-byte code page, where some tables give 0x7F or '?';
// - 437's table reads 0xE6 as U+03BC and lacks U+00B5, which the server
//   and Windows read there: 0xE6 and U+00B5 map to each other;
// - the IBM multibyte tables of 932 and 949 read and write 0x1A, 0x1C and
//   0x7F as one another too (control bytes stand alone there, so the
//   conversion may be any piece of a longer text): each is put back;
// - ICU's ISO-2022-KR does the same, in every shift state: each control
//   code is put back, while a character it lacks stays 0x1A (SUB).
// Every conversion of text in a connection's code pages passes here.
// Conversions through other converters are left as they are.
void MatchServerTableToUnicode(const UConverter* converter, const char* source, int64_t bytes, UChar* out,
                               int64_t units);
void MatchServerTableFromUnicode(const UConverter* converter, const UChar* source, int64_t units, char* out,
                                 int64_t bytes);
// Whether the converter's table lacks the code point but the match above
// gives it a byte of its own: not a character lost.
bool MappedBesideTable(const UConverter* converter, UChar32 codePoint);

// Whether the converter's code page reads a byte by the shifts or escapes
// before it (ISO-2022, HZ, UTF-7, SCSU, BOCU-1, stateful EBCDIC), so that
// text cut in pieces cannot be converted piece by piece on its own.
bool ConverterHasState(const UConverter* converter);

// How many bytes at the end of text (bytes long, in the converter's code
// page) begin a character that the text does not complete: 0 when it ends
// on a character boundary. A value streamed in pieces keeps those bytes for
// the next piece, so that no character is converted in halves.
int64_t IncompleteCharacterTail(const UConverter* converter, const uint8_t* text, int64_t bytes);
