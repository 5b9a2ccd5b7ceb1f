/*
 * Looks a file name up on disk and reports the first regular file that matches. findFile tries the
 * name as given, then builds colon-separated directory lists from the flags and the environment
 * and hands them to SearchList, which tests its candidates through fileAttributes. The environment
 * is read again on each search, and nothing is kept between calls.
 */
#include "driver/core/file_search.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

int fileAttributes(const char* path) {
  if (path == nullptr) return kFileUnknown;
  if (strcmp(path, "..") == 0) return kFileDirectory;
  struct stat st;
  if (stat(path, &st) != 0) return errno == ENOENT ? kFileMissing : kFileUnknown;
  if (S_ISDIR(st.st_mode)) return kFileDirectory;
  if (!S_ISREG(st.st_mode)) return kFileOther;
  mode_t bit;
  // The first matching class decides: an owner without S_IWUSR gets kFileReadOnly even when group
  // or others may write.
  if (st.st_uid == getuid())
    bit = S_IWUSR;
  else if (st.st_gid == getgid())
    bit = S_IWGRP;
  else
    bit = S_IWOTH;
  return (st.st_mode & bit) ? kFileWritable : kFileReadOnly;
}

namespace {

void AddVar(std::string& list, const char* var) {
  const char* v = getenv(var);
  if (v != nullptr) {
    list += v;
    list += ':';
  }
}

bool IsRegularFile(const std::string& candidate) {
  // Codes 1 and 5 have bit 0 set while 2, 8, 16 and 32 do not, so a read-only file counts too.
  return (fileAttributes(candidate.c_str()) & 1) != 0;
}

// Tries every element of a colon-separated list; with the library-path
// search also the element's parent directory.
bool SearchList(const std::string& list, const char* name, bool withParent, std::string& found) {
  // For "a:b" the size is 3: the first pass takes "a" and sets start to 2, the second finds no
  // colon, takes "b" and sets start to 4, which ends the loop.
  size_t start = 0;
  while (start <= list.size()) {
    size_t colon = list.find(':', start);
    if (colon == std::string::npos) colon = list.size();
    std::string dir = list.substr(start, colon - start);
    start = colon + 1;
    if (dir.empty()) continue;
    std::string sep = dir.back() == '/' ? "" : "/";
    std::string candidate = dir + sep + name;
    // Strictly shorter than the result buffer, which leaves room for the terminator that findFile
    // copies along.
    if (candidate.size() < kFindFileResultSize && IsRegularFile(candidate)) {
      found = candidate;
      return true;
    }
    if (withParent) {
      candidate = dir + sep + "../" + name;
      if (candidate.size() < kFindFileResultSize && IsRegularFile(candidate)) {
        found = candidate;
        return true;
      }
    }
  }
  return false;
}

}  // namespace

int findFile(char* result, const char* name, int flags) {
  if (result != nullptr) result[0] = '\0';
  if (name == nullptr || name[0] == '\0') return 0;
  std::string found;
  size_t nameLen = strlen(name);
  if (nameLen < kFindFileResultSize && (fileAttributes(name) & 1)) {
    found = name;
  } else {
    std::string first;
    if (flags & kFindInWorkingDir) {
      char cwd[kFindFileResultSize];
      if (getcwd(cwd, sizeof cwd) != nullptr) {
        first += cwd;
        first += ':';
      }
    }
    if (flags & kFindInHome) AddVar(first, "HOME");
    if (flags & kFindInWyDirs) {
      AddVar(first, "WY");
      AddVar(first, "WYLIB");
    }
    if (flags & kFindInLibraryPath) {
      AddVar(first, "LD_LIBRARY_PATH_64");
      AddVar(first, "LD_RUN_PATH");
      first += "/usr/local/lib:";
    }
    if (flags & kFindInPath) AddVar(first, "PATH");
    bool withParent = (flags & kFindInLibraryPath) != 0;
    // With no flags the first list is empty and the search goes straight to the second, which has
    // at least the fixed directory.
    if (first.empty() || !SearchList(first, name, withParent, found)) {
      std::string second;
      AddVar(second, "LD_LIBRARY_PATH");
      AddVar(second, "LD_RUN_PATH");
      second += "/usr/local/lib:";
      if (flags & kFindInPath) AddVar(second, "PATH");
      if (!SearchList(second, name, withParent, found)) return 0;
    }
  }
  if (result != nullptr) memcpy(result, found.c_str(), found.size() + 1);
  return 1;
}
