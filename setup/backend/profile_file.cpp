#include "setup/backend/profile_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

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
  if (write == nullptr) write = hooks.write;
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = write(fd, data.data() + done, data.size() - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = ENOSPC;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

bool readAll(int fd, std::string* out) {
  out->clear();
  char buffer[8192];
  off_t at = 0;
  for (;;) {
    ssize_t n = pread(fd, buffer, sizeof buffer, at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    out->append(buffer, static_cast<std::size_t>(n));
    at += n;
  }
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

// The lock of a file is an flock on the file itself: every account that
// may save the file can read it, so every writer shares that lock (a lock
// file beside it could belong to an account others cannot open it as).
// A save replaces the file by rename, so the lock counts only while the
// path still names the file locked; a writer that finds it replaced (or
// removed) locks again. A missing file is made, empty, to be locked: the
// save fills it, and a save that fails or is refused removes it again.
class ProfileLock {
 public:
  bool take(const std::string& file) {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::milliseconds(hooks.lockWaitMilliseconds);
    auto pause = std::chrono::milliseconds(2);
    for (;;) {
      const int flags = O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;
      made_ = false;
      fd_.fd = open(file.c_str(), O_RDONLY | flags);
      if (fd_.fd < 0 && errno == ENOENT) {
        fd_.fd = open(file.c_str(), O_RDWR | O_CREAT | O_EXCL | flags, 0666);
        if (fd_.fd < 0 && errno == EEXIST) continue;  // another writer made it meanwhile
        if (fd_.fd < 0) {
          const int error = errno;
          if (error == EACCES || error == EPERM || error == EROFS)
            failMissing(file, error);
          else
            failErrno(file, error);
          return false;
        }
        made_ = true;
      }
      if (fd_.fd < 0) {
        failErrno(file, errno);
        return false;
      }
      if (fstat(fd_.fd, &locked_) != 0 || !S_ISREG(locked_.st_mode)) {
        fail(file, "not a regular file");
        return false;
      }
      for (;;) {
        if (flock(fd_.fd, LOCK_EX | LOCK_NB) == 0) break;
        if (errno == EINTR) continue;
        if (errno != EWOULDBLOCK) {
          failErrno(file, errno);
          return false;
        }
        // Another writer holds it; its save takes milliseconds.
        if (Clock::now() >= deadline) {
          *addError(kSaveBusy) << file.c_str();
          return false;
        }
        std::this_thread::sleep_for(pause);
        if (pause < std::chrono::milliseconds(50)) pause *= 2;
      }
      if (stillNamed(file)) return true;
      // Replaced or removed while we waited: lock what the path names now.
      close(fd_.release());
    }
  }

  // Whether the path names the file locked.
  bool stillNamed(const std::string& file) const {
    struct stat now{};
    return lstat(file.c_str(), &now) == 0 && now.st_dev == locked_.st_dev && now.st_ino == locked_.st_ino;
  }
  // Whether this lock made the (empty) file.
  bool made() const { return made_; }
  int fd() const { return fd_.fd; }

 private:
  Fd fd_;
  struct stat locked_{};
  bool made_ = false;
};


bool mayWrite(const std::string& path) { return faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) == 0; }

std::string baseOf(const std::string& path) { return path.substr(path.rfind('/') + 1); }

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

// Removes the copies of path that writers killed before their rename left
// behind. Called under the file's lock, so no writer of ours is between
// creating a copy and renaming it; a copy is also only removed when no one
// holds the lock its writer takes on it, and only when it is ours.
void clearStaleCopies(const std::string& path) {
  const std::string base = baseOf(path);
  DIR* dir = opendir(directoryOf(path).c_str());
  if (dir == nullptr) return;
  std::vector<std::string> found;
  while (const dirent* e = readdir(dir))
    if (isCopyName(e->d_name, base)) found.push_back(e->d_name);
  for (const std::string& name : found) {
    Fd copy(openat(dirfd(dir), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st{};
    if (copy.fd < 0 || fstat(copy.fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid()) continue;
    if (flock(copy.fd, LOCK_EX | LOCK_NB) != 0) continue;  // its writer is alive
    unlinkat(dirfd(dir), name.c_str(), 0);
  }
  closedir(dir);
}

// A new file beside path, created without following a link, with the mode
// a new file gets (0666 less the umask), and locked for as long as it is
// open: a copy nobody holds locked is one whose writer is gone.
int createBeside(const std::string& path, std::string* made) {
  std::random_device entropy;
  const std::string dir = directoryOf(path);
  const std::string base = baseOf(path);
  for (int attempt = 0; attempt < 100; ++attempt) {
    char suffix[16];
    std::snprintf(suffix, sizeof suffix, "%08x", static_cast<unsigned>(entropy()));
    *made = dir + "/." + base + "." + suffix;
    int fd = open(made->c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0 && errno == EEXIST) continue;
    // A new file no one else has open: the lock is free.
    if (fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) != 0) {
      const int error = errno;
      close(fd);
      unlink(made->c_str());
      errno = error;
      return -1;
    }
    return fd;
  }
  errno = EEXIST;
  return -1;
}

// Writes text to a new file beside the target, reads it back and renames
// it over. 1 saved, 0 failed (posted), -1 the owner cannot be kept (try
// in place).
int saveByRename(const std::string& path, const std::string& text, const struct stat* old, mode_t mode,
                 bool makePrivate) {
  std::string temp;
  Fd fd(createBeside(path, &temp));
  if (fd.fd < 0) {
    failErrno(path, errno);
    return 0;
  }
  auto discard = [&](int error, bool readBack = false) {
    unlink(temp.c_str());
    if (readBack)
      *addError(kSaveReadBack) << path.c_str();
    else if (error != 0)
      failErrno(path, error);
    return 0;
  };
  if (old != nullptr) {
    if ((old->st_uid != geteuid() || old->st_gid != getegid()) && fchown(fd.fd, old->st_uid, old->st_gid) != 0) {
      unlink(temp.c_str());
      return -1;
    }
    if (fchmod(fd.fd, mode) != 0) return discard(errno);
  } else if (makePrivate) {
    struct stat st{};
    if (fstat(fd.fd, &st) != 0 || fchmod(fd.fd, st.st_mode & 0700) != 0) return discard(errno);
  }
  if (!writeAll(fd.fd, text) || fsync(fd.fd) != 0) return discard(errno);
  std::string back;
  if (!readAll(fd.fd, &back)) return discard(errno);
  if (back != text) return discard(0, true);
  if (close(fd.release()) != 0) return discard(errno);
  if (rename(temp.c_str(), path.c_str()) != 0) return discard(errno);
  Fd dir(open(directoryOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.fd >= 0) fsync(dir.fd);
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
int replaceContents(int fd, const std::string& text, std::size_t size, decltype(FileHooks::write) write = nullptr) {
  const std::string whole = paddedTo(text, size);
  if (!writeAll(fd, whole, write)) return errno;
  if (whole.size() != text.size() && ftruncate(fd, static_cast<off_t>(text.size())) != 0) return errno;
  return 0;
}

// Rewrites the file in place; on a failed write or read-back the old text
// goes back (it fits: the file already holds its blocks).
int saveInPlace(const std::string& path, const std::string& text, const std::string& oldText, bool existed,
                mode_t mode, bool changeMode, bool writesSecret) {
  // A new file is there already, empty: its lock made it.
  Fd fd(open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (fd.fd < 0) {
    failErrno(path, errno);
    return 0;
  }
  struct stat st{};
  if (fstat(fd.fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    fail(path, "not a regular file");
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
  if (!existed && changeMode && fchmod(fd.fd, st.st_mode & 0700) != 0) {
    failErrno(path, errno);
    return 0;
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
  if (!readAll(fd.fd, &back)) return restore(errno);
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
  return readAll(fd.fd, text);
}

namespace {

// The owners of the symbolic links the path's last part leads through
// (none when it is no link). False, with the reason posted, for a chain
// too long to be a file's.
bool linkChain(const std::string& path, std::vector<uid_t>* owners) {
  std::string at = path;
  for (int hop = 0; hop < 40; ++hop) {
    struct stat st{};
    if (lstat(at.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return true;
    owners->push_back(st.st_uid);
    std::vector<char> target(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : PATH_MAX) + 1);
    const ssize_t n = readlink(at.c_str(), target.data(), target.size());
    if (n < 0 || static_cast<std::size_t>(n) >= target.size()) return true;  // changed meanwhile: realpath decides
    const std::string next(target.data(), static_cast<std::size_t>(n));
    at = next[0] == '/' ? next : directoryOf(at) + "/" + next;
  }
  failErrno(path, ELOOP);
  return false;
}

// A link is followed only when it belongs to this account or to the owner
// of the file it leads to (as the kernel follows links in shared
// directories): another account's link could otherwise lead a save into
// any file this account may write.
bool mayFollow(const std::string& path, const std::string& real, const std::vector<uid_t>& owners,
               const ProfileLock& lock) {
  struct stat target{};
  if (fstat(lock.fd(), &target) != 0) {
    failErrno(real, errno);
    return false;
  }
  for (const uid_t owner : owners) {
    if (owner == geteuid() || owner == target.st_uid) continue;
    fail(path, "it is a symbolic link of another account (uid " + std::to_string(owner) + ") to " + real +
                   ", which belongs to neither that account nor this one; the link is not followed");
    return false;
  }
  return true;
}

int saveLocked(const std::string& path, const std::string& real, bool isLink, ProfileLock& lock,
               const ProfileEdit& edit) {
  clearStaleCopies(real);

  // The file is read through the descriptor locked: the file the path names.
  std::string oldText;
  struct stat st{};
  const bool existed = !lock.made();
  if (existed) {
    if (fstat(lock.fd(), &st) != 0) {
      failErrno(real, errno);
      return 0;
    }
    if (!readAll(lock.fd(), &oldText)) {
      failErrno(real, errno);
      return 0;
    }
  }
  ProfileText text(oldText);
  SaveMode wanted;
  if (edit(text, wanted) != 0) return 0;
  const std::string newText = text.text();

  const mode_t oldMode = existed ? (st.st_mode & 07777) : 0;
  // A link's target keeps its mode (it may be shared, or not ours to
  // narrow): a secret is not written where others may read it.
  if (isLink && wanted.writesSecret && (oldMode & 077) != 0) {
    *addError(kSaveExposed) << path.c_str() << real.c_str();
    return 0;
  }
  const bool changeMode = wanted.makePrivate && !isLink;
  const mode_t mode = changeMode ? (oldMode & ~static_cast<mode_t>(077)) : oldMode;
  if (existed && newText == oldText && mode == oldMode) return 1;

  // A file its mode keeps us from writing is refused, as unixODBC's own
  // write of it would be.
  // The reason names what keeps it (a read-only file system, the mode).
  if (existed && !mayWrite(real)) {
    failErrno(real, errno);
    return 0;
  }
  const std::string dir = directoryOf(real);
  const bool dirWritable = mayWrite(dir);
  if (!existed && !dirWritable) {
    failMissing(real, errno);
    return 0;
  }
  if (!hooks.inPlace && dirWritable) {
    int done = saveByRename(real, newText, existed ? &st : nullptr, mode, changeMode);
    if (done >= 0) return done;
  }
  return saveInPlace(real, newText, oldText, existed, mode, changeMode, wanted.writesSecret);
}

}  // namespace

int editProfileFile(const std::string& path, const ProfileEdit& edit) {
  // A link is written where it points; its mode is left alone.
  std::vector<uid_t> linkOwners;
  if (!linkChain(path, &linkOwners)) return 0;
  const bool isLink = !linkOwners.empty();
  std::string real = path;
  if (isLink) {
    char* resolved = realpath(path.c_str(), nullptr);
    if (resolved == nullptr) {
      failErrno(path, errno);
      return 0;
    }
    real = resolved;
    std::free(resolved);
  }

  ProfileLock lock;
  if (!lock.take(real)) return 0;
  // Whose links are followed is decided on the file locked, the one that
  // would be written.
  if (isLink && !mayFollow(path, real, linkOwners, lock)) {
    if (lock.made() && lock.stillNamed(real)) unlink(real.c_str());
    return 0;
  }
  const int done = saveLocked(path, real, isLink, lock, edit);
  // The empty file made to be locked goes again when nothing was saved in
  // it (still under the lock: no other writer has it).
  if (done != 1 && lock.made() && lock.stillNamed(real)) unlink(real.c_str());
  return done;
}

}  // namespace setupprofile
