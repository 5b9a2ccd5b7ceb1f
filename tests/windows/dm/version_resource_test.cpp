// The version resources of marl27.dll and its resource library, read the way
// Windows' file properties read them, against the text the mapper answers.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "mapper_dm.h"

namespace {

// Null text gives an empty string, and a character from 0x80 up becomes '?', so a value outside
// ASCII shows up as a mismatch in the comparisons.
std::string narrow(const wchar_t* text) {
  std::string out;
  for (; text && *text; ++text) out += *text < 0x80 ? static_cast<char>(*text) : '?';
  return out;
}

// Reads the whole resource once in the constructor. A failure leaves data empty, and both fixed()
// and text() test for that before they query it.
struct VersionInfo {
  explicit VersionInfo(const std::wstring& path) {
    DWORD ignored = 0;
    DWORD size = GetFileVersionInfoSizeW(path.c_str(), &ignored);
    // The error is fetched straight after the failed call, before another API call can replace it.
    sizeError = size == 0 ? GetLastError() : 0;
    if (size == 0) return;
    data.resize(size);
    if (!GetFileVersionInfoW(path.c_str(), 0, size, data.data())) data.clear();
  }
  const VS_FIXEDFILEINFO* fixed() {
    void* p = nullptr;
    UINT length = 0;
    if (data.empty() || !VerQueryValueW(data.data(), L"\\", &p, &length) || length < sizeof(VS_FIXEDFILEINFO))
      return nullptr;
    // The pointer leads into data, so it must not be used after this object is gone.
    return static_cast<const VS_FIXEDFILEINFO*>(p);
  }
  // A value of the string table of the first language the resource names.
  std::string text(const wchar_t* name) {
    void* p = nullptr;
    UINT length = 0;
    // A translation entry is two WORDs, language then code page, hence the minimum of 4 bytes.
    if (data.empty() || !VerQueryValueW(data.data(), L"\\VarFileInfo\\Translation", &p, &length) || length < 4)
      return "<no translation>";
    const WORD* language = static_cast<const WORD*>(p);
    wchar_t path[128];
    // The string table is named by both numbers in hex, four digits each: 0x0409 and 0x04b0 give
    // \StringFileInfo\040904b0\FileVersion.
    std::swprintf(path, 128, L"\\StringFileInfo\\%04x%04x\\%ls", language[0], language[1], name);
    // Both failure texts start with '<', which the loop over the descriptive names relies on to
    // tell a failure from a value.
    if (!VerQueryValueW(data.data(), path, &p, &length)) return "<missing>";
    return narrow(static_cast<const wchar_t*>(p));
  }
  std::vector<unsigned char> data;
  DWORD sizeError = 0;
};

// Windows shows a file version for marl27.dll and marl27R.DLL, and it is
// the text getFileVersionString answers, in numbers and in text.
TEST(VersionResource, MapperAndResourceLibraryCarryTheMappersVersion) {
  MapperDm dm;
  ASSERT_TRUE(dm.load()) << "LoadLibraryW of the mapper failed: " << dm.loadError;
  ASSERT_NE(dm.getFileVersionString, nullptr);
  const std::string version = dm.getFileVersionString();
  unsigned major = 0, minor = 0, patch = 0;
  ASSERT_EQ(3, std::sscanf(version.c_str(), "%u.%u.%u", &major, &minor, &patch)) << version;

  struct {
    const wchar_t* file;
    const char* original;
    const char* internal;
  } modules[] = {{L"marl27.dll", "marl27.dll", "marl27"}, {L"marl27R.DLL", "marl27R.DLL", "marl27R"}};
  for (const auto& m : modules) {
    SCOPED_TRACE(m.original);
    VersionInfo info(mapperDirectory() + m.file);
    ASSERT_FALSE(info.data.empty()) << "no version resource (GetFileVersionInfoSizeW error " << info.sizeError << ")";
    const VS_FIXEDFILEINFO* fixed = info.fixed();
    ASSERT_NE(fixed, nullptr);
    EXPECT_EQ(fixed->dwSignature, 0xFEEF04BDu);
    // MAKELONG takes the low word first. Version 3.7.12 gives 0x00030007 here and 0x000C0000 in
    // the next check, where the patch number fills the high word and the low word is zero.
    EXPECT_EQ(fixed->dwFileVersionMS, MAKELONG(minor, major));
    EXPECT_EQ(fixed->dwFileVersionLS, MAKELONG(0, patch));
    EXPECT_EQ(fixed->dwProductVersionMS, fixed->dwFileVersionMS);
    EXPECT_EQ(fixed->dwProductVersionLS, fixed->dwFileVersionLS);
    EXPECT_EQ(fixed->dwFileType, static_cast<DWORD>(VFT_DLL));
    EXPECT_EQ(info.text(L"FileVersion"), version);
    EXPECT_EQ(info.text(L"ProductVersion"), version);
    EXPECT_EQ(info.text(L"OriginalFilename"), m.original);
    EXPECT_EQ(info.text(L"InternalName"), m.internal);
    for (const wchar_t* name : {L"CompanyName", L"FileDescription", L"ProductName"}) {
      std::string value = info.text(name);
      EXPECT_FALSE(value.empty() || value[0] == '<') << narrow(name) << ": " << value;
    }
  }
}

}  // namespace
