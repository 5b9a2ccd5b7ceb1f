// A reader of small UTF-8 XML files of a fixed subset into a tree of
// elements with attributes, every name, value and text converted to UTF-16.
// The file is scanned as tokens of the 8-bit scanner: one leading
// declaration tag (only a double-quoted encoding is examined, and it must
// be utf-8), elements with optional namespace prefixes, attributes in double
// quotes, character content or child elements (never both) and comments
// where an element is expected. Anything else is error 2705 with the byte
// offset and up to 16 bytes of the text found there.
#pragma once

#include "util/base/wy_array.h"
#include "util/base/wy_types.h"

class WyScanner;

class WyXMLAttribute {
 public:
  WyXMLAttribute() = default;
  ~WyXMLAttribute();
  WyXMLAttribute(const WyXMLAttribute&) = delete;
  WyXMLAttribute& operator=(const WyXMLAttribute&) = delete;

  ushort* prefix = nullptr;  // null without a prefix
  ulong prefixLength = 0;
  ushort* name = nullptr;
  ulong nameLength = 0;
  ushort* value = nullptr;
  ulong valueLength = 0;
  ulong sourceOffset = 0;  // byte offset of the attribute's first token
};

class WyXMLNode {
 public:
  WyXMLNode();
  // Deletes the attributes and the children (last to first).
  ~WyXMLNode();
  WyXMLNode(const WyXMLNode&) = delete;
  WyXMLNode& operator=(const WyXMLNode&) = delete;

  // Cursor walks over the children and the attributes: null once the
  // cursor reaches the end.
  WyXMLNode* getFirstChildNode(ulong* cursor) const;
  WyXMLNode* getNextChildNode(ulong* cursor) const;
  WyXMLAttribute* getFirstAttribute(ulong* cursor) const;
  WyXMLAttribute* getNextAttribute(ulong* cursor) const;

  WyXMLNode* parent = nullptr;
  ushort* name = nullptr;  // without its prefix, terminated
  ulong nameLength = 0;
  ushort* prefix = nullptr;
  ulong prefixLength = 0;
  ushort* text = nullptr;  // character content, or null
  ulong textLength = 0;
  WyArrayPVoid attributes;  // WyXMLAttribute*, in document order
  WyArrayPVoid children;    // WyXMLNode*, in document order
  ulong sourceOffset = 0;   // byte offset of the element's "<" (after a byte-order mark)
};

class WyXML {
 public:
  // Reads and parses the file: 0 with root set (the caller deletes it), or
  // 1 with the reason on the error list.
  int init(const ushort* path);
  // The path in the given code page (an IANA number).
  int init(const uchar* path, long codePage);
  // One element at the scanner's position (comments before it passed
  // over), or null after error 2705.
  WyXMLNode* parseNode(WyScanner* scanner, const WyXMLNode* parent);

  WyXMLNode* root = nullptr;

  // Elements nested deeper than this are refused (error 2705), so that a
  // hostile file cannot exhaust the stack.
  enum : ulong { kMaxDepth = 1000 };

 private:
  ulong depth_ = 0;
};
