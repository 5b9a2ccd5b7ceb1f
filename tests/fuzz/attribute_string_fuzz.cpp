// The attribute-string parser on any connection string: 8-bit text with ';'
// and with the installer lists' NUL separator, and UTF-16 text (byte pairs),
// each parsed, looked up and written back out.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "util/base/wy_error.h"
#include "util/text/wy_value_parser.h"

namespace {

const uchar kKey[8] = {1, 2, 3, 4, 5, 6, 7, 8};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  WyErrorList errors(nullptr, 1);
  WyErrorKeeper::setErrorList(&errors);
  const uint8_t shape = data[0];
  // An exact copy, so that a read past the text is seen.
  std::vector<uchar> text(data + 1, data + size);
  {
    WySubString slice(text.data(), text.size());
    WyValueParser p(&slice, (shape & 1) ? 0 : ';', (shape & 2) ? reinterpret_cast<const uchar*>("fuzz") : nullptr,
                    (shape >> 2) & 1);
    if (p.initialize(kKey) == 0) {
      p.getAttributeValue(reinterpret_cast<const uchar*>("DSN"));
      const WySubString* either = nullptr;
      p.getAttributeValue(reinterpret_cast<const uchar*>("PWD"), reinterpret_cast<const uchar*>("Password"), either);
      p.getUnusedCount();
      while (p.getUnusedAttribute() != nullptr) {
      }
      WyStringEx out;
      p.buildString(&out, kKey, ';');
    }
  }
  std::vector<ushort> wide;
  for (size_t i = 1; i + 1 < size; i += 2) wide.push_back(static_cast<ushort>(data[i] | (data[i + 1] << 8)));
  {
    WySubStringW slice(wide.data(), wide.size());
    WyValueParserW p(&slice, ';', nullptr, (shape >> 3) & 1);
    if (p.initialize(kKey) == 0) {
      int isProtected = 0;
      WyMemoryBuffer secret;
      static const ushort kPwd[] = {'P', 'W', 'D', 0}, kPassword[] = {'P', 'a', 's', 's', 'w', 'o', 'r', 'd', 0};
      p.getAttributeValue(kPwd, kPassword, &isProtected, secret);
      WyStringWEx out;
      p.buildString(&out, kKey, ';');
    }
  }
  WyErrorKeeper::giveUpErrorList();
  return 0;
}
