// The XML reader: the accepted subset read into a tree, and the refused
// inputs with their error numbers and the byte offsets they name.
#include <gtest/gtest.h>

#include <string>

#include "tests/util/error_capture.h"
#include "tests/util/temp_home.h"
#include "util/base/os_layer_library.h"
#include "util/text/wy_xml.h"

namespace {

std::string narrow(const ushort* s, ulong n) {
  std::string out;
  for (ulong i = 0; i < n; ++i) out.push_back(static_cast<char>(s[i]));
  return out;
}
std::string nameOf(const WyXMLNode* n) { return n ? narrow(n->name, n->nameLength) : "(none)"; }

class XmlReader : public TempHome {
 protected:
  // 0 with the tree in root, or 1.
  int read(const std::string& text) {
    write("f.xml", text);
    std::string p = path("f.xml");
    delete xml.root;
    xml.root = nullptr;
    return xml.init(reinterpret_cast<const uchar*>(p.c_str()), 106);
  }
  void TearDown() override {
    delete xml.root;
    TempHome::TearDown();
  }
  WyXML xml;
};

TEST_F(XmlReader, ElementsAttributesTextAndPrefixes) {
  ErrorCapture errors;
  ASSERT_EQ(read("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<a x=\"1\" p:k=\"v w\">\n  <b>hi\n there</b>"
                 "<!-- note --><x:c></x:c><d>\"quoted\"</d></a>\n"),
            0);
  const WyXMLNode* a = xml.root;
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(nameOf(a), "a");
  EXPECT_EQ(a->parent, nullptr);
  EXPECT_EQ(a->text, nullptr);
  EXPECT_EQ(a->sourceOffset, 39u);
  ulong cursor = 0;
  WyXMLAttribute* at = a->getFirstAttribute(&cursor);
  ASSERT_NE(at, nullptr);
  EXPECT_EQ(narrow(at->name, at->nameLength), "x");
  EXPECT_EQ(narrow(at->value, at->valueLength), "1");
  EXPECT_EQ(at->prefix, nullptr);
  at = a->getNextAttribute(&cursor);
  ASSERT_NE(at, nullptr);
  EXPECT_EQ(narrow(at->prefix, at->prefixLength), "p");
  EXPECT_EQ(narrow(at->name, at->nameLength), "k");
  EXPECT_EQ(narrow(at->value, at->valueLength), "v w");
  EXPECT_EQ(a->getNextAttribute(&cursor), nullptr);

  const WyXMLNode* b = a->getFirstChildNode(&cursor);
  EXPECT_EQ(nameOf(b), "b");
  EXPECT_EQ(b->parent, a);
  EXPECT_EQ(narrow(b->text, b->textLength), "hi\n there");  // inner white space stays
  const WyXMLNode* c = a->getNextChildNode(&cursor);
  EXPECT_EQ(nameOf(c), "c");
  EXPECT_EQ(narrow(c->prefix, c->prefixLength), "x");
  const WyXMLNode* d = a->getNextChildNode(&cursor);
  EXPECT_EQ(narrow(d->text, d->textLength), "quoted");
  EXPECT_EQ(a->getNextChildNode(&cursor), nullptr);
  EXPECT_EQ(errors.count(), 0u);
}

TEST_F(XmlReader, AcceptedVariants) {
  // Byte-order mark: offsets count from after it.
  ASSERT_EQ(read("\xEF\xBB\xBF<?xml?><r></r>"), 0);
  EXPECT_EQ(xml.root->sourceOffset, 7u);
  // An encoding in apostrophes is not examined.
  EXPECT_EQ(read("<?xml encoding='ISO-8859-1'?><r/ >"), 1);
  EXPECT_EQ(read("<?xml encoding='ISO-8859-1'?><r></r>"), 0);
  // The end of the file closes an element after its last child.
  ASSERT_EQ(read("<?xml?><a><b></b>"), 0);
  EXPECT_EQ(xml.root->children.count, 1u);
  // Without a declaration the first tag is taken as one.
  ASSERT_EQ(read("<first><second></second>"), 0);
  EXPECT_EQ(nameOf(xml.root), "second");
  // Non-ASCII text becomes UTF-16.
  ASSERT_EQ(read("<?xml?><t>gr\xC3\xBC\xC3\x9F</t>"), 0);
  ASSERT_EQ(xml.root->textLength, 4u);
  EXPECT_EQ(xml.root->text[2], 0xFC);
}

TEST_F(XmlReader, RefusedInputsNameTheOffset) {
  // The library's catalog, so that the errors show their parameters.
  const std::string savedDir = InstallDirLocation;
  const char* lang = std::getenv("LANG");
  const std::string savedLang = lang ? lang : "";
  for (const char* dir : {"locale", "locale/en_US", "locale/en_US/LC_MESSAGES"}) mkdir(path(dir).c_str(), 0700);
  {
    std::ifstream in(MARL_UTIL_CATALOG, std::ios::binary);
    std::ofstream(path("locale/en_US/LC_MESSAGES/marl27r.mo"), std::ios::binary) << in.rdbuf();
  }
  bosSetInstallDir(reinterpret_cast<const uchar*>(home_.c_str()));
  unsetenv("LANG");
  ulong refs = 0;
  bosLoadResourceDLL(nullptr, 0, nullptr, &refs);

  std::string nested = "<?xml?>";
  for (ulong i = 0; i <= WyXML::kMaxDepth; ++i) nested += "<a>";
  struct Case {
    const char* text;
    unsigned long number;
    unsigned long offset;  // of the innermost error (2705 only)
  } cases[] = {
      {"<?xml encoding=\"ISO-8859-1\"?><a></a>", 2806, 0},
      {"x<?xml?><a></a>", 2705, 0},
      {"<?xml?><a><b/></a>", 2705, 12},           // no element closes in its start tag
      {"<?xml?><a>text<b></b></a>", 2705, 15},    // text and children do not mix
      {"<?xml?><a><!-- note --></a>", 2705, 24},  // a comment only before an element
      {"<?xml?><a>it's</a>", 2705, 18},           // the apostrophe swallows the rest
      {"<?xml?><a></b>", 2705, 13},               // end tag of another element
      {"<?xml?><a k='v'></a>", 2705, 12},         // attribute values in double quotes
      {"<?xml?><a-b></a-b>", 2705, 9},            // names are words
      {"<?xml?><a><b>", 2705, 13},                // the text ends inside an element
      {"<?xml?><a><!-- open", 2705, 19},
      // Nesting deeper than the limit: refused where the limit is passed.
      {nested.c_str(), 2705, 7 + 3 * WyXML::kMaxDepth},
  };
  for (const Case& c : cases) {
    ErrorCapture errors;
    EXPECT_EQ(read(c.text), 1) << c.text;
    EXPECT_EQ(xml.root, nullptr) << c.text;
    ASSERT_GE(errors.count(), 1u) << c.text;
    EXPECT_EQ(errors.at(0)->number, c.number) << c.text;
    EXPECT_STREQ(errors.at(0)->getInterfaceCode(), "HY000") << c.text;
    if (c.number == 2705) {
      std::string want = "Syntax error at position " + std::to_string(c.offset) + " of ";
      EXPECT_EQ(errors.text(0).substr(0, want.size()), want) << c.text << " / " << errors.text(0);
    } else {
      EXPECT_NE(errors.text(0).find("ISO-8859-1"), std::string::npos) << errors.text(0);
    }
  }
  bosFreeResourceDLL(nullptr, &refs);
  if (lang) setenv("LANG", savedLang.c_str(), 1);
  bosSetInstallDir(reinterpret_cast<const uchar*>(savedDir.c_str()));
}

TEST_F(XmlReader, MissingFile) {
  ErrorCapture errors;
  std::string p = path("none.xml");
  EXPECT_EQ(xml.init(reinterpret_cast<const uchar*>(p.c_str()), 106), 1);
  EXPECT_GE(errors.count(), 1u);
}

}  // namespace
