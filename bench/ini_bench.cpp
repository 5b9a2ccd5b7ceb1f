// Profile reads through the shared cache beside the same reads that load
// the file each time (the Windows-style call on a private image). A 200-key
// file in a private temporary directory; optional argument: reads per run
// (default 1,000).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

#include "util/base/wy_ini.h"

namespace {

double seconds(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The pointer is good only while the string lives. In U("DSN") the temporary string lasts to the
// end of the full expression, which covers the call it is passed to but not a stored pointer.
const uchar* U(const std::string& s) { return reinterpret_cast<const uchar*>(s.c_str()); }

}  // namespace

int main(int argc, char** argv) {
  long reads = argc > 1 ? std::atol(argv[1]) : 1000;
  if (reads < 1) reads = 1;
  // mkdtemp writes the unique name over the X characters, so this must be a writable array and not
  // a pointer to a literal.
  char dir[] = "/tmp/marl_ini_bench_XXXXXX";
  if (mkdtemp(dir) == nullptr) return 1;
  std::string file = std::string(dir) + "/bench.ini";
  FILE* f = std::fopen(file.c_str(), "w");
  if (f == nullptr) return 1;
  std::fprintf(f, "[ODBC]\nTrace=0\n\n[DSN]\n");
  for (int i = 0; i < 200; ++i) std::fprintf(f, "Key%03d=value number %d\n", i, i);
  std::fclose(f);

  int failures = 0;
  uchar out[256];
  // Opened before the first timed loop and released after the second, so neither step is counted
  // in a figure.
  WyIniFileCache* held = wyPrivateProfileInit(U(file));
  auto start = std::chrono::steady_clock::now();
  for (long i = 0; i < reads; ++i) {
    // Cycles through Key100 to Key199, the second half of the section: i = 250 reads Key150. The
    // three loops build the key alike, so that cost is in each figure.
    std::string key = "Key" + std::to_string(100 + i % 100);
    wyGetPrivateProfileString(U("DSN"), U(key), U(""), out, sizeof out, U(file));
    // The stored values start with "v", as in "value number 150"; another first character counts
    // as a failed read.
    if (out[0] != 'v') ++failures;
  }
  double cached = seconds(start);

  start = std::chrono::steady_clock::now();
  for (long i = 0; i < reads; ++i) {
    std::string key = "Key" + std::to_string(100 + i % 100);
    wyGetPrivateProfileString(U("DSN"), U(key), U(""), out, sizeof out, held, 1);
    if (out[0] != 'v') ++failures;
  }
  double handle = seconds(start);
  wyPrivateProfileTerm(held);

  start = std::chrono::steady_clock::now();
  for (long i = 0; i < reads; ++i) {
    std::string key = "Key" + std::to_string(100 + i % 100);
    GetPrivateProfileString("DSN", key.c_str(), "", reinterpret_cast<char*>(out), sizeof out, file.c_str());
    if (out[0] != 'v') ++failures;
  }
  double direct = seconds(start);

  std::printf("%-40s %14.0f reads/s\n", "profile reads on a held cache", reads / handle);
  std::printf("%-40s %14.0f reads/s\n", "profile reads by name through the cache", reads / cached);
  // The factors are ratios of elapsed times: 2.0 s direct against 0.1 s by name prints 20.0x.
  std::printf("%-40s %14.0f reads/s  (by name %.1fx, held %.1fx faster)\n",
              "profile reads loading the file", reads / direct, direct / cached, direct / handle);
  // rmdir removes only an empty directory, so the file goes first.
  unlink(file.c_str());
  rmdir(dir);
  if (failures) std::printf("FAILED: %d reads gave no value\n", failures);
  return failures ? 1 : 0;
}
