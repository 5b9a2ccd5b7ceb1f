// Saving an odbc.ini-style file whole, under a lock, so that a save never
// leaves a cut file and two of our writers never lose each other's work.
//
// editProfileFile takes an exclusive lock (flock on the file itself, which
// every account that may save it can open; a missing file is made empty
// for it, without following a link, and removed again when nothing is
// saved), reads the file, lets the caller's edit change the text, and
// writes the result: to a new file in
// the same directory that is read back, compared and only then renamed
// over the old one. Where that cannot keep the file's owner (or the
// directory cannot be written) the file is rewritten in place, and put
// back as it was when writing or reading back fails. Either way a failed
// save leaves the file as it was and says why.
//
// The file's directory is opened once, one component at a time without
// following a link (util's bosOpenPlace), and every step of the save goes
// through that descriptor: a directory swapped meanwhile cannot redirect
// it. A link is followed only when no other account can set it (it and
// the directory it stands in are the caller's or root's, the directory
// not writable by others or sticky); another such link is refused in the
// directory part, and in the last part followed only into a file of the
// account that could set it, and only into a regular file; a refusal
// names the link.
//
// The copy beside the file and a file made for the lock are born 0600 and
// get their owner and mode before their first byte. A secret is never
// written in place into a file group or other may read.
//
// Modes: a file that exists keeps its mode; a private save only takes the
// group and other bits away, never adds one. A file reached through a
// symbolic link is written where the link points (as unixODBC writes it),
// but its mode is never changed: a save that writes a secret there while
// group or other may read it is refused. A secret is never written into a
// file of another account's (root's saves included). A file that is not
// writable (as its mode says) is refused, as unixODBC's own write would
// fail.
//
// In place, the write is done by a helper process that outlives a killed
// writer and holds the lock until it is done.
//
// The copy a save writes beside the file is named ".<name>.<8 hex digits>"
// and locked while written. A writer killed before the rename leaves it
// behind; the next save, holding the file's lock, removes such copies
// whose writer is gone.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>

#include "setup/backend/profile_text.h"

namespace setupprofile {

// The errors a save posts (texts in the utility library's catalog).
inline constexpr unsigned short kSaveFailed = 7459;  // %s1 file, %s2 the reason
inline constexpr unsigned short kSaveBusy = 7460;    // %s1 file
inline constexpr unsigned short kSaveReadBack = 7461;  // %s1 file
inline constexpr unsigned short kSaveExposed = 7464;   // %s1 the link, %s2 its target
inline constexpr unsigned short kSaveExposedMode = 7465;  // %s1 file, %s2 why its mode stays

// Fault hooks for the tests; the defaults are the system's.
struct FileHooks {
  // pwrite(2): bytes written, or -1 with errno set.
  ssize_t (*write)(int fd, const void* data, std::size_t size, off_t offset);
  // Rewrite in place even where a rename could be used.
  bool inPlace;
  // How long to wait for another writer's lock.
  int lockWaitMilliseconds;
};
FileHooks& fileHooks();
const FileHooks& defaultFileHooks();

// What a save asks of the file's access.
struct SaveMode {
  // Group and other lose their access (the file holds a secret).
  bool makePrivate = false;
  // The save writes a secret: refused where the file cannot be made
  // private and group or other may read it.
  bool writesSecret = false;
  // The save writes a secret, into any file (the machine's shared system
  // file too): refused in a file of another account's, root's saves
  // included.
  bool writesAnySecret = false;
};

// The edit: 0 to save the text as it leaves it, non-zero to refuse (after
// posting why).
using ProfileEdit = std::function<int(ProfileText& text, SaveMode& mode)>;

// 1 saved (or nothing changed), 0 refused or failed with the reason posted
// and the file as it was.
int editProfileFile(const std::string& path, const ProfileEdit& edit);

// Reads a file for looking only (no lock): false when it exists but
// cannot be read; a missing file reads as empty.
bool readProfileFile(const std::string& path, std::string* text);

}  // namespace setupprofile
