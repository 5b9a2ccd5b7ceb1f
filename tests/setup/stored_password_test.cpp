// Stored-password values: frozen encodings (they are in users' files, so
// they never change), decoding both forms, and the failures.
#include <string>

#include "setup/gui/stored_password.h"
#include "setup_fixture.h"

namespace {

using namespace setuptest;

// Returns what the allocating encoder hands back, as a string. A null result becomes "(null)", so
// a case that expects "" can't pass on it. The encoder's buffer is released with std::free, while
// decoded values go through freeDecodedValue.
std::string Encode(const std::string& plain) {
  // Starts from a non-null dummy, so a null seen afterwards was written by the call.
  unsigned char* out = reinterpret_cast<unsigned char*>(1);
  EXPECT_EQ(getEncryptedHexifiedValue(reinterpret_cast<const unsigned char*>(plain.c_str()), &out), 0);
  std::string s = out != nullptr ? reinterpret_cast<char*>(out) : "(null)";
  std::free(out);
  return s;
}

TEST(StoredPassword, FrozenEncodingsDecodeBack)  {
  std::string big;
  for (int i = 0; i < 200; ++i) big += static_cast<char>('a' + i % 26);
  // The marker is a literal of its own because a hex escape takes in every hex digit after it:
  // "\xFFDE" would be read as one oversized character. A byte's code depends on the whole text:
  // the leading 'a' gives DE alone, 87 in "abc" and 07 in the 200-letter text.
  const struct {
    std::string plain;
    std::string stored;
  } cases[] = {
      {"", ""},
      {"a", "\xFF" "DE"},
      {"abc", "\xFF" "87F2F7"},
      {" #f", "\xFF" "00AEB1"},  // its scramble begins with a zero byte
      {"p\xC3\xA4ss\xE2\x82\xAC", "\xFF" "FA6F087F996D1357"},  // UTF-8
      {big, std::string("\xFF"
           "07F2543EACF70040708D43A9B0C284734FD3F9F13801B2799A5807F2543EACF70040708D43A9B0C2"
           "84734FD3F9F13801B2799A5807F2543EACF70040708D43A9B0C284734FD3F9F13801B2799A5807F2"
           "543EACF70040708D43A9B0C284734FD3F9F13801B2799A5807F2543EACF70040708D43A9B0C28473"
           "4FD3F9F13801B2799A5807F2543EACF70040708D43A9B0C284734FD3F9F13801B2799A5807F2543E"
           "ACF70040708D43A9B0C284734FD3F9F13801B2799A5807F2543EACF70040708D43A9B0C284734FD3")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Encode(c.plain), c.stored) << c.plain;
    unsigned char* plain = nullptr;
    ASSERT_EQ(getDehexifiedDecryptedValue(reinterpret_cast<const unsigned char*>(c.stored.c_str()), &plain), 0);
    // Even the empty value decodes to an allocated empty string, not to null.
    ASSERT_NE(plain, nullptr);
    EXPECT_EQ(reinterpret_cast<char*>(plain), c.plain);
    freeDecodedValue(plain);
    // Room for the longest case: one marker byte, two digits for each of 200 bytes, and the final
    // zero, 402 in all.
    unsigned char buffer[2 * 200 + 2];
    ASSERT_EQ(setEncryptedHexifiedValue(reinterpret_cast<const unsigned char*>(c.plain.c_str()), buffer), 0);
    EXPECT_EQ(reinterpret_cast<char*>(buffer), c.stored);
  }
}

TEST(StoredPassword, DecodingAcceptsBothFormsAndRefusesBadDigits) {
  WyErrorList errors(nullptr, 1);
  WyErrorKeeper::setErrorList(&errors);
  const std::string stored = Encode("abc");
  std::string lower = stored;
  // The cast matters because tolower is undefined for negative values, which the marker byte would
  // be where char is signed.
  for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  // Text without the marker comes back unchanged, and a lone marker decodes to "". The failures
  // are an odd digit count (seven in stored + "0", one in "0") and the non-hex digit G.
  const struct {
    std::string value;
    const char* plain;  // null: fails with 2708
  } cases[] = {
      {lower, "abc"},          {"plain text", "plain text"}, {"", ""},      {"\xFF", ""},
      {stored + "0", nullptr}, {"\xFF" "G0", nullptr},     {"\xFF" "0", nullptr},
  };
  // The list is emptied before each case, so the count of one below belongs to this call.
  for (const auto& c : cases) {
    while (errors.count > 0) errors.clearLastError();
    unsigned char* out = reinterpret_cast<unsigned char*>(1);
    int rc = getDehexifiedDecryptedValue(reinterpret_cast<const unsigned char*>(c.value.c_str()), &out);
    if (c.plain != nullptr) {
      EXPECT_EQ(rc, 0) << c.value;
      ASSERT_NE(out, nullptr);
      EXPECT_STREQ(reinterpret_cast<char*>(out), c.plain);
      freeDecodedValue(out);
    } else {
      EXPECT_EQ(rc, 1) << c.value;
      EXPECT_EQ(out, nullptr) << "nothing handed back";
      ASSERT_EQ(errors.count, 1u) << c.value;
      EXPECT_EQ(errors.at(0)->number, 2708);
      EXPECT_STREQ(errors.at(0)->getInterfaceCode(), "22018");
    }
  }
  // A null value is no error: it succeeds and yields null. A null result pointer returns 1.
  unsigned char* out = reinterpret_cast<unsigned char*>(1);
  EXPECT_EQ(getDehexifiedDecryptedValue(nullptr, &out), 0);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(getDehexifiedDecryptedValue(reinterpret_cast<const unsigned char*>("x"), nullptr), 1);
  // The list is a local of this test, so the keeper must let go of it before the test returns.
  WyErrorKeeper::giveUpErrorList();
}

TEST(StoredPassword, AlreadyStoredValuesAreNotEncodedTwice) {
  const std::string stored = Encode("abc");
  unsigned char* out = reinterpret_cast<unsigned char*>(1);
  EXPECT_EQ(getEncryptedHexifiedValue(reinterpret_cast<const unsigned char*>(stored.c_str()), &out), 0);
  // Success with a null result means there was nothing to encode; the caller's value already has
  // the stored form.
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(getEncryptedHexifiedValue(nullptr, &out), 0);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(getEncryptedHexifiedValue(reinterpret_cast<const unsigned char*>("x"), nullptr), 1);
  unsigned char buffer[64];
  // The variant that fills a caller's buffer has no null to return, so it copies a stored value as
  // it is and turns a null input into "".
  EXPECT_EQ(setEncryptedHexifiedValue(reinterpret_cast<const unsigned char*>(stored.c_str()), buffer), 0);
  EXPECT_EQ(reinterpret_cast<char*>(buffer), stored);
  EXPECT_EQ(setEncryptedHexifiedValue(nullptr, buffer), 0);
  EXPECT_STREQ(reinterpret_cast<char*>(buffer), "");
}

}  // namespace
