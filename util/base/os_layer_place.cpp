#include "util/base/os_layer_place.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <random>
#include <utility>

namespace {

// Who, besides the caller and root, can replace an entry of a directory
// (rename another over it, swap it with RENAME_EXCHANGE): nobody when the
// directory is the caller's or root's and either no one else may write it
// or it is sticky (only an entry's owner, the directory's owner and root
// may then move an entry); its owner when that is another account; every
// account when others may write it otherwise.
enum class Replacers { None, Owner, Anyone };
Replacers replacersOf(const struct stat& dir) {
  if (!bosTrustedOwner(dir.st_uid)) return Replacers::Owner;
  if ((dir.st_mode & 022) == 0 || (dir.st_mode & S_ISVTX) != 0) return Replacers::None;
  return Replacers::Anyone;
}

void swapIn(int* dir, int fd) {
  std::swap(*dir, fd);
  if (fd >= 0) close(fd);
}

}  // namespace

BosPlace::~BosPlace() {
  if (dir >= 0) close(dir);
}

bool bosTrustedOwner(uid_t owner) { return owner == geteuid() || owner == 0; }

mode_t bosNewFileMode() {
  mode_t mask = 022;
  if (FILE* status = std::fopen("/proc/self/status", "re")) {
    char line[256];
    while (std::fgets(line, sizeof line, status) != nullptr) {
      unsigned value = 0;
      if (std::sscanf(line, "Umask: %o", &value) == 1) {
        mask = static_cast<mode_t>(value & 0777);
        break;
      }
    }
    std::fclose(status);
  }
  return 0666 & ~mask;
}

std::string bosErrorText(int error) {
  char buffer[256] = {};
  // The GNU strerror_r returns the text, which need not be the buffer.
  return strerror_r(error, buffer, sizeof buffer);
}

int bosOpenPlace(const std::string& path, bool followLastLink, BosPlace* place, std::string* named,
                 std::string* why) {
  *named = path;
  const auto failErrno = [&](int error) {
    *why = bosErrorText(error);
    return 0;
  };
  if (path.empty()) return failErrno(ENOENT);
  // What is left to walk, first part at the back.
  std::vector<std::string> left;
  const auto push = [&left](const std::string& text) {
    std::vector<std::string> parts;
    std::size_t at = 0;
    while (at <= text.size()) {
      std::size_t slash = text.find('/', at);
      if (slash == std::string::npos) slash = text.size();
      parts.push_back(text.substr(at, slash - at));
      at = slash + 1;
    }
    for (auto it = parts.rbegin(); it != parts.rend(); ++it) left.push_back(*it);
  };
  std::string shown;
  const auto start = [&](const std::string& from) -> bool {
    const bool absolute = !from.empty() && from[0] == '/';
    const int root = open(absolute ? "/" : ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (root < 0) return false;
    swapIn(&place->dir, root);
    if (absolute) shown.clear();
    return true;
  };
  {
    char cwd[PATH_MAX];
    shown = path[0] == '/' || getcwd(cwd, sizeof cwd) == nullptr ? std::string() : std::string(cwd);
    if (shown == "/") shown.clear();
  }
  if (!start(path)) return failErrno(errno);
  push(path);
  int links = 0;
  while (!left.empty()) {
    const std::string part = left.back();
    const bool last = left.size() == 1;
    if (part.empty() || part == ".") {
      left.pop_back();
      if (last) {
        *why = "not a regular file";
        return 0;
      }
      continue;
    }
    struct stat st{};
    if (part == "..") {
      if (last) {
        *why = "not a regular file";
        return 0;
      }
      const int up = openat(place->dir, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (up < 0) return failErrno(errno);
      swapIn(&place->dir, up);
      left.pop_back();
      const std::size_t slash = shown.rfind('/');
      shown = slash == std::string::npos ? std::string() : shown.substr(0, slash);
      continue;
    }
    const bool exists = fstatat(place->dir, part.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    if (!exists && !(last && errno == ENOENT)) return failErrno(errno);
    if (exists && S_ISLNK(st.st_mode) && !(last && !followLastLink)) {
      const std::string link = shown + "/" + part;
      if (++links > 40) return failErrno(ELOOP);
      // The directory the link is read from, through the same descriptor:
      // an account that may replace its entries could swap this link for
      // one of its own between this look and the read below.
      struct stat in{};
      if (fstat(place->dir, &in) != 0) return failErrno(errno);
      const Replacers replacers = replacersOf(in);
      if (!bosTrustedOwner(st.st_uid)) {
        if (!last) {
          *named = link;
          *why = "it is a symbolic link of another account (uid " + std::to_string(st.st_uid) +
                 ") in the directory part of " + path +
                 ", which that account could make lead anywhere; the link is not followed";
          return 0;
        }
        place->linkSetters.push_back(st.st_uid);
      }
      if (replacers != Replacers::None) {
        const std::string where = shown.empty() ? "/" : shown;
        if (!last) {
          *named = link;
          *why = "it is a symbolic link in the directory part of " + path + ", and its directory " + where +
                 (replacers == Replacers::Owner ? " belongs to another account (uid " + std::to_string(in.st_uid) + ")"
                                                : " may be changed by other accounts") +
                 ", which could make it lead anywhere; the link is not followed";
          return 0;
        }
        if (replacers == Replacers::Owner)
          place->linkSetters.push_back(in.st_uid);
        else
          place->openLinkDir = where;
      }
      if (last) place->isLink = true;
      std::vector<char> target(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : PATH_MAX) + 2);
      const ssize_t n = readlinkat(place->dir, part.c_str(), target.data(), target.size());
      if (n < 0 || static_cast<std::size_t>(n) >= target.size() - 1) continue;  // changed meanwhile: look again
      const std::string next(target.data(), static_cast<std::size_t>(n));
      left.pop_back();
      if (next[0] == '/' && !start(next)) return failErrno(errno);
      push(next);
      continue;
    }
    if (last) {
      // The file itself (or the name a new one gets): opened by the
      // caller, relative to the directory, without following a link.
      place->base = part;
      place->shown = place->isLink ? shown + "/" + part : path;
      return 1;
    }
    if (!S_ISDIR(st.st_mode)) return failErrno(ENOTDIR);
    const int down = openat(place->dir, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (down < 0) {
      // Replaced by a link (or something else) since it was looked at:
      // look again.
      if ((errno == ELOOP || errno == ENOTDIR || errno == ENOENT) && ++links <= 40) continue;
      return failErrno(errno);
    }
    swapIn(&place->dir, down);
    left.pop_back();
    shown += "/" + part;
  }
  *why = "not a regular file";
  return 0;
}

namespace {

// Closes a descriptor when it goes out of scope.
struct Held {
  int fd = -1;
  explicit Held(int f) : fd(f) {}
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;
  ~Held() {
    if (fd >= 0) close(fd);
  }
};


}  // namespace

int bosEditFile(const std::string& path, const std::function<bool(std::string& text)>& edit, std::string* why) {
  for (int attempt = 0; attempt < 40; ++attempt) {
    BosPlace place;
    std::string named, reason;
    const auto refuse = [&](const std::string& who, const std::string& text) {
      *why = who + ": " + text;
      return 0;
    };
    if (bosOpenPlace(path, true, &place, &named, &reason) != 1) return refuse(named, reason);
    const std::string& file = place.shown;
    const char* base = place.base.c_str();
    bool made = false;
    int opened = openat(place.dir, base, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (opened < 0 && errno == ENOENT) {
      // A link to a missing file is not followed to make one.
      if (place.isLink) return refuse(path, "it is a symbolic link to " + file + ", which does not exist");
      opened = openat(place.dir, base, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
      if (opened < 0 && errno == EEXIST) continue;  // made meanwhile
      made = opened >= 0;
    }
    if (opened < 0) {
      if (errno == ELOOP) continue;  // became a link meanwhile: look again
      return refuse(file, bosErrorText(errno));
    }
    Held fd(opened);
    struct stat st{};
    if (fstat(fd.fd, &st) != 0 || !S_ISREG(st.st_mode)) return refuse(file, "not a regular file");
    int locked;
    do {
      locked = flock(fd.fd, LOCK_EX);
    } while (locked != 0 && errno == EINTR);
    if (locked != 0) return refuse(file, bosErrorText(errno));
    struct stat now{};
    if (fstatat(place.dir, base, &now, AT_SYMLINK_NOFOLLOW) != 0 || now.st_dev != st.st_dev ||
        now.st_ino != st.st_ino)
      continue;  // replaced while we waited: lock what the name names now
    // From here the name is ours under the lock: a file made for it goes
    // again when nothing is saved.
    const auto dropMade = [&] {
      if (made) unlinkat(place.dir, base, 0);
    };
    if (!place.openLinkDir.empty()) {
      dropMade();
      return refuse(path, "it is a symbolic link in " + place.openLinkDir +
                              ", a directory other accounts may change; the link is not followed");
    }
    for (const uid_t setter : place.linkSetters)
      if (setter != st.st_uid) {
        dropMade();
        return refuse(path, "it is a symbolic link another account (uid " + std::to_string(setter) + ") can set, to " +
                                file + ", which belongs to neither that account nor this one (nor root); the link "
                                "is not followed");
      }
    std::string old;
    if (!made && !bosReadWhole(fd.fd, &old)) return refuse(file, bosErrorText(errno));
    std::string text = old;
    if (!edit(text)) {
      dropMade();
      return refuse(file, "the edit was refused");
    }
    if (text == old) {
      dropMade();
      return 1;
    }
    // The copy: born 0600, so that no other account opens it before its
    // owner and mode are final.
    std::random_device entropy;
    std::string copyName;
    int copy = -1;
    for (int tries = 0; tries < 100 && copy < 0; ++tries) {
      char suffix[16];
      std::snprintf(suffix, sizeof suffix, "%08x", static_cast<unsigned>(entropy()));
      copyName = "." + place.base + "." + suffix;
      copy = openat(place.dir, copyName.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
      if (copy < 0 && errno != EEXIST) break;
    }
    if (copy < 0) {
      const int error = errno;
      dropMade();
      return refuse(file, bosErrorText(error));
    }
    Held out(copy);
    const auto discard = [&](const std::string& reasonText) {
      unlinkat(place.dir, copyName.c_str(), 0);
      dropMade();
      return refuse(file, reasonText);
    };
    if (!made) {
      if ((st.st_uid != geteuid() || st.st_gid != getegid()) && fchown(out.fd, st.st_uid, st.st_gid) != 0 &&
          st.st_uid != geteuid())
        return discard("its owner (uid " + std::to_string(st.st_uid) + ") cannot be kept");
      if (fchmod(out.fd, st.st_mode & 07777) != 0) return discard(bosErrorText(errno));
    }
    if (!bosWriteWhole(out.fd, text) || fsync(out.fd) != 0) return discard(bosErrorText(errno));
    const int closed = close(out.fd);
    out.fd = -1;
    if (closed != 0) return discard(bosErrorText(errno));
    if (renameat(place.dir, copyName.c_str(), place.dir, base) != 0) return discard(bosErrorText(errno));
    fsync(place.dir);
    return 1;
  }
  *why = path + ": " + bosErrorText(ELOOP);
  return 0;
}

bool bosReadWhole(int fd, std::string* out) {
  out->clear();
  char buffer[8192];
  for (;;) {
    const ssize_t n = pread(fd, buffer, sizeof buffer, static_cast<off_t>(out->size()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    out->append(buffer, static_cast<std::size_t>(n));
  }
}

bool bosWriteWhole(int fd, const std::string& text, BosPositionalWrite write) {
  if (write == nullptr) write = pwrite;
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = write(fd, text.data() + done, text.size() - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = ENOSPC;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}
