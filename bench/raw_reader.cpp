// The floors for a driver's work, measured by a minimal TDS 7.0 client with
// no ODBC that logs in to the emulator with every login field empty.
//
//     raw_reader HOST PORT ROWS [SHAPE]
//
// The fetch: runs the bench result and reads its rows into the same typed
// buffers odbc_bench binds (int, bigint and float as numbers, the decimal as
// text, the datetime as a timestamp record, the texts narrow and UTF-16, the
// binary as bytes), checking every column of every row of the default shape
// against the generated values, as odbc_bench does.
//
//     raw_reader HOST PORT --array SETS REQUESTS
//
// The parameter array of odbc_bench's insert_array: REQUESTS batches of SETS
// INSERT statements with the values written in as literals, each batch one
// request sent in 4 KB packets, its answer read to the end; the rows the
// answers count must be every set.
//
// Prints the figures line of odbc_bench (rows, cpu_s, cpu_ns_per_call, ...).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench_clock.h"

namespace {

[[noreturn]] void Fail(const char* what) {
  std::printf("status=error message=%s\n", what);
  std::exit(1);
}

// The reply as a byte stream: packets are read into a buffer of several
// packets and their headers stepped over.
class Reader {
 public:
  explicit Reader(int fd) : fd_(fd), buf_(64 * 1024) {}
  // At least n bytes of the current packet's payload at hand, or a packet
  // boundary: returns how many are at hand (>= 1), 0 at the message's end.
  size_t Ensure() {
    while (left_ == 0) {
      if (last_) return 0;
      uint8_t h[8];
      Take(h, 8);
      const size_t length = size_t(h[2] << 8 | h[3]);
      if (length < 8) Fail("bad packet");
      left_ = length - 8;
      last_ = (h[1] & 1) != 0;
    }
    Fill(1);
    return std::min(left_, end_ - pos_);
  }
  uint8_t Byte() {
    if (Ensure() == 0) Fail("reply ended");
    --left_;
    return buf_[pos_++];
  }
  void Get(void* dst, size_t n) {
    auto* d = static_cast<uint8_t*>(dst);
    while (n > 0) {
      const size_t at = Ensure();
      if (at == 0) Fail("reply ended");
      const size_t k = std::min(at, n);
      if (d != nullptr) {
        std::memcpy(d, buf_.data() + pos_, k);
        d += k;
      }
      pos_ += k;
      left_ -= k;
      n -= k;
    }
  }
  uint16_t U16() {
    uint8_t b[2];
    Get(b, 2);
    return uint16_t(b[0] | b[1] << 8);
  }
  uint32_t U32() {
    uint8_t b[4];
    Get(b, 4);
    return uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
  }
  void NextMessage() { last_ = false; }

 private:
  void Take(uint8_t* dst, size_t n) {
    while (n > 0) {
      Fill(1);
      const size_t k = std::min(n, end_ - pos_);
      std::memcpy(dst, buf_.data() + pos_, k);
      pos_ += k;
      dst += k;
      n -= k;
    }
  }
  void Fill(size_t want) {
    if (end_ - pos_ >= want) return;
    std::memmove(buf_.data(), buf_.data() + pos_, end_ - pos_);
    end_ -= pos_;
    pos_ = 0;
    while (end_ < want) {
      const ssize_t r = recv(fd_, buf_.data() + end_, buf_.size() - end_, 0);
      if (r <= 0) Fail("connection closed");
      end_ += size_t(r);
    }
  }
  int fd_;
  std::vector<uint8_t> buf_;
  size_t pos_ = 0, end_ = 0, left_ = 0;
  bool last_ = false;
};

// Prints the figures line of odbc_bench for the time since `clock` was made,
// per call; the exit status.
int Report(const BenchClock& clock, long rows, long calls, long mismatches) {
  const BenchTimes t = clock.Elapsed();
  const double per = calls > 0 ? 1e9 / double(calls) : 0.0;
  std::printf("status=ok rows=%ld calls=%ld mismatches=%ld cpu_s=%.6f wall_s=%.6f cpu_ns_per_call=%.0f "
              "wall_ns_per_call=%.0f sys_ns_per_call=%.0f\n",
              rows, calls, mismatches, t.cpu, t.wall, t.cpu * per, t.wall * per, t.sys * per);
  return mismatches == 0 ? 0 : 1;
}

// One request of any length in packets of 4 KB, handed to the socket
// 64 KB at a time.
class Writer {
 public:
  explicit Writer(int fd) : fd_(fd) { buf_.reserve(kFlush + kPacket); }
  void Begin(uint8_t type) {
    type_ = type;
    number_ = 1;
    buf_.clear();
    Open();
  }
  void Put(const uint8_t* p, size_t n) {
    while (n > 0) {
      if (buf_.size() - start_ == kPacket) {
        Close(false);
        if (buf_.size() >= kFlush) Flush();
        Open();
      }
      const size_t k = std::min(n, kPacket - (buf_.size() - start_));
      buf_.insert(buf_.end(), p, p + k);
      p += k;
      n -= k;
    }
  }
  void End() {
    Close(true);
    Flush();
  }
  // A whole message at once.
  void Send(uint8_t type, const std::vector<uint8_t>& payload) {
    Begin(type);
    Put(payload.data(), payload.size());
    End();
  }

 private:
  static constexpr size_t kPacket = 4096, kFlush = 64 * 1024;
  void Open() {
    start_ = buf_.size();
    const uint8_t h[8] = {type_, 0, 0, 0, 0, 0, number_++, 0};
    buf_.insert(buf_.end(), h, h + 8);
  }
  void Close(bool last) {
    const size_t length = buf_.size() - start_;
    buf_[start_ + 1] = last ? 1 : 0;
    buf_[start_ + 2] = uint8_t(length >> 8);
    buf_[start_ + 3] = uint8_t(length);
  }
  void Flush() {
    size_t done = 0;
    while (done < buf_.size()) {
      const ssize_t w = send(fd_, buf_.data() + done, buf_.size() - done, 0);
      if (w <= 0) Fail("send");
      done += size_t(w);
    }
    buf_.clear();
    start_ = 0;
  }
  int fd_;
  std::vector<uint8_t> buf_;
  size_t start_ = 0;
  uint8_t type_ = 1, number_ = 1;
};

// Appends ASCII text as UTF-16LE.
void PutWide(std::vector<uint8_t>& out, const char* s, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    out.push_back(uint8_t(s[i]));
    out.push_back(0);
  }
}

void Put32(std::vector<uint8_t>& v, size_t at, uint32_t x) {
  for (int i = 0; i < 4; ++i) v[at + size_t(i)] = uint8_t(x >> (8 * i));
}

struct Column {
  uint8_t type;
  int form;  // > 0 fixed, -1 byte length, -2 short length
  uint8_t scale;
};

struct Timestamp {
  int16_t year;
  uint16_t month, day, hour, minute, second;
  uint32_t fraction;
};

void CivilFromDays(int64_t days, Timestamp& ts) {
  int64_t z = days + 693901;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int64_t m = mp < 10 ? mp + 3 : mp - 9;
  ts.year = int16_t(yoe + era * 400 + (m <= 2 ? 1 : 0));
  ts.month = uint16_t(m);
  ts.day = uint16_t(doy - (153 * mp + 2) / 5 + 1);
}

// The generated values of row k (0..999) of the default shape, made before
// the clock starts.
struct Expected {
  char decimal[32];
  char text[40];
  uint16_t wide[40];
};

std::vector<Expected> ExpectedRows() {
  std::vector<Expected> v(1000);
  for (long k = 0; k < 1000; ++k) {
    Expected& e = v[size_t(k)];
    std::snprintf(e.decimal, sizeof e.decimal, "%ld.%02ld00", k, k % 100);
    std::string t;
    while (t.size() < 40) t += "row " + std::to_string(k) + " ";
    std::memcpy(e.text, t.data(), 40);
    for (size_t c = 0; c < 40; ++c) e.wide[c] = uint8_t(t[c]);
  }
  return v;
}

// Reads the tokens of one message up to its end, passing over everything
// but COLMETADATA and rows; rows go into the typed buffers and, given the
// expected values, are checked whole. Each ERROR token counts a mismatch;
// `counted` adds up the row counts of the DONE tokens that carry one.
long ReadReply(Reader& in, long& mismatches, const std::vector<Expected>* expected = nullptr,
               long* counted = nullptr) {
  std::vector<Column> cols;
  long rows = 0;
  int32_t i32 = 0;
  int64_t i64 = 0;
  double dbl = 0;
  char dec[48] = {};
  Timestamp ts{};
  char text[41] = {};
  uint16_t wide[41] = {};
  uint8_t bin[16] = {};
  size_t textLen = 0, wideLen = 0, binLen = 0;
  uint8_t v[256];
  while (in.Ensure() != 0) {
    const uint8_t token = in.Byte();
    if (token == 0x81) {
      const uint16_t n = in.U16();
      cols.clear();
      for (uint16_t k = 0; k < n; ++k) {
        in.Get(nullptr, 4);  // user type, flags
        Column c{in.Byte(), 0, 0};
        switch (c.type) {
          case 0x30: c.form = 1; break;
          case 0x34: c.form = 2; break;
          case 0x38: case 0x3B: case 0x3A: case 0x7A: c.form = 4; break;
          case 0x7F: case 0x3E: case 0x3D: case 0x3C: c.form = 8; break;
          case 0x32: c.form = 1; break;
          case 0x6A: case 0x6C:
            c.form = -1;
            in.Get(nullptr, 2);
            c.scale = in.Byte();
            break;
          case 0xA7: case 0xAF: case 0xE7: case 0xEF:
          case 0xA5: case 0xAD:
            c.form = -2;
            in.Get(nullptr, 2);
            break;
          default:
            c.form = -1;
            in.Get(nullptr, 1);
            break;
        }
        in.Get(nullptr, size_t(in.Byte()) * 2);  // name
        cols.push_back(c);
      }
    } else if (token == 0xD1) {
      for (const Column& c : cols) {
        size_t len = c.form > 0 ? size_t(c.form) : c.form == -1 ? in.Byte() : in.U16();
        if ((c.form == -2 && len == 0xFFFF) || (c.form == -1 && len == 0)) continue;
        if (len > sizeof v) Fail("value too long");
        in.Get(v, len);
        switch (c.type) {
          case 0x26: case 0x38: case 0x7F:
            if (len == 4) std::memcpy(&i32, v, 4);
            else std::memcpy(&i64, v, 8);
            break;
          case 0x6D: case 0x3E:
            std::memcpy(&dbl, v, 8);
            break;
          case 0x6A: case 0x6C: {
            uint64_t mag = 0;
            std::memcpy(&mag, v + 1, std::min<size_t>(len - 1, 8));
            if (c.scale == 0) {  // a bigint reaches a TDS 7.0 client as numeric(19,0)
              i64 = v[0] == 0 ? -int64_t(mag) : int64_t(mag);
              break;
            }
            char digits[24];
            int nd = 0;
            do {
              digits[nd++] = char('0' + mag % 10);
              mag /= 10;
            } while (mag != 0 || nd <= c.scale);
            int o = 0;
            if (v[0] == 0) dec[o++] = '-';
            for (int d = nd - 1; d >= 0; --d) {
              dec[o++] = digits[d];
              if (d == c.scale && c.scale > 0) dec[o++] = '.';
            }
            dec[o] = 0;
            break;
          }
          case 0x6F: case 0x3D: {
            int32_t days = 0;
            uint32_t ticks = 0;
            std::memcpy(&days, v, 4);
            std::memcpy(&ticks, v + 4, 4);
            CivilFromDays(days, ts);
            const int64_t ms = (int64_t(ticks) * 10 + 1) / 3;
            ts.hour = uint16_t(ms / 3600000);
            ts.minute = uint16_t(ms / 60000 % 60);
            ts.second = uint16_t(ms / 1000 % 60);
            ts.fraction = uint32_t(ms % 1000) * 1000000u;
            break;
          }
          case 0xA7: case 0xAF:
            len = std::min<size_t>(len, 40);
            std::memcpy(text, v, len);
            text[len] = 0;
            textLen = len;
            break;
          case 0xE7: case 0xEF:
            len = std::min<size_t>(len, 80);
            std::memcpy(wide, v, len);
            wide[len / 2] = 0;
            wideLen = len;
            break;
          default:
            binLen = std::min<size_t>(len, 16);
            std::memcpy(bin, v, binLen);
            break;
        }
      }
      const long k = rows % 1000;
      if (i32 != int32_t(k) || i64 != k) {
        ++mismatches;
      } else if (expected != nullptr) {
        const Expected& e = (*expected)[size_t(k)];
        const uint64_t eight = 0x0101010101010101ULL * uint8_t(k & 0xFF);
        if (dbl != double(k) * 0.5 || std::strcmp(dec, e.decimal) != 0 || ts.year != 2024 || ts.month != 1 ||
            ts.day != 1 + k % 28 || ts.hour != 10 || ts.minute != k % 60 || ts.second != 0 || ts.fraction != 0 ||
            textLen != 40 || std::memcmp(text, e.text, 40) != 0 || wideLen != 80 ||
            std::memcmp(wide, e.wide, 80) != 0 || binLen != 8 || std::memcmp(bin, &eight, 8) != 0)
          ++mismatches;
      }
      ++rows;
    } else if (token == 0xFD || token == 0xFE || token == 0xFF) {
      const uint16_t status = in.U16();
      in.Get(nullptr, 2);
      const uint32_t count = in.U32();
      if (counted != nullptr && (status & 0x10) != 0) *counted += long(count);
    } else if (token == 0x79) {
      in.Get(nullptr, 4);
    } else {
      if (token == 0xAA) ++mismatches;
      in.Get(nullptr, in.U16());  // ENVCHANGE, INFO, ERROR, LOGINACK, ...
    }
  }
  // Kept alive so the copies are not optimised away.
  if (dbl < 0 || dec[0] == 1 || ts.year == 1 || text[0] == 1 || wide[0] == 1 || bin[0] == 1) ++mismatches;
  return rows;
}

// A batch's text as the request carries it: UTF-16.
std::vector<uint8_t> BatchText(const std::string& sql) {
  std::vector<uint8_t> text;
  PutWide(text, sql.data(), sql.size());
  return text;
}

// Sends one SQL batch and reads its answer to the end.
void Batch(Writer& out, Reader& in, const std::string& sql, long& mismatches) {
  out.Send(0x01, BatchText(sql));
  in.NextMessage();
  ReadReply(in, mismatches);
}

// The insert_array workload without ODBC: the same statements with the same
// values, formatted into the request as it is written.
int Array(Writer& out, Reader& in, long sets, long requests) {
  long mismatches = 0;
  const std::string table = "raw_ins_" + std::to_string(getpid());
  Batch(out, in, "CREATE TABLE " + table + " (id int, name varchar(40), amount float)", mismatches);
  const std::string head = "INSERT INTO " + table + " (id, name, amount) VALUES (";
  std::vector<uint8_t> line;
  long counted = 0;
  const BenchClock clock;
  for (long r = 0; r < requests; ++r) {
    out.Begin(0x01);
    for (long i = 0; i < sets; ++i) {
      char values[96];
      const int n = std::snprintf(values, sizeof values, "%ld,'name %ld',%.17g) ", i, i, double(i) * 0.25);
      line.clear();
      PutWide(line, head.data(), head.size());
      PutWide(line, values, size_t(n));
      out.Put(line.data(), line.size());
    }
    out.End();
    in.NextMessage();
    ReadReply(in, mismatches, nullptr, &counted);
  }
  const long all = sets * requests;
  if (counted != all) mismatches += std::labs(all - counted);
  const int status = Report(clock, counted, all, mismatches);
  long dropErrors = 0;
  Batch(out, in, "DROP TABLE " + table, dropErrors);
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  const bool array = argc == 6 && std::strcmp(argv[3], "--array") == 0;
  if (argc < 4 || (!array && argc > 5)) {
    std::fprintf(stderr, "usage: raw_reader HOST PORT ROWS [SHAPE]\n"
                         "       raw_reader HOST PORT --array SETS REQUESTS\n");
    return 2;
  }
  const long rows = array ? 0 : std::atol(argv[3]);
  const std::string shape =
      argc == 5 ? argv[4] : "int,bigint,float,decimal(18,4),datetime,varchar(40),nvarchar(40),varbinary(16)";
  const long sets = array ? std::atol(argv[4]) : 0, requests = array ? std::atol(argv[5]) : 0;
  if (array && (sets <= 0 || requests <= 0)) {
    std::fprintf(stderr, "sets and requests must be positive numbers\n");
    return 2;
  }
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(std::atoi(argv[2])));
  if (inet_pton(AF_INET, argv[1], &a.sin_addr) != 1) Fail("address");
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) Fail("connect");
  const int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // LOGIN7 with every variable field empty.
  std::vector<uint8_t> login(86, 0);
  Put32(login, 0, 86);
  Put32(login, 4, 0x70000000);
  Put32(login, 8, 4096);
  // Every offset-and-length pair names an empty field at the end; the six
  // bytes at 72 are the client ID, which stays zero.
  for (const size_t off : {36, 40, 44, 48, 52, 56, 60, 64, 68, 78, 82}) Put32(login, off, 86);
  Writer out(fd);
  out.Send(0x10, login);
  Reader in(fd);
  long mismatches = 0;
  ReadReply(in, mismatches);
  if (array) return Array(out, in, sets, requests);
  const std::vector<uint8_t> batch = BatchText("EXEC tds_bench_result " + std::to_string(rows) + ",'" + shape + "'");
  // Other shapes are read but not checked beyond their first two columns.
  const std::vector<Expected> expected = ExpectedRows();
  const bool checkAll = argc == 4;
  const BenchClock clock;
  out.Send(0x01, batch);
  in.NextMessage();
  const long got = ReadReply(in, mismatches, checkAll ? &expected : nullptr);
  if (got != rows) ++mismatches;
  const int status = Report(clock, got, got, mismatches);
  close(fd);
  return status;
}
