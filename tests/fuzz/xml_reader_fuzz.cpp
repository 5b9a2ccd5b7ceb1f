// The XML reader on any file: parsed into a tree from a file the input is
// written into, then walked.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "tests/fuzz/input_file.h"
#include "util/base/wy_error.h"
#include "util/text/wy_xml.h"

namespace {

// Recursion visits a node's attributes, then its children, adding up name, text and value lengths,
// so its depth follows the nesting of the parsed tree. The entry point ignores the sum: the visit
// itself is the exercise.
size_t Walk(const WyXMLNode* node) {
  size_t n = node->nameLength + node->textLength;
  ulong cursor = 0;
  for (WyXMLAttribute* a = node->getFirstAttribute(&cursor); a != nullptr; a = node->getNextAttribute(&cursor))
    n += a->nameLength + a->valueLength;
  // One cursor serves both iterations, so it restarts before the children.
  cursor = 0;
  for (WyXMLNode* c = node->getFirstChildNode(&cursor); c != nullptr; c = node->getNextChildNode(&cursor)) n += Walk(c);
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string path = marl::fuzz::PrivateFilePath("fuzz.xml");
  if (!marl::fuzz::WriteInput(path, data, size)) return 0;
  WyErrorList errors(nullptr, 1);
  WyErrorKeeper::setErrorList(&errors);
  {
    WyXML xml;
    if (xml.init(reinterpret_cast<const uchar*>(path.c_str()), 106) == 0 && xml.root != nullptr) {
      Walk(xml.root);
      // Freed only after the walk, which reads the nodes below it.
      delete xml.root;
    }
  }
  WyErrorKeeper::giveUpErrorList();
  return 0;
}
