/*
 * Replaces the vendor word at the front of the platform driver's messages with the mapper's brand
 * and copies diagnostic texts out within the caller's room. prepareVendorWordSwap runs before the
 * platform call and may point it at a buffer held by the VendorWordSwap; replaceVendorWord runs
 * after a successful call, fills the caller's buffer and corrects the length. Both must get the
 * same Brand, whose shift is the distance the length moves. The other functions keep no state
 * between calls.
 */
#include "windows/mapper/diag_text.h"

#include <cstdlib>
#include <cstring>

namespace mapper {

std::size_t unitLength(const unit* text) {
  std::size_t n = 0;
  if (text)
    while (text[n]) ++n;
  return n;
}

// A bracketed word of 4 characters gives length 4 and shift -5; without a bracket pair the shift
// is -9. At most 127 bytes are taken, which leaves the last unit of word for the terminator.
void brandFromArea(const char* area, std::size_t areaSize, Brand* brand) {
  brand->length = 0;
  brand->word[0] = 0;
  std::size_t open = 0;
  while (open < areaSize && area[open] && area[open] != '[') ++open;
  if (open < areaSize && area[open] == '[') {
    std::size_t close = open + 1;
    while (close < areaSize && area[close] && area[close] != ']') ++close;
    if (close < areaSize && area[close] == ']') {
      int n = 0;
      for (std::size_t i = open + 1; i < close && n < 127; ++i)
        brand->word[n++] = static_cast<unsigned char>(area[i]);
      brand->word[n] = 0;
      brand->length = n;
    }
  }
  brand->shift = brand->length - kVendorWordLength;
}

VendorWordSwap::~VendorWordSwap() { release(); }

void VendorWordSwap::release() {
  std::free(allocated);
  allocated = nullptr;
}

void prepareVendorWordSwap(VendorWordSwap* swap, const Brand& brand, unit** text, long long* length,
                           int hasLengthOutput, int byteLengths) {
  swap->platformText = nullptr;
  swap->callerText = nullptr;
  swap->callerLength = 0;
  swap->byteLengths = byteLengths;
  // A swap can be active without a redirect: replaceVendorWord then corrects the length alone, as
  // for a caller that passes no buffer under a longer brand.
  swap->active = (*text && *length > 0) || (hasLengthOutput && brand.shift > 0);
  if (!swap->active || brand.shift == 0 || !*text || *length <= 0) return;
  swap->callerText = *text;
  swap->callerLength = *length;
  // The platform's text is longer than ours by -shift characters: give it
  // that much more room, in a buffer of its own so that the caller's buffer
  // is written only by the bounded rewrite. With a longer brand it keeps the
  // caller's room, so that a text without the bracket is not cut early.
  long long scale = byteLengths ? 2 : 1;
  // With a shift of -5, a caller's room of 100 becomes 105 characters, or 110 when it is counted
  // in bytes.
  long long wanted = *length - (brand.shift < 0 ? brand.shift : 0) * scale;
  if (wanted < 0) wanted = 0;
  long long units = byteLengths ? (wanted + 1) / 2 : wanted;
  if (units < 1) units = 1;
  unit* buffer = swap->local;
  if (units > static_cast<long long>(sizeof swap->local / sizeof(unit))) {
    swap->release();
    buffer = static_cast<unit*>(std::malloc(static_cast<std::size_t>(units) * sizeof(unit)));
    if (!buffer) {
      swap->active = 0;  // texts pass unchanged
      swap->callerText = nullptr;
      return;
    }
    swap->allocated = buffer;
  }
  buffer[0] = 0;
  swap->platformText = buffer;
  *text = buffer;
  *length = wanted;
}

namespace {

// Copies n units of source and a terminator into a buffer of capacity
// units, cutting when needed; 1 when cut.
int boundedCopy(unit* target, long long capacity, const unit* source, std::size_t n) {
  // The capacity includes the terminator: 10 units into a capacity of 10 copy 9 and answer 1.
  // Without capacity nothing is written, not even a terminator.
  if (capacity <= 0) return n > 0 ? 1 : 0;
  int cut = 0;
  if (static_cast<long long>(n) >= capacity) {
    n = static_cast<std::size_t>(capacity - 1);
    cut = 1;
  }
  std::memmove(target, source, n * sizeof(unit));
  target[n] = 0;
  return cut;
}

}  // namespace

int replaceVendorWord(VendorWordSwap* swap, const Brand& brand, long long* lengthOut) {
  if (!swap->active) return 0;
  long long scale = swap->byteLengths ? 2 : 1;
  int cut = 0;
  if (!swap->platformText) {
    // Nothing was redirected: only the length moves with the brand.
    if (lengthOut) *lengthOut += brand.shift * scale;
  } else {
    const unit* got = swap->platformText;
    long long capacity = swap->byteLengths ? swap->callerLength / 2 : swap->callerLength;
    std::size_t n = unitLength(got);
    // The length test comes first so that got[10] is inside the text or its terminator. A text of
    // 40 units under a brand of 4 becomes 1 + 4 + 30 = 35 units, which agrees with the shift of -5
    // added to the length.
    if (n > kVendorWordLength && got[0] == '[' && got[kVendorWordLength + 1] == ']') {
      // "[" + brand + the rest from the closing bracket on.
      std::size_t total = 1 + static_cast<std::size_t>(brand.length) + (n - kVendorWordLength - 1);
      unit* joined = static_cast<unit*>(std::malloc((total + 1) * sizeof(unit)));
      if (joined) {
        joined[0] = '[';
        std::memcpy(joined + 1, brand.word, static_cast<std::size_t>(brand.length) * sizeof(unit));
        std::memcpy(joined + 1 + brand.length, got + kVendorWordLength + 1,
                    (n - kVendorWordLength - 1) * sizeof(unit));
        cut = boundedCopy(swap->callerText, capacity, joined, total);
        std::free(joined);
        if (lengthOut) *lengthOut += brand.shift * scale;
      } else {
        cut = boundedCopy(swap->callerText, capacity, got, n);
      }
    } else {
      cut = boundedCopy(swap->callerText, capacity, got, n);
    }
  }
  // A heap buffer ends here, so each prepare allows one call of this function.
  swap->release();
  return cut;
}

long selectDiagRecord(long number, unsigned long count, int memoryMark) {
  if (number < 1) return -1;
  // The out-of-memory record takes number 1 and moves the list down by one: with 3 list records,
  // number 4 selects the third and 5 gives -1.
  if (memoryMark) {
    if (number == 1) return 0;
    --number;
  }
  return static_cast<unsigned long>(number) <= count ? number : -1;
}

int copyDiagTextChars(const unit* text, unit* buffer, long long length, long long* outLength) {
  std::size_t n = unitLength(text);
  if (outLength) *outLength = static_cast<long long>(n);
  if (!buffer) return 0;
  if (length < 1) return 1;
  return boundedCopy(buffer, length, text, n);
}

int copyDiagTextBytes(const unit* text, void* buffer, long long length, long long* outLength) {
  std::size_t n = unitLength(text);
  if (outLength) *outLength = static_cast<long long>(n * 2);
  if (!buffer) return 0;
  if (length <= 1) return 1;
  // An odd byte count rounds down: 7 bytes hold 2 characters and the terminator.
  return boundedCopy(static_cast<unit*>(buffer), length / 2, text, n);
}

int finalReturnCodeFor(unsigned long errors, unsigned long warnings, int rc) {
  if (errors) return -1;
  // Warnings leave results such as SQL_NO_DATA or SQL_NEED_DATA as they are; an error above
  // replaces them.
  if (warnings && rc == 0) return 1;
  return rc;
}

}  // namespace mapper
