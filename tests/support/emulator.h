// Starts the TDS server emulator (tools/tdsserver) as a child process for a
// test and stops it when the object goes out of scope.
//
//   marl::test::Emulator emu({"--version", "9"});
//   std::string cs = emu.ConnectionString("marl27");   // DRIVER=...;ADDRESS=127.0.0.1,port;...
//
// The emulator runs under Debian's /usr/bin/python3 with PYTHONPATH set to
// $MARL_SOURCE_DIR/tools (CTest sets MARL_SOURCE_DIR). A scripted-mode
// script can be given as JSON text with Emulator::WithScript.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

extern char** environ;

namespace marl::test {

class Emulator {
 public:
  explicit Emulator(std::vector<std::string> args = {}) { Start(std::move(args)); }

  // Runs the emulator in scripted mode with the given JSON script text.
  static Emulator WithScript(const std::string& json, std::vector<std::string> args = {}) {
    char path[] = "/tmp/marl-emu-script-XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0) throw std::runtime_error("cannot create the emulator script file");
    ::close(fd);
    {
      std::ofstream out(path, std::ios::binary);
      out << json;
    }
    args.push_back("--script");
    args.push_back(path);
    Emulator emu(std::move(args));
    emu.script_path_ = path;
    return emu;
  }

  Emulator(Emulator&& other) noexcept { *this = std::move(other); }
  Emulator& operator=(Emulator&& other) noexcept {
    if (this != &other) {
      Stop();
      pid_ = std::exchange(other.pid_, -1);
      out_fd_ = std::exchange(other.out_fd_, -1);
      port_ = other.port_;
      script_path_ = std::move(other.script_path_);
      other.script_path_.clear();
      log_path_ = std::move(other.log_path_);
      other.log_path_.clear();
      pending_ = std::move(other.pending_);
    }
    return *this;
  }
  Emulator(const Emulator&) = delete;
  Emulator& operator=(const Emulator&) = delete;

  ~Emulator() { Stop(); }

  int port() const { return port_; }
  const char* host() const { return "127.0.0.1"; }

  // "127.0.0.1,<port>": the server identity form the driver accepts.
  std::string Address() const { return std::string(host()) + "," + std::to_string(port_); }

  // A connection string for a driver registered under `driver` in the test
  // odbcinst.ini ("marl27" or "FreeTDS"), plus any extra keywords.
  std::string ConnectionString(const std::string& driver = "marl27", const std::string& extra = "") const {
    std::string s = "DRIVER={" + driver + "};";
    if (driver == "FreeTDS") {
      s += "SERVER=" + std::string(host()) + ";PORT=" + std::to_string(port_) + ";TDS_Version=7.0;";
    } else {
      s += "ADDRESS=" + Address() + ";";  // the driver takes host,port from Address
    }
    s += "UID=sa;PWD=pw;";
    return s + extra;
  }

  // Further lines the emulator printed after the port (e.g. "udp ADDR PORT").
  std::string ReadLine(int timeout_ms = 5000) { return ReadLineFrom(timeout_ms); }

  // What the emulator received so far, a line per login, batch and RPC
  // ("[spid] batch '...'", "[spid] rpc name [...]", "[spid] attention").
  std::string RequestLog() const {
    std::ifstream in(log_path_, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  void Stop() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      for (int i = 0; i < 100; ++i) {
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
          pid_ = -1;
          break;
        }
        ::usleep(20000);
      }
      if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
      }
    }
    if (out_fd_ >= 0) {
      ::close(out_fd_);
      out_fd_ = -1;
    }
    if (!script_path_.empty()) {
      std::remove(script_path_.c_str());
      script_path_.clear();
    }
    if (!log_path_.empty()) {
      std::remove(log_path_.c_str());
      log_path_.clear();
    }
  }

 private:
  Emulator() = default;

  void Start(std::vector<std::string> args) {
    std::string tools;
    if (const char* src = std::getenv("MARL_SOURCE_DIR"); src && *src) {
      tools = std::string(src) + "/tools";
    } else {
      // This header lives in <source>/tests/support/.
      std::string here = __FILE__;
      for (int up = 0; up < 3; ++up) here = here.substr(0, here.find_last_of('/'));
      tools = here + "/tools";
    }
    // -P keeps the working directory off the module path.
    std::vector<std::string> argv_s = {"/usr/bin/python3", "-P", "-m", "tdsserver", "--host", "127.0.0.1", "--port", "0"};
    char log_path[] = "/tmp/marl-emu-log-XXXXXX";
    int log_fd = mkstemp(log_path);
    if (log_fd >= 0) {
      ::close(log_fd);
      log_path_ = log_path;
      argv_s.push_back("--log");
      argv_s.push_back(log_path_);
    }
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);

    // The child gets our environment with PYTHONPATH replaced and without
    // sanitizer preloads: the emulator is not the code under test.
    std::vector<std::string> env_s;
    for (char** e = environ; *e; ++e) {
      if (std::strncmp(*e, "PYTHONPATH=", 11) == 0 || std::strncmp(*e, "LD_PRELOAD=", 11) == 0) continue;
      env_s.emplace_back(*e);
    }
    env_s.push_back("PYTHONPATH=" + tools);
    std::vector<char*> envp;
    for (auto& e : env_s) envp.push_back(e.data());
    envp.push_back(nullptr);

    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    out_fd_ = fds[0];
    if (rc != 0) {
      ::close(out_fd_);
      out_fd_ = -1;
      throw std::runtime_error(std::string("cannot start the emulator: ") + std::strerror(rc));
    }
    pid_ = pid;
    std::string line = ReadLineFrom(10000);
    char* end = nullptr;
    long port = std::strtol(line.c_str(), &end, 10);
    if (line.empty() || port <= 0 || port > 65535) {
      Stop();
      throw std::runtime_error("the emulator did not report its port: '" + line + "'");
    }
    port_ = static_cast<int>(port);
  }

  std::string ReadLineFrom(int timeout_ms) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (true) {
      auto nl = pending_.find('\n');
      if (nl != std::string::npos) {
        std::string line = pending_.substr(0, nl);
        pending_.erase(0, nl + 1);
        return line;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || out_fd_ < 0) return std::string();
      pollfd p{out_fd_, POLLIN, 0};
      int r = ::poll(&p, 1, static_cast<int>(left.count()));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return std::string();
      char buf[256];
      ssize_t n = ::read(out_fd_, buf, sizeof buf);
      if (n <= 0) return std::string();
      pending_.append(buf, static_cast<size_t>(n));
    }
  }

  pid_t pid_ = -1;
  int out_fd_ = -1;
  int port_ = 0;
  std::string script_path_;
  std::string log_path_;
  std::string pending_;
};

}  // namespace marl::test
