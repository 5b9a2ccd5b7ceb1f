// A small help launcher with the three calls the setup dialogs make: the
// help root URL ("File:///" + directory), then a context and a topic, shown
// as file://<percent-encoded absolute directory>/<topic>.html by xdg-open.
#pragma once

#include <sys/types.h>

#include <string>

extern "C" {
int WWHelp_Startup(const char* url);
int WWHelp_DisplayHelp(const char* context, const char* topic);
int WWHelp_Shutdown();
}

// How the last WWHelp_DisplayHelp ended, for the dialog to tell the user.
enum class HelpOutcome {
  kNone,      // no page asked for since the last clearHelpLaunch
  kStarted,   // the viewer was started for `page`; its pid is `viewer`
  kNoPage,    // `page` is not a regular file
  kNoViewer,  // the viewer program could not be started
};
struct HelpLaunch {
  HelpOutcome outcome = HelpOutcome::kNone;
  std::string page;  // absolute path of the help page
  pid_t viewer = 0;
};
const HelpLaunch& lastHelpLaunch();
void clearHelpLaunch();

// Whether a viewer this launcher started has ended: -1 still running, else
// its exit status (a viewer killed by a signal counts as status 128 + the
// signal); an unknown pid counts as ended with 0. Only the launcher's own
// children are ever waited for, never other children of the host program.
int helpViewerStatus(pid_t pid);

// Collects the viewers that have ended, without waiting.
void reapHelpViewers();
