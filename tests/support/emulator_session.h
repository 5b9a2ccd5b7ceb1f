// Test support for the driver against the TDS server emulator
// (tools/tdsserver): the emulator as a child process, an ODBC session on it
// through the driver manager, a GoogleTest fixture holding one, and a reader
// of a handle's diagnostic records.
//
//   marl::test::Emulator emu({"--version", "9"});
//   std::string cs = emu.ConnectionString("marl27");   // DRIVER=...;ADDRESS=127.0.0.1,port;...
//   marl::test::Session s(emu);                        // env, dbc, stmt; s.connected
//   for (auto& d : marl::test::DiagRecords(SQL_HANDLE_STMT, s.stmt)) ... d.state, d.native, d.text
//   class MyTest : public marl::test::ConnectedStatement {};  // emu_, env_, dbc_, stmt_
//
// The emulator runs under Debian's /usr/bin/python3 with PYTHONPATH set to
// $MARL_SOURCE_DIR/tools (CTest sets MARL_SOURCE_DIR). A scripted-mode
// script can be given as JSON text with Emulator::WithScript. With
// "--events" it announces each request it receives (WaitForRequest), so a
// test can act once a request has arrived instead of sleeping.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sql.h>
#include <sqlext.h>
#include <sqlucode.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <ostream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

extern char** environ;

namespace marl::test {


// The two protocol generations the driver speaks, as emulator arguments;
// parameterised tests run over both.
struct Protocol {
  const char* label;
  std::vector<std::string> args;
};

inline void PrintTo(const Protocol& p, std::ostream* os) { *os << p.label; }

inline const Protocol kProtocols[] = {
    {"TDS 7.0", {}},
    {"TDS 4.2", {"--refuse-login7", "--version", "6.5"}},
};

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
      lifeline_fd_ = std::exchange(other.lifeline_fd_, -1);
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

  // Discards the lines the emulator has printed so far and not yet read
  // (events of requests already answered), without waiting.
  void DrainEvents() {
    while (!ReadLineFrom(0).empty()) {
    }
  }

  // With "--events" among the arguments the emulator prints "request N KIND"
  // as each request arrives (KIND: batch, rpc, attention, bulk), before any
  // delay or answer. Waits for the next such line of `kind` (any kind when
  // empty) and returns it; empty when none came within the guard time.
  std::string WaitForRequest(const std::string& kind = "", int timeout_ms = 30000) {
    while (true) {
      std::string line = ReadLineFrom(timeout_ms);
      if (line.empty()) return line;
      if (line.rfind("request ", 0) != 0) continue;
      const std::string tail = " " + kind;
      if (kind.empty() ||
          (line.size() >= tail.size() && line.compare(line.size() - tail.size(), tail.size(), tail) == 0))
        return line;
    }
  }

  // Waits for an event line equal to `want` (e.g. "held" or "sent" of a
  // scripted reply with holds); false when it did not come within the
  // guard time.
  bool WaitForLine(const std::string& want, int timeout_ms = 30000) {
    while (true) {
      std::string line = ReadLineFrom(timeout_ms);
      if (line.empty()) return false;
      if (line == want) return true;
    }
  }

  // With "--events" the emulator prints "session ended N" once the N-th
  // session to end has released its state. Waits for that line; false when
  // it did not come within the guard time.
  bool WaitForSessionsEnded(int n, int timeout_ms = 30000) {
    const std::string want = "session ended " + std::to_string(n);
    while (true) {
      std::string line = ReadLineFrom(timeout_ms);
      if (line.empty()) return false;
      if (line == want) return true;
    }
  }

  // Writes a line to the emulator's standard input ("release" lets a
  // request held by --stall-partial go on). False when it cannot be written.
  bool SendLine(const std::string& line) {
    const std::string text = line + "\n";
    return lifeline_fd_ >= 0 && ::write(lifeline_fd_, text.data(), text.size()) == ssize_t(text.size());
  }

  // What the emulator received so far, a line per login, batch and RPC
  // ("[spid] batch '...'", "[spid] rpc name [...]", "[spid] attention").
  std::string RequestLog() const {
    std::ifstream in(log_path_, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  void Stop() {
    if (pid_ > 0) {
      // SIGTERM, then wait for the exit on a process descriptor; SIGKILL
      // only if the emulator has not gone within two seconds.
      int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
      ::kill(pid_, SIGTERM);
      bool exited = false;
      if (pidfd >= 0) {
        pollfd p{pidfd, POLLIN, 0};
        while (true) {
          int r = ::poll(&p, 1, 2000);
          if (r < 0 && errno == EINTR) continue;
          exited = r > 0;
          break;
        }
        ::close(pidfd);
      }
      if (!exited) ::kill(pid_, SIGKILL);
      int status = 0;
      ::waitpid(pid_, &status, 0);
      pid_ = -1;
    }
    if (out_fd_ >= 0) {
      ::close(out_fd_);
      out_fd_ = -1;
    }
    if (lifeline_fd_ >= 0) {
      ::close(lifeline_fd_);
      lifeline_fd_ = -1;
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
    // The emulator's stdin is a pipe only this process writes: should the
    // test die without stopping it (a sanitizer halting, say), the pipe
    // closes and the emulator exits instead of holding the test's output.
    argv_s.push_back("--exit-on-stdin-eof");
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
    int lifeline[2];
    if (::pipe2(lifeline, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_adddup2(&actions, lifeline[0], STDIN_FILENO);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    ::close(lifeline[0]);
    lifeline_fd_ = lifeline[1];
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
      if (out_fd_ < 0) return std::string();
      // Past the deadline the pipe is still looked at once without waiting,
      // so a zero time-out reads what is there instead of nothing.
      pollfd p{out_fd_, POLLIN, 0};
      int r = ::poll(&p, 1, left.count() > 0 ? static_cast<int>(left.count()) : 0);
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
  int lifeline_fd_ = -1;  // write end of the emulator's stdin
  int port_ = 0;
  std::string script_path_;
  std::string log_path_;
  std::string pending_;
};


// ASCII text as UTF-16, for the W entry points.
inline std::u16string U(const std::string& s) { return std::u16string(s.begin(), s.end()); }

// UTF-16 text from a W entry point as UTF-8.
inline std::string Narrow(const SQLWCHAR* s, size_t length) {
  std::string out;
  for (size_t i = 0; i < length; ++i) {
    uint32_t c = s[i];
    if (c >= 0xD800 && c < 0xDC00 && i + 1 < length && s[i + 1] >= 0xDC00 && s[i + 1] < 0xE000)
      c = 0x10000 + ((c - 0xD800) << 10) + (s[++i] - 0xDC00);
    if (c < 0x80) {
      out.push_back(char(c));
    } else if (c < 0x800) {
      out.push_back(char(0xC0 | (c >> 6)));
      out.push_back(char(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
      out.push_back(char(0xE0 | (c >> 12)));
      out.push_back(char(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(char(0x80 | (c & 0x3F)));
    } else {
      out.push_back(char(0xF0 | (c >> 18)));
      out.push_back(char(0x80 | ((c >> 12) & 0x3F)));
      out.push_back(char(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(char(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

// One diagnostic record as SQLGetDiagRecW gives it.
struct DiagRecord {
  std::string state;
  SQLINTEGER native = 0;
  std::string text;
};

// Every diagnostic record of a handle, in order; a message longer than the
// first buffer is read again whole.
inline std::vector<DiagRecord> DiagRecords(SQLSMALLINT type, SQLHANDLE handle) {
  std::vector<DiagRecord> records;
  for (SQLSMALLINT i = 1;; ++i) {
    SQLWCHAR state[6] = {};
    std::vector<SQLWCHAR> text(1024);
    SQLINTEGER native = 0;
    SQLSMALLINT length = 0;
    SQLRETURN rc = SQLGetDiagRecW(type, handle, i, state, &native, text.data(), SQLSMALLINT(text.size()), &length);
    if (!SQL_SUCCEEDED(rc)) break;
    if (length >= SQLSMALLINT(text.size())) {
      text.resize(size_t(length) + 1);
      SQLGetDiagRecW(type, handle, i, state, &native, text.data(), SQLSMALLINT(text.size()), &length);
    }
    records.push_back({Narrow(state, 5), native, Narrow(text.data(), size_t(length))});
  }
  return records;
}

// The first record as "STATE text"; empty when there is none.
inline std::string FirstDiag(SQLSMALLINT type, SQLHANDLE handle) {
  auto records = DiagRecords(type, handle);
  return records.empty() ? std::string() : records[0].state + " " + records[0].text;
}

// The test tree's registration of this driver without a threading level
// (tests/CMakeLists.txt): unixODBC before 2.3.13 keeps its connection lock
// after SQLCopyDesc at every level above 0, so only a connection made
// through this name may call SQLCopyDesc and go on.
inline constexpr const char* kDriverAtLevel0 = "marl27-level0";

// An ODBC environment (of the given version), a connection through the
// driver manager, and one statement handle once connected. Freed in reverse
// order when the session ends.
class Session {
 public:
  Session() = default;
  explicit Session(const Emulator& emu, const std::string& keywords = "", SQLINTEGER version = SQL_OV_ODBC3) {
    Open(emu.ConnectionString("marl27", keywords), version);
  }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  ~Session() { Close(); }

  // Connects with the given connection string; returns what
  // SQLDriverConnectW returned (also in `rc`).
  SQLRETURN Open(const std::string& connection_string, SQLINTEGER version = SQL_OV_ODBC3) {
    Allocate(version);
    return Connect(connection_string);
  }
  // The environment and the connection handle only, for a test that
  // connects (or sets connection attributes) itself.
  void Allocate(SQLINTEGER version = SQL_OV_ODBC3) {
    SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env);
    SQLSetEnvAttr(env, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(static_cast<intptr_t>(version)), 0);
    SQLAllocHandle(SQL_HANDLE_DBC, env, &dbc);
  }
  // A connection handle on another session's environment (which must
  // outlive this session), so that SQLEndTran on it reaches both.
  void AllocateOn(SQLHENV shared) {
    env = shared;
    own_env_ = false;
    SQLAllocHandle(SQL_HANDLE_DBC, env, &dbc);
  }
  // SQLDriverConnectW on the allocated connection, without prompting; the
  // completed connection string goes to *out when given. A statement handle
  // is allocated once connected.
  SQLRETURN Connect(const std::string& connection_string, std::string* out = nullptr) {
    std::u16string cs = U(connection_string);
    SQLWCHAR completed[1024] = {};
    SQLSMALLINT length = 0;
    rc = SQLDriverConnectW(dbc, nullptr, reinterpret_cast<SQLWCHAR*>(cs.data()), SQL_NTS,
                           out != nullptr ? completed : nullptr, out != nullptr ? 1024 : 0,
                           out != nullptr ? &length : nullptr, SQL_DRIVER_NOPROMPT);
    if (out != nullptr) {
      size_t n = 0;
      while (n < 1023 && completed[n] != 0) ++n;
      *out = Narrow(completed, n);
    }
    connected = SQL_SUCCEEDED(rc);
    if (connected && stmt == SQL_NULL_HSTMT) SQLAllocHandle(SQL_HANDLE_STMT, dbc, &stmt);
    return rc;
  }
  // Frees the statement handle and disconnects; what SQLDisconnect returned.
  SQLRETURN Disconnect() {
    if (stmt != SQL_NULL_HSTMT) SQLFreeHandle(SQL_HANDLE_STMT, stmt);
    stmt = SQL_NULL_HSTMT;
    connected = false;
    return SQLDisconnect(dbc);
  }
  // Another statement handle on the connection (freed with it).
  SQLHSTMT NewStatement() {
    SQLHSTMT s = SQL_NULL_HSTMT;
    SQLAllocHandle(SQL_HANDLE_STMT, dbc, &s);
    return s;
  }
  void Close() {
    if (stmt != SQL_NULL_HSTMT) SQLFreeHandle(SQL_HANDLE_STMT, stmt);
    stmt = SQL_NULL_HSTMT;
    // Also a connection the test made itself (SQLConnectW, SQLBrowseConnectW).
    if (dbc != SQL_NULL_HDBC) SQLDisconnect(dbc);
    connected = false;
    if (dbc != SQL_NULL_HDBC) SQLFreeHandle(SQL_HANDLE_DBC, dbc);
    dbc = SQL_NULL_HDBC;
    if (env != SQL_NULL_HENV && own_env_) SQLFreeHandle(SQL_HANDLE_ENV, env);
    env = SQL_NULL_HENV;
    own_env_ = true;
  }

  SQLRETURN Exec(const std::string& sql) {
    std::u16string text = U(sql);
    return SQLExecDirectW(stmt, reinterpret_cast<SQLWCHAR*>(text.data()), SQL_NTS);
  }
  // The statement's first diagnostic as "STATE text", and its SQLSTATE alone.
  std::string Diag() { return FirstDiag(SQL_HANDLE_STMT, stmt); }
  std::string State() { return Diag().substr(0, 5); }
  // The SQLSTATEs of every diagnostic record, each followed by a space.
  std::string States() {
    std::string all;
    for (const DiagRecord& d : DiagRecords(SQL_HANDLE_STMT, stmt)) all += d.state + " ";
    return all;
  }
  // Every remaining row of the current result, its integer columns joined
  // with ',' and rows with ' '.
  std::string Rows() {
    std::string out;
    SQLSMALLINT columns = 0;
    SQLNumResultCols(stmt, &columns);
    while (SQLFetch(stmt) == SQL_SUCCESS) {
      if (!out.empty()) out += " ";
      for (SQLSMALLINT c = 1; c <= columns; ++c) {
        SQLINTEGER v = 0;
        SQLLEN ind = 0;
        SQLGetData(stmt, SQLUSMALLINT(c), SQL_C_LONG, &v, 0, &ind);
        out += (c > 1 ? "," : "") + (ind == SQL_NULL_DATA ? std::string("null") : std::to_string(v));
      }
    }
    return out;
  }
  std::string ColumnName(SQLUSMALLINT column) {
    SQLWCHAR name[64] = {};
    SQLSMALLINT length = 0;
    SQLDescribeColW(stmt, column, name, 64, &length, nullptr, nullptr, nullptr, nullptr);
    return std::string(name, name + length);
  }
  // Runs "select 1" and reads its value back: the connection still works.
  bool Usable() {
    SQLFreeStmt(stmt, SQL_CLOSE);
    if (Exec("select 1") != SQL_SUCCESS || SQLFetch(stmt) != SQL_SUCCESS) return false;
    SQLINTEGER v = 0;
    SQLGetData(stmt, 1, SQL_C_LONG, &v, 0, nullptr);
    SQLFreeStmt(stmt, SQL_CLOSE);
    return v == 1;
  }

  SQLHENV env = SQL_NULL_HENV;
  SQLHDBC dbc = SQL_NULL_HDBC;
  SQLHSTMT stmt = SQL_NULL_HSTMT;
  SQLRETURN rc = SQL_ERROR;
  bool connected = false;

 private:
  bool own_env_ = true;
};

// Fixture: an emulator started for the test, an ODBC 3 session on it, and
// the session's handles as env_, dbc_ and stmt_.
class ConnectedStatement : public ::testing::Test {
 protected:
  // A derived fixture may start the emulator with arguments of its own.
  // Further connection keywords may be given ("UseProcForPrepare=0;").
  explicit ConnectedStatement(std::vector<std::string> emulator_args = {}, std::string keywords = "")
      : emu_(std::move(emulator_args)), keywords_(std::move(keywords)) {}
  explicit ConnectedStatement(Emulator&& emu) : emu_(std::move(emu)) {}

  void SetUp() override {
    session_.Open(emu_.ConnectionString(driver_, keywords_));
    ASSERT_TRUE(session_.connected) << FirstDiag(SQL_HANDLE_DBC, session_.dbc);
    ASSERT_TRUE(stmt_ != SQL_NULL_HSTMT);
  }
  void TearDown() override { session_.Close(); }

  SQLRETURN Exec(const std::string& sql) { return session_.Exec(sql); }
  // The statement's first diagnostic as "STATE text"; empty when none.
  std::string Diag() { return FirstDiag(SQL_HANDLE_STMT, stmt_); }
  // Only the SQLSTATE of the first diagnostic.
  std::string State() { return Diag().substr(0, 5); }

  Emulator emu_;
  std::string keywords_;
  std::string driver_ = "marl27";  // the registered name SetUp connects through
  Session session_;
  SQLHENV& env_ = session_.env;
  SQLHDBC& dbc_ = session_.dbc;
  SQLHSTMT& stmt_ = session_.stmt;
};

// A loopback socket bound to a free port, not listening, or -1; the port
// goes to *port.
inline int BoundLoopbackSocket(int* port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t n = sizeof a;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n) != 0) {
    close(fd);
    return -1;
  }
  *port = ntohs(a.sin_port);
  return fd;
}

// A loopback socket listening with the given backlog on a free port, or -1;
// the port goes to *port.
inline int LoopbackListener(int backlog, int* port) {
  const int fd = BoundLoopbackSocket(port);
  if (fd >= 0 && listen(fd, backlog) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// A loopback port nobody listens on: connecting is refused at once. The
// port stays bound, without listening, while the object lives, so that a
// server of a test running beside this one cannot be given it meanwhile.
class ClosedPort {
 public:
  ClosedPort() { fd_ = BoundLoopbackSocket(&port_); }
  ~ClosedPort() {
    if (fd_ >= 0) close(fd_);
  }
  ClosedPort(const ClosedPort&) = delete;
  ClosedPort& operator=(const ClosedPort&) = delete;
  operator int() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// Bytes that look random and repeat nothing short (xorshift), from a seed.
inline std::vector<unsigned char> PseudoRandomBytes(size_t n, unsigned seed) {
  std::vector<unsigned char> b(n);
  uint32_t x = 2463534242u + seed;
  for (size_t i = 0; i < n; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b[i] = static_cast<unsigned char>(x);
  }
  return b;
}

}  // namespace marl::test
