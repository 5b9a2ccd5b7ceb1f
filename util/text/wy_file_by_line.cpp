/*
 * Hands out a file line by line from one buffer, tracking its place by offsets. getNextLine serves
 * a line from the buffered bytes when it finds a line feed there and reads more when it does not;
 * ungetLine merely records an offset for the next call to start from. After a successful read
 * readOffset equals bufferOffset + held, so a refill can continue right behind the bytes already
 * buffered.
 */
#include "util/text/wy_file_by_line.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "util/base/os_layer.h"
#include "util/base/os_layer_files.h"
#include "util/base/ram_alloc.h"
#include "util/base/wy_error.h"
#include "util/security/scrambler.h"

WyFileByLine::~WyFileByLine() { closeFile(); }

void WyFileByLine::clear() {
  held = 0;
  nextLine = -1;
  bufferOffset = readOffset = lineOffset = 0;
  // Zero rather than -1: with nothing buffered, the first getNextLine reads at this offset.
  rereadOffset = 0;
  highWater = previousHighWater = 0;
  keepLineFeed = 1;
  lineComplete = 0;
  atEnd = 0;
  scrambleType = 0;
}

int WyFileByLine::openFile(const uchar* name, ulong cap) {
  closeFile();
  clear();
  if (cap < 8) cap = 8;  // room for a piece beside the bytes held back
  // The files layer takes the path in a buffer of its own size: a longer
  // one is refused, never cut to a shorter path that may name another file.
  uchar resolved[1024];
  const size_t n = std::strlen(reinterpret_cast<const char*>(name));
  if (n >= sizeof resolved) {
    *addError(1524) << name;
    return 1;
  }
  std::memcpy(resolved, name, n + 1);
  int handle = -1;
  if (bosFileOpen(resolved, 0, &handle)) return 1;
  path = static_cast<uchar*>(std::malloc(n + 1));
  buffer = static_cast<uchar*>(std::malloc(cap + 1));
  if (path == nullptr || buffer == nullptr) {
    std::free(path);
    std::free(buffer);
    path = buffer = nullptr;
    bosFileClose(handle);
    ramAddMemoryError();
    return 1;
  }
  std::memcpy(path, name, n + 1);
  fd = handle;
  capacity = cap;
  return 0;
}

int WyFileByLine::closeFile() {
  if (fd >= 0) {
    if (bosFileClose(fd)) return 1;
    fd = -1;
  }
  std::free(path);
  std::free(buffer);
  path = buffer = nullptr;
  held = 0;
  nextLine = -1;
  return 0;
}

int WyFileByLine::getNextLine(WySubString& line) {
  line.initialize(nullptr, 0, wyCPLocale);
  if (fd < 0 || buffer == nullptr) {
    atEnd = 1;
    return 0;
  }
  const uchar* lf = nullptr;
  int usedUp = 1;
  auto findFeed = [&]() {
    return static_cast<const uchar*>(std::memchr(buffer + nextLine, '\n', held - static_cast<ulong>(nextLine)));
  };
  if (rereadOffset < 0) {
    if (nextLine >= 0 && static_cast<ulong>(nextLine) < held) {
      usedUp = 0;
      lf = findFeed();
    }
  } else if (nextLine >= 0 && static_cast<ulong>(rereadOffset) >= bufferOffset &&
             static_cast<ulong>(rereadOffset) <= bufferOffset + held) {
    // The offset lies within the buffered bytes, so going back needs no seek. An offset equal to
    // their end also gets here: rest is then 0 and the refill carries on at readOffset.
    nextLine = static_cast<long>(static_cast<ulong>(rereadOffset) - bufferOffset);
    rereadOffset = -1;
    usedUp = 0;
    lf = findFeed();
  }
  if (lf == nullptr) {
    size_t got = 0;
    if (usedUp) {
      const ulong at = rereadOffset >= 0 ? static_cast<ulong>(rereadOffset) : readOffset;
      if (bosFileReadAt(fd, at, buffer, capacity, &got)) return 1;
      bufferOffset = at;
      held = got;
      readOffset = at + got;
      rereadOffset = -1;
    } else {
      // The unread rest moves to the front; the room after it is filled.
      const ulong rest = held - static_cast<ulong>(nextLine);
      std::memmove(buffer, buffer + nextLine, rest);
      bufferOffset += static_cast<ulong>(nextLine);
      held = rest;
      if (bosFileReadAt(fd, readOffset, buffer + rest, capacity - rest, &got)) return 1;
      held += got;
      readOffset += got;
    }
    nextLine = 0;
    // Fits even when the buffer is full, as openFile allocated capacity + 1 bytes.
    buffer[held] = 0;
    // With nothing new read, there is either no byte at all or a rest that was already searched.
    if (got) lf = findFeed();
  }
  lineOffset = bufferOffset + static_cast<ulong>(nextLine);
  uchar* start = buffer + nextLine;
  ulong len;
  if (lf != nullptr) {
    const ulong body = static_cast<ulong>(lf - start);
    len = body + (keepLineFeed ? 1 : 0);
    lineComplete = 1;
    atEnd = 0;
    nextLine += static_cast<long>(body + 1);
  } else {
    len = held - static_cast<ulong>(nextLine);
    lineComplete = 1;
    // With a capacity of 8 and abcdefgh in the file, the first call returns abcd and the second
    // efgh, then complete because the buffer is no longer full.
    if (held == capacity && len > 4) {
      // A line longer than the buffer: the last bytes wait for the next
      // piece, so that a multibyte character is not cut.
      len -= 4;
      lineComplete = 0;
    }
    atEnd = len == 0;
    nextLine += static_cast<long>(len);
  }
  previousHighWater = highWater;
  const ulong reached = bufferOffset + static_cast<ulong>(nextLine);
  if (reached > highWater) highWater = reached;
  // Line feeds were found in the bytes as read. Unscrambling in place would change them, and a
  // reread line would be unscrambled twice.
  if (scrambleType != 0 && len > 0) {
    // The buffer is reused from line to line.
    unscrambled.length = 0;
    if (unscrambled.ensure(len + 1)) return 1;
    std::memcpy(unscrambled.buffer, start, len);
    unscrambled.length = len;
    decrypt(unscrambled.buffer, len, scrambleType, nullptr);
    line.initialize(unscrambled.buffer, len, wyCPLocale);
  } else {
    line.initialize(start, len, wyCPLocale);
  }
  return 0;
}

int WyFileByLine::getNextNonBlankLine(WySubString& line) {
  for (;;) {
    if (getNextLine(line)) return 1;
    // Tested before the blank check: the end-of-file line is empty, would count as blank and keep
    // the loop running for ever.
    if (atEnd) return 0;
    for (ulong i = 0; i < line.length; ++i)
      if (!std::isspace(line.buffer[i])) return 0;
  }
}

void WyFileByLine::ungetLine() {
  rereadOffset = static_cast<long>(lineOffset);
  // If the last line raised the mark, both marks drop to the start of that line. A second call in
  // a row finds them equal and changes nothing.
  if (highWater != previousHighWater) highWater = previousHighWater = lineOffset;
}
