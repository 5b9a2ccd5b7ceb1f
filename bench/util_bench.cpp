// Throughput of the utility library's record sort and UTF-8 to UTF-16
// conversion, each beside its obvious baseline (std::sort over the same
// records, ICU's one-shot u_strFromUTF8). Optional argument: the number of
// records (default 1,000,000; the merge run needs more than 65,536 to spill).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <unicode/ustring.h>

#include "util/storage/wy_sort.h"
#include "util/text/text_convert.h"

namespace {

constexpr unsigned kRecordLength = 64;

struct Record {
  unsigned char bytes[kRecordLength];
};

double seconds(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void report(const char* name, double perSecond, double baseline, const char* unit) {
  std::printf("%-40s %14.0f %s/s  (%.2fx of baseline)\n", name, perSecond, unit,
              baseline > 0 ? baseline / perSecond : 0.0);
}

// Sorts n records with WySort and reads them back; records per second.
double sortWithWySort(const std::vector<Record>& records, bool* inOrder, bool* merged) {
  auto start = std::chrono::steady_clock::now();
  WySort sort(kRecordLength);
  sort.addKey(0, 0, 8);
  for (const Record& r : records) sort.addRecord(r.bytes);
  void* out = nullptr;
  unsigned char last[8] = {};
  size_t read = 0;
  *inOrder = true;
  while (sort.getSorted(&out) == 0 && out) {
    if (std::memcmp(last, out, 8) > 0) *inOrder = false;
    std::memcpy(last, out, 8);
    ++read;
  }
  *merged = sort.merged();
  if (read != records.size()) *inOrder = false;
  return static_cast<double>(records.size()) / seconds(start);
}

// The same work with the standard library: copy the records in, sort them,
// read them out in order.
double sortWithStd(const std::vector<Record>& input) {
  auto start = std::chrono::steady_clock::now();
  std::vector<Record> records;
  records.reserve(input.size());
  for (const Record& r : input) records.push_back(r);
  std::sort(records.begin(), records.end(),
            [](const Record& a, const Record& b) { return std::memcmp(a.bytes, b.bytes, 8) < 0; });
  volatile unsigned char sink = 0;
  for (const Record& r : records) sink = sink ^ r.bytes[0];
  return static_cast<double>(records.size()) / seconds(start);
}

}  // namespace

int main(int argc, char** argv) {
  long n = argc > 1 ? std::atol(argv[1]) : 1000000;
  if (n < 1) n = 1;
  std::mt19937_64 rng(1);
  int failures = 0;

  // Sort: in memory (at most 65,536 records of 64 bytes) and with merge.
  long inMemory = std::min(n, 65536L);
  for (long count : {inMemory, n > 65536 ? n : 0L}) {
    if (count == 0) continue;
    std::vector<Record> records(static_cast<size_t>(count));
    for (Record& r : records)
      for (unsigned i = 0; i < kRecordLength; i += 8) {
        uint64_t v = rng();
        std::memcpy(r.bytes + i, &v, 8);
      }
    double base = sortWithStd(records);
    bool ok = false, merged = false;
    double ours = sortWithWySort(records, &ok, &merged);
    char name[64];
    std::snprintf(name, sizeof name, "WySort %s (%ld records)", merged ? "merged" : "in memory", count);
    report("std::sort baseline", base, 0, "records");
    report(name, ours, base, "records");
    if (!ok) {
      std::printf("  sort order wrong\n");
      failures = 1;
    }
  }

  // UTF-8 to UTF-16: mixed text of 1 to 4-byte characters.
  std::string text;
  const char* pieces[] = {"plain ascii text ", "caf\xC3\xA9 ", "\xE2\x82\xAC\xE6\x97\xA5 ", "\xF0\x9F\x98\x80 "};
  while (text.size() < 1 << 20) text += pieces[rng() % 4];
  std::vector<UChar> out(text.size() + 1);
  long rounds = std::max(1L, n / 20000);
  auto start = std::chrono::steady_clock::now();
  for (long i = 0; i < rounds; ++i) {
    UErrorCode st = U_ZERO_ERROR;
    int32_t len = 0;
    u_strFromUTF8(out.data(), static_cast<int32_t>(out.size()), &len, text.data(), static_cast<int32_t>(text.size()),
                  &st);
  }
  double base = static_cast<double>(text.size()) * rounds / seconds(start);
  report("u_strFromUTF8 baseline", base, 0, "bytes");
  start = std::chrono::steady_clock::now();
  for (long i = 0; i < rounds; ++i) {
    long written = 0;
    kvUTF8ToUTF16(reinterpret_cast<unsigned short*>(out.data()), static_cast<long>(out.size()), text.data(),
                  static_cast<long>(text.size()), &written, 0);
  }
  report("kvUTF8ToUTF16", static_cast<double>(text.size()) * rounds / seconds(start), base, "bytes");
  start = std::chrono::steady_clock::now();
  for (long i = 0; i < rounds; ++i) {
    UChar* target = out.data();
    const char* source = text.data();
    int32_t len = 0;
    UErrorCode st = U_ZERO_ERROR;
    ConvUTF8ToUTF16(&target, static_cast<int32_t>(out.size()), &len, &source, static_cast<int32_t>(text.size()), &st);
  }
  report("ConvUTF8ToUTF16", static_cast<double>(text.size()) * rounds / seconds(start), base, "bytes");
  return failures;
}
