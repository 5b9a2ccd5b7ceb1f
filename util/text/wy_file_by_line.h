// A buffered reader of 8-bit text files, line by line: lines end with a
// line feed (a carriage return is an ordinary byte); a line longer than the
// buffer arrives in pieces. It can go back to the line returned last, read
// again from any earlier offset, and keeps a high-water mark of how far the
// file has been read. With a scramble type set, every line it hands out is
// unscrambled first (a copy; the buffer stays as read).
#pragma once

#include "util/base/wy_string.h"
#include "util/base/wy_types.h"

class WyFileByLine : public WyObject {
 public:
  WyFileByLine() = default;
  ~WyFileByLine() override;
  WyFileByLine(const WyFileByLine&) = delete;
  WyFileByLine& operator=(const WyFileByLine&) = delete;

  // 0, or 1 with the error posted (the file cannot be opened, the buffer
  // of capacity + 1 bytes cannot be had).
  int openFile(const uchar* path, ulong capacity);
  // 1 when the file cannot be closed (it then stays open).
  int closeFile();
  // 0 also at the end of the file, where the line is empty and atEnd is 1;
  // 1 on a read failure or when the unscrambled copy cannot be made.
  int getNextLine(WySubString& line);
  // Passes over lines that hold only white space (C isspace).
  int getNextNonBlankLine(WySubString& line);
  // The next line read is the one returned last.
  void ungetLine();

  int fd = -1;  // -1: no file
  uchar* path = nullptr;
  uchar* buffer = nullptr;
  ulong capacity = 0;
  ulong held = 0;              // bytes in the buffer
  long nextLine = -1;          // next line's offset in the buffer; -1: nothing buffered
  ulong bufferOffset = 0;      // file offset of the buffer's first byte
  ulong readOffset = 0;        // file offset right after the last read
  ulong lineOffset = 0;        // file offset of the line returned last
  long rereadOffset = -1;      // file offset the next line is read from; -1: none
  ulong highWater = 0;         // furthest offset a returned line reached
  ulong previousHighWater = 0; // the same before the last line
  int keepLineFeed = 1;        // returned lines include their line feed
  int lineComplete = 0;        // 0: the line was cut because the buffer was full
  int atEnd = 0;               // the last call returned the end-of-file line
  WyString unscrambled{wyCPLocale};
  ushort scrambleType = 0;     // 0: plain lines

 private:
  void clear();
};
