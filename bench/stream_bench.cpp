// Throughput of the streaming character converter beside ICU's one-shot
// conversion of the same value: mixed text (ASCII, Latin, Greek, CJK and
// characters outside the BMP) converted through 4 KB caller windows, as a
// caller that fetches a long text piecewise would. Optional argument: the
// text size in MB (default 100); a second argument runs only that row of
// the table (1 to 5). Exit status 1 when a conversion differs
// from ICU's result. Each figure is the best of five runs.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>

#include <unicode/ucnv.h>

#include "util/storage/wy_char_converter.h"
#include "util/text/codepage_tables.h"

namespace {

constexpr ulong kWindow = 4096;

double seconds(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

std::u16string mixedText(size_t bytesWanted) {
  std::mt19937 gen(42);
  std::u16string t;
  t.reserve(bytesWanted);
  size_t utf8 = 0;
  while (utf8 < bytesWanted) {
    unsigned pick = gen() % 100;
    char32_t c;
    if (pick < 70) {
      c = 0x20 + gen() % 0x5F;
      utf8 += 1;
    } else if (pick < 80) {
      c = 0xC0 + gen() % 0x40;
      utf8 += 2;
    } else if (pick < 85) {
      c = 0x391 + gen() % 0x18;
      utf8 += 2;
    } else if (pick < 98) {
      c = 0x4E00 + gen() % 0x1000;
      utf8 += 3;
    } else {
      c = 0x1F600 + gen() % 0x40;
      utf8 += 4;
    }
    if (c >= 0x10000) {
      t.push_back(static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10)));
      t.push_back(static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF)));
    } else {
      t.push_back(static_cast<char16_t>(c));
    }
  }
  return t;
}

// ICU's one-shot conversion of the whole value: converters opened and the
// output allocated before the clock starts.
std::string oneShot(const std::string& in, long from, long to, double* secs) {
  UErrorCode st = U_ZERO_ERROR;
  UConverter* source = ucnv_open(ucnvIANAidToICUname(from), &st);
  UConverter* target = ucnv_open(ucnvIANAidToICUname(to), &st);
  std::string out(in.size() * 3 + 16, '\0');
  auto start = std::chrono::steady_clock::now();
  char* t = out.data();
  const char* s = in.data();
  ucnv_convertEx(target, source, &t, out.data() + out.size(), &s, in.data() + in.size(), nullptr, nullptr, nullptr,
                 nullptr, true, true, &st);
  *secs = seconds(start);
  out.resize(U_SUCCESS(st) ? static_cast<size_t>(t - out.data()) : 0);
  ucnv_close(source);
  ucnv_close(target);
  return out;
}

// The streaming converter through one 4 KB caller buffer, copied after
// every call into an output allocated (like the one-shot's) before the clock
// starts.
std::string streamed(const std::string& in, long from, long to, int charMode, double* secs) {
  std::string out(in.size() * 3 + 16, '\0');
  size_t used = 0;
  std::string window(kWindow, '\0');
  auto start = std::chrono::steady_clock::now();
  WyMemorySink sink(window.data(), kWindow, 0);
  sink.keepSink = 1;
  WyCharConverter conv(new WyMemorySource(in.data(), in.size(), 0), &sink, from, to, charMode, 0);
  if (conv.init()) return "";
  for (;;) {
    if (conv.convert()) return "";
    std::memcpy(out.data() + used, window.data(), sink.written);
    used += sink.written;
    if (!sink.truncated) break;
    sink.init();
    if (conv.resetSink()) return "";
  }
  *secs = seconds(start);
  out.resize(used);
  return out;
}

// The best of five runs of each.
template <typename F>
std::string best(F run, double* secs) {
  std::string out;
  *secs = 1e9;
  for (int i = 0; i < 5; ++i) {
    double s = 0;
    out = run(&s);
    if (s < *secs) *secs = s;
  }
  return out;
}

const char* nameOf(long cp) { return cp == 106 ? "UTF-8" : cp == 1014 ? "UTF-16LE" : "GBK"; }

}  // namespace

int main(int argc, char** argv) {
  double mb = argc > 1 ? std::atof(argv[1]) : 100.0;
  std::u16string text = mixedText(static_cast<size_t>(mb * 1024 * 1024));
  std::string utf16(reinterpret_cast<const char*>(text.data()), text.size() * 2);
  double s = 0;
  std::string utf8 = oneShot(utf16, 1014, 106, &s);
  std::printf("%.1f MB of mixed UTF-8 text, 4 KB windows\n", utf8.size() / 1048576.0);
  std::printf("%-34s %10s %10s %8s\n", "conversion", "one-shot s", "stream s", "ratio");
  struct Run {
    long from, to;
    int charMode;
    const std::string* in;
  } runs[] = {
      {106, 1014, 0, &utf8}, {106, 1014, 1, &utf8}, {1014, 106, 0, &utf16}, {1014, 106, 1, &utf16},
      {106, 113, 1, &utf8},
  };
  int bad = 0, only = argc > 2 ? std::atoi(argv[2]) : 0, row = 0;
  for (const Run& r : runs) {
    if (only && ++row != only) continue;
    double base = 0, mine = 0;
    std::string want = best([&](double* t) { return oneShot(*r.in, r.from, r.to, t); }, &base);
    std::string got = best([&](double* t) { return streamed(*r.in, r.from, r.to, r.charMode, t); }, &mine);
    char label[64];
    std::snprintf(label, sizeof label, "%s -> %s%s", nameOf(r.from), nameOf(r.to),
                  r.charMode ? " (character mode)" : "");
    std::printf("%-34s %10.3f %10.3f %7.2fx%s\n", label, base, mine, base > 0 ? mine / base : 0.0,
                got == want ? "" : "  OUTPUT DIFFERS");
    if (got != want) bad = 1;
  }
  return bad;
}
