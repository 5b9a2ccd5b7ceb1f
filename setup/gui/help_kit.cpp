// The help launcher: the browser is started with posix_spawnp("xdg-open",
// {"xdg-open", url}) - no shell, so no character of the directory or topic
// can become a command - and is not waited for; finished children are
// reaped without blocking at the next help call.
#include "setup/gui/help_kit.h"

#include <spawn.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstring>
#include <string>

extern char** environ;

namespace {
std::string gRoot;  // the absolute help directory, empty when not usable

void reapChildren() {
  for (int i = 0; i < 64; ++i) {
    int status = 0;
    if (waitpid(-1, &status, WNOHANG) <= 0) break;
  }
}

std::string percentEncode(const std::string& text) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                       std::strchr("/-._~", c) != nullptr;
    if (plain) {
      out += char(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}
}  // namespace

extern "C" int WWHelp_Startup(const char* url) {
  reapChildren();
  gRoot.clear();
  static const char kPrefix[] = "File:///";
  if (url == nullptr || std::strncmp(url, kPrefix, sizeof kPrefix - 1) != 0) return 1;
  std::string dir = url + sizeof kPrefix - 1;
  // A relative directory counts as not configured.
  if (dir.empty() || dir[0] != '/') return 1;
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  gRoot = dir;
  return 0;
}

extern "C" int WWHelp_DisplayHelp(const char*, const char* topic) {
  if (gRoot.empty() || topic == nullptr || topic[0] == 0 || std::strchr(topic, '/') != nullptr) return 1;
  const std::string url = "file://" + percentEncode(gRoot + "/" + topic + ".html");
  const char* argv[] = {"xdg-open", url.c_str(), nullptr};
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, "xdg-open", nullptr, nullptr, const_cast<char* const*>(argv), environ);
  if (rc != 0) {
    std::fprintf(stderr, "marl27r: cannot start xdg-open for the help page: %s\n", std::strerror(rc));
    return 1;
  }
  return 0;
}

extern "C" int WWHelp_Shutdown() {
  gRoot.clear();
  return 0;
}
