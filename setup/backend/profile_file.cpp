#include "setup/backend/profile_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include "util/base/os_layer_place.h"
#include "util/base/wy_error.h"

namespace setupprofile {

namespace {

ssize_t systemWrite(int fd, const void* data, std::size_t size, off_t offset) {
  return pwrite(fd, data, size, offset);
}

const FileHooks kDefaultHooks = {systemWrite, false, 30000};
FileHooks hooks = kDefaultHooks;

std::string reasonOf(int error) {
  char buffer[256] = {};
  // The GNU strerror_r returns the text, which need not be the buffer.
  return strerror_r(error, buffer, sizeof buffer);
}

void fail(const std::string& path, const std::string& reason) {
  *addError(kSaveFailed) << path.c_str() << reason.c_str();
}
void failErrno(const std::string& path, int error) { fail(path, reasonOf(error)); }

// Closes a descriptor when it goes out of scope.
struct Fd {
  int fd = -1;
  explicit Fd(int f = -1) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) close(fd);
  }
  int release() {
    int f = fd;
    fd = -1;
    return f;
  }
};

// Writes data from the file's start through `write` (the tests' hook by
// default).
bool writeAll(int fd, const std::string& data, decltype(FileHooks::write) write = nullptr) {
  return bosWriteWhole(fd, data, write == nullptr ? hooks.write : write);
}

std::string directoryOf(const std::string& path) {
  std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// A file that is missing where it cannot be made: says so, with what keeps
// its directory from being written.
void failMissing(const std::string& file, int error) {
  fail(file, "it does not exist, and its directory " + directoryOf(file) + " cannot be written (" +
                 reasonOf(error) + ")");
}

// Where a save works: its directory, opened once by descriptor, and the
// file's name in it (util's file layer). Every later step (lock, read,
// copy, rename, in-place write) goes through that descriptor, so a
// directory renamed or swapped for a link meanwhile cannot lead the save
// anywhere else; a link of the last part is followed only into a file of
// the accounts that could set it (checked on the file locked).
using Place = BosPlace;

// 1 done, 0 refused or failed (posted, naming the path or the link).
int openPlace(const std::string& path, Place* place) {
  std::string named, why;
  if (bosOpenPlace(path, true, place, &named, &why) == 1) return 1;
  fail(named, why);
  return 0;
}

// The lock of a file is an flock on the file itself: every account that
// may save the file can read it, so every writer shares that lock (a lock
// file beside it could belong to an account others cannot open it as).
// Any account that may read the file can take it too (flock, and a read
// lock of fcntl, need no write access), so a reader holding it makes a
// save wait and then fail as busy (7460) after lockWaitMilliseconds; a
// file others may read can be kept from being saved that way, never
// changed. A save replaces the file by rename, so the lock counts only
// while the name in the directory still names the file locked; a writer
// that finds it replaced (or removed) locks again. A missing file is made,
// empty, to be locked: the save fills it, and a save that fails or is
// refused removes it again.
class ProfileLock {
 public:
  // 1 locked, 0 failed (posted), -1 the name became a link meanwhile
  // (resolve again).
  int take(const Place& place) {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::milliseconds(hooks.lockWaitMilliseconds);
    auto pause = std::chrono::milliseconds(2);
    const std::string& file = place.shown;
    const char* name = place.base.c_str();
    for (;;) {
      const int flags = O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;
      made_ = false;
      fd_.fd = openat(place.dir, name, O_RDONLY | flags);
      if (fd_.fd < 0 && errno == ENOENT) {
        // Born private: the save may fill it with a secret in place, and a
        // descriptor opened now would read it later. Its final mode is set
        // before its first byte.
        fd_.fd = openat(place.dir, name, O_RDWR | O_CREAT | O_EXCL | flags, 0600);
        if (fd_.fd < 0 && errno == EEXIST) continue;  // another writer made it meanwhile
        if (fd_.fd < 0) {
          const int error = errno;
          if (error == ELOOP) return -1;
          if (error == EACCES || error == EPERM || error == EROFS)
            failMissing(file, error);
          else
            failErrno(file, error);
          return 0;
        }
        made_ = true;
      }
      if (fd_.fd < 0) {
        if (errno == ELOOP) return -1;
        failErrno(file, errno);
        return 0;
      }
      if (fstat(fd_.fd, &locked_) != 0 || !S_ISREG(locked_.st_mode)) {
        fail(file, "not a regular file");
        return 0;
      }
      for (;;) {
        if (flock(fd_.fd, LOCK_EX | LOCK_NB) == 0) break;
        if (errno == EINTR) continue;
        if (errno != EWOULDBLOCK) {
          failErrno(file, errno);
          return 0;
        }
        // Another writer holds it; its save takes milliseconds.
        if (Clock::now() >= deadline) {
          *addError(kSaveBusy) << file.c_str();
          return 0;
        }
        std::this_thread::sleep_for(pause);
        if (pause < std::chrono::milliseconds(50)) pause *= 2;
      }
      if (stillNamed(place)) return 1;
      // Replaced or removed while we waited: lock what the name names now.
      close(fd_.release());
    }
  }

  // Whether the name in the directory names the file locked.
  bool stillNamed(const Place& place) const {
    struct stat now{};
    return fstatat(place.dir, place.base.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 &&
           now.st_dev == locked_.st_dev && now.st_ino == locked_.st_ino;
  }
  // Whether this lock made the (empty) file.
  bool made() const { return made_; }
  int fd() const { return fd_.fd; }
  const struct stat& locked() const { return locked_; }

 private:
  Fd fd_;
  struct stat locked_{};
  bool made_ = false;
};

// Whether this account may write the entry (the file, or "." for the
// directory itself), as its mode and the file system say.
bool mayWrite(const Place& place, const char* name) {
  return faccessat(place.dir, name, W_OK, AT_EACCESS) == 0;
}

// Whether a directory entry is one of the copies a save of the file named
// base writes beside it: "." base "." and eight lower-case hex digits.
bool isCopyName(const char* entry, const std::string& base) {
  const std::size_t length = std::strlen(entry);
  if (length != base.size() + 10 || entry[0] != '.' || base.compare(0, base.size(), entry + 1, base.size()) != 0 ||
      entry[base.size() + 1] != '.')
    return false;
  for (const char* c = entry + base.size() + 2; *c; ++c)
    if (!((*c >= '0' && *c <= '9') || (*c >= 'a' && *c <= 'f'))) return false;
  return true;
}

// Removes the copies of the file that writers killed before their rename
// left behind. Called under the file's lock, so no writer of ours is
// between creating a copy and renaming it; a copy is also only removed
// when no one holds the lock its writer takes on it, and only when it is
// ours.
void clearStaleCopies(const Place& place) {
  const int listing = openat(place.dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listing < 0) return;
  DIR* dir = fdopendir(listing);
  if (dir == nullptr) {
    close(listing);
    return;
  }
  std::vector<std::string> found;
  while (const dirent* e = readdir(dir))
    if (isCopyName(e->d_name, place.base)) found.push_back(e->d_name);
  closedir(dir);
  for (const std::string& name : found) {
    Fd copy(openat(place.dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st{};
    if (copy.fd < 0 || fstat(copy.fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid()) continue;
    if (flock(copy.fd, LOCK_EX | LOCK_NB) != 0) continue;  // its writer is alive
    unlinkat(place.dir, name.c_str(), 0);
  }
}

// A new file beside the target, created in its directory without
// following a link, born 0600 (no other account can open it before its
// owner and mode are final: a descriptor opened in that moment would read
// whatever is written later), and locked for as long as it is open: a copy
// nobody holds locked is one whose writer is gone.
int createBeside(const Place& place, std::string* made) {
  std::random_device entropy;
  for (int attempt = 0; attempt < 100; ++attempt) {
    char suffix[16];
    std::snprintf(suffix, sizeof suffix, "%08x", static_cast<unsigned>(entropy()));
    *made = "." + place.base + "." + suffix;
    int fd = openat(place.dir, made->c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && errno == EEXIST) continue;
    // A new file no one else has open: the lock is free.
    if (fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) != 0) {
      const int error = errno;
      close(fd);
      unlinkat(place.dir, made->c_str(), 0);
      errno = error;
      return -1;
    }
    return fd;
  }
  errno = EEXIST;
  return -1;
}

// Writes text to a new file beside the target, reads it back and renames
// it over, within the directory opened. 1 saved, 0 failed (posted), -1 the
// owner cannot be kept (try in place).
int saveByRename(const Place& place, const std::string& text, const struct stat* old, mode_t mode,
                 bool makePrivate) {
  const std::string& path = place.shown;
  std::string temp;
  Fd fd(createBeside(place, &temp));
  if (fd.fd < 0) {
    failErrno(path, errno);
    return 0;
  }
  auto discard = [&](int error, bool readBack = false) {
    unlinkat(place.dir, temp.c_str(), 0);
    if (readBack)
      *addError(kSaveReadBack) << path.c_str();
    else if (error != 0)
      failErrno(path, error);
    return 0;
  };
  // Owner first, then the mode (widened from 0600 only now), and only then
  // the first byte.
  if (old != nullptr) {
    if ((old->st_uid != geteuid() || old->st_gid != getegid()) && fchown(fd.fd, old->st_uid, old->st_gid) != 0) {
      unlinkat(place.dir, temp.c_str(), 0);
      return -1;
    }
    if (fchmod(fd.fd, mode) != 0) return discard(errno);
  } else {
    const mode_t fresh = bosNewFileMode();
    if (fchmod(fd.fd, makePrivate ? (fresh & 0700) : fresh) != 0) return discard(errno);
  }
  if (!writeAll(fd.fd, text) || fsync(fd.fd) != 0) return discard(errno);
  std::string back;
  if (!bosReadWhole(fd.fd, &back)) return discard(errno);
  if (back != text) return discard(0, true);
  if (close(fd.release()) != 0) return discard(errno);
  if (renameat(place.dir, temp.c_str(), place.dir, place.base.c_str()) != 0) return discard(errno);
  fsync(place.dir);
  return 1;
}

// The text filled up to size bytes with a comment line (or an empty line
// where only one byte is left): written over a longer file, it reads as
// the text alone until the file is cut to the text's length.
std::string paddedTo(std::string text, std::size_t size) {
  if (text.size() >= size) return text;
  if (!text.empty() && text.back() != '\n') text += '\n';
  if (const std::size_t from = text.size(); from < size) {
    text.resize(size, ' ');
    text[from] = '#';
    text.back() = '\n';
  }
  return text;
}

// Puts text in place of a file of `size` bytes so that at every instant
// the file reads as its old text or as this one: the text (padded with a
// comment to the file's length when shorter) goes in one write, and only
// then is the file cut to its length. 0 done, else the errno.
int replaceWith(int fd, const std::string& whole, std::size_t length, decltype(FileHooks::write) write) {
  if (!writeAll(fd, whole, write)) return errno;
  if (whole.size() != length && ftruncate(fd, static_cast<off_t>(length)) != 0) return errno;
  if (fsync(fd) != 0) return errno;
  return 0;
}

// The same, done by a process of its own that outlives this one: one
// write of a large text is not one step (the kernel copies it in parts and
// a killed writer stops between two), so a writer killed during it would
// leave the new text's start before the old text's tail. The helper
// leaves this process's session and holds every signal it may hold off;
// it inherits the descriptor, and with it the save's lock, until it is
// done. Only the helper killed itself (or the machine stopping) can cut
// the write. 0 done, else the errno.
int replaceContents(int fd, const std::string& text, std::size_t size, decltype(FileHooks::write) write = nullptr) {
  const std::string whole = paddedTo(text, size);
  int result[2];
  if (pipe2(result, O_CLOEXEC) != 0) return replaceWith(fd, whole, text.size(), write);
  const pid_t helper = fork();
  if (helper < 0) {
    close(result[0]);
    close(result[1]);
    return replaceWith(fd, whole, text.size(), write);
  }
  if (helper == 0) {
    // Only calls safe after a fork in a threaded program from here on.
    sigset_t all;
    sigfillset(&all);
    sigprocmask(SIG_BLOCK, &all, nullptr);
    setsid();
    close(result[0]);
    const int error = replaceWith(fd, whole, text.size(), write);
    ssize_t ignored = ::write(result[1], &error, sizeof error);
    (void)ignored;
    _exit(0);
  }
  close(result[1]);
  int error = EIO;
  ssize_t n;
  do {
    n = read(result[0], &error, sizeof error);
  } while (n < 0 && errno == EINTR);
  if (n != static_cast<ssize_t>(sizeof error)) error = EIO;
  close(result[0]);
  while (waitpid(helper, nullptr, 0) < 0 && errno == EINTR) {
  }
  return error;
}

// Rewrites the file in place; on a failed write or read-back the old text
// goes back (it fits: the file already holds its blocks).
int saveInPlace(const Place& place, const ProfileLock& lock, const std::string& text, const std::string& oldText,
                bool existed, mode_t mode, bool changeMode, bool writesSecret) {
  const std::string& path = place.shown;
  // A new file is there already, empty: its lock made it. The file written
  // is the one locked.
  Fd fd(openat(place.dir, place.base.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (fd.fd < 0) {
    failErrno(path, errno);
    return 0;
  }
  struct stat st{};
  if (fstat(fd.fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_dev != lock.locked().st_dev ||
      st.st_ino != lock.locked().st_ino) {
    fail(path, "not a regular file");
    return 0;
  }
  // A new secret is never written in place into a file others could
  // read: narrowing its mode now does not close what they opened before,
  // and through that they would read the new text.
  if (existed && writesSecret && (st.st_mode & 044) != 0) {
    *addError(kSaveExposedMode) << path.c_str()
                                << "it is rewritten in place, where what other accounts opened before stays open";
    return 0;
  }
  // Access is taken away before a secret is written, never given. Where
  // it cannot be (the file is another account's), a new secret is not
  // written into a file others may read.
  if (existed && changeMode && fchmod(fd.fd, mode) != 0 && writesSecret && (st.st_mode & 077) != 0) {
    const std::string why = st.st_uid != geteuid() ? "it belongs to another account" : reasonOf(errno);
    *addError(kSaveExposedMode) << path.c_str() << why.c_str();
    return 0;
  }
  // A new file was made 0600 by its lock: its mode is final before its
  // first byte.
  if (!existed) {
    const mode_t fresh = bosNewFileMode();
    if (fchmod(fd.fd, changeMode ? (fresh & 0700) : fresh) != 0) {
      failErrno(path, errno);
      return 0;
    }
  }
  auto restore = [&](int error, bool readBack = false) {
    if (existed) {
      // The old text fits in the blocks the file already holds: putting it
      // back needs no new space.
      struct stat now{};
      const std::size_t size = fstat(fd.fd, &now) == 0 ? static_cast<std::size_t>(now.st_size) : oldText.size();
      if (replaceContents(fd.fd, oldText, size, systemWrite) == 0) fsync(fd.fd);
    }
    // A new file is removed by the save that made it.
    if (readBack)
      *addError(kSaveReadBack) << path.c_str();
    else
      failErrno(path, error);
    return 0;
  };
  if (int error = replaceContents(fd.fd, text, static_cast<std::size_t>(st.st_size)); error != 0)
    return restore(error);
  if (fsync(fd.fd) != 0) return restore(errno);
  std::string back;
  if (!bosReadWhole(fd.fd, &back)) return restore(errno);
  if (back != text) return restore(0, true);
  return 1;
}

}  // namespace

FileHooks& fileHooks() { return hooks; }
const FileHooks& defaultFileHooks() { return kDefaultHooks; }

bool readProfileFile(const std::string& path, std::string* text) {
  text->clear();
  Fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.fd < 0) return errno == ENOENT;
  struct stat st{};
  if (fstat(fd.fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
  return bosReadWhole(fd.fd, text);
}

namespace {

// A link of another account is followed only into a file of that account
// (as the kernel follows links in shared directories): the account could
// otherwise lead a save into any file this account may write.
bool mayFollow(const std::string& path, const Place& place, const ProfileLock& lock) {
  if (!place.openLinkDir.empty()) {
    fail(path, "it is a symbolic link in " + place.openLinkDir +
                   ", a directory other accounts may change, which could make it lead anywhere; the link is not "
                   "followed");
    return false;
  }
  const uid_t fileOwner = lock.locked().st_uid;
  for (const uid_t owner : place.linkSetters) {
    if (owner == fileOwner) continue;
    fail(path, "it is a symbolic link of another account (uid " + std::to_string(owner) + ") to " + place.shown +
                   ", which belongs to neither that account nor this one (nor root); the link is not followed");
    return false;
  }
  return true;
}

int saveLocked(const std::string& path, const Place& place, ProfileLock& lock, const ProfileEdit& edit) {
  const std::string& real = place.shown;
  clearStaleCopies(place);

  // The file is read through the descriptor locked: the file the name names.
  std::string oldText;
  const struct stat& st = lock.locked();
  const bool existed = !lock.made();
  if (existed && !bosReadWhole(lock.fd(), &oldText)) {
    failErrno(real, errno);
    return 0;
  }
  ProfileText text(oldText);
  SaveMode wanted;
  if (edit(text, wanted) != 0) return 0;
  const std::string newText = text.text();

  const mode_t oldMode = existed ? (st.st_mode & 07777) : 0;
  // A secret goes only into a file of this account's, root's saves
  // included: the owner of the file reads it whatever its mode.
  if ((wanted.writesSecret || wanted.writesAnySecret) && st.st_uid != geteuid()) {
    *addError(kSaveExposedMode) << real.c_str() << "it belongs to another account";
    return 0;
  }
  // A link's target keeps its mode (it may be shared, or not ours to
  // narrow): a secret is not written where others may read it.
  if (place.isLink && wanted.writesSecret && (oldMode & 077) != 0) {
    *addError(kSaveExposed) << path.c_str() << real.c_str();
    return 0;
  }
  const bool changeMode = wanted.makePrivate && !place.isLink;
  const mode_t mode = changeMode ? (oldMode & ~static_cast<mode_t>(077)) : oldMode;
  if (existed && newText == oldText && mode == oldMode) return 1;

  // A file its mode keeps us from writing is refused, as unixODBC's own
  // write of it would be.
  // The reason names what keeps it (a read-only file system, the mode).
  if (existed && !mayWrite(place, place.base.c_str())) {
    failErrno(real, errno);
    return 0;
  }
  const bool dirWritable = mayWrite(place, ".");
  if (!existed && !dirWritable) {
    failMissing(real, errno);
    return 0;
  }
  if (!hooks.inPlace && dirWritable) {
    int done = saveByRename(place, newText, existed ? &st : nullptr, mode, changeMode);
    if (done >= 0) return done;
  }
  return saveInPlace(place, lock, newText, oldText, existed, mode, changeMode, wanted.writesSecret);
}

}  // namespace

int editProfileFile(const std::string& path, const ProfileEdit& edit) {
  // A name that turns into a link between being looked at and being
  // opened is looked at again (a bounded number of times).
  for (int attempt = 0; attempt < 40; ++attempt) {
    Place place;
    if (!openPlace(path, &place)) return 0;
    ProfileLock lock;
    const int taken = lock.take(place);
    if (taken < 0) continue;
    if (taken == 0) return 0;
    // Whose links are followed is decided on the file locked, the one that
    // would be written.
    if (!mayFollow(path, place, lock)) {
      if (lock.made() && lock.stillNamed(place)) unlinkat(place.dir, place.base.c_str(), 0);
      return 0;
    }
    const int done = saveLocked(path, place, lock, edit);
    // The empty file made to be locked goes again when nothing was saved in
    // it (still under the lock: no other writer has it).
    if (done != 1 && lock.made() && lock.stillNamed(place)) unlinkat(place.dir, place.base.c_str(), 0);
    return done;
  }
  failErrno(path, ELOOP);
  return 0;
}
}  // namespace setupprofile
