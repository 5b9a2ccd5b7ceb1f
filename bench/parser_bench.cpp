// Throughput of the attribute-string parser over connection strings of ten
// keyword=value pairs (UID and PWD among them, so each string enciphers
// two secrets), beside a plain hand loop that splits the same strings at
// ";" and "=" into a vector of pairs. Optional argument: the number of
// strings (default 100,000). Target: 100,000 strings a second or more.
// Rates are per second of the process's CPU time.
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "util/text/wy_value_parser.h"

namespace {

// Process CPU time, so that a busy machine does not count its other work.
double cpuNow() { return static_cast<double>(std::clock()) / CLOCKS_PER_SEC; }
double seconds(double start) { return cpuNow() - start; }

std::vector<std::string> makeStrings(size_t n) {
  std::vector<std::string> out;
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    std::string s = "DRIVER={marl27};SERVER=host" + std::to_string(i % 97) + ".example.org;PORT=" +
                    std::to_string(1433 + i % 7) + ";DATABASE=db_" + std::to_string(i % 13) + ";UID=user" +
                    std::to_string(i % 31) + ";PWD={p;w}}d" + std::to_string(i) +
                    "};APP=Bench App;WSID=ws-" + std::to_string(i % 5) +
                    ";Encrypt=yes;TrustServerCertificate=no";
    out.push_back(std::move(s));
  }
  return out;
}

// Strings per second through WyValueParser; *pairs counts what it read.
double parse(const std::vector<std::string>& strings, size_t* pairs) {
  static const unsigned char kKey[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  double start = cpuNow();
  *pairs = 0;
  for (const std::string& s : strings) {
    WySubString text(reinterpret_cast<const unsigned char*>(s.data()), s.size());
    WyValueParser parser(&text, ';', nullptr, 0);
    if (parser.initialize(kKey) != 0) return 0;
    *pairs += parser.attributes.count;
    if (parser.getAttributeValue(reinterpret_cast<const unsigned char*>("server")) == nullptr) return 0;
  }
  return static_cast<double>(strings.size()) / seconds(start);
}

// The baseline: split at ";" and "=", copy keyword and value; no quoting,
// braces, secrets or duplicate checks.
double handLoop(const std::vector<std::string>& strings, size_t* pairs) {
  double start = cpuNow();
  *pairs = 0;
  for (const std::string& s : strings) {
    std::vector<std::pair<std::string, std::string>> out;
    size_t pos = 0;
    while (pos < s.size()) {
      size_t end = s.find(';', pos);
      if (end == std::string::npos) end = s.size();
      size_t eq = s.find('=', pos);
      if (eq < end) out.emplace_back(s.substr(pos, eq - pos), s.substr(eq + 1, end - eq - 1));
      pos = end + 1;
    }
    *pairs += out.size();
  }
  return static_cast<double>(strings.size()) / seconds(start);
}

}  // namespace

int main(int argc, char** argv) {
  size_t n = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 100000;
  std::vector<std::string> strings = makeStrings(n);
  size_t parsed = 0, split = 0;
  double rate = parse(strings, &parsed);
  double baseline = handLoop(strings, &split);
  std::printf("%-40s %14.0f strings/s  (%zu pairs)\n", "WyValueParser (10 pairs, 2 secrets)", rate, parsed);
  std::printf("%-40s %14.0f strings/s  (%zu pairs)\n", "hand loop split at ; and =", baseline, split);
  if (parsed != n * 10) {
    std::fprintf(stderr, "parser read %zu pairs, expected %zu\n", parsed, n * 10);
    return 1;
  }
  return 0;
}
