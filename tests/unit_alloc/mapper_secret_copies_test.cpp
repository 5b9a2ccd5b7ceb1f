// The mapper's connection-string pairs leave no copy of a password in
// memory they give back. The program replaces the global allocation
// functions: while a scan is armed, every block released is searched for
// the password before it is freed.
#include <gtest/gtest.h>

#include <malloc.h>

#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "windows/mapper/connect_string.h"

namespace {

// What the released blocks are searched for (UTF-16 units), and the hits.
const char16_t* gNeedle = nullptr;
std::size_t gNeedleUnits = 0;
int gHits = 0;

void scanReleased(void* p) {
  if (gNeedle == nullptr || p == nullptr) return;
  const std::size_t bytes = malloc_usable_size(p);
  const std::size_t needleBytes = gNeedleUnits * sizeof(char16_t);
  const auto* block = static_cast<const unsigned char*>(p);
  for (std::size_t at = 0; at + needleBytes <= bytes; ++at)
    if (std::memcmp(block + at, gNeedle, needleBytes) == 0) {
      ++gHits;
      return;
    }
}

}  // namespace

void* operator new(std::size_t n) {
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) { return operator new(n); }
void operator delete(void* p) noexcept {
  scanReleased(p);
  std::free(p);
}
void operator delete[](void* p) noexcept { operator delete(p); }
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }
void operator delete[](void* p, std::size_t) noexcept { operator delete(p); }

namespace {

// Arms the scan for a part of the password for the life of the object.
struct Scan {
  explicit Scan(std::u16string_view needle) {
    gHits = 0;
    gNeedle = needle.data();
    gNeedleUnits = needle.size();
  }
  ~Scan() { gNeedle = nullptr; }
};

// Every way a connect handles the string: parse, the mapper's options taken
// out, SRVR renamed, a value set and one removed, the string built again.
void workOn(const std::u16string& text) {
  mapper::ConnAttributes a;
  ASSERT_EQ(0, a.parse(text, nullptr));
  std::uint32_t options[mapper::kMapperOptionCount] = {};
  ASSERT_EQ(0, mapper::takeMapperOptions(&a, options, nullptr));
  mapper::renameServerKeyword(&a);
  a.set(u"UID", u"somebody else entirely");
  a.remove(u"DB");
  a.set(u"APP", u"x");
  auto built = a.build();
  EXPECT_NE(std::u16string_view(built).find(u"PWD="), std::u16string_view::npos);
}

TEST(MapperSecretCopies, NoReleasedBlockHoldsThePassword) {
  struct Case {
    const char* what;
    std::u16string text;
    std::u16string needle;  // a part of the password no other text has
  } cases[] = {
      // A long braced value grows character by character.
      {"braced long", u"DSN=x;PWD={Zq9!long-password;with-}}-brace-and-more-text};UID=u", u"Zq9!long"},
      {"plain long", u"DSN=x;PWD=Zq9!long-password-without-braces-and-long;UID=u", u"Zq9!long"},
      // A short value lives inside its pair, which the list moves as it grows.
      {"short, many pairs after it",
       u"PWD=Zq9!;A=1;B=2;C=3;D=4;E=5;F=6;G=7;H=8;I=9;J=10;K=11;L=12;M=13;N=14;O=15;PV=1;SRVR=s;DB=d", u"Zq9!"},
      {"short braced, removed before it", u"DB=d;DB=e;PWD={Zq9!};SSS=1;A=1;B=2;C=3;D=4;E=5;F=6;G=7;H=8;I=9;J=10",
       u"Zq9!"},
  };
  for (const Case& c : cases) {
    {
      Scan scan(c.needle);
      workOn(c.text);
      EXPECT_EQ(0, gHits) << c.what;
    }
  }
}

TEST(MapperSecretCopies, TheScanSeesAnUnwipedRelease) {
  // The check itself: an ordinary string's block is found.
  Scan scan(u"Zq9!");
  auto* plain = new std::u16string(u"a value holding Zq9! and more than fits inline");
  delete plain;
  EXPECT_EQ(1, gHits);
}

}  // namespace
