// Text rules of the mapper's diagnostics that need no Windows call: the
// brand word, the rewrite of the platform driver's vendor word, the copy-out
// of list texts and the final return code. Also built into the Linux unit
// tests, so they run under the sanitizers.
#pragma once

#include <cstddef>
#include <cstdint>

namespace mapper {

using unit = std::uint16_t;

constexpr int kVendorWordLength = 9;  // the platform driver's first bracket

struct Brand {
  unit word[128] = {};
  int length = 0;
  int shift = 0;  // length - kVendorWordLength
};

// The brand word between the first "[" and the following "]" of the 8-bit
// area (bytes widened as ISO-8859-1); no bracket pair gives an empty word.
void brandFromArea(const char* area, std::size_t areaSize, Brand* brand);

// The working record of one platform diagnostic call whose text may be
// rewritten. Lengths are in characters, or in bytes when byteLengths is set.
struct VendorWordSwap {
  VendorWordSwap() = default;
  VendorWordSwap(const VendorWordSwap&) = delete;
  VendorWordSwap& operator=(const VendorWordSwap&) = delete;
  ~VendorWordSwap();
  void release();

  unit* callerText = nullptr;
  long long callerLength = 0;
  int byteLengths = 0;
  int active = 0;
  unit* platformText = nullptr;  // null: the platform writes where the caller said
  unit* allocated = nullptr;
  unit local[512] = {};
};

// Decides what the platform driver is given: *text and *length are changed
// to the buffer and length to pass. A failed allocation leaves the swap
// inactive and the caller's buffer in place (texts then pass unchanged).
void prepareVendorWordSwap(VendorWordSwap* swap, const Brand& brand, unit** text, long long* length,
                           int hasLengthOutput, int byteLengths);
// After the platform call succeeded: puts the (rewritten) text into the
// caller's buffer, never beyond its length, and adjusts *lengthOut (the
// platform's length on entry; may be null). Answers 1 when the text had to
// be cut to fit the caller's buffer (the caller reports
// SQL_SUCCESS_WITH_INFO), else 0.
int replaceVendorWord(VendorWordSwap* swap, const Brand& brand, long long* lengthOut);

// Record selection of a list: 0 for the out-of-memory record, k >= 1 for the
// list's k-th record, -1 when there is no such record.
long selectDiagRecord(long number, unsigned long count, int memoryMark);

// Copy-out of a list text: `length` in characters (SQLGetDiagRecW) or bytes
// (SQLGetDiagFieldW); *outLength gets the full length in the same unit.
// Answers 0 (SQL_SUCCESS) or 1 (SQL_SUCCESS_WITH_INFO).
int copyDiagTextChars(const unit* text, unit* buffer, long long length, long long* outLength);
int copyDiagTextBytes(const unit* text, void* buffer, long long length, long long* outLength);

// The export's result after a list was used: an error gives -1, warnings
// turn SQL_SUCCESS (0) into SQL_SUCCESS_WITH_INFO (1), else rc.
int finalReturnCodeFor(unsigned long errors, unsigned long warnings, int rc);

std::size_t unitLength(const unit* text);

}  // namespace mapper
