// The token scanner that cuts one token off the front of an 8-bit
// statement or attribute text (buttoken), the 512-byte growth of a
// 16-bit-sized output buffer (butxpand), and the dialog-label functions:
// yes/no settings and keyboard accelerator markers. Texts are in the code
// page of a wyCPType; multibyte characters are never split.
#pragma once

#include "util/base/wy_types.h"

enum : ushort {
  kWyTokKeepCase = 0x2000,  // word tokens keep their case
  kWyTokGrow = 0x4000,      // an overlong token continues in a heap block
  kWyTokDrop = 0x8000,      // an overlong token drops what does not fit
  kWyTokClassMask = 0x0FFF,
  kWyErrTokenTooLong = 2700,
  kWyErrTokenOpen = 2703,
  kWyMsgAcceleratorMarkers = 21800,
};

// Reads the next token of *text into token (size bytes, terminated) and
// moves *text past it: 0, or 1 with 2700 (too long), 2703 (quoted string or
// escape clause not closed) or the memory error posted, token holding what
// was read so far and *text unmoved. Options: a token class (0 to 6) and
// the kWyTok* bits. With kWyTokGrow (token at least 10 bytes) a token that
// outgrows the buffer continues in a block of the library's allocator,
// which the caller frees: token then holds its first byte, a 0 byte and in
// bytes 2 to 9 the block's address (a null address for a token of one
// byte held in place).
int buttoken(uchar* token, const uchar** text, ushort options, ulong size, wyCPType cp);
// The block's address after a grown token (kWyTokGrow given); null when
// token holds the token itself.
uchar* buttokenGrownBlock(const uchar* token, ulong size);
// Makes at least need bytes free after *position (grows by 512-byte steps,
// never past 65,535 bytes): 0, or 1 with the error posted and nothing
// changed.
int butxpand(uchar** buffer, uchar** position, ushort* size, ushort need);

// 1 for texts beginning with "1", "T"/"t" or "on" in any case.
int isTrueStr(const uchar* text);
// The first accelerator marker in text, or null.
const uchar* findMenuAccelerator(const uchar* text);
// Adds the lower-case key after text's marker to the 256-bit set.
void setAcceleratorKey(uchar* usedKeys, const uchar* text);
// Builds a label in text (which holds at least 264 bytes): text itself,
// or with argument the text's "%s1" placeholder filled (never a printf
// format); a marker is inserted before its first character whose key is
// not yet used, unless it has one already. The key is recorded.
void makeDialogText(uchar* usedKeys, uchar* text, const uchar* argument);
// The marker characters (out holds 1024 bytes).
void getMenuAccelerator(uchar* out);
