// Long wide text through the utility library's fast loops beside ICU alone:
//   utf8_ascii  7-bit UTF-16 to UTF-8 (kvUTF16ToUTF8 against u_strToUTF8)
//   utf8_mixed  UTF-16 of 7-bit runs broken by two-, three- and four-byte
//               characters, the same two
//   widen       7-bit bytes to UTF-16 (kvWidenAscii against ICU's
//               ISO-8859-1 converter, ucnv_toUChars)
// Each mode converts 64 MiB of input in values of SIZE bytes (64 KiB, 1, 4
// and 16 MiB); the two contenders take turns in REPEATS rounds (default 5)
// and a figure is CPU ns per MiB of input, median [lowest-highest]. Every
// output is compared with ICU's; a mismatch ends with status 1.
//
//     wide_text_bench [REPEATS]
//     wide_text_bench MODE SIZE      one mode, ours only, for callgrind:
//         valgrind --tool=callgrind --toggle-collect='*MeasuredConversion*'
//             build/bench/wide_text_bench utf8_mixed 1048576
//       (instructions / 64 = instructions per MiB)
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include <unicode/ucnv.h>
#include <unicode/ustring.h>

#include "util/text/text_convert.h"
#include "util/text/utf16_runs.h"

namespace {

constexpr size_t kTotal = size_t(64) << 20;

double cpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

// The source of a mode: `bytes` bytes of input.
struct Source {
  std::vector<ushort> units;  // UTF-16 modes
  std::vector<uint8_t> bytes;  // widen
};

Source MakeSource(const std::string& mode, size_t bytes) {
  Source s;
  if (mode == "widen") {
    s.bytes.resize(bytes);
    for (size_t i = 0; i < bytes; ++i) s.bytes[i] = uint8_t('a' + (i * 7 + i / 29) % 26);
    return s;
  }
  const size_t units = bytes / 2;
  static const ushort kExtra[][2] = {{0x00E9, 0}, {0x0416, 0}, {0x4E2D, 0}, {0xD83D, 0xDE00}};
  for (size_t i = 0; s.units.size() < units; ++i) {
    if (mode == "utf8_mixed" && i % 23 == 11) {
      const ushort* e = kExtra[(i / 23) % 4];
      if (e[1] != 0 && s.units.size() + 2 > units) continue;
      s.units.push_back(e[0]);
      if (e[1] != 0) s.units.push_back(e[1]);
    } else {
      s.units.push_back(ushort('a' + (i * 7) % 26));
    }
  }
  return s;
}

// One value converted by ours (true) or ICU alone (false); the output's size.
[[gnu::noinline]] size_t Convert(const std::string& mode, const Source& s, std::vector<char>& out, bool ours,
                                 UConverter* latin1) {
  if (mode == "widen") {
    if (ours) {
      kvWidenAscii(reinterpret_cast<uint8_t*>(out.data()), s.bytes.data(), s.bytes.size());
      return s.bytes.size() * 2;
    }
    UErrorCode e = U_ZERO_ERROR;
    const int32_t n = ucnv_toUChars(latin1, reinterpret_cast<UChar*>(out.data()), int32_t(out.size() / 2),
                                    reinterpret_cast<const char*>(s.bytes.data()), int32_t(s.bytes.size()), &e);
    return U_SUCCESS(e) ? size_t(n) * 2 : 0;
  }
  if (ours) {
    long written = 0;
    if (kvUTF16ToUTF8(out.data(), long(out.size()), s.units.data(), long(s.units.size()), &written, 0) != kvSuccess)
      return 0;
    return size_t(written);
  }
  UErrorCode e = U_ZERO_ERROR;
  int32_t len = 0;
  u_strToUTF8(out.data(), int32_t(out.size()), &len, reinterpret_cast<const UChar*>(s.units.data()),
              int32_t(s.units.size()), &e);
  return U_SUCCESS(e) ? size_t(len) : 0;
}

// 64 MiB of input in values of the source's size.
[[gnu::noinline]] void MeasuredConversion(const std::string& mode, const Source& s, size_t bytes,
                                          std::vector<char>& out, bool ours, UConverter* latin1) {
  for (size_t done = 0; done < kTotal; done += bytes) Convert(mode, s, out, ours, latin1);
}

struct Series {
  std::vector<double> v;
  double at(size_t k) const {
    std::vector<double> s = v;
    std::sort(s.begin(), s.end());
    return s[std::min(k, s.size() - 1)];
  }
};

}  // namespace

int main(int argc, char** argv) {
  UErrorCode e = U_ZERO_ERROR;
  UConverter* latin1 = ucnv_open("ISO-8859-1", &e);
  if (U_FAILURE(e)) return 1;
  const std::vector<std::string> modes = {"utf8_ascii", "utf8_mixed", "widen"};
  if (argc > 2) {
    const std::string mode = argv[1];
    const size_t bytes = std::max<size_t>(2, std::strtoul(argv[2], nullptr, 10)) & ~size_t(1);
    const Source s = MakeSource(mode, bytes);
    std::vector<char> out(bytes * 2 + 16), ref(bytes * 2 + 16);
    MeasuredConversion(mode, s, bytes, out, true, latin1);
    const size_t a = Convert(mode, s, out, true, latin1), b = Convert(mode, s, ref, false, latin1);
    const bool same = a != 0 && a == b && std::memcmp(out.data(), ref.data(), a) == 0;
    std::printf("mode=%s size=%zu status=%s\n", mode.c_str(), bytes, same ? "ok" : "mismatch");
    ucnv_close(latin1);
    return same ? 0 : 1;
  }
  const int repeats = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  int mismatches = 0;
  std::printf("CPU ns per MiB of input, median [lowest-highest] of %d interleaved rounds\n", repeats);
  std::printf("%-11s %9s %28s %28s %s\n", "mode", "value", "ours", "ICU alone", "ratio");
  for (const std::string& mode : modes) {
    for (size_t bytes : {size_t(64) << 10, size_t(1) << 20, size_t(4) << 20, size_t(16) << 20}) {
      const Source s = MakeSource(mode, bytes);
      std::vector<char> out(bytes * 2 + 16), ref(bytes * 2 + 16);
      const size_t a = Convert(mode, s, out, true, latin1), b = Convert(mode, s, ref, false, latin1);
      if (a == 0 || a != b || std::memcmp(out.data(), ref.data(), a) != 0) {
        std::printf("MISMATCH: %s at %zu\n", mode.c_str(), bytes);
        ++mismatches;
      }
      Series ours, icu;
      for (int r = 0; r < repeats; ++r) {
        for (bool which : {true, false}) {
          const double start = cpuSeconds();
          MeasuredConversion(mode, s, bytes, out, which, latin1);
          (which ? ours : icu).v.push_back((cpuSeconds() - start) * 1e9 / 64.0);
        }
      }
      auto fmt = [](const Series& x) {
        char buf[64];
        std::snprintf(buf, sizeof buf, "%.0f [%.0f-%.0f]", x.at(x.v.size() / 2), x.at(0), x.at(x.v.size()));
        return std::string(buf);
      };
      std::printf("%-11s %6zu KiB %28s %28s %.2f\n", mode.c_str(), bytes >> 10, fmt(ours).c_str(), fmt(icu).c_str(),
                  ours.at(ours.v.size() / 2) / icu.at(icu.v.size() / 2));
    }
  }
  std::printf("mismatches=%d\n", mismatches);
  ucnv_close(latin1);
  return mismatches == 0 ? 0 : 1;
}
