#include "driver/core/profile_files.h"

#include "util/base/os_layer_place.h"

#include <fcntl.h>
#include <pwd.h>
#include <strings.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace marl {

namespace {

constexpr size_t kMaxProfilePath = 1023;

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

std::string TrimRight(std::string s) {
  while (!s.empty() && IsBlank(s.back())) s.pop_back();
  return s;
}

std::string Trim(const std::string& s) {
  size_t b = 0;
  while (b < s.size() && IsBlank(s[b])) ++b;
  return TrimRight(s.substr(b));
}

// One line of a profile file: S section, E entry, N other, D deleted.
struct ProfileLine {
  char kind;
  std::string name;   // section name or key
  std::string value;  // entry value or the text of an N line
  // The line as read (without its LF), written back as it was while the
  // line is not changed; empty for a line made or changed here.
  std::string raw = {};
  bool kept = false;
};

struct ProfileFile {
  std::string path;
  std::vector<ProfileLine> lines;
  int section = -1;  // index of the section line found
  int entry = -1;    // index of the entry line found
};

ProfileLine ParseLine(const std::string& raw) {
  size_t b = 0;
  while (b < raw.size() && IsBlank(raw[b])) ++b;
  // A file written on Windows ends its lines with CR LF: the CR is part of
  // the line end, not of the value.
  const size_t end = !raw.empty() && raw.back() == '\r' ? raw.size() - 1 : raw.size();
  std::string line = b < end ? raw.substr(b, end - b) : std::string();
  if (!line.empty() && line[0] == '[') {
    size_t close = line.find(']');
    if (close != std::string::npos && close > 1)
      return {'S', Trim(line.substr(1, close - 1)), ""};
    return {'N', "", TrimRight(line)};
  }
  size_t eq = line.find('=');
  if (eq != std::string::npos)
    return {'E', TrimRight(line.substr(0, eq)), Trim(line.substr(eq + 1))};
  return {'N', "", TrimRight(line)};
}

void ParseText(const std::string& text, ProfileFile& pf) {
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string::npos) nl = text.size();
    pf.lines.push_back(ParseLine(text.substr(start, nl - start)));
    pf.lines.back().raw = text.substr(start, nl - start);
    pf.lines.back().kept = true;
    start = nl + 1;
  }
}

bool ReadAll(int fd, std::string& text) {
  off_t size = lseek(fd, 0, SEEK_END);
  if (size < 0 || lseek(fd, 0, SEEK_SET) < 0) return false;
  text.clear();
  text.reserve(static_cast<size_t>(size) + 2);
  char chunk[8192];
  for (;;) {
    ssize_t n = read(fd, chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) break;
    text.append(chunk, static_cast<size_t>(n));
  }
  // A NUL inside the file would end every C-string view of it early.
  size_t nul = text.find('\0');
  if (nul != std::string::npos) text.resize(nul);
  if (text.empty() || text.back() != '\n') text.push_back('\n');
  return true;
}

bool LoadFromFd(int fd, ProfileFile& pf) {
  std::string text;
  if (!ReadAll(fd, text)) return false;
  pf.lines.clear();
  ParseText(text, pf);
  return true;
}

// Opens a profile file for reading without waiting on it: a FIFO or device
// planted under the name is refused, never read. -1 when not a regular file.
int OpenRegular(const char* path, int extraFlags = 0) {
  int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | extraFlags);
  if (fd < 0) return -1;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    errno = EINVAL;
    return -1;
  }
  int flags = fcntl(fd, F_GETFL);
  if (flags >= 0) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

bool Load(const char* fileName, ProfileFile& pf) {
  if (!ResolveProfilePath(fileName, pf.path)) return false;
  int fd = OpenRegular(pf.path.c_str());
  if (fd < 0) return false;
  bool ok = LoadFromFd(fd, pf);
  close(fd);
  return ok;
}

// Finds the first section whose name passes, then in it the first entry
// whose key passes (no key test: the section alone).
void FindIf(ProfileFile& pf, const ProfileNameTest& sectionTest, const ProfileNameTest* keyTest) {
  pf.section = pf.entry = -1;
  int n = static_cast<int>(pf.lines.size());
  for (int i = 0; i < n; ++i) {
    if (pf.lines[i].kind == 'S' && sectionTest(pf.lines[i].name)) {
      pf.section = i;
      break;
    }
  }
  if (pf.section < 0 || keyTest == nullptr) return;
  for (int i = pf.section + 1; i < n && pf.lines[i].kind != 'S'; ++i) {
    if (pf.lines[i].kind == 'E' && (*keyTest)(pf.lines[i].name)) {
      pf.entry = i;
      return;
    }
  }
}

void Find(ProfileFile& pf, const char* section, const char* key) {
  const ProfileNameTest sectionTest = [section](const std::string& name) {
    return strcasecmp(name.c_str(), section) == 0;
  };
  const ProfileNameTest keyTest = [key](const std::string& name) { return strcasecmp(name.c_str(), key) == 0; };
  FindIf(pf, sectionTest, key != nullptr ? &keyTest : nullptr);
}

// Loads the file and finds the section and key; a data source missing from
// the user's odbc.ini is taken from the system one, as the driver manager
// itself resolves it (a section the user's file holds is never mixed with
// the system file's). False when neither file loads.
bool LoadAndFind(const char* fileName, ProfileFile& pf, const ProfileNameTest& sectionTest,
                 const ProfileNameTest* keyTest) {
  bool loaded = Load(fileName, pf);
  if (loaded) FindIf(pf, sectionTest, keyTest);
  std::string systemPath;
  if ((!loaded || pf.section < 0) && ResolveSystemProfilePath(fileName, systemPath) && systemPath != pf.path) {
    ProfileFile sys;
    if (Load(systemPath.c_str(), sys)) {
      FindIf(sys, sectionTest, keyTest);
      if (sys.section >= 0) {
        pf = std::move(sys);
        loaded = true;
      }
    }
  }
  return loaded;
}

// An entry's value with one pair of enclosing quotes removed.
std::string Unquoted(const std::string& v) {
  if (v.size() >= 2 && (v[0] == '\'' || v[0] == '"') && v.back() == v[0]) return v.substr(1, v.size() - 2);
  return v;
}

std::string Render(const ProfileFile& pf) {
  std::string out;
  for (const ProfileLine& l : pf.lines) {
    if (l.kind != 'D' && l.kept) {
      out += l.raw + "\n";
      continue;
    }
    switch (l.kind) {
      case 'S': out += "[" + l.name + "]\n"; break;
      case 'E': out += l.name + "=" + l.value + "\n"; break;
      case 'N': out += l.value + "\n"; break;
      default: break;  // deleted
    }
  }
  return out;
}

bool HasAny(const char* s, const char* forbidden) {
  return s != nullptr && strpbrk(s, forbidden) != nullptr;
}

}  // namespace

bool ResolveProfilePath(const char* fileName, std::string& path) {
  if (fileName == nullptr) return false;
  path.clear();
  if (fileName[0] == '/') {
    path = fileName;
  } else {
    const char* env = nullptr;
    if (strcmp(fileName, ".odbc.ini") == 0 || strcmp(fileName, "odbc.ini") == 0)
      env = getenv("ODBCINI");
    else if (strcmp(fileName, "odbcinst.ini") == 0)
      env = getenv("ODBCINST");
    if (env != nullptr && env[0] != '\0') {
      path = env;
    } else {
      struct passwd pw;
      struct passwd* found = nullptr;
      char work[1024];
      if (getpwuid_r(getuid(), &pw, work, sizeof work, &found) == 0 && found != nullptr &&
          found->pw_dir != nullptr && found->pw_dir[0] != '\0') {
        path = std::string(found->pw_dir) + "/" + fileName;
      } else {
        path = fileName;
      }
    }
  }
  return !path.empty() && path.size() <= kMaxProfilePath;
}

bool ResolveSystemProfilePath(const char* fileName, std::string& path) {
  path.clear();
  if (fileName == nullptr ||
      (strcmp(fileName, ".odbc.ini") != 0 && strcmp(fileName, "odbc.ini") != 0))
    return false;
  // The driver manager's system directory, as unixODBC locates it.
  const char* dir = getenv("ODBCSYSINI");
  path = (dir != nullptr && dir[0] != '\0') ? std::string(dir) + "/odbc.ini" : "/etc/odbc.ini";
  return path.size() <= kMaxProfilePath;
}

bool ProfileFindValue(const ProfileNameTest& sectionTest, const ProfileNameTest& keyTest, const char* fileName,
                      std::string& value, std::string& section) {
  ProfileFile pf;
  if (!LoadAndFind(fileName, pf, sectionTest, &keyTest) || pf.entry < 0) return false;
  value = Unquoted(pf.lines[pf.entry].value);
  section = pf.lines[pf.section].name;
  return true;
}

}  // namespace marl

using marl::ProfileFile;
using marl::ProfileNameTest;

int profileGetString(const char* section, const char* key, const char* def, char* buffer,
                     int size, const char* fileName) {
  if (buffer == nullptr || size <= 0) return 0;
  if (key == nullptr && size < 2) return 0;
  ProfileFile pf;
  bool loaded = false;
  if (section != nullptr && section[0] != '\0') {
    const ProfileNameTest sectionTest = [section](const std::string& name) {
      return strcasecmp(name.c_str(), section) == 0;
    };
    const ProfileNameTest keyTest = [key](const std::string& name) { return strcasecmp(name.c_str(), key) == 0; };
    loaded = marl::LoadAndFind(fileName, pf, sectionTest, key != nullptr ? &keyTest : nullptr);
  }
  if (loaded) {
    if (key != nullptr && pf.entry >= 0) {
      const std::string v = marl::Unquoted(pf.lines[pf.entry].value);
      size_t n = std::min(v.size(), static_cast<size_t>(size - 1));
      memcpy(buffer, v.data(), n);
      buffer[n] = '\0';
      return static_cast<int>(n);
    }
    if (key == nullptr && pf.section >= 0) {
      // Keys one after another, each NUL-terminated; one byte stays for the
      // list's final NUL, and the last key is cut to fit.
      size_t pos = 0;
      const size_t limit = static_cast<size_t>(size) - 1;
      for (size_t i = pf.section + 1; i < pf.lines.size() && pf.lines[i].kind != 'S'; ++i) {
        if (pf.lines[i].kind != 'E') continue;
        const std::string& k = pf.lines[i].name;
        if (pos >= limit) break;
        size_t room = limit - pos;
        if (k.size() + 1 <= room) {
          memcpy(buffer + pos, k.c_str(), k.size() + 1);
          pos += k.size() + 1;
        } else {
          memcpy(buffer + pos, k.data(), room - 1);
          buffer[pos + room - 1] = '\0';
          pos += room;
          break;
        }
      }
      if (pos == 0) {
        buffer[0] = buffer[1] = '\0';
        return 1;
      }
      buffer[pos] = '\0';
      return static_cast<int>(pos);
    }
  }
  if (def == nullptr) def = "";
  if (key != nullptr && key[0] != '\0') {
    size_t n = std::min(strlen(def), static_cast<size_t>(size - 1));
    memcpy(buffer, def, n);
    buffer[n] = '\0';
    return static_cast<int>(n);
  }
  // The default as a list (strings ended by an empty one), up to its first
  // double NUL; n counts the bytes before that pair.
  size_t n = 0;
  const size_t limit = static_cast<size_t>(size) - 2;
  while (def[n] != '\0') {
    size_t len = strlen(def + n);
    n += len + 1;
    if (def[n] == '\0') { --n; break; }
  }
  if (n > limit) n = limit;
  memcpy(buffer, def, n);
  buffer[n] = '\0';
  buffer[n + 1] = '\0';
  return static_cast<int>(n) + 1;
}

int profileWriteString(const char* section, const char* key, const char* value,
                       const char* fileName) {
  if (fileName != nullptr && fileName[0] != '\0' && section == nullptr && key == nullptr &&
      value == nullptr)
    return 1;
  if (section == nullptr || section[0] == '\0' || (key != nullptr && key[0] == '\0')) return 0;
  // Nothing written may start a new line, key or section.
  if (marl::HasAny(section, "=[]\r\n") || marl::HasAny(key, "=[]\r\n") ||
      marl::HasAny(value, "\r\n"))
    return 0;
  std::string sec = section;
  std::string k = key ? key : "";

  std::string resolved;
  if (!marl::ResolveProfilePath(fileName, resolved)) return 0;
  // Through the package's file layer: the directory opened by descriptor,
  // links trusted only where no other account can set them, the new text
  // in a copy born private and renamed over the file under its lock.
  const auto edit = [&](std::string& text) {
    ProfileFile pf;
    marl::ParseText(text, pf);
    marl::Find(pf, sec.c_str(), key ? k.c_str() : nullptr);
    if (key == nullptr) {
      if (pf.section < 0) return true;
      pf.lines[pf.section].kind = 'D';
      for (size_t i = pf.section + 1; i < pf.lines.size() && pf.lines[i].kind != 'S'; ++i)
        if (pf.lines[i].kind == 'E') pf.lines[i].kind = 'D';
    } else if (value == nullptr) {
      if (pf.entry < 0) return true;
      pf.lines[pf.entry].kind = 'D';
    } else if (pf.section < 0) {
      if (!pf.lines.empty()) pf.lines.push_back({'N', "", ""});
      pf.lines.push_back({'S', sec, ""});
      pf.lines.push_back({'E', k, value});
    } else if (pf.entry >= 0) {
      if (pf.lines[pf.entry].value == value) return true;
      pf.lines[pf.entry].value = value;
      pf.lines[pf.entry].kept = false;
    } else {
      size_t at = pf.section + 1;
      for (size_t i = pf.section + 1; i < pf.lines.size() && pf.lines[i].kind != 'S'; ++i)
        if (pf.lines[i].kind == 'E') at = i;
      pf.lines.insert(pf.lines.begin() + static_cast<std::ptrdiff_t>(at), {'E', k, value});
    }
    text = marl::Render(pf);
    return true;
  };
  std::string why;
  return bosEditFile(resolved, edit, &why) == 1 ? 1 : 0;
}
