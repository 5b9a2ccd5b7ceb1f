/*
 * Turns a small UTF-8 file into a tree of elements whose strings are separately allocated UTF-16
 * copies, so the file buffer is freed once parsing ends. Opening a path reads the whole file,
 * skips a byte-order mark, consumes the first tag as the declaration and hands the same scanner to
 * the recursive element parser. That parser looks one token ahead and moves the scanner back to a
 * child's "<" before it calls itself. On failure each level deletes its partly built element,
 * which takes the finished subtrees below it along.
 */
#include "util/text/wy_xml.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "util/base/os_layer.h"
#include "util/base/os_layer_files.h"
#include "util/base/ram_alloc.h"
#include "util/base/str_compare.h"
#include "util/base/wy_error.h"
#include "util/text/icu_convert.h"
#include "util/text/text_convert.h"
#include "util/text/wy_scanner.h"

namespace {

enum : ushort { kErrXmlSyntax = 2705, kErrXmlEncoding = 2806 };
// A two-character operator is compared as first * 256 + second, so "--" is 45 * 256 + 45 = 11565.
enum : int { kLt = '<', kGt = '>', kSlash = '/', kBang = '!', kColon = ':', kEquals = '=', kDashes = '-' * 256 + '-' };

// A UTF-16 copy of UTF-8 bytes (as many units as bytes, plus a
// terminator); null after posting the failure.
ushort* toUtf16(const uchar* bytes, ulong len, ulong* units) {
  *units = 0;
  auto* out = static_cast<ushort*>(std::malloc((len + 2) * sizeof(ushort)));
  if (out == nullptr) {
    ramAddMemoryError();
    return nullptr;
  }
  long written = 0;
  // Empty input, such as the value in a="", does not go through the converter; a default result
  // stands in for its return.
  WyConvertReturn r = len ? kvUTF8ToUTF16(out, static_cast<long>(len + 2), reinterpret_cast<const char*>(bytes),
                                          static_cast<long>(len), &written, 0)
                          : WyConvertReturn{};
  if (checkKVreturn(r)) {
    std::free(out);
    return nullptr;
  }
  written = setConversionReturnLength(r, written);
  out[written] = 0;
  *units = static_cast<ulong>(written);
  return out;
}

// Posts an error whose last parameter is up to 16 bytes of text as UTF-16.
void postWithText(WyError* e, const uchar* bytes, ulong len) {
  if (len > 16) len = 16;
  ulong units = 0;
  ushort* text = toUtf16(bytes, len, &units);
  // When the copy fails an empty string is passed, so the message still gets its last parameter.
  static const ushort empty[] = {0};
  *e << (text ? text : empty);
  std::free(text);
  e->setSqlState(HY000_UTF16STRING, 60);
}

int isOp(const WyToken& t, int op) { return t.kind == op; }

}  // namespace

// The pointers start null and free accepts null, so an attribute that was only partly filled can
// be deleted too.
WyXMLAttribute::~WyXMLAttribute() {
  std::free(prefix);
  std::free(name);
  std::free(value);
}

WyXMLNode::WyXMLNode() {
  attributes.growBy = 16;
  children.growBy = 16;
}

// Deleting an element deletes its whole subtree by recursion. The slots hold pointers cast to
// WyObject*, from which neither class derives, so they must be cast back before delete. The counts
// are zeroed because the array members are destroyed after this body and must not still list
// deleted objects.
WyXMLNode::~WyXMLNode() {
  for (ulong i = attributes.count; i-- > 0;) delete reinterpret_cast<WyXMLAttribute*>(attributes.slots[i]);
  for (ulong i = children.count; i-- > 0;) delete reinterpret_cast<WyXMLNode*>(children.slots[i]);
  attributes.count = children.count = 0;
  std::free(prefix);
  std::free(name);
  std::free(text);
}

WyXMLNode* WyXMLNode::getFirstChildNode(ulong* cursor) const {
  *cursor = 0;
  return getNextChildNode(cursor);
}

// The cursor is the index of the next child to return. With two children the calls give slot 0
// (cursor 1), slot 1 (cursor 2), then null with the cursor left at 2, so further calls keep giving
// null.
WyXMLNode* WyXMLNode::getNextChildNode(ulong* cursor) const {
  if (*cursor >= children.count) return nullptr;
  return reinterpret_cast<WyXMLNode*>(children.slots[(*cursor)++]);
}

WyXMLAttribute* WyXMLNode::getFirstAttribute(ulong* cursor) const {
  *cursor = 0;
  return getNextAttribute(cursor);
}

WyXMLAttribute* WyXMLNode::getNextAttribute(ulong* cursor) const {
  if (*cursor >= attributes.count) return nullptr;
  return reinterpret_cast<WyXMLAttribute*>(attributes.slots[(*cursor)++]);
}

// On success the scanner stands just after the end tag's ">", or at the end of the input. When a
// child fails, each enclosing level posts its own error as well, at the child's name token, since
// that is the token it read last.
WyXMLNode* WyXML::parseNode(WyScanner* scanner, const WyXMLNode* parent) {
  WyToken tok(wyCPUTF8);
  WyXMLNode* node = nullptr;
  // May run before the element exists, as deleting null does nothing.
  auto failed = [&]() -> WyXMLNode* {
    delete node;
    WyError* e = addError(kErrXmlSyntax);
    *e << static_cast<ulong>(tok.position);
    // Clamped to the text's length, since the unsigned subtraction below would wrap for a position
    // past the end.
    const ulong at = tok.position < scanner->length ? tok.position : scanner->length;
    postWithText(e, scanner->text + at, scanner->length - at);
    return nullptr;
  };
  auto next = [&]() { scanner->getToken(tok); };
  // The name that starts at the current word, with an optional prefix:
  // "local" or "prefix:local". The current token becomes the one after it.
  // 1 when a colon is not followed by a word.
  auto readName = [&](WyToken& prefix, WyToken& local, int& prefixed) {
    // For "a:b" the first word is taken as the local name, then moved to the prefix when the colon
    // shows up: prefix "a", local "b".
    local = tok;
    prefixed = 0;
    next();
    if (!isOp(tok, kColon)) return 0;
    next();
    if (tok.kind != kWyTokWord) return 1;
    prefix = local;
    local = tok;
    prefixed = 1;
    next();
    return 0;
  };
  // The destructor lowers the count on every return path, so depth_ is back to its old value
  // whatever the outcome.
  struct Depth {
    ulong& d;
    explicit Depth(ulong& v) : d(++v) {}
    ~Depth() { --d; }
  } depth(depth_);
  // The count already includes this element: 1000 nested elements pass and the 1001st is refused.
  // No token was read yet, so the error position is taken from the scanner.
  if (depth_ > kMaxDepth) {
    tok.position = scanner->position;
    return failed();
  }
  // Comments before the element are passed over.
  ulong start = 0;
  for (;;) {
    next();
    if (!isOp(tok, kLt)) return failed();
    start = tok.position;
    next();
    if (tok.kind == kWyTokWord) break;
    if (!isOp(tok, kBang)) return failed();
    next();
    if (!isOp(tok, kDashes)) return failed();
    for (;;) {
      next();
      if (tok.kind == kWyTokEnd) return failed();
      if (!isOp(tok, kDashes)) continue;
      next();
      if (isOp(tok, kGt)) break;
      if (tok.kind == kWyTokEnd) return failed();
      // The token after "--" may itself be the "--" that ends the comment. In "-- -->" the second
      // one is given back, read again, and then found to be followed by ">".
      scanner->unGetToken(tok);
    }
  }
  // The element's name, with an optional prefix.
  WyToken prefixTok(wyCPUTF8), nameTok(wyCPUTF8);
  int prefixed = 0;
  if (readName(prefixTok, nameTok, prefixed)) return failed();
  node = new (std::nothrow) WyXMLNode();
  if (node == nullptr) {
    ramAddMemoryError();
    return nullptr;
  }
  // A back pointer only; ownership runs from parent to child.
  node->parent = const_cast<WyXMLNode*>(parent);
  node->sourceOffset = start;
  if ((node->name = toUtf16(nameTok.buffer, nameTok.length, &node->nameLength)) == nullptr) return failed();
  if (prefixed && (node->prefix = toUtf16(prefixTok.buffer, prefixTok.length, &node->prefixLength)) == nullptr)
    return failed();
  // Attributes.
  while (!isOp(tok, kGt) && tok.kind != kWyTokEnd) {
    // A "/" is not a word, so an empty-element tag such as <a/> is refused here; it has to be
    // written <a></a>.
    if (tok.kind != kWyTokWord) return failed();
    const ulong aOffset = tok.position;
    WyToken aPrefix(wyCPUTF8), aName(wyCPUTF8);
    int aPrefixed = 0;
    if (readName(aPrefix, aName, aPrefixed)) return failed();
    if (!isOp(tok, kEquals)) return failed();
    next();
    // The token includes both quotes, so 2 is the length of an empty value; "ab" has length 4 and
    // yields the 2 bytes after the first quote.
    if (tok.kind != kWyTokQuoted || tok.length < 2 || tok.buffer[0] != '"') return failed();
    auto* attr = new (std::nothrow) WyXMLAttribute();
    // Added to the element before it is filled, so that a later failure releases it with the
    // element. If adding fails nobody owns it yet, and it is deleted here.
    if (attr == nullptr || node->attributes.addAtIndex(reinterpret_cast<WyObject*>(attr), node->attributes.count)) {
      delete attr;
      if (attr == nullptr) ramAddMemoryError();
      return failed();
    }
    attr->sourceOffset = aOffset;
    if ((attr->name = toUtf16(aName.buffer, aName.length, &attr->nameLength)) == nullptr ||
        (aPrefixed && (attr->prefix = toUtf16(aPrefix.buffer, aPrefix.length, &attr->prefixLength)) == nullptr) ||
        (attr->value = toUtf16(tok.buffer + 1, tok.length - 2, &attr->valueLength)) == nullptr)
      return failed();
    next();
  }
  // The loop above also stops at the end of the input, which is an error inside a tag.
  if (!isOp(tok, kGt)) return failed();
  // Character content or child elements.
  next();
  if (!isOp(tok, kLt)) {
    if (tok.kind == kWyTokEnd) return failed();
    // Content runs from the start of its first token to the end of the last one before "<", copied
    // as it stands in the file. In "<a> x  y </a>" from is 4 and to is 8, giving "x  y": outer
    // spaces go, inner ones stay.
    const ulong from = tok.position;
    ulong to = tok.position + tok.length;
    for (;;) {
      next();
      if (tok.kind == kWyTokEnd) return failed();
      if (isOp(tok, kLt)) break;
      to = tok.position + tok.length;
    }
    const uchar* content = scanner->text + from;
    ulong len = to - from;
    // One pair of enclosing quotes is dropped. The length test keeps a lone quote from counting as
    // both ends.
    if (len > 1 && content[0] == '"' && content[len - 1] == '"') {
      ++content;
      len -= 2;
    }
    if ((node->text = toUtf16(content, len, &node->textLength)) == nullptr) return failed();
  }
  // The current token is a "<": the end tag or a child.
  for (;;) {
    const ulong lt = tok.position;
    next();
    if (isOp(tok, kSlash)) {
      next();
      if (tok.kind != kWyTokWord) return failed();
      WyToken endPrefix(wyCPUTF8), endName(wyCPUTF8);
      int endPrefixed = 0;
      if (readName(endPrefix, endName, endPrefixed)) return failed();
      ulong units = 0;
      ushort* given = toUtf16(endName.buffer, endName.length, &units);
      // The lengths are compared first because strEqualSameLens takes a single length for both
      // strings.
      const int same = given && units == node->nameLength && strEqualSameLens(given, node->name, units);
      std::free(given);
      if (!same || !isOp(tok, kGt)) return failed();
      return node;
    }
    if (node->text != nullptr) return failed();  // content and children do not mix
    // The child reads its own "<", so the scanner goes back to it, and the end flag is cleared in
    // case the look-ahead had set it.
    scanner->position = lt;
    scanner->endOfInput = 0;
    WyXMLNode* child = parseNode(scanner, node);
    if (child == nullptr) return failed();
    // Until it is added the child belongs to this call, so a failed add must delete it here.
    if (node->children.addAtIndex(reinterpret_cast<WyObject*>(child), node->children.count)) {
      delete child;
      return failed();
    }
    next();
    // This applies only after a child: "<a><b>x</b>" is accepted, while "<a>x" fails in the
    // content loop.
    if (tok.kind == kWyTokEnd) return node;  // the end of the file closes the element
    if (!isOp(tok, kLt)) return failed();
  }
}

int WyXML::init(const ushort* path) {
  int fd = -1;
  if (bosFileOpen(path, 0, &fd)) return 1;
  unsigned mtime = 0;
  ulong size = 0;
  if (bosFileDateSize(path, &mtime, &size)) {
    bosFileClose(fd);
    return 1;
  }
  // At least one byte is requested, since malloc(0) may return null and an empty file would then
  // look like a memory failure.
  auto* data = static_cast<uchar*>(std::malloc(size ? size : 1));
  if (data == nullptr) {
    ramAddMemoryError();
    bosFileClose(fd);
    return 1;
  }
  size_t got = 0;
  if (bosFileReadAt(fd, 0, data, size, &got)) {
    std::free(data);
    bosFileClose(fd);
    return 1;
  }
  // data keeps the start of the allocation for free, while text may move past the mark; reported
  // offsets therefore count from after it.
  const uchar* text = data;
  ulong length = got;
  if (length > 2 && text[0] == 0xEF && text[1] == 0xBB && text[2] == 0xBF) {
    text += 3;
    length -= 3;
  }
  WyScanner scanner(text, length, wyCPUTF8);
  WyToken tok(wyCPUTF8);
  auto fail = [&]() {
    std::free(data);
    bosFileClose(fd);
    return 1;
  };
  // The first tag is consumed as the declaration whatever its name, so the root element must come
  // second.
  scanner.getToken(tok);
  if (!isOp(tok, kLt)) {
    WyError* e = addError(kErrXmlSyntax);
    *e << static_cast<ulong>(tok.position);
    postWithText(e, text + tok.position, length - tok.position);
    return fail();
  }
  // The declaration: only a double-quoted encoding value is examined.
  int state = 0;
  // State 0 looks for the word encoding, 1 expects "=", 2 takes the value. encoding="latin1" goes
  // 0, 1, 2 and fails the comparison, while "UTF-8" passes because case is ignored. Any token
  // other than "=" in state 1 starts the search again.
  for (;;) {
    scanner.getToken(tok);
    if (isOp(tok, kGt) || tok.kind == kWyTokEnd) break;
    if (state == 0) {
      if (tok.kind == kWyTokWord && strEqualCi(tok.buffer, tok.length, reinterpret_cast<const uchar*>("encoding"), 8))
        state = 1;
    } else if (state == 1) {
      state = isOp(tok, kEquals) ? 2 : 0;
    } else {
      if (tok.kind == kWyTokQuoted && tok.length >= 2 && tok.buffer[0] == '"' &&
          !strEqualCi(tok.buffer + 1, tok.length - 2, reinterpret_cast<const uchar*>("utf-8"), 5)) {
        postWithText(addError(kErrXmlEncoding), tok.buffer + 1, tok.length - 2);
        return fail();
      }
      state = 0;
    }
  }
  // Parsing stops when the root element is complete; whatever follows it is not examined.
  WyXMLNode* node = parseNode(&scanner, nullptr);
  if (node == nullptr) return fail();
  root = node;
  std::free(data);
  return bosFileClose(fd) ? 1 : 0;
}

// The path must be non-null and terminated. Its UTF-16 copy is needed only while the other init
// runs, and that call's result is passed on.
int WyXML::init(const uchar* path, long codePage) {
  const ulong len = std::strlen(reinterpret_cast<const char*>(path));
  auto* wide = static_cast<ushort*>(std::malloc((len + 2) * sizeof(ushort)));
  if (wide == nullptr) {
    ramAddMemoryError();
    return 1;
  }
  // The converter posts its own failures (0 or 1 back).
  CharacterConverter converter;
  long written = 0;
  if (converter.initialize(4) ||
      converter.kvAnsiToUCS2(wide, static_cast<long>(len + 2), reinterpret_cast<const char*>(path),
                             static_cast<long>(len), &written, codePage, 0)) {
    std::free(wide);
    return 1;
  }
  wide[written] = 0;
  int result = init(wide);
  std::free(wide);
  return result;
}
