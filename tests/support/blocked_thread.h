// For tests that must act once another thread waits (on a lock, a condition
// or a pause loop) instead of after a guessed time: the thread's own id, and
// a wait until the kernel reports it asleep.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>
#include <thread>

namespace marl::test {

// Waits until thread `tid` of this process is asleep in the kernel (state S
// in /proc/self/task/TID/stat); false if it never is within the guard.
inline bool WaitUntilBlocked(pid_t tid) {
  const std::string path = "/proc/self/task/" + std::to_string(tid) + "/stat";
  for (long tries = 0; tries < 10'000'000; ++tries) {
    std::ifstream in(path);
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t end = stat.rfind(')');  // the state follows the command name
    if (end != std::string::npos && end + 2 < stat.size() && stat[end + 2] == 'S') return true;
    std::this_thread::yield();
  }
  return false;
}

}  // namespace marl::test
