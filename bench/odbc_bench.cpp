// A client-side ODBC benchmark: one workload against one driver, measured in
// client CPU, wall time and peak memory, printed as one key=value line.
//
//   odbc_bench "<connection string>" <workload> [size]
//
// Workloads: fetch_bound1, fetch_bound100, fetch_getdata, insert_array,
// prepared_select, prepared_execute, connect, connect_disconnect,
// long_text_char, long_text_wchar, long_binary,
// put_image, columns200, keyset_fetch. The fetch workloads read the emulator's canned
// bench result (EXEC tds_bench_result), so the server side costs next to
// nothing and the figures are the driver's.
//
// Exit status: 0 when the workload ran or the driver reported the feature
// as not available (status=unsupported), 1 on any other failure, 2 on usage.
#include <sql.h>
#include <sqlext.h>
#include <sqlucode.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench_clock.h"

namespace {

// The fetched shape: one column of each common type.
constexpr const char* kShape =
    "int,bigint,float,decimal(18,4),datetime,varchar(40),nvarchar(40),varbinary(16)";
constexpr int kColumns = 8;
// Row values of the bench result repeat every this many rows.
constexpr long kValueCycle = 1000;

std::u16string Wide(const std::string& s) { return std::u16string(s.begin(), s.end()); }

SQLWCHAR* W(std::u16string& s) { return reinterpret_cast<SQLWCHAR*>(s.data()); }

// Peak resident set of this program. VmHWM starts afresh at exec, where
// ru_maxrss keeps the peak of the process that started us (a big parent
// would hide ours); ru_maxrss is the fallback.
long PeakRssKb() {
  if (FILE* f = fopen("/proc/self/status", "r")) {
    char line[256];
    long kb = -1;
    while (fgets(line, sizeof line, f) != nullptr)
      if (sscanf(line, "VmHWM: %ld kB", &kb) == 1) break;
    fclose(f);
    if (kb > 0) return kb;
  }
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

// A failure the driver reported; `unsupported` when its SQLSTATE says the
// feature is not there (HYC00, IM001).
struct OdbcFailure : std::runtime_error {
  bool unsupported;
  OdbcFailure(const std::string& what, bool unsupported)
      : std::runtime_error(what), unsupported(unsupported) {}
};

void Check(SQLRETURN rc, SQLSMALLINT type, SQLHANDLE h, const char* what) {
  if (SQL_SUCCEEDED(rc)) return;
  std::string text = std::string(what) + ": rc " + std::to_string(rc);
  bool unsupported = false;
  SQLWCHAR state[6] = {};
  SQLWCHAR msg[512] = {};
  SQLINTEGER native = 0;
  SQLSMALLINT len = 0;
  if (h != nullptr && SQL_SUCCEEDED(SQLGetDiagRecW(type, h, 1, state, &native, msg, 511, &len))) {
    std::string s, m;
    for (int i = 0; i < 5 && state[i] != 0; ++i) s += char(state[i]);
    for (int i = 0; i < len && i < 511 && msg[i] != 0; ++i) m += msg[i] < 128 ? char(msg[i]) : '?';
    text += " [" + s + "] " + m;
    unsupported = s == "HYC00" || s == "IM001";
  }
  throw OdbcFailure(text, unsupported);
}

struct Figures {
  long rows = 0;       // rows fetched or sent
  long calls = 0;      // units the per-call figures divide by
  long mismatches = 0; // values that did not read back as generated
  double cpu = 0, wall = 0;
  double sys = 0;      // the system part of cpu
};

// The client's CPU and wall time from its making to Stop.
struct Clock {
  BenchClock clock;
  void Stop(Figures& f) const {
    const BenchTimes t = clock.Elapsed();
    f.cpu = t.cpu;
    f.sys = t.sys;
    f.wall = t.wall;
  }
};

// Fetches the open result to its end, bound columns filled row by row;
// `wrong(n)` tells whether row n (from 1) did not read back as expected,
// which counts a mismatch. Returns the number of rows.
template <typename Wrong>
long FetchCounting(SQLHSTMT st, Figures& f, Wrong wrong) {
  long got = 0;
  for (;;) {
    const SQLRETURN rc = SQLFetch(st);
    if (rc == SQL_NO_DATA) break;
    Check(rc, SQL_HANDLE_STMT, st, "fetch");
    ++got;
    if (wrong(got)) ++f.mismatches;
  }
  return got;
}

class Session {
 public:
  explicit Session(const std::string& conn) {
    Check(SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env_), SQL_HANDLE_ENV, nullptr, "env");
    SQLSetEnvAttr(env_, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
    conn_ = conn;
  }
  ~Session() {
    Disconnect();
    SQLFreeHandle(SQL_HANDLE_ENV, env_);
  }

  void Connect() {
    Check(SQLAllocHandle(SQL_HANDLE_DBC, env_, &dbc_), SQL_HANDLE_ENV, env_, "alloc dbc");
    std::u16string cs = Wide(conn_);
    SQLWCHAR out[1024];
    SQLSMALLINT outLen = 0;
    // Wide buffers in UTF-16 (this driver's connection attribute 1061), as
    // FreeTDS fills them: both drivers then hand out the same bytes. A
    // driver without the attribute refuses it; that is fine.
    SQLSetConnectAttr(dbc_, 1061, reinterpret_cast<SQLPOINTER>(1), SQL_IS_INTEGER);
    Check(SQLDriverConnectW(dbc_, nullptr, W(cs), SQL_NTS, out, 1024, &outLen, SQL_DRIVER_NOPROMPT),
          SQL_HANDLE_DBC, dbc_, "connect");
    char ver[64] = {};
    SQLSMALLINT verLen = 0;
    if (SQL_SUCCEEDED(SQLGetInfo(dbc_, SQL_DRIVER_VER, ver, sizeof ver, &verLen))) driverVersion_ = ver;
  }
  const std::string& driverVersion() const { return driverVersion_; }

  void Disconnect() {
    if (stmt_ != nullptr) SQLFreeHandle(SQL_HANDLE_STMT, stmt_);
    stmt_ = nullptr;
    if (dbc_ != nullptr) {
      SQLDisconnect(dbc_);
      SQLFreeHandle(SQL_HANDLE_DBC, dbc_);
    }
    dbc_ = nullptr;
  }

  SQLHSTMT Stmt() {
    if (stmt_ == nullptr)
      Check(SQLAllocHandle(SQL_HANDLE_STMT, dbc_, &stmt_), SQL_HANDLE_DBC, dbc_, "alloc stmt");
    return stmt_;
  }

  void Exec(const std::string& sql) {
    std::u16string w = Wide(sql);
    const SQLRETURN rc = SQLExecDirectW(Stmt(), W(w), SQL_NTS);
    // A statement that touches no rows may say SQL_NO_DATA.
    if (rc != SQL_NO_DATA) Check(rc, SQL_HANDLE_STMT, stmt_, sql.c_str());
    Drain();
  }

  // Reads and drops every result of the statement.
  void Drain() {
    SQLRETURN rc;
    do {
      SQLSMALLINT cols = 0;
      SQLNumResultCols(stmt_, &cols);
      if (cols > 0)
        while (SQL_SUCCEEDED(SQLFetch(stmt_))) {
        }
      rc = SQLMoreResults(stmt_);
    } while (SQL_SUCCEEDED(rc));
    SQLFreeStmt(stmt_, SQL_CLOSE);
  }

  SQLHSTMT stmt() const { return stmt_; }
  SQLHDBC dbc() const { return dbc_; }
  SQLHENV env() const { return env_; }
  const std::string& connString() const { return conn_; }

 private:
  std::string conn_;
  std::string driverVersion_;
  SQLHENV env_ = nullptr;
  SQLHDBC dbc_ = nullptr;
  SQLHSTMT stmt_ = nullptr;
};

// Column buffers of the bench shape, element-wise for `n` rows.
struct RowBuffers {
  explicit RowBuffers(size_t n)
      : i32(n), i64(n), dbl(n), dec(n * kDecLen), ts(n), text(n * kTextLen), wtext(n * kWideLen),
        bin(n * kBinLen), ind(size_t(kColumns) * n) {}
  static constexpr SQLLEN kDecLen = 32, kTextLen = 41, kWideLen = 82, kBinLen = 16;
  std::vector<SQLINTEGER> i32;
  std::vector<SQLBIGINT> i64;
  std::vector<double> dbl;
  std::vector<char> dec;
  std::vector<SQL_TIMESTAMP_STRUCT> ts;
  std::vector<char> text;
  std::vector<char> wtext;
  std::vector<unsigned char> bin;
  std::vector<SQLLEN> ind;

  struct Target {
    SQLSMALLINT cType;
    SQLPOINTER data;
    SQLLEN width;
  };
  Target At(int col, size_t row) {
    switch (col) {
      case 0: return {SQL_C_SLONG, &i32[row], sizeof(SQLINTEGER)};
      case 1: return {SQL_C_SBIGINT, &i64[row], sizeof(SQLBIGINT)};
      case 2: return {SQL_C_DOUBLE, &dbl[row], sizeof(double)};
      case 3: return {SQL_C_CHAR, &dec[row * kDecLen], kDecLen};
      case 4: return {SQL_C_TYPE_TIMESTAMP, &ts[row], sizeof(SQL_TIMESTAMP_STRUCT)};
      case 5: return {SQL_C_CHAR, &text[row * kTextLen], kTextLen};
      case 6: return {SQL_C_WCHAR, &wtext[row * kWideLen], kWideLen};
      default: return {SQL_C_BINARY, &bin[row * kBinLen], kBinLen};
    }
  }
  SQLLEN* Ind(int col, size_t n) { return &ind[size_t(col) * n]; }
};

std::string BenchQuery(long rows) {
  return "EXEC tds_bench_result " + std::to_string(rows) + ",'" + kShape + "'";
}

// The values the emulator generates for row number k (0..kValueCycle-1
// over and over): k, k, k/2, "k.(k%100)" at scale 4, 2024-01-(1+k%28)
// 10:(k%60), "row k " eight times cut at 40 characters (narrow and wide),
// eight bytes of k&255. Made once, before anything is timed, so the check
// costs each row a few comparisons.
struct Expected {
  std::string decimal;     // "5.0500"
  std::string decimalAlt;  // the other driver's form below one (".0000" or "0.0000")
  char text[40];
  uint16_t wide[40];
};

const std::vector<Expected>& ExpectedRows() {
  static const std::vector<Expected> rows = [] {
    std::vector<Expected> v(kValueCycle);
    for (long k = 0; k < kValueCycle; ++k) {
      Expected& e = v[size_t(k)];
      char d[32];
      std::snprintf(d, sizeof d, "%ld.%02ld00", k, k % 100);
      e.decimal = d;
      e.decimalAlt = k == 0 ? std::string(".0000") : e.decimal;
      std::string t;
      while (t.size() < 40) t += "row " + std::to_string(k) + " ";
      std::memcpy(e.text, t.data(), 40);
      for (size_t c = 0; c < 40; ++c) e.wide[c] = uint8_t(t[c]);
    }
    return v;
  }();
  return rows;
}

// Every column of row i of the buffers (n rows each) against the generated
// values: 1 when any differs.
long CheckRow(const RowBuffers& b, size_t i, size_t n, long seen) {
  const long k = seen % kValueCycle;
  const Expected& e = ExpectedRows()[size_t(k)];
  auto ind = [&](int col) { return b.ind[size_t(col) * n + i]; };
  if (b.i32[i] != SQLINTEGER(k) || b.i64[i] != SQLBIGINT(k) || b.dbl[i] != double(k) * 0.5) return 1;
  const char* dec = &b.dec[i * RowBuffers::kDecLen];
  if (ind(3) <= 0 || (std::strcmp(dec, e.decimal.c_str()) != 0 && std::strcmp(dec, e.decimalAlt.c_str()) != 0))
    return 1;
  const SQL_TIMESTAMP_STRUCT& ts = b.ts[i];
  if (ts.year != 2024 || ts.month != 1 || ts.day != 1 + k % 28 || ts.hour != 10 || ts.minute != k % 60 ||
      ts.second != 0 || ts.fraction != 0)
    return 1;
  if (ind(5) != 40 || std::memcmp(&b.text[i * RowBuffers::kTextLen], e.text, 40) != 0) return 1;
  if (ind(6) != 80 || std::memcmp(&b.wtext[i * RowBuffers::kWideLen], e.wide, 80) != 0) return 1;
  if (ind(7) != 8) return 1;
  const uint64_t eight = 0x0101010101010101ULL * uint8_t(k & 0xFF);
  return std::memcmp(&b.bin[i * RowBuffers::kBinLen], &eight, 8) != 0 ? 1 : 0;
}

Figures FetchBound(Session& s, long rows, SQLULEN rowset) {
  s.Connect();
  SQLHSTMT st = s.Stmt();
  ExpectedRows();
  RowBuffers b(rowset);
  SQLULEN fetched = 0;
  Check(SQLSetStmtAttr(st, SQL_ATTR_ROW_BIND_TYPE, reinterpret_cast<SQLPOINTER>(SQL_BIND_BY_COLUMN), 0),
        SQL_HANDLE_STMT, st, "bind type");
  if (rowset > 1)
    Check(SQLSetStmtAttr(st, SQL_ATTR_ROW_ARRAY_SIZE, reinterpret_cast<SQLPOINTER>(rowset), 0),
          SQL_HANDLE_STMT, st, "row array size");
  Check(SQLSetStmtAttr(st, SQL_ATTR_ROWS_FETCHED_PTR, &fetched, 0), SQL_HANDLE_STMT, st, "rows fetched");
  for (int c = 0; c < kColumns; ++c) {
    const auto t = b.At(c, 0);
    Check(SQLBindCol(st, SQLUSMALLINT(c + 1), t.cType, t.data, t.width, b.Ind(c, rowset)),
          SQL_HANDLE_STMT, st, "bind col");
  }
  std::u16string q = Wide(BenchQuery(rows));
  Figures f;
  const Clock clock;
  Check(SQLExecDirectW(st, W(q), SQL_NTS), SQL_HANDLE_STMT, st, "execute");
  for (;;) {
    const SQLRETURN rc = SQLFetch(st);
    if (rc == SQL_NO_DATA) break;
    Check(rc, SQL_HANDLE_STMT, st, "fetch");
    for (SQLULEN i = 0; i < fetched; ++i) f.mismatches += CheckRow(b, i, rowset, f.rows + long(i));
    f.rows += long(fetched);
  }
  SQLFreeStmt(st, SQL_CLOSE);
  clock.Stop(f);
  f.calls = f.rows;
  return f;
}

Figures FetchGetData(Session& s, long rows) {
  s.Connect();
  SQLHSTMT st = s.Stmt();
  ExpectedRows();
  RowBuffers b(1);
  std::u16string q = Wide(BenchQuery(rows));
  Figures f;
  const Clock clock;
  Check(SQLExecDirectW(st, W(q), SQL_NTS), SQL_HANDLE_STMT, st, "execute");
  for (;;) {
    const SQLRETURN rc = SQLFetch(st);
    if (rc == SQL_NO_DATA) break;
    Check(rc, SQL_HANDLE_STMT, st, "fetch");
    for (int c = 0; c < kColumns; ++c) {
      const auto t = b.At(c, 0);
      Check(SQLGetData(st, SQLUSMALLINT(c + 1), t.cType, t.data, t.width, b.Ind(c, 1)),
            SQL_HANDLE_STMT, st, "get data");
    }
    f.mismatches += CheckRow(b, 0, 1, f.rows);
    ++f.rows;
  }
  SQLFreeStmt(st, SQL_CLOSE);
  clock.Stop(f);
  f.calls = f.rows;
  return f;
}

// The timed part of a workload, kept out of line so that the runner can
// count the instructions inside it alone (callgrind --toggle-collect).
template <class Work>
[[gnu::noinline]] void MeasuredPart(Work&& work) {
  work();
}

// One long value per row, read by SQLGetData in 8 KB pieces: text as
// SQL_C_CHAR or SQL_C_WCHAR, image as SQL_C_BINARY. Every byte is checked.
// Rows enough for 64 MiB (at most 1024), read four times over; the
// per-call figures are per MiB.
Figures LongValues(Session& s, long bytes, SQLSMALLINT cType) {
  s.Connect();
  SQLHSTMT st = s.Stmt();
  const long rows = std::clamp((64L << 20) / bytes, 1L, 1024L);
  const bool binary = cType == SQL_C_BINARY;
  std::u16string q = Wide("EXEC tds_bench_result " + std::to_string(rows) + ",'" + (binary ? "image(" : "text(") +
                          std::to_string(bytes) + ")'");
  constexpr SQLLEN kPiece = 8192;
  std::vector<unsigned char> buf(kPiece);
  const int unit = cType == SQL_C_WCHAR ? 2 : 1;
  const SQLLEN term = binary ? 0 : unit;
  Figures f;
  const Clock clock;
  // The expected value: "row N " over and over, or the bytes 0..255. The
  // window is made by doubling, so the check costs each row a few copies
  // and not a loop over the value (which would weigh most on short values).
  std::string pattern;
  // The window as UTF-16 for wide reads, made by doubling too, so that a
  // piece is checked by one memcmp as the narrow one is, not by a loop of
  // the client's own.
  std::string widePattern;
  auto fill = [&](std::string period) {
    const size_t cycle = period.size();
    if (unit == 2) {
      widePattern.clear();
      for (char ch : period) widePattern.append({ch, '\0'});
      // A piece holds fewer than kPiece / 2 characters.
      while (widePattern.size() < size_t(kPiece) + 2 * cycle) widePattern += widePattern;
      return cycle;
    }
    pattern = std::move(period);
    while (pattern.size() < size_t(kPiece) + cycle) pattern += pattern;
    return cycle;
  };
  std::string bytes256(256, '\0');
  for (int b = 0; b < 256; ++b) bytes256[size_t(b)] = char(b);
  size_t cycle = binary ? fill(bytes256) : 0;
  // The same 64 MiB are read kPasses times: one pass takes only some tens of
  // milliseconds of this driver's time, too short for a steady figure.
  constexpr int kPasses = 4;
  MeasuredPart([&] {
    for (int pass = 0; pass < kPasses; ++pass) {
      Check(SQLExecDirectW(st, W(q), SQL_NTS), SQL_HANDLE_STMT, st, "execute");
      for (long row = 0;; ++row) {
        const SQLRETURN rc = SQLFetch(st);
        if (rc == SQL_NO_DATA) break;
        Check(rc, SQL_HANDLE_STMT, st, "fetch");
        if (!binary) cycle = fill("row " + std::to_string(row % kValueCycle) + " ");
        long got = 0;
        for (;;) {
          SQLLEN len = 0;
          const SQLRETURN r = SQLGetData(st, 1, cType, buf.data(), kPiece, &len);
          if (r == SQL_NO_DATA) break;
          Check(r, SQL_HANDLE_STMT, st, "get data");
          const SQLLEN chars = (len == SQL_NO_TOTAL || len > kPiece - term ? kPiece - term : len) / unit;
          const size_t at = size_t(got) % cycle;
          const char* want = unit == 1 ? pattern.data() + at : widePattern.data() + 2 * at;
          if (std::memcmp(buf.data(), want, size_t(chars) * size_t(unit)) != 0) ++f.mismatches;
          got += long(chars);
          if (r == SQL_SUCCESS) break;
        }
        if (got != bytes) ++f.mismatches;
        ++f.rows;
      }
      SQLFreeStmt(st, SQL_CLOSE);
    }
  });
  clock.Stop(f);
  f.calls = std::max(1L, (f.rows * bytes) >> 20);
  if (f.rows != rows * kPasses) ++f.mismatches;
  return f;
}

std::string TableName(const char* stem) { return std::string(stem) + "_" + std::to_string(getpid()); }

// SQLExecDirect of INSERT ... VALUES (?, ?, ?) with a parameter array of
// `rows` sets, `requests` times, timed together (the per-set figures are
// over all of them), then a count check of the table. One request of a
// small array is mostly the process's first use of the array code (cold
// caches, first page touches), which an application pays once, not per
// request: the runner sends small arrays many times.
Figures InsertArray(Session& s, long rows, long requests) {
  s.Connect();
  const std::string table = TableName("bench_ins");
  s.Exec("CREATE TABLE " + table + " (id int, name varchar(40), amount float)");
  SQLHSTMT st = s.Stmt();
  const size_t n = static_cast<size_t>(rows);
  std::vector<SQLINTEGER> ids(n);
  std::vector<char> names(n * 41);
  std::vector<double> amounts(n);
  std::vector<SQLLEN> idInd(n, 0), nameInd(n, SQL_NTS), amtInd(n, 0);
  std::vector<SQLUSMALLINT> status(n);
  SQLULEN processed = 0;
  for (long i = 0; i < rows; ++i) {
    ids[size_t(i)] = SQLINTEGER(i);
    snprintf(&names[size_t(i) * 41], 41, "name %ld", i);
    amounts[size_t(i)] = double(i) * 0.25;
  }
  Figures f;
  try {
    Check(SQLSetStmtAttr(st, SQL_ATTR_PARAM_BIND_TYPE, reinterpret_cast<SQLPOINTER>(SQL_PARAM_BIND_BY_COLUMN), 0),
          SQL_HANDLE_STMT, st, "param bind type");
    Check(SQLSetStmtAttr(st, SQL_ATTR_PARAMSET_SIZE, reinterpret_cast<SQLPOINTER>(SQLULEN(rows)), 0),
          SQL_HANDLE_STMT, st, "paramset size");
    Check(SQLSetStmtAttr(st, SQL_ATTR_PARAM_STATUS_PTR, status.data(), 0), SQL_HANDLE_STMT, st, "param status");
    Check(SQLSetStmtAttr(st, SQL_ATTR_PARAMS_PROCESSED_PTR, &processed, 0), SQL_HANDLE_STMT, st,
          "params processed");
    Check(SQLBindParameter(st, 1, SQL_PARAM_INPUT, SQL_C_SLONG, SQL_INTEGER, 0, 0, ids.data(), 0, idInd.data()),
          SQL_HANDLE_STMT, st, "bind parameter");
    Check(SQLBindParameter(st, 2, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_VARCHAR, 40, 0, names.data(), 41,
                           nameInd.data()),
          SQL_HANDLE_STMT, st, "bind parameter");
    Check(SQLBindParameter(st, 3, SQL_PARAM_INPUT, SQL_C_DOUBLE, SQL_DOUBLE, 0, 0, amounts.data(), 0,
                           amtInd.data()),
          SQL_HANDLE_STMT, st, "bind parameter");
    std::u16string q = Wide("INSERT INTO " + table + " (id, name, amount) VALUES (?, ?, ?)");
    const Clock clock;
    MeasuredPart([&] {
      for (long r = 0; r < requests; ++r) {
        Check(SQLExecDirectW(st, W(q), SQL_NTS), SQL_HANDLE_STMT, st, "insert array");
        // Drivers may leave a count per parameter set as further results.
        while (SQL_SUCCEEDED(SQLMoreResults(st))) {
        }
        f.rows += long(processed);
        for (long i = 0; i < long(processed) && i < rows; ++i)
          if (status[size_t(i)] != SQL_PARAM_SUCCESS && status[size_t(i)] != SQL_PARAM_SUCCESS_WITH_INFO)
            ++f.mismatches;
      }
    });
    clock.Stop(f);
    SQLFreeStmt(st, SQL_RESET_PARAMS);
    SQLSetStmtAttr(st, SQL_ATTR_PARAMSET_SIZE, reinterpret_cast<SQLPOINTER>(SQLULEN(1)), 0);
    SQLSetStmtAttr(st, SQL_ATTR_PARAM_STATUS_PTR, nullptr, 0);
    SQLSetStmtAttr(st, SQL_ATTR_PARAMS_PROCESSED_PTR, nullptr, 0);
    // What the server holds is the proof every row arrived.
    std::u16string count = Wide("SELECT COUNT(*) FROM " + table);
    SQLINTEGER stored = -1;
    SQLLEN storedInd = 0;
    Check(SQLExecDirectW(st, W(count), SQL_NTS), SQL_HANDLE_STMT, st, "count");
    Check(SQLFetch(st), SQL_HANDLE_STMT, st, "count fetch");
    Check(SQLGetData(st, 1, SQL_C_SLONG, &stored, 0, &storedInd), SQL_HANDLE_STMT, st, "count value");
    SQLFreeStmt(st, SQL_CLOSE);
    if (stored != rows * requests) f.mismatches += std::labs(rows * requests - long(stored));
  } catch (...) {
    SQLFreeStmt(st, SQL_CLOSE);
    SQLFreeStmt(st, SQL_RESET_PARAMS);
    SQLSetStmtAttr(st, SQL_ATTR_PARAMSET_SIZE, reinterpret_cast<SQLPOINTER>(SQLULEN(1)), 0);
    s.Exec("DROP TABLE " + table);
    throw;
  }
  s.Exec("DROP TABLE " + table);
  f.calls = rows * requests;
  return f;
}

// The table the prepared workloads select from: kPreparedKeys rows (id,
// 'key id', id + 0.5). Makes it, runs `measure(st, table, f)` on the
// session's statement and drops the table again, also when the run fails.
constexpr int kPreparedKeys = 100;

template <typename Measure>
Figures OnKeyTable(Session& s, const char* stem, long calls, Measure measure) {
  s.Connect();
  const std::string table = TableName(stem);
  s.Exec("CREATE TABLE " + table + " (id int primary key, name varchar(40), amount float)");
  std::string fill;
  for (int k = 0; k < kPreparedKeys; ++k)
    fill += "INSERT INTO " + table + " VALUES (" + std::to_string(k) + ", 'key " + std::to_string(k) +
            "', " + std::to_string(k) + ".5);";
  Figures f;
  SQLHSTMT st = s.Stmt();
  try {
    s.Exec(fill);
    measure(st, table, f);
  } catch (...) {
    SQLFreeStmt(st, SQL_CLOSE);
    s.Disconnect();  // frees the statement too
    s.Connect();
    s.Exec("DROP TABLE " + table);
    throw;
  }
  SQLFreeStmt(st, SQL_UNBIND);
  SQLFreeStmt(st, SQL_RESET_PARAMS);
  s.Exec("DROP TABLE " + table);
  f.calls = calls;
  return f;
}

Figures PreparedSelect(Session& s, long calls) {
  return OnKeyTable(s, "bench_keys", calls, [&](SQLHSTMT st, const std::string& table, Figures& f) {
    std::u16string q = Wide("SELECT id, name, amount FROM " + table + " WHERE id = ?");
    SQLINTEGER key = 0, id = 0;
    SQLLEN keyInd = 0, idInd = 0, nameInd = 0, amtInd = 0;
    char name[41];
    double amount = 0;
    const Clock clock;
    Check(SQLPrepareW(st, W(q), SQL_NTS), SQL_HANDLE_STMT, st, "prepare");
    Check(SQLBindParameter(st, 1, SQL_PARAM_INPUT, SQL_C_SLONG, SQL_INTEGER, 0, 0, &key, 0, &keyInd),
          SQL_HANDLE_STMT, st, "bind parameter");
    Check(SQLBindCol(st, 1, SQL_C_SLONG, &id, 0, &idInd), SQL_HANDLE_STMT, st, "bind col");
    Check(SQLBindCol(st, 2, SQL_C_CHAR, name, sizeof name, &nameInd), SQL_HANDLE_STMT, st, "bind col");
    Check(SQLBindCol(st, 3, SQL_C_DOUBLE, &amount, 0, &amtInd), SQL_HANDLE_STMT, st, "bind col");
    for (long i = 0; i < calls; ++i) {
      key = SQLINTEGER(i % kPreparedKeys);
      Check(SQLExecute(st), SQL_HANDLE_STMT, st, "execute");
      const long got = FetchCounting(st, f, [&](long) { return id != key || amount != double(key) + 0.5; });
      if (got != 1) ++f.mismatches;
      f.rows += got;
      Check(SQLFreeStmt(st, SQL_CLOSE), SQL_HANDLE_STMT, st, "close");
    }
    clock.Stop(f);
  });
}

// SQLPrepare once, then `calls` SQLExecute of a select by three parameters
// (int key, varchar name, float amount) bound once, each reading its one
// row into bound columns; a row that is not the key's counts a mismatch.
Figures PreparedExecute(Session& s, long calls) {
  return OnKeyTable(s, "bench_keys3", calls, [&](SQLHSTMT st, const std::string& table, Figures& f) {
    std::u16string q =
        Wide("SELECT id, name, amount FROM " + table + " WHERE id = ? AND name = ? AND amount = ?");
    SQLINTEGER key = 0, id = 0;
    char keyName[41] = {};
    double keyAmount = 0, amount = 0;
    SQLLEN keyInd = 0, keyNameInd = SQL_NTS, keyAmountInd = 0, idInd = 0, nameInd = 0, amtInd = 0;
    char name[41];
    const Clock clock;
    Check(SQLPrepareW(st, W(q), SQL_NTS), SQL_HANDLE_STMT, st, "prepare");
    Check(SQLBindParameter(st, 1, SQL_PARAM_INPUT, SQL_C_SLONG, SQL_INTEGER, 0, 0, &key, 0, &keyInd),
          SQL_HANDLE_STMT, st, "bind parameter");
    Check(SQLBindParameter(st, 2, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_VARCHAR, 40, 0, keyName, sizeof keyName,
                           &keyNameInd),
          SQL_HANDLE_STMT, st, "bind parameter");
    Check(SQLBindParameter(st, 3, SQL_PARAM_INPUT, SQL_C_DOUBLE, SQL_DOUBLE, 0, 0, &keyAmount, 0, &keyAmountInd),
          SQL_HANDLE_STMT, st, "bind parameter");
    Check(SQLBindCol(st, 1, SQL_C_SLONG, &id, 0, &idInd), SQL_HANDLE_STMT, st, "bind col");
    Check(SQLBindCol(st, 2, SQL_C_CHAR, name, sizeof name, &nameInd), SQL_HANDLE_STMT, st, "bind col");
    Check(SQLBindCol(st, 3, SQL_C_DOUBLE, &amount, 0, &amtInd), SQL_HANDLE_STMT, st, "bind col");
    for (long i = 0; i < calls; ++i) {
      key = SQLINTEGER(i % kPreparedKeys);
      snprintf(keyName, sizeof keyName, "key %d", int(key));
      keyAmount = double(key) + 0.5;
      Check(SQLExecute(st), SQL_HANDLE_STMT, st, "execute");
      const long got = FetchCounting(st, f, [&](long) {
        return id != key || amount != keyAmount || std::strcmp(name, keyName) != 0;
      });
      if (got != 1) ++f.mismatches;
      f.rows += got;
      Check(SQLFreeStmt(st, SQL_CLOSE), SQL_HANDLE_STMT, st, "close");
    }
    clock.Stop(f);
  });
}

// SQLColumns on a table of 200 columns of mixed types, every result row
// fetched with COLUMN_NAME, DATA_TYPE and ORDINAL_POSITION bound; `calls`
// calls. A call whose rows are not c1..c200 in order counts a mismatch.
Figures Columns200(Session& s, long calls) {
  s.Connect();
  const std::string table = TableName("bench_cols");
  static const char* const kTypes[] = {"int", "varchar(40)", "nvarchar(30)", "datetime", "decimal(18,4)",
                                       "float", "bigint", "varbinary(16)"};
  constexpr int kColumnCount = 200;
  std::string create = "CREATE TABLE " + table + " (";
  for (int c = 1; c <= kColumnCount; ++c)
    create += (c > 1 ? ", c" : "c") + std::to_string(c) + " " + kTypes[(c - 1) % 8];
  s.Exec(create + ")");
  Figures f;
  SQLHSTMT st = s.Stmt();
  try {
    std::u16string name = Wide(table);
    char column[130];
    SQLSMALLINT dataType = 0;
    SQLINTEGER ordinal = 0;
    SQLLEN columnInd = 0, typeInd = 0, ordinalInd = 0;
    Check(SQLBindCol(st, 4, SQL_C_CHAR, column, sizeof column, &columnInd), SQL_HANDLE_STMT, st, "bind col");
    Check(SQLBindCol(st, 5, SQL_C_SSHORT, &dataType, 0, &typeInd), SQL_HANDLE_STMT, st, "bind col");
    Check(SQLBindCol(st, 17, SQL_C_SLONG, &ordinal, 0, &ordinalInd), SQL_HANDLE_STMT, st, "bind col");
    const Clock clock;
    for (long i = 0; i < calls; ++i) {
      Check(SQLColumnsW(st, nullptr, 0, nullptr, 0, W(name), SQL_NTS, nullptr, 0), SQL_HANDLE_STMT, st, "columns");
      const long got = FetchCounting(
          st, f, [&](long n) { return ordinal != n || std::string(column) != "c" + std::to_string(n); });
      if (got != kColumnCount) ++f.mismatches;
      f.rows += got;
      Check(SQLFreeStmt(st, SQL_CLOSE), SQL_HANDLE_STMT, st, "close");
    }
    clock.Stop(f);
  } catch (...) {
    SQLFreeStmt(st, SQL_CLOSE);
    SQLFreeStmt(st, SQL_UNBIND);
    s.Exec("DROP TABLE " + table);
    throw;
  }
  SQLFreeStmt(st, SQL_UNBIND);
  s.Exec("DROP TABLE " + table);
  f.calls = calls;
  return f;
}

// A keyset-driven, read-only server cursor over a table of `rows` rows read
// with SQLFetchScroll in rowsets of 100, every row checked. The table is
// filled by doubling before the clock starts.
Figures KeysetFetch(Session& s, long rows) {
  s.Connect();
  const std::string table = TableName("bench_keyset");
  std::string fill = "CREATE TABLE " + table + " (id int primary key, name varchar(20), amount float)\n" +
                     "INSERT INTO " + table + " VALUES (1, 'row 1', 0.5)\n";
  for (long n = 1; n < rows; n *= 2) {
    const std::string add = std::to_string(n);
    fill += "INSERT INTO " + table + " SELECT id + " + add + ", 'row ' + CONVERT(varchar(10), id + " + add +
            "), (id + " + add + ") * 0.5 FROM " + table + " WHERE id + " + add + " <= " + std::to_string(rows) +
            "\n";
  }
  s.Exec(fill);
  SQLHSTMT st = s.Stmt();
  constexpr SQLULEN kRowset = 100;
  std::vector<SQLINTEGER> ids(kRowset);
  std::vector<char> names(kRowset * 21);
  std::vector<double> amounts(kRowset);
  std::vector<SQLLEN> idInd(kRowset), nameInd(kRowset), amountInd(kRowset);
  std::vector<SQLUSMALLINT> status(kRowset);
  SQLULEN fetched = 0;
  auto attr = [&](SQLINTEGER a, SQLPOINTER v, const char* what) {
    Check(SQLSetStmtAttr(st, a, v, 0), SQL_HANDLE_STMT, st, what);
  };
  attr(SQL_ATTR_CURSOR_TYPE, reinterpret_cast<SQLPOINTER>(SQL_CURSOR_KEYSET_DRIVEN), "cursor type");
  attr(SQL_ATTR_CONCURRENCY, reinterpret_cast<SQLPOINTER>(SQL_CONCUR_READ_ONLY), "concurrency");
  attr(SQL_ATTR_ROW_BIND_TYPE, reinterpret_cast<SQLPOINTER>(SQL_BIND_BY_COLUMN), "bind type");
  attr(SQL_ATTR_ROW_ARRAY_SIZE, reinterpret_cast<SQLPOINTER>(kRowset), "row array size");
  attr(SQL_ATTR_ROWS_FETCHED_PTR, &fetched, "rows fetched");
  attr(SQL_ATTR_ROW_STATUS_PTR, status.data(), "row status");
  Check(SQLBindCol(st, 1, SQL_C_SLONG, ids.data(), 0, idInd.data()), SQL_HANDLE_STMT, st, "bind id");
  Check(SQLBindCol(st, 2, SQL_C_CHAR, names.data(), 21, nameInd.data()), SQL_HANDLE_STMT, st, "bind name");
  Check(SQLBindCol(st, 3, SQL_C_DOUBLE, amounts.data(), 0, amountInd.data()), SQL_HANDLE_STMT, st, "bind amount");
  std::u16string q = Wide("SELECT id, name, amount FROM " + table + " ORDER BY id");
  Figures f;
  const Clock clock;
  Check(SQLExecDirectW(st, W(q), SQL_NTS), SQL_HANDLE_STMT, st, "execute");
  char expected[32];
  for (;;) {
    const SQLRETURN rc = SQLFetchScroll(st, SQL_FETCH_NEXT, 0);
    if (rc == SQL_NO_DATA) break;
    Check(rc, SQL_HANDLE_STMT, st, "fetch scroll");
    for (SQLULEN i = 0; i < fetched; ++i) {
      const long id = f.rows + long(i) + 1;
      std::snprintf(expected, sizeof expected, "row %ld", id);
      if (status[i] != SQL_ROW_SUCCESS || ids[i] != SQLINTEGER(id) || amounts[i] != double(id) * 0.5 ||
          std::strcmp(&names[i * 21], expected) != 0)
        ++f.mismatches;
    }
    f.rows += long(fetched);
  }
  SQLFreeStmt(st, SQL_CLOSE);
  clock.Stop(f);
  if (f.rows != rows) f.mismatches += 1;
  SQLFreeStmt(st, SQL_UNBIND);
  attr(SQL_ATTR_CURSOR_TYPE, reinterpret_cast<SQLPOINTER>(SQL_CURSOR_FORWARD_ONLY), "cursor type");
  attr(SQL_ATTR_ROW_ARRAY_SIZE, reinterpret_cast<SQLPOINTER>(1), "row array size");
  attr(SQL_ATTR_ROW_STATUS_PTR, nullptr, "row status");
  attr(SQL_ATTR_ROWS_FETCHED_PTR, nullptr, "rows fetched");
  s.Exec("DROP TABLE " + table);
  f.calls = f.rows;
  return f;
}

// One image value of `bytes` sent at execution time in 64 KB pieces, each
// made as it goes: the client's peak memory is then what the driver holds.
Figures PutImage(Session& s, long bytes) {
  s.Connect();
  const std::string table = TableName("bench_image");
  s.Exec("CREATE TABLE " + table + " (id int, i image null)");
  Figures f;
  SQLHSTMT st = s.Stmt();
  constexpr long kPiece = 64 * 1024;
  std::vector<unsigned char> piece(kPiece);
  try {
    std::u16string q = Wide("INSERT INTO " + table + " (id, i) VALUES (1, ?)");
    char token = 0;
    SQLLEN ind = SQL_LEN_DATA_AT_EXEC(SQLLEN(bytes));
    Check(SQLBindParameter(st, 1, SQL_PARAM_INPUT, SQL_C_BINARY, SQL_LONGVARBINARY, SQLULEN(bytes), 0, &token, 0,
                           &ind),
          SQL_HANDLE_STMT, st, "bind parameter");
    const Clock clock;
    SQLRETURN rc = SQLExecDirectW(st, W(q), SQL_NTS);
    while (rc == SQL_NEED_DATA) {
      SQLPOINTER which = nullptr;
      rc = SQLParamData(st, &which);
      if (rc != SQL_NEED_DATA) break;
      for (long at = 0; at < bytes; at += kPiece) {
        const long n = std::min(kPiece, bytes - at);
        for (long k = 0; k < n; ++k) piece[size_t(k)] = static_cast<unsigned char>((at + k) * 7 + (at + k) / 251);
        Check(SQLPutData(st, piece.data(), SQLLEN(n)), SQL_HANDLE_STMT, st, "put data");
      }
    }
    Check(rc, SQL_HANDLE_STMT, st, "insert");
    while (SQL_SUCCEEDED(SQLMoreResults(st))) {
    }
    clock.Stop(f);
    SQLFreeStmt(st, SQL_CLOSE);
    SQLFreeStmt(st, SQL_RESET_PARAMS);
    // The server's length of the value is the proof it arrived whole.
    std::u16string length = Wide("SELECT DATALENGTH(i) FROM " + table);
    SQLINTEGER stored = -1;
    SQLLEN storedInd = 0;
    Check(SQLExecDirectW(st, W(length), SQL_NTS), SQL_HANDLE_STMT, st, "length");
    Check(SQLFetch(st), SQL_HANDLE_STMT, st, "length fetch");
    Check(SQLGetData(st, 1, SQL_C_SLONG, &stored, 0, &storedInd), SQL_HANDLE_STMT, st, "length value");
    SQLFreeStmt(st, SQL_CLOSE);
    if (stored != bytes) ++f.mismatches;
  } catch (...) {
    SQLFreeStmt(st, SQL_CLOSE);
    SQLFreeStmt(st, SQL_RESET_PARAMS);
    s.Exec("DROP TABLE " + table);
    throw;
  }
  s.Exec("DROP TABLE " + table);
  f.rows = 1;
  f.calls = std::max(1L, bytes >> 20);
  return f;
}

Figures Connects(Session& s, long calls) {
  Figures f;
  const Clock clock;
  for (long i = 0; i < calls; ++i) {
    s.Connect();
    s.Disconnect();
  }
  clock.Stop(f);
  f.calls = calls;
  return f;
}

long DefaultSize(const std::string& w) {
  if (w.rfind("fetch_", 0) == 0) return 1000000;
  if (w == "insert_array") return 100000;
  if (w == "prepared_select") return 10000;
  if (w == "prepared_execute") return 100000;
  if (w == "connect") return 200;
  if (w == "connect_disconnect") return 1000;
  if (w == "columns200") return 200;
  if (w == "keyset_fetch") return 100000;
  if (w == "long_text_char" || w == "long_text_wchar" || w == "long_binary") return 1 << 20;
  if (w == "put_image") return 64L << 20;
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3 || DefaultSize(argv[2]) < 0) {
    fprintf(stderr,
            "usage: %s CONNECTION-STRING WORKLOAD [SIZE [REQUESTS]]\n"
            "workloads: fetch_bound1 fetch_bound100 fetch_getdata prepared_select connect\n"
            "           prepared_execute (three parameters) connect_disconnect\n"
            "           insert_array (SIZE: sets of the array; REQUESTS: how many times it is sent, 1)\n"
            "           long_text_char long_text_wchar long_binary put_image (SIZE: bytes of each value)\n"
            "           columns200 (SQLColumns on a 200-column table)\n"
            "           keyset_fetch (a keyset cursor read in rowsets of 100)\n",
            argv[0]);
    return 2;
  }
  const std::string workload = argv[2];
  const long size = argc > 3 ? atol(argv[3]) : DefaultSize(workload);
  const long requests = argc > 4 ? atol(argv[4]) : 1;
  if (size <= 0 || requests <= 0) {
    fprintf(stderr, "size and requests must be positive numbers\n");
    return 2;
  }
  Session s(argv[1]);
  try {
    Figures f;
    if (workload == "fetch_bound1") f = FetchBound(s, size, 1);
    else if (workload == "fetch_bound100") f = FetchBound(s, size, 100);
    else if (workload == "fetch_getdata") f = FetchGetData(s, size);
    else if (workload == "insert_array") f = InsertArray(s, size, requests);
    else if (workload == "prepared_select") f = PreparedSelect(s, size);
    else if (workload == "prepared_execute") f = PreparedExecute(s, size);
    else if (workload == "long_text_char") f = LongValues(s, size, SQL_C_CHAR);
    else if (workload == "long_text_wchar") f = LongValues(s, size, SQL_C_WCHAR);
    else if (workload == "long_binary") f = LongValues(s, size, SQL_C_BINARY);
    else if (workload == "put_image") f = PutImage(s, size);
    else if (workload == "columns200") f = Columns200(s, size);
    else if (workload == "keyset_fetch") f = KeysetFetch(s, size);
    else f = Connects(s, size);
    const double per = f.calls > 0 ? 1e9 / double(f.calls) : 0;
    printf("workload=%s status=ok size=%ld rows=%ld calls=%ld mismatches=%ld cpu_s=%.6f wall_s=%.6f "
           "cpu_ns_per_call=%.1f wall_ns_per_call=%.1f sys_ns_per_call=%.1f maxrss_kb=%ld driver_ver=\"%s\"\n",
           workload.c_str(), size, f.rows, f.calls, f.mismatches, f.cpu, f.wall, f.cpu * per,
           f.wall * per, f.sys * per, PeakRssKb(), s.driverVersion().c_str());
    return f.mismatches == 0 ? 0 : 1;
  } catch (const OdbcFailure& e) {
    printf("workload=%s status=%s size=%ld message=\"%s\"\n", workload.c_str(),
           e.unsupported ? "unsupported" : "error", size, e.what());
    return e.unsupported ? 0 : 1;
  }
}
