// The help launcher: the browser is started with posix_spawnp("xdg-open",
// {"xdg-open", url}) - no shell, so no character of the directory or topic
// can become a command - and is not waited for. Only the viewers started
// here are collected (by their pids): the host program's own children and
// their exit statuses are never touched.
#include "setup/gui/help_kit.h"

#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>

extern char** environ;

namespace {
std::string gRoot;  // the absolute help directory, empty when not usable
HelpLaunch gLast;
// Viewers started and not yet collected, and the statuses of those
// collected that the dialog has not asked for yet.
std::map<pid_t, int> gViewers;  // pid -> -1 running, else the exit status

int statusOf(int raw) { return WIFEXITED(raw) ? WEXITSTATUS(raw) : WIFSIGNALED(raw) ? 128 + WTERMSIG(raw) : 1; }

void collect(pid_t pid, int& state) {
  if (state >= 0) return;
  int raw = 0;
  const pid_t got = waitpid(pid, &raw, WNOHANG);
  if (got == pid)
    state = statusOf(raw);
  else if (got < 0 && errno == ECHILD)
    state = 0;  // someone else collected it; nothing more to learn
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

const HelpLaunch& lastHelpLaunch() { return gLast; }
void clearHelpLaunch() { gLast = HelpLaunch{}; }

int helpViewerStatus(pid_t pid) {
  const auto it = gViewers.find(pid);
  if (it == gViewers.end()) return 0;
  collect(pid, it->second);
  const int state = it->second;
  if (state >= 0) gViewers.erase(it);
  return state;
}

void reapHelpViewers() {
  for (auto it = gViewers.begin(); it != gViewers.end();) {
    collect(it->first, it->second);
    it = it->second >= 0 ? gViewers.erase(it) : std::next(it);
  }
}

extern "C" int WWHelp_Startup(const char* url) {
  reapHelpViewers();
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
  const std::string page = gRoot + "/" + topic + ".html";
  gLast = HelpLaunch{HelpOutcome::kNoPage, page, 0};
  struct stat info{};
  if (stat(page.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return 1;
  const std::string url = "file://" + percentEncode(page);
  const char* argv[] = {"xdg-open", url.c_str(), nullptr};
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, "xdg-open", nullptr, nullptr, const_cast<char* const*>(argv), environ);
  if (rc != 0) {
    gLast.outcome = HelpOutcome::kNoViewer;
    std::fprintf(stderr, "marl27r: cannot start xdg-open for the help page: %s\n", std::strerror(rc));
    return 1;
  }
  gViewers[pid] = -1;
  gLast.outcome = HelpOutcome::kStarted;
  gLast.viewer = pid;
  return 0;
}

extern "C" int WWHelp_Shutdown() {
  gRoot.clear();
  return 0;
}
