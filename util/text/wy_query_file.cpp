/*
 * Reads, edits and rewrites a query file: a header line, optional lines before the statement, the
 * statement, and sections under bracketed names. Opening parses little more than the header;
 * findSection discovers sections later, as they are asked for, and the sections list keeps their
 * offsets and lengths. Edited section text goes to temporary storage, and a nonzero storageOffset
 * makes it take the place of the file's text. The reading methods share currentLine and the
 * reader's position, so readLines and findSection first set where to read and whether line feeds
 * are kept. Saving completes the sections list, builds the whole text in memory and then replaces
 * the target, so the old file must stay open until that is done.
 */
#include "util/text/wy_query_file.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "util/base/os_layer_files.h"
#include "util/base/os_layer_place.h"
#include "util/base/ram_alloc.h"
#include "util/base/str_compare.h"
#include "util/base/wy_error.h"
#include "util/security/scrambler.h"
#include "util/text/wy_scanner.h"

namespace {

enum : ushort { kErrBadHeader = 2720, kErrNotReplaced = 2721 };
constexpr ulong kPathBuffer = 1025;
const uchar* U(const char* s) { return reinterpret_cast<const uchar*>(s); }
const char* C(const uchar* s) { return reinterpret_cast<const char*>(s); }

// Replaces the string's text, reusing its buffer (initialize is for fresh
// strings only: it does not give an old buffer back).
int assign(WyString& s, const uchar* bytes, ulong len) {
  // The length is cleared first, so a failed ensure leaves an empty string. The terminator takes
  // one byte beyond length and is not counted in it.
  s.length = 0;
  if (s.ensure(len + 1)) return 1;
  if (len) std::memmove(s.buffer, bytes, len);
  s.length = len;
  s.buffer[len] = 0;
  return 0;
}

// The whole token must match, ignoring case; a token without a buffer matches nothing.
int tokenIs(const WyToken& t, const char* word) {
  return t.buffer && strEqualCi(t.buffer, t.length, U(word), std::strlen(word));
}

// A heap copy of len bytes with a terminator; null after posting.
uchar* copyOf(const uchar* bytes, ulong len) {
  // The extra byte means that zero bytes still give a valid empty string, so null stands for
  // failure alone.
  auto* p = static_cast<uchar*>(std::malloc(len + 1));
  if (p == nullptr) {
    ramAddMemoryError();
    return nullptr;
  }
  if (len) std::memcpy(p, bytes, len);
  p[len] = 0;
  return p;
}

// The copy is made before the old value is freed, so a failure keeps the old value, and bytes may
// point into the field itself.
int setCopy(uchar*& field, const uchar* bytes, ulong len) {
  uchar* p = copyOf(bytes, len);
  if (p == nullptr) return 1;
  std::free(field);
  field = p;
  return 0;
}

uchar* absolutePath(const uchar* given) {
  // The buffer has the fixed path size rather than the length of the given name, because bosfpath
  // works on it in place.
  auto* p = static_cast<uchar*>(std::calloc(kPathBuffer, 1));
  if (p == nullptr) {
    ramAddMemoryError();
    return nullptr;
  }
  std::snprintf(reinterpret_cast<char*>(p), kPathBuffer, "%s", C(given));
  bosfpath(p, 1);
  return p;
}

constexpr char kDescriptionCommand[] = "SET.QUERY.DESCRIPTION";
// The fixed text is 26 characters, and 255 more for the description make 281. This caps the span
// taken as the command when no line feed comes sooner.
constexpr ulong kDescriptionLine = sizeof("SET.QUERY.DESCRIPTION ('')") - 1 + 255;

}  // namespace

// Indexed by the wySection constants, so the order must agree with them. addSectionInfo also
// passes the count of 4 as a literal.
const uchar* const WyQueryFile::Sections[4] = {U("PAGE_LAYOUT"), U("PARAMETERS"), U("DEFINITION"),
                                               U("USER COMMANDS")};

// ---- sections and parameters ----

short SectionInfo::compare(const WyObject* other) const {
  const auto* o = static_cast<const SectionInfo*>(other);
  // A lookup key on either side switches to comparison by name alone: bytes first, case included,
  // then the shorter name before the longer, so AB comes before ABC.
  if (kind == kLookupKey || o->kind == kLookupKey) {
    const ulong n = name.length < o->name.length ? name.length : o->name.length;
    int c = n ? std::memcmp(name.buffer, o->name.buffer, n) : 0;
    if (c != 0) return c < 0 ? -1 : 1;
    return name.length == o->name.length ? 0 : name.length < o->name.length ? -1 : 1;
  }
  // Otherwise sections are grouped by kind and then kept in file order. Offset 0 means the section
  // has no place in the file, so it sorts last in its group: 0 against 400 gives 1, and 0 against
  // 0 gives equal.
  if (kind != o->kind) return kind < o->kind ? -1 : 1;
  if (fileOffset == o->fileOffset) return 0;
  if (fileOffset == 0) return 1;
  if (o->fileOffset == 0) return -1;
  return fileOffset < o->fileOffset ? -1 : 1;
}

// Reads back a line in the form getParamLine writes, such as PARAMETER.ITEM ('a', 'b', 'c', 'd',
// 47). Tokens are taken by position and the leading words are not checked; the quotes come off,
// and the last item must be a number.
int WyfParam::initialize(WyString& line) {
  WyScanner sc(line.buffer, line.length, wyCPLocale);
  WyToken tok(wyCPLocale);
  for (int i = 0; i < 4; ++i) sc.getToken(tok);  // PARAMETER . ITEM (
  for (int i = 0; i < 4; ++i) {
    if (i > 0) sc.getToken(tok);  // the comma
    sc.getToken(tok);
    if (assign(texts[i], tok.buffer ? tok.buffer : U(""), tok.length)) return 1;
    texts[i].removeQuotes();
  }
  sc.getToken(tok);
  sc.getToken(tok);
  // At most 19 digits are accepted; the largest such value still fits an unsigned 64-bit integer.
  // For 47 the loop goes from 4 to 4 * 10 + 7.
  if (tok.kind != kWyTokNumber || tok.length == 0 || tok.length > 19) return 1;
  number = 0;
  for (ulong i = 0; i < tok.length; ++i) number = number * 10 + (tok.buffer[i] - '0');
  return 0;
}

// Appends to out, so setParams can collect many lines in one string; a failure may leave part of a
// line there. Quotes are added to a copy, leaving texts unquoted.
int WyfParam::getParamLine(WyString& out) {
  if (out.concat(U("PARAMETER.ITEM ("))) return 1;
  for (int i = 0; i < 4; ++i) {
    WyString quoted(wyCPLocale);
    if (quoted.initialize(texts[i].buffer ? texts[i].buffer : U(""), texts[i].length, wyCPLocale) ||
        quoted.addQuotes('\'') || (i > 0 && out.concat(U(", "))) || out.concat(quoted.buffer, quoted.length))
      return 1;
  }
  return out.concat(U(", ")) || out.concat(number) || out.concat(U(")\n"));
}

// ---- the query file ----

WyQueryFile::WyQueryFile() {
  // Append mode keeps sections in the order they were found or added until saveToFile sorts them.
  // The array owns the entries, so pointers such as lastSection are invalid once it is emptied.
  sections.mode = WySortedArray::kAppendMode;
  sections.flags |= WyArray::kOwnsElements;
}

WyQueryFile::~WyQueryFile() {
  closeFile();
  std::free(dbType);
  std::free(statement);
  std::free(dbName);
}

// Drops everything known about the file, including writeName and edited sections in storage, even
// when closing the reader fails; only that failure is reported. Pointers are nulled so that a
// second call is harmless.
int WyQueryFile::closeFile() {
  int r = reader.fd >= 0 ? reader.closeFile() : 0;
  std::free(path);
  std::free(writeName);
  std::free(dbType);
  std::free(dbName);
  std::free(statement);
  path = writeName = dbType = dbName = statement = nullptr;
  statementLength = statementOffset = firstSectionOffset = 0;
  sections.deleteContents();
  lastSection = nullptr;
  storage.tmpTruncate(0);
  return r;
}

// The name must not be this object's own path or writeName, because closeFile frees both before
// the name is used. A failure in any later step closes the file again.
int WyQueryFile::openFile(const uchar* name) {
  closeFile();
  // The version stays 1.0.0 when the header gives no number.
  version[0] = 1;
  version[1] = version[2] = 0;
  scrambled = marker = 0;
  if (reader.openFile(name, 2048)) return 1;
  if ((path = absolutePath(name)) == nullptr || parseHeader()) {
    closeFile();
    return 1;
  }
  return 0;
}

int WyQueryFile::parseHeader() {
  reader.keepLineFeed = 0;
  reader.rereadOffset = 0;
  if (reader.getNextLine(currentLine)) return 1;
  auto bad = [&]() {
    *addError(kErrBadHeader) << (path ? path : U(""));
    return 1;
  };
  {
    WyScanner sc(currentLine.buffer, currentLine.length, wyCPLocale);
    WyString extra(wyCPLocale), none(wyCPLocale);
    if (extra.initialize(U("+&")) || none.initialize(U(""))) return 1;
    // Plus and ampersand count as name characters for the first token, so that W+Y or W&Y arrives
    // whole. Both sets are replaced before the rest of the line is scanned.
    sc.setValidFirstChars(&extra);
    sc.setValidMiddleChars(&extra);
    WyToken tok(wyCPLocale);
    sc.getToken(tok);
    if (!tokenIs(tok, "W+Y") && !tokenIs(tok, "W&Y")) return bad();
    sc.setValidFirstChars(&none);
    sc.setValidMiddleChars(&none);
    // The version loop needs the dots as separate tokens: 7.0 must arrive as 7, a dot and 0, not
    // as one decimal number.
    sc.decimalNumbers = 0;
    auto number = [](const WyToken& t) {
      ulong v = 0;
      for (ulong i = 0; i < t.length && i < 19; ++i) v = v * 10 + (t.buffer[i] - '0');
      return v;
    };
    sc.getToken(tok);
    if (tok.kind == kWyTokNumber) {
      version[0] = number(tok);
      sc.getToken(tok);
      // For "7.0 for" the loop stores 0 as the second part, then meets "for" and stops. After a
      // third number, a token of one character is skipped so that the next test sees "for".
      for (int part = 1; part < 3 && tok.kind == '.'; ++part) {
        sc.getToken(tok);
        if (tok.kind != kWyTokNumber) break;
        version[part] = number(tok);
        sc.getToken(tok);
        if (part == 2 && tok.length == 1) sc.getToken(tok);
      }
    }
    if (!tokenIs(tok, "for")) return bad();
    sc.getDelimitedToken(tok, '(');
    if (tok.kind != kWyTokDelimited || tok.length == 0) return bad();
    if (setCopy(dbType, tok.buffer, tok.length)) return 1;
    sc.getToken(tok);
    if (tok.kind == '(') {
      sc.getToken(tok);
      if (tok.kind != kWyTokNumber) return bad();
      // The type must reach the reader before another line is read: the header is plain text, but
      // what follows it is scrambled.
      reader.scrambleType = static_cast<ushort>(number(tok));
      scrambled = 1;
      sc.getToken(tok);
      if (tok.kind != ')') return bad();
      sc.getToken(tok);
    }
    if (tok.kind != kWyTokEnd) return bad();
  }
  if (reader.getNextNonBlankLine(currentLine)) return 1;
  WyToken first(wyCPLocale);
  auto scanFirst = [&](WyScanner& sc) { sc.getToken(first); };
  WyScanner sc(currentLine.buffer, currentLine.length, wyCPLocale);
  scanFirst(sc);
  if (tokenIs(first, "CTWYF")) {
    marker = 1;
    if (reader.getNextNonBlankLine(currentLine)) return 1;
    // The scanner still holds the marker line, so it is pointed at the new line before the test
    // for "use".
    sc.setScanString(currentLine.buffer, currentLine.length, wyCPLocale);
    scanFirst(sc);
  }
  if (tokenIs(first, "use")) {
    WyToken db(wyCPLocale);
    sc.getToken(db);
    if (db.length && setCopy(dbName, db.buffer, db.length)) return 1;
    if (reader.getNextNonBlankLine(currentLine)) return 1;
  }
  // Only the offset of the statement is kept; statement stays null and getSqlStmt reads the text
  // when asked.
  if (!reader.atEnd) statementOffset = reader.lineOffset;
  // In version 2 the definition follows the statement without a bracketed header. The statement is
  // read just to find its end, and an entry is made by hand at the next nonblank line. Setting
  // lastSection lets findSection fill in its length when it meets the next header or the end.
  if (version[0] == 2) {
    WyString stmt(wyCPLocale);
    if (readLines(&stmt, statementOffset, 1)) return 1;
    if (reader.getNextNonBlankLine(currentLine)) return 1;
    SectionInfo* def = nullptr;
    if (addSectionInfo(Sections[wySectionDefinition], def)) return 1;
    def->fileOffset = reader.lineOffset;
    lastSection = def;
  }
  return 0;
}

int WyQueryFile::initialize(const uchar* type, const uchar* text, ulong length) {
  if (setDbType(type)) return 1;
  return setSqlStmt(text, length);
}

int WyQueryFile::setDbType(const uchar* type) {
  if (setCopy(dbType, type, std::strlen(C(type)))) return 1;
  modified = 1;
  return 0;
}

int WyQueryFile::setSqlStmt(const uchar* text, ulong length) {
  // A length of -3, cast to unsigned, means the text is NUL-terminated.
  if (length == static_cast<ulong>(-3)) length = std::strlen(C(text));
  // From here on getSqlStmt returns this text and no longer reads the statement from the file.
  if (setCopy(statement, text, length)) return 1;
  statementLength = length;
  modified = 1;
  return 0;
}

int WyQueryFile::setDbName(const uchar* name) { return setCopy(dbName, name, std::strlen(C(name))); }

// Collects lines from offset up to the next section header or the end of the file, and, if asked,
// no further than a line ending in a semicolon. Both ends count as success. It moves the reader,
// which is why findSection sets its own starting point.
int WyQueryFile::readLines(WyString* out, ulong offset, unsigned stopAtSemicolon) {
  reader.rereadOffset = static_cast<long>(offset);
  reader.keepLineFeed = 1;
  out->length = 0;
  if (out->ensure(1)) return 1;
  for (;;) {
    if (reader.getNextLine(currentLine)) return 1;
    if (reader.atEnd) return 0;
    if (isSectionHeader(nullptr)) {
      // The header is given back so that the next read starts with it.
      reader.ungetLine();
      return 0;
    }
    // Bare line feeds are dropped only before any text has been collected; later blank lines
    // belong to the text.
    if (out->length == 0 && currentLine.length == 1 && currentLine.buffer[0] == '\n') continue;
    if (out->concat(currentLine.buffer, currentLine.length)) return 1;
    // A semicolon counts only at the end of a complete line, with trailing white space ignored.
    // One in the middle of a line does not stop the reading.
    if (stopAtSemicolon && reader.lineComplete) {
      ulong n = currentLine.length;
      while (n > 0 && std::isspace(currentLine.buffer[n - 1])) --n;
      if (n > 0 && currentLine.buffer[n - 1] == ';') return 0;
    }
  }
}

// A statement set in memory is returned as it stands. One from the file has its line breaks
// removed, reversing what saveToFile inserts, and loses one final semicolon, which saveToFile adds
// again.
int WyQueryFile::getSqlStmt(WyString* out) {
  if (statement) return assign(*out, statement, statementLength);
  if (readLines(out, statementOffset, 1)) return 1;
  if (out->length && out->removeLineBreaks('\'', '"', 0)) return 1;
  out->rightBlankTrim();
  if (out->length && out->buffer[out->length - 1] == ';') --out->length;
  if (out->buffer) out->buffer[out->length] = 0;
  return 0;
}

// The bracket must be in the first column; white space after the closing one is ignored. For
// "[DEFINITION]" and a line feed, n becomes 12 and the name is the 10 characters from index 1. The
// result is -1 only when copying the name fails, so callers passing null can treat it as a plain
// yes or no.
int WyQueryFile::isSectionHeader(WyString* name) {
  if (currentLine.length == 0 || currentLine.buffer[0] != '[') return 0;
  ulong n = currentLine.length;
  while (n > 0 && std::isspace(currentLine.buffer[n - 1])) --n;
  if (n < 2 || currentLine.buffer[n - 1] != ']') return 0;
  if (name && assign(*name, currentLine.buffer + 1, n - 2)) return -1;
  return 1;
}

// Looks only among sections already discovered, so null does not prove absence; callers go on to
// findSection. Removed sections are returned too, and callers must test the flag.
SectionInfo* WyQueryFile::getSectionInfo(const uchar* name) {
  SectionInfo key;
  key.kind = SectionInfo::kLookupKey;
  if (key.name.initialize(name, std::strlen(C(name)), wyCPLocale)) return nullptr;
  ulong index = 0;
  if (sections.seqFindIndexOf(&key, index)) return static_cast<SectionInfo*>(sections.slots[index]);
  return nullptr;
}

// Does not look for an existing entry of that name, so callers must do so first. The list takes
// ownership once the append succeeds; before that the entry is deleted here on failure.
int WyQueryFile::addSectionInfo(const uchar* name, SectionInfo*& created) {
  created = nullptr;
  auto* s = new SectionInfo();
  if (s == nullptr) {
    ramAddMemoryError();
    return 1;
  }
  if (s->name.initialize(name, std::strlen(C(name)), wyCPLocale)) {
    delete s;
    return 1;
  }
  WySubString n(s->name.buffer, s->name.length, wyCPLocale);
  s->kind = n.indexInSetCi(const_cast<const uchar**>(Sections), 4) < 4 ? SectionInfo::kStandard : SectionInfo::kOther;
  if (sections.addAtIndex(s, sections.count)) {
    delete s;
    return 1;
  }
  created = s;
  return 0;
}

// With found null, looks for name and stops right after its header, or with toEnd goes on to the
// next header so that the length is known too. A null name catalogues the rest of the file. With
// found already set, it reads on just to complete that section's length. A missing section is no
// error: found stays null and the result is 0.
int WyQueryFile::findSection(const uchar* name, SectionInfo*& found, unsigned toEnd) {
  if (reader.fd < 0) {
    found = nullptr;
    return 0;
  }
  // Taken before the loop because found can change inside it.
  const int completing = found != nullptr;
  if (completing) lastSection = found;
  // Scanning resumes at highWater, not at the last line read, because readLines may have moved the
  // reader back.
  reader.rereadOffset = static_cast<long>(reader.highWater);
  // Line feeds must be kept, since the length of the header line is used below to compute where
  // the section's text starts.
  reader.keepLineFeed = 1;
  const ulong nameLength = name ? std::strlen(C(name)) : 0;
  for (;;) {
    if (reader.getNextLine(currentLine)) return 1;
    if (reader.atEnd) {
      if (lastSection && lastSection->length == 0) lastSection->length = reader.lineOffset - lastSection->fileOffset;
      return 0;
    }
    WyString header(wyCPLocale);
    int h = isSectionHeader(&header);
    if (h < 0) return 1;
    if (h == 0) continue;
    const ulong at = reader.lineOffset;
    if (firstSectionOffset == 0) firstSectionOffset = at;
    if (lastSection && lastSection->length == 0) lastSection->length = at - lastSection->fileOffset;
    if (completing) {
      reader.ungetLine();
      return 0;
    }
    if (header.ensure(header.length + 1)) return 1;
    header.buffer[header.length] = 0;
    // A header that was given back can be met again, so the name is looked up before an entry is
    // added.
    SectionInfo* s = getSectionInfo(header.buffer);
    if (s == nullptr && addSectionInfo(header.buffer, s)) return 1;
    // The text starts after the header line. A 13-byte header at 100 gives offset 113; if the next
    // header is at 400, the length becomes 400 - 113 = 287.
    s->fileOffset = at + currentLine.length;
    if (found != nullptr && !completing) {
      // The header that completes the found section's length.
      reader.ungetLine();
      return 0;
    }
    lastSection = s;
    if (name && s->name.length == nameLength && std::memcmp(s->name.buffer, name, nameLength) == 0) {
      found = s;
      if (!toEnd) return 0;
    }
  }
}

// Makes the data end in two line feeds, counting those already there: "abc" with one line feed
// gets one more, and empty data gets two. The caller must provide room for two more bytes.
void WyQueryFile::forceEol(uchar* data, ulong& length) {
  int have = 0;
  while (have < 2 && static_cast<ulong>(have) < length && data[length - 1 - have] == '\n') ++have;
  for (; have < 2; ++have) data[length++] = '\n';
}

int WyQueryFile::getSectionChunk(SectionInfo* section, WyString* out) {
  out->length = 0;
  // Edited text is read from storage, with room for two line feeds and a terminator. Otherwise the
  // file is read again up to the next header, which works even while the length is still unknown.
  if (section->storageOffset) {
    if (out->ensure(section->length + 3) || storage.read(section->storageOffset, out, section->length)) return 1;
  } else if (readLines(out, section->fileOffset, 0)) {
    return 1;
  }
  if (out->length && out->forceEol(2)) return 1;
  if (out->buffer) out->buffer[out->length] = 0;
  return 0;
}

int WyQueryFile::getSectionChunk(const uchar* name, WyString* out) {
  SectionInfo* s = getSectionInfo(name);
  if (s == nullptr && findSection(name, s, 0)) return 1;
  // Absent and removed sections give an empty text and success; doesSectionExist tells them apart
  // from an empty section.
  if (s == nullptr || s->removed) {
    out->length = 0;
    return 0;
  }
  return getSectionChunk(s, out);
}

// The caller owns the malloc'd buffer, which has no terminator, so length must be used. An empty
// section gives null, length 0 and success.
int WyQueryFile::getHugeSectionChunk(SectionInfo* section, uchar** data, ulong* length) {
  *data = nullptr;
  *length = 0;
  WyString text(wyCPLocale);
  if (getSectionChunk(section, &text)) return 1;
  if (text.length == 0) return 0;
  // The spare bytes give forceEol room for the line feeds it may add.
  auto* buf = static_cast<uchar*>(std::malloc(text.length + 10));
  if (buf == nullptr) {
    ramAddMemoryError();
    return 1;
  }
  std::memcpy(buf, text.buffer, text.length);
  ulong n = text.length;
  forceEol(buf, n);
  *data = buf;
  *length = n;
  return 0;
}

int WyQueryFile::getHugeSectionChunk(const uchar* name, uchar** data, ulong* length) {
  *data = nullptr;
  *length = 0;
  SectionInfo* s = getSectionInfo(name);
  if (s == nullptr && findSection(name, s, 1)) return 1;
  if (s == nullptr || s->removed) return 0;
  return getHugeSectionChunk(s, data, length);
}

int WyQueryFile::setHugeSectionChunk(const uchar* name, const void* data, ulong length) {
  ulong offset = 0;
  // Empty text still asks for one byte, because the section needs a nonzero offset to count as
  // stored.
  if (storage.tmpFindSpace(length ? length : 1, &offset)) return 1;
  if (offset == 0 && storage.tmpFindSpace(length ? length : 1, &offset)) return 1;  // 0 means "from the file"
  // The text is written before the section entry is touched, so a failed write leaves the old text
  // in force.
  if (length && storage.writeHuge(offset, data, length)) return 1;
  SectionInfo* s = getSectionInfo(name);
  // The name may still lie undiscovered in the file; it is searched for first, so that a new entry
  // is made only for a new name.
  if (s == nullptr && findSection(name, s, 0)) return 1;
  if (s == nullptr && addSectionInfo(name, s)) return 1;
  s->storageOffset = offset;
  s->length = length;
  // Storing text brings a removed section back.
  s->removed = 0;
  modified = 1;
  return 0;
}

int WyQueryFile::doesSectionExist(const uchar* name, unsigned* exists) {
  SectionInfo* s = getSectionInfo(name);
  if (s == nullptr && findSection(name, s, 0)) return 1;
  *exists = s != nullptr && !s->removed;
  return 0;
}

// The entry is only marked: lookups still find it and saveToFile skips it. Removing an absent
// section succeeds.
int WyQueryFile::removeSection(const uchar* name) {
  SectionInfo* s = getSectionInfo(name);
  if (s == nullptr && findSection(name, s, 0)) return 1;
  if (s) s->removed = 1;
  return 0;
}

int WyQueryFile::getLines(const uchar* name, WyArray* lines) {
  WyString text(wyCPLocale);
  if (getSectionChunk(name, &text)) return 1;
  if (text.length == 0) return 0;
  if (text.ensure(text.length + 1)) return 1;
  return text.getLines(lines);
}

int WyQueryFile::getParams(WyArray* params) {
  WyArray lines;
  lines.flags |= WyArray::kOwnsElements;
  if (getLines(Sections[wySectionParameters], &lines)) return 1;
  for (ulong i = 1; i < lines.count; ++i) {
    auto* p = new WyfParam();
    if (p == nullptr) {
      ramAddMemoryError();
      return 1;
    }
    // A parameter belongs to params once it is added. If a later line fails, those added before it
    // stay in the array.
    if (p->initialize(*static_cast<WyString*>(lines.slots[i])) || params->addAtIndex(p, params->count)) {
      delete p;
      return 1;
    }
  }
  return 0;
}

// Replaces the whole section; an empty array still writes the clearing line.
int WyQueryFile::setParams(WyArray* params) {
  WyString text(wyCPLocale);
  if (text.concat(U("PARAMETER.CLEAR ()\n"))) return 1;
  for (ulong i = 0; i < params->count; ++i)
    if (static_cast<WyfParam*>(params->slots[i])->getParamLine(text)) return 1;
  return setHugeSectionChunk(Sections[wySectionParameters], text.buffer, text.length);
}

// Returns 1 when there is no description as well as when reading fails.
int WyQueryFile::getDescription(WyString* out) {
  WyString def(wyCPLocale);
  if (getSectionChunk(Sections[wySectionDefinition], &def)) return 1;
  const ulong at = def.length ? def.findSubString(U(kDescriptionCommand), 0) : static_cast<ulong>(-1);
  // One test covers an empty section and a failed search, since -1 cast to unsigned exceeds any
  // length.
  if (at >= def.length) return 1;
  ulong end = at;
  while (end < def.length && def.buffer[end] != '\n' && end - at < kDescriptionLine) ++end;
  const uchar* first = static_cast<const uchar*>(std::memchr(def.buffer + at, '\'', end - at));
  if (first == nullptr) return 1;
  const uchar* from = first + 1;
  const uchar* to = def.buffer + end;
  // Searches backwards for the last quote, so quotes inside the description survive: ('it's')
  // gives it's. Without a closing quote the text runs to the end of the span.
  for (const uchar* p = to; p > from; --p)
    if (p[-1] == '\'') {
      to = p - 1;
      break;
    }
  return assign(*out, from, static_cast<ulong>(to - from));
}

int WyQueryFile::setDescription(WyString* text) {
  const uchar* name = Sections[wySectionDefinition];
  WyString def(wyCPLocale);
  // If the section can't be read, it is replaced by an empty one and read again.
  if (getSectionChunk(name, &def)) {
    if (setHugeSectionChunk(name, "", 0) || getSectionChunk(name, &def)) return 1;
  }
  WyString line(wyCPLocale);
  if (line.concat(U(kDescriptionCommand)) || line.concat(U(" ('")) ||
      (text->length && line.concat(text->buffer, text->length)) || line.concat(U("')")))
    return 1;
  const ulong at = def.length ? def.findSubString(U(kDescriptionCommand), 0) : static_cast<ulong>(-1);
  if (at < def.length) {
    ulong end = at;
    while (end < def.length && def.buffer[end] != '\n' && end - at < kDescriptionLine) ++end;
    // The old command is copied out because replaceSubString changes the buffer it lies in.
    WyString old(wyCPLocale);
    if (old.initialize(def.buffer + at, end - at, wyCPLocale) ||
        def.replaceSubString(old.buffer, old.length, line.buffer, line.length))
      return 1;
  } else {
    // Without an existing command, the new one goes on a line of its own ahead of the rest.
    WyString joined(wyCPLocale);
    if (joined.concat(line.buffer, line.length) || joined.concat(U("\n")) ||
        (def.length && joined.concat(def.buffer, def.length)))
      return 1;
    if (assign(def, joined.buffer, joined.length)) return 1;
  }
  def.rightBlankTrim();
  return setHugeSectionChunk(name, def.buffer, def.length);
}

// Zero means not yet known, or that no bracketed header exists; the definition section made for
// version 2 does not count.
int WyQueryFile::getFirstSectionOffset(ulong* offset) {
  SectionInfo* none = nullptr;
  if (firstSectionOffset == 0 && findSection(nullptr, none, 1)) return 1;
  *offset = firstSectionOffset;
  return 0;
}

int WyQueryFile::writePart(std::string& out, WyString& text, int scramble) {
  if (text.length == 0) return 0;
  // Encrypts in place, so the caller's text is unreadable afterwards and must be rebuilt before
  // reuse. The 2 matches the "(2)" in the header that saveToFile writes.
  if (scramble) encrypt(text.buffer, text.length, 2, nullptr);
  out.append(reinterpret_cast<const char*>(text.buffer), text.length);
  return 0;
}

int WyQueryFile::saveToFile(const uchar* target) {
  if (dbType == nullptr || (statement == nullptr && reader.fd < 0)) {
    addError(kWyErrConversion);
    return 1;
  }
  // Every section of the open file becomes known before anything is written.
  SectionInfo* none = nullptr;
  if (findSection(nullptr, none, 1)) return 1;
  // Sorting puts sections in the order of SectionInfo::compare, so new ones follow those from the
  // file within their kind.
  if (sections.count >= 2 && sections.realResort()) return 1;
  // The whole text is made first, then written through the package's file
  // layer: a copy born private beside the file, given its owner and mode
  // (0600 for a new file), renamed over it within its directory.
  std::string out;
  const int scramble = scrambleOnSave != 0;
  WyString part(wyCPLocale);
  // The header stays plain because parseHeader must read the scramble type from it.
  if (part.concat(U("W+Y 7.0 for ")) || part.concat(dbType) || (scramble && part.concat(U(" (2)"))) ||
      part.forceEol(2) || writePart(out, part, 0))
    return 1;
  if (dbName) {
    part.length = 0;
    if (part.concat(U("use ")) || part.concat(dbName) || part.concat(U(";\n")) || writePart(out, part, scramble))
      return 1;
  }
  part.length = 0;
  if (getSqlStmt(&part)) return 1;
  // getSqlStmt drops the semicolon of a statement from the file, while one set in memory may still
  // have it, so it is added only when missing.
  if ((part.length == 0 || part.buffer[part.length - 1] != ';') && part.concat(U(";"))) return 1;
  if (part.insertLineBreaks(79, '\'', '"', 0) || part.forceEol(2) || writePart(out, part, scramble)) return 1;
  for (ulong i = 0; i < sections.count; ++i) {
    auto* s = static_cast<SectionInfo*>(sections.slots[i]);
    if (s->removed) continue;
    part.length = 0;
    WyString text(wyCPLocale);
    if (part.concat(U("[")) || part.concat(s->name.buffer, s->name.length) || part.concat(U("]\n")) ||
        getSectionChunk(s, &text) || (text.length ? part.concat(text.buffer, text.length) : part.concat(U("\n"))) ||
        writePart(out, part, scramble))
      return 1;
  }
  std::string why;
  // The callback ignores the target's present content and puts the finished text in its place.
  if (bosEditFile(reinterpret_cast<const char*>(target), [&out](std::string& text) {
        text = out;
        return true;
      }, &why) != 1) {
    *addError(kErrNotReplaced) << target;
    return 1;
  }
  modified = 0;
  return 0;
}

// Saving comes first because it still reads the open file; closing then frees the old state before
// the target is opened.
int WyQueryFile::saveAs(const uchar* target) {
  if (saveToFile(target) || closeFile()) return 1;
  return openFile(target);
}

int WyQueryFile::saveAndClose() {
  if (writeName) {
    if (saveToFile(writeName)) return 1;
    return closeFile();
  }
  if (path == nullptr) {
    addError(kWyErrConversion);
    return 1;
  }
  // The new file takes the old one's place in one rename; the old file,
  // still open, is read while the new one is written.
  uchar target[kPathBuffer];
  std::snprintf(reinterpret_cast<char*>(target), sizeof target, "%s", C(path));
  if (saveToFile(target)) return 1;
  return closeFile();
}

// A name from setWriteFileName is used for one successful save, after which that file is the open
// one.
int WyQueryFile::save() {
  if (writeName) {
    uchar* name = writeName;
    // The name is detached first because closeFile, reached through saveAs, would free it while
    // openFile still needs it. On failure it is put back for another try.
    writeName = nullptr;
    if (saveAs(name)) {
      std::free(writeName);
      writeName = name;
      return 1;
    }
    std::free(name);
    return 0;
  }
  if (path == nullptr) {
    addError(kWyErrConversion);
    return 1;
  }
  // A local copy is needed because saveAndClose frees path before the file is opened again.
  uchar target[kPathBuffer];
  std::snprintf(reinterpret_cast<char*>(target), sizeof target, "%s", C(path));
  if (saveAndClose()) return 1;
  return openFile(target);
}

// Null clears the name, so saving goes back to the opened file's path.
int WyQueryFile::setWriteFileName(const uchar* name) {
  std::free(writeName);
  writeName = name ? absolutePath(name) : nullptr;
  return 0;
}
