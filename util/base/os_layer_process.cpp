/*
 * Wraps the C library and kernel calls for environment, identity, child process, sleep and console
 * messages. The getters with a char buffer do the real work and cut a long result to fit. The
 * UTF-16 identity getters run their char twin through widen and convert what it returns. A null or
 * zero-sized buffer is reported as success by the name getters but as null by the UTF-16
 * environment lookup. The debug mask is taken from the environment once, during static
 * initialization, so later changes to the variable have no effect.
 */
#include "util/base/os_layer_process.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <pwd.h>
#include <sys/auxv.h>
#include <sys/wait.h>
#include <unistd.h>
#include "util/text/unicode_port.h"

#include "util/base/os_layer_files.h"
#include "util/base/wy_error.h"

uint64_t wyParseDebugMask(const char* text) {
  if (text == nullptr) return 0;
  char* end = nullptr;
  // Parsing stops at the first character that is no hex digit and a 0x prefix is accepted: "0x11
  // on" gives 0x11, which sets two bits.
  unsigned long long v = std::strtoull(text, &end, 16);
  return end == text ? 0 : static_cast<uint64_t>(v);
}

WyRunTimeDebug::WyRunTimeDebug() : mask(wyParseDebugMask(std::getenv("WY_DEBUGGING"))) {}
WyRunTimeDebug BOS_RUNTIME_DEBUG;

void* BOS_WYSEMAPHORE_INFO = nullptr;
void* BOS_INIFILE_LIST = nullptr;
char VKLAB_DebugFileName[256] = {};

const uchar* bosGetEnv(const uchar* name) {
  return reinterpret_cast<const uchar*>(std::getenv(reinterpret_cast<const char*>(name)));
}

ushort* bosGetEnv(const ushort* name, ushort* out, ulong units) {
  uchar n[1024];
  if (out == nullptr || units == 0 || wyPathFromUTF16(name, n) != 0) return nullptr;
  const char* v = std::getenv(reinterpret_cast<char*>(n));
  if (v == nullptr) return nullptr;
  UErrorCode st = U_ZERO_ERROR;
  int32_t len = 0;
  u_strFromUTF8(reinterpret_cast<UChar*>(out), static_cast<int32_t>(units - 1), &len, v, -1, &st);
  // A value that does not fit gives null here, not a cut text, but out may already have been
  // written to.
  if (U_FAILURE(st) || st == U_STRING_NOT_TERMINATED_WARNING || len >= static_cast<int32_t>(units)) return nullptr;
  out[len] = 0;
  return out;
}

bool bosSecureMode() { return getauxval(AT_SECURE) != 0; }

namespace {
// Copies text cut to size-1 bytes plus terminator.
void copyCut(char* buf, ulong size, const char* text) {
  ulong n = std::strlen(text);
  // Callers rule out size 0, for which size - 1 would wrap around. With size 4, "abcdef" becomes
  // "abc".
  if (n >= size) n = size - 1;
  std::memcpy(buf, text, n);
  buf[n] = 0;
}

// The 8-bit result converted from ISO-8859-1 into units; 1 when it fails.
int widen(int (*get)(char*, ulong), ushort* buf, ulong units) {
  char tmp[257];
  if (buf == nullptr || units == 0) return 0;
  // The getter has already posted its own error, so only the failure is passed on.
  if (get(tmp, sizeof tmp) != 0) return 1;
  return wyGetUTF16StrFromANSIStr(reinterpret_cast<uchar*>(tmp), buf, static_cast<unsigned>(units)) < 0 ? 1 : 0;
}
}  // namespace

int bosGetMachineName(char* buf, ulong size) {
  if (buf == nullptr || size == 0) return 0;
  // Zeroed and offered one byte short, so the name stays terminated even when gethostname cuts it
  // without a terminator.
  char host[256] = {};
  if (gethostname(host, 255) != 0) {
    bosMapError(static_cast<unsigned>(errno), static_cast<const uchar*>(nullptr));
    return 1;
  }
  copyCut(buf, size, host);
  return 0;
}
// The type of widen's first parameter selects the char overload, so this does not call itself.
int bosGetMachineName(ushort* buf, ulong units) { return widen(bosGetMachineName, buf, units); }
int bosGetFullMachineName(char* buf, ulong size) { return bosGetMachineName(buf, size); }
int bosGetFullMachineName(ushort* buf, ulong units) { return bosGetMachineName(buf, units); }

int bosGetHostUser(char* buf, ulong size) {
  if (buf == nullptr || size == 0) return 0;
  char work[1024];
  passwd entry{};
  passwd* found = nullptr;
  // getpwuid_r returns the error number itself. A result of 0 with found still null means the user
  // has no entry, and the login name is tried instead.
  int rc = getpwuid_r(getuid(), &entry, work, sizeof work, &found);
  if (rc != 0) {
    bosMapError(static_cast<unsigned>(rc), static_cast<const uchar*>(nullptr));
    return 1;
  }
  const char* name = found ? found->pw_name : getlogin();
  if (name == nullptr || *name == 0) {
    addError(30052);
    return 1;
  }
  copyCut(buf, size, name);
  return 0;
}
int bosGetHostUser(ushort* buf, ulong units) { return widen(bosGetHostUser, buf, units); }

int bosGetCommand(void*, uchar* buf, ulong size) {
  // The command runs without a shell: its arguments are ours alone.
  int fds[2];
  if (buf == nullptr || size == 0 || pipe2(fds, O_CLOEXEC) != 0) return 0;
  char pid[24];
  // Formatted before the fork, so it is the caller's process id and not the child's.
  std::snprintf(pid, sizeof pid, "%ld", static_cast<long>(getpid()));
  pid_t child = fork();
  if (child < 0) {
    close(fds[0]);
    close(fds[1]);
    return 0;
  }
  if (child == 0) {
    // The duplicate does not inherit close-on-exec, so standard output stays open across execl
    // while both pipe descriptors go.
    dup2(fds[1], 1);
    close(fds[0]);
    close(fds[1]);
    execl("/bin/ps", "ps", "-p", pid, "-ocomm=", static_cast<char*>(nullptr));
    // Leaves without running exit handlers or flushing stdio buffers copied from the parent.
    _exit(127);
  }
  // The parent must drop its write end, or read would never report end of file.
  close(fds[1]);
  char out[1024];
  size_t have = 0;
  for (;;) {
    ssize_t got = read(fds[0], out + have, sizeof out - 1 - have);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    have += static_cast<size_t>(got);
    if (have == sizeof out - 1) break;
  }
  // Closed before the wait, so a child with more to write cannot block on a full pipe and hang
  // waitpid.
  close(fds[0]);
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  out[have] = 0;
  char* nl = std::strchr(out, '\n');
  if (nl) *nl = 0;
  copyCut(reinterpret_cast<char*>(buf), size, out);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

long bosGetLogicalProcessorCount() { return sysconf(_SC_NPROCESSORS_CONF); }

const char* bosHomeDirectory() {
  const char* home = std::getenv("HOME");
  if (home) return home;
  // The fallback result lives in a per-thread buffer that the thread's next fallback overwrites;
  // callers must not free it.
  static thread_local char dir[1024];
  char work[1024];
  passwd entry{};
  passwd* found = nullptr;
  if (getpwuid_r(getuid(), &entry, work, sizeof work, &found) != 0 || found == nullptr || found->pw_dir == nullptr)
    return nullptr;
  copyCut(dir, sizeof dir, found->pw_dir);
  return dir;
}

void bossleep(ushort ms) {
  if (ms == 0) return;
  timespec t{ms / 1000, static_cast<long>(ms % 1000) * 1000000L};
  // The remaining time is written back to t, so a signal does not lengthen the sleep: 1500 ms
  // interrupted after 1000 goes on for about 500.
  while (nanosleep(&t, &t) != 0 && errno == EINTR) {
  }
}
int bosabort() { return 0; }
void boscreth(ushort, void*) {}
extern "C" void BosLibMain() {}

void UpperText(uchar* text, ulong len) {
  for (ulong i = 0; text && i < len && text[i]; ++i) text[i] = static_cast<uchar>(std::toupper(text[i]));
}
void LowerText(uchar* text, ulong len) {
  for (ulong i = 0; text && i < len && text[i]; ++i) text[i] = static_cast<uchar>(std::tolower(text[i]));
}

extern "C" int MessageBox(const void*, const char* text, const uchar* caption, int style) {
  // The caption is shown only when style is nonzero, and no reply is read: the result is 2 either
  // way.
  if (caption != nullptr && style != 0)
    std::printf("%s:\n%s\n", reinterpret_cast<const char*>(caption), text ? text : "");
  else
    std::printf("\n%s\n", text ? text : "");
  std::fflush(stdout);
  return 2;
}
int guiMessageBox(void* owner, const uchar* text, const uchar* caption, ushort style) {
  return MessageBox(owner, reinterpret_cast<const char*>(text), caption, style);
}
extern "C" void GetWindowRect(...) {}
extern "C" int SetWindowPos(...) { return 0; }
void winCenterBox(void*) {}

uint64_t bosCurrentTimeSeconds() { return static_cast<uint64_t>(std::time(nullptr)); }
