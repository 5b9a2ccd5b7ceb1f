/*
 * Maps a virtual byte range onto scattered pages. The index in pages is the virtual page number,
 * and the entry is that page's offset in the temporary file. read and write cut a request at page
 * borders, and write first adds the pages it lacks.
 */
#include "util/storage/wy_shared_file.h"

#include "util/base/wy_error.h"

WySharedFile::~WySharedFile() { truncate(); }

int WySharedFile::read(ulong offset, void* buffer, ulong len) {
  if (len == 0) return 0;
  if (offset + len < offset || (offset + len - 1) / kPageBytes >= pages.count) {
    addError(kWyErrSharedRange);
    return 1;
  }
  auto* p = static_cast<uchar*>(buffer);
  ulong page = offset / kPageBytes;
  ulong within = offset % kPageBytes;
  while (len > 0) {
    // Offset 5000 with 4000 bytes starts at byte 904 of page 1: 3192 bytes there, then 808 on page
    // 2.
    ulong piece = kPageBytes - within;
    if (piece > len) piece = len;
    if (tmpFile->tmpRead(pageOffset(page) + within, p, piece) != 0) return 1;
    p += piece;
    len -= piece;
    ++page;
    within = 0;
  }
  return 0;
}

int WySharedFile::write(ulong offset, const void* data, ulong len) {
  if (len == 0) return 0;
  if (offset + len < offset) {
    addError(kWyErrSharedRange);
    return 1;
  }
  auto* p = static_cast<const uchar*>(data);
  ulong page = offset / kPageBytes;
  ulong within = offset % kPageBytes;
  while (len > 0) {
    while (page >= pages.count) {
      ulong at = 0;
      if (tmpFile->tmpFindSpace(kPageBytes, &at) != 0) return 1;
      if (pages.addAtIndex(reinterpret_cast<WyObject*>(static_cast<std::uintptr_t>(at)), pages.count) != 0) {
        // A page that could not be recorded goes back at once, since its offset would otherwise be
        // lost.
        tmpFile->tmpFreeSpace(at, kPageBytes);
        return 1;
      }
    }
    ulong piece = kPageBytes - within;
    if (piece > len) piece = len;
    if (tmpFile->tmpWrite(pageOffset(page) + within, p, piece) != 0) return 1;
    p += piece;
    len -= piece;
    ++page;
    within = 0;
  }
  return 0;
}

int WySharedFile::truncate() {
  for (ulong i = 0; i < pages.count; ++i) tmpFile->tmpFreeSpace(pageOffset(i), kPageBytes);
  return pages.shrink(0);
}
