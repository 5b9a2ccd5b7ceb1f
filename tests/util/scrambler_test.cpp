// The text scrambler: round trips over lengths, types, forms and keys, the
// line-keeping type, key preparation, and frozen vectors that every build
// reading stored passwords must reproduce.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "util/security/scrambler.h"

namespace {

// Two digits stand for a one-byte element and four for a two-byte one, so leading zeros survive. A
// two-byte element is printed by value, high digits first: 0x34DF gives 34DF whatever its byte
// order in memory.
template <typename T>
std::string hexOf(const std::vector<T>& v) {
  std::string out;
  char part[8];
  for (T x : v) {
    std::snprintf(part, sizeof part, sizeof(T) == 1 ? "%02X" : "%04X", static_cast<unsigned>(x));
    out += part;
  }
  return out;
}

// The string's terminating zero is not copied, so only the text itself gets scrambled.
std::vector<uchar> bytes(const std::string& s) { return std::vector<uchar>(s.begin(), s.end()); }
std::vector<ushort> units(const std::u16string& s) { return std::vector<ushort>(s.begin(), s.end()); }

template <typename T>
std::vector<T> sample(size_t n) {
  std::vector<T> v(n);
  // A fixed pattern, so a failure repeats on the next run. Element 0 is 11 + 10 = 0x15 and element
  // 1 is 37 + 11 = 0x30; in the two-byte form element 1 becomes 0x1330, so high bytes carry data
  // too.
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<T>(i * 37 + 11 + (i % 5 == 0 ? 0x0A : 0) + (sizeof(T) == 2 ? i * 0x1300 : 0));
  return v;
}

template <typename T>
void roundTrips() {
  const T k2[] = {'a', 'b', 0}, k4[] = {'w', 'x', 'y', 'z', 0}, empty[] = {0};
  const T k20[] = {'0', '1', '2', '3', '4', '5', '6', '7', '8', '9', 'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i', 'j', 0};
  // Null and empty are separate cases, and the 20-element key is longer than the longest text,
  // which has 19.
  const T* keys[] = {nullptr, empty, k2, k4, k20};
  for (ushort type = 0; type <= 4; ++type)
    for (const T* key : keys)
      for (size_t n = 0; n <= 19; ++n) {
        std::vector<T> text = sample<T>(n), work = text;
        encrypt(work.data(), n, type, key);
        if (type == 0 || type == 4) {
          EXPECT_EQ(work, text);
        }
        // Length 1 is left out because type 3 with an empty key XORs the single element with 0 and
        // leaves it as it was.
        if ((type == 1 || type == 3) && n > 1) {
          EXPECT_NE(work, text) << "type " << type << " length " << n;
        }
        decrypt(work.data(), n, type, key);
        EXPECT_EQ(work, text) << "type " << type << " length " << n << " form " << sizeof(T);
      }
}

TEST(Scrambler, RoundTripsBothForms) {
  roundTrips<uchar>();
  roundTrips<ushort>();
}

TEST(Scrambler, LineBreaksKeepTheirPlaces) {
  // 0xF5 is the complement of 0x0A, so type 2 must leave both alone: a complemented 0xF5 would
  // turn into a new line break. In the two-byte form that partner is 0xFFF5, so 0x00F5 is an
  // ordinary element there and becomes 0xFF0A.
  std::vector<uchar> text = {'a', 0x0A, 0xF5, 'b', 0x0A, 0x00, 0xFF};
  encrypt(text.data(), text.size(), 2, nullptr);
  EXPECT_EQ(text, (std::vector<uchar>{0x9E, 0x0A, 0xF5, 0x9D, 0x0A, 0xFF, 0x00}));
  std::vector<ushort> wide = {0x0A, 0xFFF5, 0x00F5, 'Z'};
  encrypt(wide.data(), wide.size(), 2, nullptr);
  EXPECT_EQ(wide, (std::vector<ushort>{0x0A, 0xFFF5, 0xFF0A, 0xFFA5}));
  std::vector<uchar> plain = {'a', 0x0A};
  encrypt(plain.data(), 2, 1, nullptr);  // type 1 complements line breaks too
  EXPECT_EQ(plain, (std::vector<uchar>{0x9E, 0xF5}));
}

TEST(Scrambler, KeyPreparation) {
  // Each call scrambles a fresh copy of the same text, so two results can differ only through the
  // key.
  auto scrambled = [](const uchar* key) {
    std::vector<uchar> t = bytes("some text!");
    encrypt(t.data(), t.size(), 3, key);
    return t;
  };
  const uchar abcd[] = "abcd", abcdxyz[] = "abcdxyz", ab[] = "ab", empty[] = "";
  // Only the first four key elements take part.
  EXPECT_EQ(scrambled(abcd), scrambled(abcdxyz));
  EXPECT_NE(scrambled(ab), scrambled(abcd));
  EXPECT_NE(scrambled(empty), scrambled(nullptr));
  // One element is XORed with k0: an empty key gives k0 = 0.
  uchar one[1] = {0x5A};
  encrypt(one, 1, 3, empty);
  EXPECT_EQ(one[0], 0x5A);
  // 0x5A ^ 0x61 gives 0x3B, and the same XOR in decrypt brings 0x5A back.
  encrypt(one, 1, 3, ab);
  EXPECT_EQ(one[0], 0x5A ^ 'a');
  decrypt(one, 1, 3, ab);
  EXPECT_EQ(one[0], 0x5A);
}

// Frozen outputs of type 3. Passwords already stored depend on these; a
// change here breaks every odbc.ini written before it.
TEST(Scrambler, GoldenVectors) {
  // Keys stay pointers so that a null key can be listed. The hex has two digits per character here
  // and four per unit in the wide table: "pwd" gives 6 digits, u"Zz" gives 8.
  const struct {
    const char* text;
    const char* key;
    const char* scrambled;
  } narrow[] = {
      {"secret", nullptr, "C33569688C4A"},
      {"pwd", nullptr, "6C0D0B"},
      {"P@ssw0rd!", nullptr, "33C41513CF7EAC6D53"},
      {"a", nullptr, "DE"},
      {"longer password 123", "mykey", "E62CDEB5C4AEF781B0C3623557A3CA7C882951"},
      {"xy", "ab", "C24F"},
  };
  for (const auto& c : narrow) {
    std::vector<uchar> t = bytes(c.text);
    encrypt(t.data(), t.size(), 3, reinterpret_cast<const uchar*>(c.key));
    EXPECT_EQ(hexOf(t), c.scrambled) << c.text;
    // Decrypting the frozen bytes matters as much as producing them, because stored passwords are
    // read this way.
    decrypt(t.data(), t.size(), 3, reinterpret_cast<const uchar*>(c.key));
    EXPECT_EQ(t, bytes(c.text));
  }
  const struct {
    std::u16string text;
    const char16_t* key;
    const char* scrambled;
  } wide[] = {
      {u"p\u00e4ssw\u00f6rd", nullptr, "34DF5FA08BF4B6A391D5708F5D5486FE"},
      {u"\u5bc6\u7801abc", nullptr, "BA107213C2C4CEAC14EE"},
      {u"Zz", nullptr, "35EBAAA0"},
      {u"hello", u"k\u00e9y!", "7D9C8A0FAB55CBCE2594"},
  };
  for (const auto& c : wide) {
    std::vector<ushort> t = units(c.text);
    encrypt(t.data(), t.size(), 3, reinterpret_cast<const ushort*>(c.key));
    EXPECT_EQ(hexOf(t), c.scrambled);
    decrypt(t.data(), t.size(), 3, reinterpret_cast<const ushort*>(c.key));
    EXPECT_EQ(t, units(c.text));
  }
}

}  // namespace
