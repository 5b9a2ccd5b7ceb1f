// INI profile files read through one in-memory image per file, shared by
// every user of the same file in the process and reloaded whenever the
// file's time stamp, size or identity changed; writes rebuild the whole file
// from the image. On top: the profile functions in the manner of the Windows
// profile interface, the WyIni wrapper and emulations of the Windows calls.
#pragma once

#include "util/base/os_layer_files.h"
#include "util/base/wy_array.h"
#include "util/base/wy_object.h"
#include "util/base/wy_semaphore.h"
#include "util/base/wy_types.h"

class WyIniFileCache : public WyObject {
 public:
  WyIniFileCache();
  ~WyIniFileCache() override;
  WyIniFileCache(const WyIniFileCache&) = delete;
  WyIniFileCache& operator=(const WyIniFileCache&) = delete;

  // mode 0 reads, 4 creates the file when missing. 0 when loaded.
  int bosWyIniOpen(const uchar* path, unsigned mode);
  // section and key: the value; key null: the key list of section; section
  // null: the section list. Lengths as the profile interface gives them.
  ulong bosGetProfileString(const uchar* section, const uchar* key, const uchar* defaultText, uchar* out, ulong size,
                            unsigned caseMode);
  ulong bosGetProfileStringW(const ushort* section, const ushort* key, const ushort* defaultText, ushort* out,
                             ulong units);
  ulong bosGetProfileInt(const uchar* section, const uchar* key, ulong defaultValue);
  ulong bosGetProfileSection(const uchar* section, uchar* out, ulong size);
  // 1 when the file was rewritten. key null deletes the section, value null
  // the key.
  int bosPutProfileString(const uchar* section, const uchar* key, const uchar* value);
  // 0 when the image is current (reloaded if the file changed).
  int proFileSync();
  int getSection(const uchar* bracketedName, uchar** start, uchar** end);
  int getEntry(const uchar* key, uchar** cursor, uchar** valueStart, uchar** valueEnd, unsigned caseMode);
  void incrementUseCount();
  void decrementUseCount();
  void Close();

  int descriptor = -1;
  unsigned long long size = 0;
  unsigned openMode = 0;
  uchar* path = nullptr;
  // The name writes go to: the file's name as first given (the well-known
  // names resolved, links not), so that writes walk it under the file
  // layer's link rule; path has its links resolved, to share one image.
  uchar* writePath = nullptr;
  unsigned mtime = 0;
  int useCount = 1;
  uchar* image = nullptr;
  int loaded = 0;
  WySemaphore semaphore{nullptr, nullptr};
  BosFileStamp stamp;

 private:
  ulong keyList(const uchar* section, uchar* out, ulong size, bool* found);
  ulong sectionList(uchar* out, ulong size);
  int load(const uchar* path, unsigned mode);
};

class WyIniFileCacheList : public WyObject {
 public:
  WyIniFileCacheList();
  ~WyIniFileCacheList() override;
  WyIniFileCache* open(const uchar* path, unsigned mode, unsigned = 0);
  void close(WyIniFileCache* cache);
  void remove(WyIniFileCache* cache);

  WySemaphore semaphore{nullptr, nullptr};
  WyArray caches;
};

// The process's list (per-process slot 12), made on first use.
WyIniFileCacheList* wyIniCacheList();

ulong wystrlcpy(char* dst, const char* src, ulong size);

WyIniFileCache* wyProfileInit(const uchar* name);
WyIniFileCache* wyPrivateProfileInit(const uchar* name);
void wyPrivateProfileTerm(WyIniFileCache* cache);
ulong wyGetProfileString(const uchar* section, const uchar* key, const uchar* defaultText, uchar* out, ulong size,
                         const uchar* name);
int wyWriteProfileString(const uchar* section, const uchar* key, const uchar* value, const uchar* name);
ulong wyGetProfileInt(const uchar* section, const uchar* key, ulong defaultValue, const uchar* name);
ulong wyGetPrivateProfileString(const uchar* section, const uchar* key, const uchar* defaultText, uchar* out,
                                ulong size, const uchar* name);
ulong wyGetPrivateProfileStringW(const ushort* section, const ushort* key, const ushort* defaultText, ushort* out,
                                 ulong units, const ushort* name);
int wyWritePrivateProfileString(const uchar* section, const uchar* key, const uchar* value, const uchar* name);
int wyWritePrivateProfileStringW(const ushort* section, const ushort* key, const ushort* value, const ushort* name);
ulong wyGetPrivateProfileInt(const uchar* section, const uchar* key, ulong defaultValue, const uchar* name);
ulong wyGetPrivateProfileIntW(const ushort* section, const ushort* key, ulong defaultValue, const ushort* name);
ulong wyGetPrivateProfileSection(const uchar* section, uchar* out, ulong size, const uchar* name);

ulong wyGetPrivateProfileString(const uchar* section, const uchar* key, const uchar* defaultText, uchar* out,
                                ulong size, WyIniFileCache* cache, unsigned caseMode);
ulong wyGetPrivateProfileStringW(const ushort* section, const ushort* key, const ushort* defaultText, ushort* out,
                                 ulong units, WyIniFileCache* cache);
int wyWritePrivateProfileString(const uchar* section, const uchar* key, const uchar* value, WyIniFileCache* cache);
int wyWritePrivateProfileStringW(const ushort* section, const ushort* key, const ushort* value,
                                 WyIniFileCache* cache);
ulong wyGetPrivateProfileInt(const uchar* section, const uchar* key, ulong defaultValue, WyIniFileCache* cache);
ulong wyGetPrivateProfileIntW(const ushort* section, const ushort* key, ulong defaultValue, WyIniFileCache* cache);

class WyIni : public WyObject {
 public:
  ~WyIni() override;
  virtual int open(const uchar* name);
  virtual int close();
  int validState();
  int getEntry(const uchar* section, const uchar* key, uchar* out, ulong size, const uchar* defaultText,
               unsigned caseMode);
  ulong getEntryWithLen(const uchar* section, const uchar* key, uchar* out, ulong size, const uchar* defaultText);
  int getEntry(const uchar* section, const uchar* key, short* out, short defaultValue);
  ulong getSectionWithValues(const uchar* section, uchar* out, ulong size, const uchar* defaultText);
  int writeEntry(const uchar* section, const uchar* key, const uchar* value);
  int deleteEntry(const uchar* section, const uchar* key);

  WyIniFileCache* cache = nullptr;
  uchar* fileName = nullptr;
};

// The Windows profile calls, each on a private image used once. Plain C
// names like the calls they stand in for.
extern "C" int GetPrivateProfileString(const char* section, const char* key, const char* defaultText, char* out,
                                       int size, const char* path);
extern "C" int GetPrivateProfileInt(const char* section, const char* key, int defaultValue, const char* path);
extern "C" int WritePrivateProfileString(const char* section, const char* key, const char* value, const char* path);
