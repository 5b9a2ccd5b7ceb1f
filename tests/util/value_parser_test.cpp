// The attribute-string parser: the ODBC prefix, DSN against DRIVER,
// braces, duplicates, installer lists, lookups with used bits, edits,
// build round trips and the secrets held enciphered.
#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <string>
#include <utility>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#endif

#include "stack_residue.h"
#include "tests/util/error_capture.h"
#include "util/text/wy_value_parser.h"

namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;
// Secrets are enciphered with the key given to initialize, so the tests that decipher a buffer or
// write secrets out must pass these same eight bytes again.
const uchar kKey[8] = {9, 8, 7, 6, 5, 4, 3, 2};

const uchar* u8(const char* s) { return reinterpret_cast<const uchar*>(s); }
// A null result becomes the text "<null>", so a failed lookup shows as a plain mismatch instead of
// a crash. The length comes from the slice, so NUL bytes inside a value are kept.
std::string str(const WySubString* s) { return s ? std::string(reinterpret_cast<char*>(s->buffer), s->length) : "<null>"; }
// Widens char by char, which gives correct UTF-16 only for 7-bit text.
std::u16string w(const char* s) { return std::u16string(s, s + std::strlen(s)); }
// The pointer reaches into the string it is given. In units(w("pwd")) that string is a temporary
// which dies at the end of the full expression, so the result may be passed to a call but not kept
// in a variable.
const ushort* units(const std::u16string& s) { return reinterpret_cast<const ushort*>(s.c_str()); }
std::u16string wstr(const WySubStringW* s) {
  return s ? std::u16string(reinterpret_cast<char16_t*>(s->buffer), s->length) : u"<null>";
}

double threadCpuSeconds() {
#ifdef _WIN32
  FILETIME created, exited, kernel, user;
  GetThreadTimes(GetCurrentThread(), &created, &exited, &kernel, &user);
  auto seconds = [](const FILETIME& f) {
    // FILETIME counts steps of 100 nanoseconds in two 32-bit halves; joined and divided by 1e7
    // they give seconds.
    return ((static_cast<unsigned long long>(f.dwHighDateTime) << 32) | f.dwLowDateTime) / 1e7;
  };
  return seconds(kernel) + seconds(user);
#else
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + t.tv_nsec / 1e9;
#endif
}

// Lists the attributes in their stored order, so comparisons check order as well as content. A
// secret is replaced by a fixed mark because its stored value is not the plain text.
Pairs pairsOf(WyValueParser& p) {
  Pairs out;
  for (ulong i = 0; i < p.attributes.count; ++i) {
    auto* v = static_cast<AttributeObjectA*>(p.attributes.getPtrDataAtIndex(i));
    out.emplace_back(str(p.getAttributeKey(i)), v->secret ? "<secret>" : str(v->value));
  }
  return out;
}

// Keeps the text, the slice over it and the parser alive together. Members are initialised in the
// order declared, so source must stay before slice, which points into it, and slice before parser.
// A copied object's slice would still point into the first one's source.
struct Parsed {
  explicit Parsed(const std::string& text, unsigned dups = 0, uchar sep = ';')
      : source(text), slice(u8(source.data()), source.size()), parser(&slice, sep, nullptr, dups) {
    // The result is stored, not asserted, because many cases expect the parse to fail.
    rc = parser.initialize(kKey);
  }
  std::string source;
  WySubString slice;
  WyValueParser parser;
  int rc;
};

// With dups 1 a repeat is dropped and the first value stays: "DSN=a;dsn=b" gives DSN=a. Of DSN and
// DRIVER, the one that comes first wins. Inside braces a doubled closing brace stands for one and
// the separator is plain text, so {a}}b;c} reads as a}b;c. A failed parse keeps the pairs read
// before the error, as "A=1;'B'=2" still holds A=1.
TEST(ValueParser, ParsesTable) {
  struct {
    const char* text;
    unsigned dups;
    int rc;
    Pairs pairs;
  } cases[] = {
      {"ODBC;DSN=a;UID=u", 0, 0, {{"DSN", "a"}, {"UID", "<secret>"}}},
      {"ODBC=x", 0, 1, {}},
      {"DSN=a;DRIVER=b", 0, 0, {{"DSN", "a"}}},
      {"DRIVER=b;DSN=a", 0, 0, {{"DRIVER", "b"}}},
      {"DSN=a;dsn=b", 1, 0, {{"DSN", "a"}}},
      {"Driver=x;Driver=y", 0, 0, {{"Driver", "x"}}},
      {"A=1;;B=2", 0, 0, {{"A", "1"}, {"B", "2"}}},
      {";A=1;", 0, 0, {{"A", "1"}}},
      {"A=", 0, 0, {{"A", ""}}},
      {"X={a}}b;c}", 0, 0, {{"X", "a}b;c"}}},
      {"Trusted Connection = yes ; App= my app ", 0, 0, {{"Trusted Connection", "yes"}, {"App", "my app"}}},
      {"A=b=c;Q='x;y'", 0, 0, {{"A", "b=c"}, {"Q", "'x;y'"}}},
      {"A==b", 0, 0, {{"A", "=b"}}},
      {"1A=2", 0, 0, {{"1A", "2"}}},
      {"A 1", 0, 1, {}},
      {"A=1;'B'=2", 0, 1, {{"A", "1"}}},
      {"A=1 B", 0, 0, {{"A", "1 B"}}},
  };
  for (const auto& c : cases) {
    // The capture must exist before Parsed, whose constructor already runs the parse and raises
    // the errors.
    ErrorCapture errors;
    Parsed p(c.text, c.dups);
    EXPECT_EQ(c.rc, p.rc) << c.text;
    EXPECT_EQ(c.pairs, pairsOf(p.parser)) << c.text;
    if (c.rc) {
      EXPECT_EQ(2704u, errors.numbers().at(0)) << c.text;
    }
  }
}

TEST(ValueParser, RepeatedKeywordAndErrorSource) {
  {
    ErrorCapture errors;
    // Keywords match without regard to case, so with dups 0 the second DSN is a repeat and fails
    // the parse.
    Parsed p("DSN=a;dsn=b");
    EXPECT_EQ(1, p.rc);
    ASSERT_EQ(1u, errors.count());
    EXPECT_EQ(2704u, errors.at(0)->number);
    std::string text = errors.text(0);  // the appended text, from the catalog or as its number
    EXPECT_TRUE(text.find("2706") != std::string::npos || text.find("repeated") != std::string::npos) << text;
  }
  ErrorCapture errors;
  std::string text = "A=1;B";
  WySubString slice(u8(text.data()), text.size());
  // Naming a source for the text changes the error: 2705 here, where the same kind of fault
  // without a name gives 2704.
  WyValueParser p(&slice, ';', u8("odbc.ini"), 0);
  EXPECT_EQ(1, p.initialize());
  ASSERT_EQ(1u, errors.count());
  EXPECT_EQ(2705u, errors.at(0)->number);
}

// A repeated keyword at the very end of a text that is not terminated: the
// error reads nothing past the text (the sanitizer build sees any byte).
TEST(ValueParser, RepeatedKeywordAtTheEnd) {
  // The repeat follows at once, in another case, or after a different keyword.
  for (const char* text : {"A=1;A", "A=1;a", "Key=1;B=2;key"}) {
    ErrorCapture errors;
    const size_t n = std::strlen(text);
    std::vector<uchar> exact(text, text + n);  // no terminator after the text
    WySubString slice(exact.data(), n);
    WyValueParser p(&slice, ';', nullptr, 0);
    EXPECT_EQ(1, p.initialize()) << text;
    EXPECT_EQ(2704u, errors.at(0)->number) << text;
  }
}

// Parsing costs time in proportion to the text: 400,000 attributes (over
// 4 MB) take well under the half minute allowed on a loaded machine.
// The parser's cost grows with the text, not with its square: four times
// the pairs may cost about four times the time, never sixteen. Timed in
// the thread's own CPU time so a loaded machine does not decide it.
TEST(ValueParser, LongTextsParseInLinearTime) {
  // Returns the CPU seconds for parsing, one lookup and tearing the parser down; building the text
  // comes before the clock starts. The repeated KEY17 adds no attribute, so the count stays at
  // pairs and key17 keeps its first value, "v".
  auto parse = [](int pairs) {
    std::string text;
    for (int i = 0; i < pairs; ++i) text += "Key" + std::to_string(i) + "=v;";
    text += "KEY17=again";  // a repeat at the end is still found
    const double start = threadCpuSeconds();
    {
      ErrorCapture errors;
      Parsed p(text, 1);
      EXPECT_EQ(0, p.rc);
      EXPECT_EQ(static_cast<ulong>(pairs), p.parser.attributes.count);
      EXPECT_EQ("v", str(p.parser.getAttributeValue(u8("key17"))));
    }
    return threadCpuSeconds() - start;
  };
  const double small = parse(50000);
  const double large = parse(200000);
  // The bound lies between linear and quadratic growth. If small is 0.1 s, linear cost gives about
  // 0.4 s and quadratic 1.6 s, against a limit of 1.3 s. The added half second absorbs noise when
  // small is close to zero.
  EXPECT_LT(large, 8 * small + 0.5) << "50,000 pairs " << small << " s, 200,000 pairs " << large << " s";
}

TEST(ValueParser, InstallerListWithNulSeparator) {
  // The length is explicit because the text contains NULs: 5 for the first pair, 1 separator, 10
  // for the second pair and 3 closing NULs, the last being the literal's own terminator.
  std::string text("DSN=x\0Server=h;p\0\0", 19);
  // With NUL as separator the semicolon is an ordinary character, so h;p is read whole without
  // braces.
  Parsed p(text, 0, 0);
  ASSERT_EQ(0, p.rc);
  EXPECT_EQ((Pairs{{"DSN", "x"}, {"Server", "h;p"}}), pairsOf(p.parser));
  WyString out;
  ASSERT_EQ(0, p.parser.buildString(&out, 0));
  // On output the semicolon still brings braces, though NUL is the separator here. No separator
  // follows the last pair: 5 + 1 + 12 = 18 bytes.
  EXPECT_EQ(std::string("DSN=x\0Server={h;p}", 18), std::string(reinterpret_cast<char*>(out.buffer), out.length));
}

TEST(ValueParser, LookupsMarkUsed) {
  Parsed p("ODBCTraceMode=1;TraceFile=/tmp/t;Other=3;Pwd=s");
  ASSERT_EQ(0, p.rc);
  EXPECT_EQ(4u, p.parser.getUnusedCount());
  // ODBCTraceMode stays a whole keyword; its first four letters are not taken for the ODBC prefix.
  EXPECT_EQ("1", str(p.parser.getAttributeValue(u8("odbctracemode"))));
  EXPECT_EQ("<null>", str(p.parser.getAttributeValue(u8("pwd"))));  // a secret is never given as text
  EXPECT_EQ("<null>", str(p.parser.getAttributeValue(u8("missing"))));
  // Only the lookup that returned a value marked its attribute. The refused secret and the missing
  // keyword leave the count at 3.
  EXPECT_EQ(3u, p.parser.getUnusedCount());
  // Each call moves on to the next unused attribute and ends with null. It marks nothing as used,
  // since the count is still 3 afterwards.
  EXPECT_EQ("TraceFile", str(p.parser.getUnusedAttribute()));
  EXPECT_EQ("Other", str(p.parser.getUnusedAttribute()));
  EXPECT_EQ("Pwd", str(p.parser.getUnusedAttribute()));
  EXPECT_EQ(nullptr, p.parser.getUnusedAttribute());
  EXPECT_EQ(1, p.parser.isAttributeValue(u8("OTHER")));
  EXPECT_EQ(3u, p.parser.getUnusedCount());  // isAttributeValue does not mark

  int isProtected = -1;
  WyMemoryBuffer secret;
  // This overload hands a secret over still enciphered and marks it used, bringing the count from
  // 3 to 2.
  ASSERT_EQ(0, p.parser.getAttributeValue(u8("PWD"), &isProtected, secret));
  EXPECT_EQ(1, isProtected);
  WyMemoryBuffer plain;
  ASSERT_EQ(0, plain.init(&secret, kKey));
  // Even the 8-bit parser holds secrets as UTF-16, and the length counts units, not bytes.
  EXPECT_EQ(u"s", std::u16string(reinterpret_cast<char16_t*>(plain.buffer), plain.length));
  EXPECT_EQ(2u, p.parser.getUnusedCount());
  {
    ErrorCapture errors;
    EXPECT_EQ(1, p.parser.getAttributeValue(u8("Other"), &isProtected, secret));
    EXPECT_EQ((std::vector<unsigned long>{2808}), errors.numbers());
  }
  // A missing keyword is no error here: the call succeeds and reports the value as not protected.
  ASSERT_EQ(0, p.parser.getAttributeValue(u8("nothere"), &isProtected, secret));
  EXPECT_EQ(0, isProtected);

  const WySubString* v = nullptr;
  // Two names for one setting: whichever is present supplies the value, but having both is a
  // conflict and fails with 2704.
  EXPECT_EQ(0, p.parser.getAttributeValue(u8("Missing"), u8("TraceFile"), v));
  EXPECT_EQ("/tmp/t", str(v));
  ErrorCapture errors;
  EXPECT_EQ(1, p.parser.getAttributeValue(u8("Other"), u8("TraceFile"), v));
  EXPECT_EQ((std::vector<unsigned long>{2704}), errors.numbers());

  ASSERT_EQ(0, p.parser.resetUnused());
  EXPECT_EQ(4u, p.parser.getUnusedCount());
}

TEST(ValueParser, EditAndBuildRoundTrip) {
  // An opening brace inside braces is not doubled, only the closing one, so {{x}}} reads as {x}.
  Parsed p("DSN=a;X={a}}b;c};Y={{x}}}");
  ASSERT_EQ(0, p.rc);
  EXPECT_EQ((Pairs{{"DSN", "a"}, {"X", "a}b;c"}, {"Y", "{x}"}}), pairsOf(p.parser));
  ASSERT_EQ(0, p.parser.addAttribute(u8("Q"), u8("a;b"), nullptr));
  ASSERT_EQ(0, p.parser.addAttribute(u8("Dsn"), u8("new"), nullptr));  // replaces in place
  ASSERT_EQ(0, p.parser.addAttribute(u8("Alias"), u8("it's"), u8("y")));  // the alternative is present
  ASSERT_EQ(0, p.parser.addAttribute(u8("Sp"), u8(" pad"), nullptr));
  EXPECT_EQ((Pairs{{"DSN", "new"}, {"X", "a}b;c"}, {"Y", "it's"}, {"Q", "a;b"}, {"Sp", " pad"}}), pairsOf(p.parser));
  WyString out;
  ASSERT_EQ(0, p.parser.buildString(&out, ';'));
  std::string built(reinterpret_cast<char*>(out.buffer), out.length);
  // Values with a semicolon, an apostrophe or a leading space get braces, and a closing brace
  // within them is doubled. Y comes from the Alias call, which replaced the existing Y instead of
  // adding a new keyword.
  EXPECT_EQ("DSN=new;X={a}}b;c};Y={it's};Q={a;b};Sp={ pad}", built);
  Parsed again(built);
  ASSERT_EQ(0, again.rc);
  EXPECT_EQ(pairsOf(p.parser), pairsOf(again.parser));

  EXPECT_EQ(0u, p.parser.removeAttribute(u8("x")));
  // X is already gone, so nothing is found and the result is 4, the number of attributes left.
  EXPECT_EQ(4u, p.parser.removeAttribute(u8("x")));
}

TEST(ValueParser, SecretsNeedTheKeyToBeWritten) {
  Parsed p("UID=me;PWD={a;b}");
  ASSERT_EQ(0, p.rc);
  ASSERT_EQ(0, p.parser.addAttribute(u8("password"), u8("x}y"), nullptr));
  EXPECT_EQ((Pairs{{"UID", "<secret>"}, {"PWD", "<secret>"}, {"password", "<secret>"}}), pairsOf(p.parser));
  {
    ErrorCapture errors;
    WyString out;
    EXPECT_EQ(1, p.parser.buildString(&out, ';'));
    // The refused build leaves no partial text behind, not even the parts that are not secret.
    EXPECT_EQ(0u, out.length);
    EXPECT_EQ((std::vector<unsigned long>{2807}), errors.numbers());
  }
  WyStringEx out;
  ASSERT_EQ(0, p.parser.buildString(&out, kKey, ';'));
  // A closing brace alone does not call for braces, so x}y is written as it is, while a;b needs
  // them for its semicolon.
  EXPECT_EQ("UID=me;PWD={a;b};password=x}y", std::string(reinterpret_cast<char*>(out.buffer), out.length));
}

// Any text that parses builds back into a text that parses to the same
// pairs; texts of the awkward characters, short enough to hit the ends.
TEST(ValueParser, RandomTextsRoundTrip) {
  // The size less one drops the literal's own terminator but keeps the NUL placed inside. The
  // letters a and b cannot spell the secret keywords, so building without a key works.
  const char alphabet[] = "ab =;{}'\"` \t\0(";
  unsigned seed = 12345;
  // A fixed seed makes each run try the same texts. The result is taken from the upper bits
  // because the low bits of such a generator repeat after short cycles.
  auto next = [&seed] { return seed = seed * 1103515245u + 12345u, (seed >> 16) & 0x7FFF; };
  int parsed = 0;
  for (int i = 0; i < 3000; ++i) {
    std::string text;
    for (unsigned n = next() % 14; n > 0; --n) text.push_back(alphabet[next() % (sizeof(alphabet) - 1)]);
    ErrorCapture errors;
    Parsed p(text, 1);
    if (p.rc != 0) continue;
    ++parsed;
    WyString out;
    ASSERT_EQ(0, p.parser.buildString(&out, ';')) << text;
    Parsed again(std::string(reinterpret_cast<char*>(out.buffer), out.length), 1);
    ASSERT_EQ(0, again.rc) << text;
    EXPECT_EQ(pairsOf(p.parser), pairsOf(again.parser)) << text;
  }
  // Rejected texts are skipped above, so this makes sure that enough were accepted for the round
  // trip to mean something.
  EXPECT_GT(parsed, 100);
}

TEST(ValueParserW, ParsesBuildsAndProtects) {
  std::u16string text = w("ODBC;Driver={SQL Server};Server=h;Pwd={p}};w};LogonID=u;Trusted Connection=no");
  WySubStringW slice(units(text), text.size());
  WyValueParserW p(&slice, ';', nullptr, 0);
  ASSERT_EQ(0, p.initialize(kKey));
  EXPECT_EQ(u"SQL Server", wstr(p.getAttributeValue(units(w("DRIVER")))));
  EXPECT_EQ(u"<null>", wstr(p.getAttributeValue(units(w("pwd")))));
  // The second argument is the keyword's length and the result its position from zero: Driver 0,
  // Server 1, Pwd 2, LogonID 3. A missing keyword gives -1.
  EXPECT_EQ(3, p.getAttributeValue(units(w("logonid")), 7));
  EXPECT_EQ(-1, p.getAttributeValue(units(w("nope")), 4));
  int isProtected = 0;
  WyMemoryBuffer secret;
  ASSERT_EQ(0, p.getAttributeValue(units(w("Pwd")), units(w("Password")), &isProtected, secret));
  EXPECT_EQ(1, isProtected);
  WyMemoryBuffer plain;
  ASSERT_EQ(0, plain.init(&secret, kKey));
  EXPECT_EQ(u"p};w", std::u16string(reinterpret_cast<char16_t*>(plain.buffer), plain.length));

  {
    ErrorCapture errors;
    WyStringW out;
    EXPECT_EQ(1, p.buildString(&out, ';'));
    EXPECT_EQ((std::vector<unsigned long>{2807}), errors.numbers());
  }
  WyStringWEx out;
  ASSERT_EQ(0, p.buildString(&out, kKey, ';'));
  // The ODBC prefix is not written back, and a space inside a value needs no braces, so SQL Server
  // loses the ones it came with.
  EXPECT_EQ(u"Driver=SQL Server;Server=h;Pwd={p}};w};LogonID=u;Trusted Connection=no",
            std::u16string(reinterpret_cast<char16_t*>(out.buffer), out.length));

  // A protected value added from a buffer, and the two-keyword conflict.
  ASSERT_EQ(0, p.addAttribute(units(w("PASSWORD")), secret, nullptr));
  ErrorCapture errors;
  // Pwd and PASSWORD are now both present, so the lookup that succeeded earlier with the same two
  // names fails.
  EXPECT_EQ(1, p.getAttributeValue(units(w("Pwd")), units(w("Password")), &isProtected, secret));
  EXPECT_EQ((std::vector<unsigned long>{2704}), errors.numbers());
  // The cast selects the overload that takes a position; a bare 0 could also be a null keyword
  // pointer. Later attributes move down, so Server becomes number 0.
  p.removeAttribute(static_cast<ulong>(0));
  EXPECT_EQ(u"Server", wstr(p.getAttributeKey(0)));
}

// The parsers' whole life with secrets (parse, read the secret, write the
// string out with the key), run below the test's frame.
__attribute__((noinline)) void UseSecretsAndForget(const std::string& narrow, const std::u16string& wide) {
  {
    WySubString slice(u8(narrow.c_str()), narrow.size());
    WyValueParser p(&slice, ';', nullptr, 0);
    ASSERT_EQ(0, p.initialize(kKey));
    WyStringEx out;
    ASSERT_EQ(0, p.buildString(&out, kKey, ';'));
  }
  WySubStringW slice(units(wide), wide.size());
  WyValueParserW p(&slice, ';', nullptr, 0);
  ASSERT_EQ(0, p.initialize(kKey));
  int isProtected = 0;
  // The deciphered password lives in plain until this function returns, so its destructor has run
  // before the test searches the stack.
  WyMemoryBuffer secret, plain;
  ASSERT_EQ(0, p.getAttributeValue(units(w("PWD")), units(w("Password")), &isProtected, secret));
  ASSERT_EQ(0, plain.init(&secret, kKey));
  WyStringWEx out;
  ASSERT_EQ(0, p.buildString(&out, kKey, ';'));
}

// Once the parsers are gone, no temporary they used holds the password on
// the stack, in 8-bit or in UTF-16 form.
TEST(ValueParserW, NoCopyOfTheSecretStaysOnTheStack) {
  const std::string password = "Zq7rYq4eVr4hTfAg";
  const std::string narrow = "DSN=x;UID=someone;PWD={" + password + "};Server=h";
  const std::u16string wide = w(narrow.c_str());
  // Both patterns are made before the parsers run. Making them afterwards would reuse the stack
  // below this frame and could overwrite what the search should find.
  const std::string ascii = password, utf16 = marl::test::Utf16Bytes(password);
  UseSecretsAndForget(narrow, wide);
  EXPECT_EQ(0, marl::test::StackResidueCount(utf16.data(), utf16.size()));
  EXPECT_EQ(0, marl::test::StackResidueCount(ascii.data(), ascii.size()));
}

}  // namespace
