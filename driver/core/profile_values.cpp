/*
 * Turns the bytes of section names, keys and values into UTF-16 and back, and looks a value up by
 * UTF-16 names. A lookup hands two tests to marl::ProfileFindValue; each decodes the name it is
 * given before comparing, so names are matched as text, not as bytes. Decoding tries strict UTF-8
 * first, then the fallback code page, then ISO-8859-1, so ill-formed bytes still yield text. Flags
 * in the result tell the caller whether the value or its section name was not UTF-8.
 */
#include "driver/core/profile_values.h"

#include <unicode/ucnv.h>
#include <unicode/ustring.h>

#include "driver/core/profile_files.h"
#include "util/text/app_codepage.h"
#include "util/text/codepage_tables.h"

namespace {

// Letters outside A to Z pass unchanged, so É and é remain different names.
char16_t FoldAscii(char16_t c) { return (c >= u'A' && c <= u'Z') ? char16_t(c + (u'a' - u'A')) : c; }

bool SameName(std::u16string_view a, std::u16string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (FoldAscii(a[i]) != FoldAscii(b[i])) return false;
  return true;
}

// Bytes in the fallback code page; a page whose converter does not open or
// that finds the bytes ill-formed gives way to ISO-8859-1, which reads
// every byte.
std::u16string DecodeFallback(const std::string& bytes) {
  UErrorCode status = U_ZERO_ERROR;
  UConverter* converter = ucnv_open(ucnvIANAidToICUname(ucnvProfileFallbackCodePage()), &status);
  if (U_SUCCESS(status) && converter != nullptr) {
    // The converter's default is to substitute U+FFFD for ill-formed bytes and succeed, which
    // would keep them from reaching the ISO-8859-1 loop below.
    ucnv_setToUCallBack(converter, UCNV_TO_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &status);
    std::u16string out(bytes.size() * 2 + 1, u'\0');
    const int32_t n = ucnv_toUChars(converter, reinterpret_cast<UChar*>(out.data()), static_cast<int32_t>(out.size()),
                                    bytes.data(), static_cast<int32_t>(bytes.size()), &status);
    ucnv_close(converter);
    if (U_SUCCESS(status)) {
      out.resize(static_cast<size_t>(n));
      return out;
    }
  } else if (converter != nullptr) {
    ucnv_close(converter);
  }
  std::u16string out;
  // Through unsigned char, byte 0xE9 becomes U+00E9; a signed char would extend to U+FFE9.
  for (char byte : bytes) out.push_back(char16_t(static_cast<unsigned char>(byte)));
  return out;
}

}  // namespace

bool DecodeProfileText(const std::string& bytes, std::u16string& out) {
  // UTF-16 needs no more units than UTF-8 has bytes: a four-byte sequence gives two units. A full
  // buffer without a terminator is only a warning to ICU.
  out.assign(bytes.size(), u'\0');
  UErrorCode status = U_ZERO_ERROR;
  int32_t units = 0;
  // Without a substitute ill-formed UTF-8 is an error, not a U+FFFD.
  u_strFromUTF8(reinterpret_cast<UChar*>(out.data()), static_cast<int32_t>(out.size()), &units, bytes.data(),
                static_cast<int32_t>(bytes.size()), &status);
  if (U_SUCCESS(status)) {
    out.resize(static_cast<size_t>(units));
    return true;
  }
  out = DecodeFallback(bytes);
  return false;
}

bool EncodeProfileText(std::u16string_view text, std::string& out) {
  // One unit takes at most three bytes; a surrogate pair takes four for its two units.
  out.assign(text.size() * 3, '\0');
  UErrorCode status = U_ZERO_ERROR;
  int32_t length = 0;
  u_strToUTF8(out.data(), static_cast<int32_t>(out.size()), &length, reinterpret_cast<const UChar*>(text.data()),
              static_cast<int32_t>(text.size()), &status);
  if (U_FAILURE(status)) {
    out.clear();
    return false;
  }
  out.resize(static_cast<size_t>(length));
  return true;
}

ProfileValue ReadProfileValue(std::u16string_view section, std::u16string_view key, const char* fileName) {
  ProfileValue result;
  if (section.empty() || key.empty()) return result;
  bool sectionNotUtf8 = false;
  const marl::ProfileNameTest sectionTest = [&](const std::string& name) {
    std::u16string decoded;
    const bool utf8 = DecodeProfileText(name, decoded);
    if (!SameName(decoded, section)) return false;
    // Set only on a match, so sections passed over on the way leave no mark.
    sectionNotUtf8 = !utf8;
    return true;
  };
  const marl::ProfileNameTest keyTest = [&](const std::string& name) {
    std::u16string decoded;
    DecodeProfileText(name, decoded);
    return SameName(decoded, key);
  };
  std::string value, sectionName;
  if (!marl::ProfileFindValue(sectionTest, keyTest, fileName, value, sectionName)) return result;
  result.found = true;
  result.valueNotUtf8 = !DecodeProfileText(value, result.text);
  result.sectionNotUtf8 = sectionNotUtf8;
  return result;
}

std::string ProfileFallbackCodePageName() {
  const long page = ucnvProfileFallbackCodePage();
  const char* icuName = ucnvIANAidToICUname(page);
  if (icuName == nullptr) return std::to_string(page);
  // The MIME name where there is one ("ISO-8859-15"), else the IANA one.
  for (const char* standard : {"MIME", "IANA"}) {
    UErrorCode status = U_ZERO_ERROR;
    const char* name = ucnv_getStandardName(icuName, standard, &status);
    if (U_SUCCESS(status) && name != nullptr) return name;
  }
  return icuName;
}
