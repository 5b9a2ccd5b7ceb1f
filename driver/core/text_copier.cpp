/*
 * Measures a text given in pieces, then copies what fits, plus a terminator, into the caller's
 * buffer. CopyOutText turns a NUL-terminated or null source into one counted piece for
 * CopyOutPieces, which posts the diagnostics and picks the return code. The full length is stored
 * before any copying, so a measuring or cut call still learns the size needed.
 */
#include "driver/core/text_copier.h"

#include <cstring>

#include "driver/core/diagnostics.h"
#include "driver/core/growable_buffers.h"

int CopyOutPieces(void* handle, const TextPiece* pieces, int count, SQLPOINTER dest, int64_t bufferLength,
                  int64_t* byteLength, TextUnit unit) {
  if (dest != nullptr && bufferLength < 0) {
    if (handle != nullptr) PostDiagMessage(handle, kMsgInvalidLength);
    return SQL_ERROR;
  }
  int64_t total = 0;
  for (int i = 0; i < count; ++i)
    if (pieces[i].length > 0) total += pieces[i].length;
  if (byteLength != nullptr) *byteLength = 2 * total;
  if (dest == nullptr) return SQL_SUCCESS;
  // Room in whole units, the terminator's among them.
  const int64_t room = unit == TextUnit::kBytes ? bufferLength / 2 : bufferLength;
  // The terminator takes a unit too: 11 bytes give room 5, so four units fit and a five-unit text
  // is cut.
  const bool cut = total + 1 > room;
  if (room > 0) {
    auto* out = static_cast<unsigned char*>(dest);
    int64_t left = room - 1;
    for (int i = 0; i < count && left > 0; ++i) {
      if (pieces[i].length <= 0) continue;
      const int64_t n = pieces[i].length < left ? pieces[i].length : left;
      // Copied as bytes, since a piece may start at an odd address.
      std::memcpy(out, pieces[i].units, static_cast<size_t>(n) * sizeof(SQLWCHAR));
      out += n * sizeof(SQLWCHAR);
      left -= n;
    }
    const SQLWCHAR terminator = 0;
    std::memcpy(out, &terminator, sizeof terminator);
  }
  if (!cut) return SQL_SUCCESS;
  if (handle != nullptr) PostDiagMessage(handle, kMsgTruncated);
  return SQL_SUCCESS_WITH_INFO;
}

int CopyOutText(void* handle, const SQLWCHAR* source, int64_t length, SQLPOINTER dest, int64_t bufferLength,
                int64_t* byteLength, TextUnit unit) {
  if (length == kNulTerminatedWide) {
    length = 0;
    if (source != nullptr)
      while (source[length] != 0) ++length;
  }
  if (source == nullptr || length < 0) length = 0;
  const TextPiece piece{source, length};
  return CopyOutPieces(handle, &piece, 1, dest, bufferLength, byteLength, unit);
}
