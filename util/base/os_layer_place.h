// Where the package writes a file: the file's directory opened by
// descriptor and the file's name in it. Every writer of files (setup
// saves with their copies and locks, trace files) finds its place here,
// then creates, opens, renames and removes relative to that descriptor:
// a directory renamed or swapped for a link meanwhile cannot lead it
// elsewhere.
//
// The path is walked one component at a time, each opened without
// following a link; links are read and followed by hand. A link is
// trusted only when no other account can change where it leads: it
// belongs to the caller or to root, and so does the directory it stands
// in, which no other account may write (or which is sticky, so that only
// an entry's owner may move it). Both are checked on the descriptor the
// link is read through. An untrusted link in the directory part is
// refused. In the last part, with followLastLink, it is followed, and the
// accounts that could set it are handed back: the caller follows it only
// into a file of theirs. Without followLastLink the last part is handed
// back as it stands (the caller opens it without following a link).
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

struct BosPlace {
  // The directory, opened for reading (-1 until found; closed with the
  // place).
  int dir = -1;
  // The file's name in it.
  std::string base;
  // The file as reached (links followed): the path as given unless its
  // last part led through a link.
  std::string shown;
  // The last part led through a link.
  bool isLink = false;
  // Accounts (other than the caller and root) that could set where a
  // link of the last part leads: its owner, or the owner of its directory.
  std::vector<uid_t> linkSetters;
  // A link of the last part stands in a directory that every account may
  // change (not sticky): its directory, named; such a link leads nowhere.
  std::string openLinkDir;

  BosPlace() = default;
  BosPlace(const BosPlace&) = delete;
  BosPlace& operator=(const BosPlace&) = delete;
  ~BosPlace();
};

// 1 found; 0 refused or failed: *named is the path or link to name and
// *why the reason, in words.
int bosOpenPlace(const std::string& path, bool followLastLink, BosPlace* place, std::string* named,
                 std::string* why);

// The caller and root: the accounts whose files and links the caller
// relies on.
bool bosTrustedOwner(uid_t owner);

// The mode a new file gets: 0666 less the umask (read without changing
// it).
mode_t bosNewFileMode();

// The system's text for an error number.
std::string bosErrorText(int error);

// A positional write: pwrite(2) or a stand-in with its contract.
using BosPositionalWrite = ssize_t (*)(int fd, const void* data, std::size_t size, off_t offset);

// Reads the whole file from its start into *out (replacing it), whatever
// the descriptor's offset; false with errno set on failure.
bool bosReadWhole(int fd, std::string* out);

// Writes text from the file's start through write (pwrite when null),
// retrying short writes and EINTR; false with errno set (ENOSPC for a
// write that makes no progress).
bool bosWriteWhole(int fd, const std::string& text, BosPositionalWrite write = nullptr);

// Rewrites the file at path (found as bosOpenPlace finds it, a link of
// the last part followed only into a file of the accounts that could set
// it) under an exclusive lock: flock on the file itself, a missing file
// made for it 0600 without following a link (and removed again when
// nothing is saved). edit gets the file's text (empty for a new one) and
// changes it; false keeps the file as it was. The new text goes to a copy
// beside the file, born 0600, given the file's owner and mode before its
// first byte (a new file stays 0600), synced, and renamed over the file
// within the directory's descriptor: never written in place. 1 saved (or
// nothing changed), 0 refused or failed with *why naming the file.
int bosEditFile(const std::string& path, const std::function<bool(std::string& text)>& edit, std::string* why);
