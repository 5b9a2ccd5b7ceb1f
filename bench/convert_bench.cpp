// Nanoseconds per value of the hot conversions: each server value to the C
// type an application gets by default (SQL_C_DEFAULT). Run with an optional
// iteration count; print one line per conversion so runs can be compared.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "driver/convert/conversion_codepage.h"
#include "driver/convert/conversion_engine.h"

namespace {

volatile uint32_t g_sink;

template <typename F>
void Run(const char* name, long iterations, F&& body) {
  for (long i = 0; i < iterations / 10 + 1; ++i) body(i);  // warm up
  auto start = std::chrono::steady_clock::now();
  for (long i = 0; i < iterations; ++i) body(i);
  auto end = std::chrono::steady_clock::now();
  double ns = std::chrono::duration<double, std::nano>(end - start).count() / static_cast<double>(iterations);
  std::printf("%-44s %10.1f ns/value\n", name, ns);
}

}  // namespace

int main(int argc, char** argv) {
  long iterations = argc > 1 ? std::atol(argv[1]) : 2000000;
  if (iterations <= 0) iterations = 1;
  ConversionContext ctx;
  uint8_t out[256];
  int32_t n = 0;
  uint16_t failures = 0;

  Run("INTEGER -> SQL_C_SLONG", iterations, [&](long i) {
    int32_t v = static_cast<int32_t>(i * 7919);
    failures |= Convert(&ctx, &v, kConvSLong, 4, out, kConvDefault, 4, &n);
    g_sink = out[0];
  });
  Run("FLOAT -> SQL_C_DOUBLE", iterations, [&](long i) {
    double v = static_cast<double>(i) * 0.37;
    failures |= Convert(&ctx, &v, kConvDouble, 8, out, kConvDefault, 8, &n);
    g_sink = out[0];
  });
  Run("NUMERIC(18,4) -> SQL_C_CHAR", iterations, [&](long i) {
    ConvNumeric num{18, 4, 1, {}};
    uint64_t mag = 123456789012345ULL + static_cast<uint64_t>(i);
    std::memcpy(num.val, &mag, 8);
    failures |= Convert(&ctx, &num, kConvNumeric, 19, out, kConvChar, sizeof out, &n);
    g_sink = out[0];
  });
  Run("DATETIME -> SQL_C_TIMESTAMP", iterations, [&](long i) {
    int32_t dt[2] = {static_cast<int32_t>(i % 2958463), static_cast<int32_t>(i % 25920000)};
    failures |= Convert(&ctx, dt, kConvServerDateTime, 8, out, kConvDefault, 16, &n);
    g_sink = out[0];
  });
  static const char kText[] = "The quick brown fox jumps over the lazy dog";
  Run("CHAR(43) -> SQL_C_CHAR", iterations, [&](long) {
    failures |= Convert(&ctx, kText, kConvChar, 43, out, kConvDefault, sizeof out, &n);
    g_sink = out[0];
  });
  // UTF-16 text reaches SQL_C_WCHAR buffers through the server-text path;
  // the engine's share is the code-page step of the wide-character mode.
  static const char16_t kWide[] = u"The quick brown fox jumps over the lazy dög";
  Run("NCHAR(43) -> SQL_C_WCHAR (UTF-8 mode step)", iterations, [&](long) {
    bool overflow = false;
    int32_t bytes = ConvNarrow(&ctx, kWide, 43, reinterpret_cast<char*>(out), sizeof out, true, &overflow);
    g_sink = static_cast<uint32_t>(bytes);
  });
  if (failures) {
    std::printf("a conversion failed (%u)\n", failures);
    return 1;
  }
  return 0;
}
