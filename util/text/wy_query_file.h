// Saved-query files: one SQL statement with the type of database it was
// written for, optionally the database to switch to, and named sections of
// further text. The file is read lazily through a line reader (sections
// are found on demand, each stretch of the file scanned once); section text
// the caller sets lives in temporary storage until the file is saved.
// Saving writes a complete new file under a fresh owner-only name in the
// target's directory and renames it over the target, so a failed save
// leaves the old file as it was. The lines after the header may be
// scrambled (type 2): that is obfuscation, not protection of secrets.
#pragma once

#include <string>

#include "util/base/wy_array.h"
#include "util/base/wy_string.h"
#include "util/storage/wy_tmp_file.h"
#include "util/text/wy_file_by_line.h"

enum SectionType : int { wySectionPageLayout = 0, wySectionParameters = 1, wySectionDefinition = 2, wySectionUserCommands = 3 };

class SectionInfo : public WyObject {
 public:
  enum : ushort { kStandard = 1, kOther = 2, kLookupKey = 3 };
  // Key names compare byte by byte; otherwise standard sections first, then
  // by file offset with 0 (not in the file) last.
  short compare(const WyObject* other) const override;

  WyString name{wyCPLocale};
  ulong fileOffset = 0;     // first byte after the header line; 0: not in the file
  ulong storageOffset = 0;  // text in the temporary storage; 0: read from the file
  ulong length = 0;
  ushort kind = kOther;
  unsigned removed = 0;
};

// One line PARAMETER.ITEM ('first', 'second', 'third', 'fourth', number).
class WyfParam : public WyObject {
 public:
  WyfParam() = default;
  int initialize(WyString& line);
  int getParamLine(WyString& out);

  WyString texts[4] = {WyString(wyCPLocale), WyString(wyCPLocale), WyString(wyCPLocale), WyString(wyCPLocale)};
  ulong number = 0;
};

class WyQueryFile : public WyObject {
 public:
  static const uchar* const Sections[4];

  WyQueryFile();
  ~WyQueryFile() override;
  WyQueryFile(const WyQueryFile&) = delete;
  WyQueryFile& operator=(const WyQueryFile&) = delete;

  // 0 for success, 1 for failure with the errors posted.
  int openFile(const uchar* path);
  int closeFile();
  int initialize(const uchar* databaseType, const uchar* statement, ulong length);
  int setDbType(const uchar* type);
  int setSqlStmt(const uchar* text, ulong length);
  int setDbName(const uchar* name);
  int getSqlStmt(WyString* out);
  int getSectionChunk(const uchar* name, WyString* out);
  int getSectionChunk(SectionType type, WyString* out) { return getSectionChunk(Sections[type], out); }
  // The caller frees *data with free; null and 0 for a missing or empty section.
  int getHugeSectionChunk(const uchar* name, uchar** data, ulong* length);
  int getHugeSectionChunk(SectionType type, uchar** data, ulong* length) {
    return getHugeSectionChunk(Sections[type], data, length);
  }
  int setHugeSectionChunk(const uchar* name, const void* data, ulong length);
  int setHugeSectionChunk(SectionType type, const void* data, ulong length) {
    return setHugeSectionChunk(Sections[type], data, length);
  }
  int doesSectionExist(const uchar* name, unsigned* exists);
  int doesSectionExist(SectionType type, unsigned* exists) { return doesSectionExist(Sections[type], exists); }
  int removeSection(const uchar* name);
  int removeSection(SectionType type) { return removeSection(Sections[type]); }
  int getLines(const uchar* name, WyArray* lines);
  int getLines(SectionType type, WyArray* lines) { return getLines(Sections[type], lines); }
  int getParams(WyArray* params);
  int setParams(WyArray* params);
  int getDescription(WyString* out);
  int setDescription(WyString* text);
  int getFirstSectionOffset(ulong* offset);
  int saveToFile(const uchar* path);
  int saveAs(const uchar* path);
  int saveAndClose();
  int save();
  int setWriteFileName(const uchar* path);

  // Lower steps.
  int parseHeader();
  int readLines(WyString* out, ulong offset, unsigned stopAtSemicolon);
  int getSectionChunk(SectionInfo* section, WyString* out);
  int getHugeSectionChunk(SectionInfo* section, uchar** data, ulong* length);
  int isSectionHeader(WyString* name);
  int findSection(const uchar* name, SectionInfo*& found, unsigned toEnd);
  int addSectionInfo(const uchar* name, SectionInfo*& created);
  SectionInfo* getSectionInfo(const uchar* name);
  static void forceEol(uchar* data, ulong& length);

  WyFileByLine reader;
  WySubString currentLine{wyCPLocale};
  WyTmpFile storage{32768, 0};
  uchar* path = nullptr;       // 1,025 bytes; null: no file open
  uchar* writeName = nullptr;  // 1,025 bytes, or null
  ulong version[3] = {1, 0, 0};
  uchar* dbType = nullptr;
  uchar* statement = nullptr;  // set by the caller; null: read from the file
  ulong statementLength = 0;
  uchar* dbName = nullptr;
  ulong statementOffset = 0;
  ulong firstSectionOffset = 0;
  WySortedArray sections;
  SectionInfo* lastSection = nullptr;
  unsigned modified = 0;
  unsigned scrambleOnSave = 0;
  unsigned scrambled = 0;
  unsigned marker = 0;

 private:
  int writePart(std::string& out, WyString& text, int scramble);
};
