/*
 * Fills static buffers with the login and host names and creates the process lock while the
 * library loads, through the constructor of a static object. After that the names are only read,
 * so their accessors take no lock. The two mode switches stand apart: they are atomics that can be
 * set and read at any time.
 */
#include "driver/core/driver_process.h"

#include <atomic>

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace {

CriticalSection gProcessLock;
char gLoginName[kLoginNameBytes];
SQLWCHAR gHostName[kHostNameUnits];

void DestroyProcessLock() { CritSecDelete(&gProcessLock); }

// A broken connection must come back as an error from send(), not kill the
// application with SIGPIPE.
void IgnoreSigpipeUnlessHandled() {
  struct sigaction current;
  if (sigaction(SIGPIPE, nullptr, &current) != 0) return;
  // With SA_SIGINFO set the handler is held as sa_sigaction, so comparing sa_handler alone would
  // not prove that the default action is in force.
  if (current.sa_handler != SIG_DFL || (current.sa_flags & SA_SIGINFO)) return;
  struct sigaction ignore;
  std::memset(&ignore, 0, sizeof ignore);
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  sigaction(SIGPIPE, &ignore, nullptr);
}

struct LoadTimeInit {
  LoadTimeInit() { DriverProcessInit(); }
} gLoadTimeInit;

}  // namespace

CriticalSection* ProcessLock() { return &gProcessLock; }
const char* ProcessLoginName() { return gLoginName; }
const SQLWCHAR* ProcessHostName() { return gHostName; }

void DriverProcessInit() {
  CritSecInit(&gProcessLock);
  IgnoreSigpipeUnlessHandled();
  if (getlogin_r(gLoginName, sizeof gLoginName) != 0) gLoginName[0] = 0;
  gLoginName[sizeof gLoginName - 1] = 0;
  char host[258];
  if (gethostname(host, sizeof host) != 0) {
    gHostName[0] = 0;
  } else {
    host[sizeof host - 1] = 0;
    int i = 0;
    // The unsigned char step keeps a byte such as 0xE9 as unit 0x00E9; a signed char would widen
    // to 0xFFE9.
    for (; i < kHostNameUnits - 1 && host[i] != 0; ++i)
      gHostName[i] = static_cast<unsigned char>(host[i]);
    gHostName[i] = 0;
  }
  std::atexit(DestroyProcessLock);
}

namespace {
std::atomic<bool> g_appCompatOn{false};
std::atomic<bool> g_qiBehaviorNew{false};
}  // namespace

bool AppCompatibleMode() { return g_appCompatOn.load(); }
bool QiBehaviorNew() { return g_qiBehaviorNew.load(); }
void SetAppCompatibleMode(bool on) { g_appCompatOn = on; }
void SetQiBehaviorNew(bool on) { g_qiBehaviorNew = on; }
