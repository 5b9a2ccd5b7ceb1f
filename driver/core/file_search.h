// Path classification and the directory search used to find the libraries
// the driver loads at run time.
#pragma once

// fileAttributes results.
enum FileAttributeCode {
  kFileWritable = 1,     // regular file the real user may write
  kFileDirectory = 2,
  kFileReadOnly = 5,     // regular file the real user may not write
  kFileMissing = 8,
  kFileUnknown = 16,     // could not be examined for another reason
  kFileOther = 32,       // neither a regular file nor a directory
};

// findFile flag bits: directory sets searched, in this order.
enum FindFileFlags {
  kFindInWorkingDir = 0x10,
  kFindInHome = 0x02,
  kFindInWyDirs = 0x04,      // WY, then WYLIB
  kFindInLibraryPath = 0x08, // LD_LIBRARY_PATH_64, LD_RUN_PATH, /usr/local/lib (also "../")
  kFindInPath = 0x01,
};

// Size a findFile result buffer must have.
constexpr int kFindFileResultSize = 4096;

// Classifies a path for the real user; bit 0 of the result means an existing
// regular file.
int fileAttributes(const char* path);

// Searches name along the directory sets chosen by flags (then, as a second
// pass, LD_LIBRARY_PATH, LD_RUN_PATH, /usr/local/lib and PATH when asked).
// Returns 1 with the path in result (kFindFileResultSize bytes; may be null)
// or 0 with result empty.
int findFile(char* result, const char* name, int flags);
