// Process, environment and identity services, the process-wide debug mask
// that switches the OS layer's diagnostic output on, and stand-ins for the
// Windows user-interface calls so that code written against them runs here.
#pragma once

#include <cstdint>

#include "util/base/wy_types.h"

// The debug mask: WY_DEBUGGING read as hexadecimal at load, else 0. Output
// goes to standard output.
class WyRunTimeDebug {
 public:
  WyRunTimeDebug();
  bool on(uint64_t bit) const { return (mask & bit) != 0; }
  uint64_t mask = 0;
};
extern WyRunTimeDebug BOS_RUNTIME_DEBUG;
enum : uint64_t {
  kDebugFileOpen = 0x001,
  kDebugLocate = 0x002,
  kDebugLibrary = 0x004,
  kDebugCatalog = 0x008,
  kDebugProfileWrite = 0x010,
  kDebugProfileRead = 0x020,
  kDebugProfileLoad = 0x080,
  kDebugExist = 0x100,
  kDebugFindFiles = 0x200,
  kDebugPath = 0x400,
};
// Reads a hexadecimal debug mask; 0 for null or no digits.
uint64_t wyParseDebugMask(const char* text);

extern void* BOS_WYSEMAPHORE_INFO;
extern void* BOS_INIFILE_LIST;
extern char VKLAB_DebugFileName[256];

// Environment: the value or null. The UTF-16 form converts both ways and
// gives out, or null when unset or not convertible.
const uchar* bosGetEnv(const uchar* name);
ushort* bosGetEnv(const ushort* name, ushort* out, ulong units);
// True when the process runs with raised rights (set-user-id and kin): the
// environment then names no paths to trust.
bool bosSecureMode();

int bosGetMachineName(char* buf, ulong size);
int bosGetMachineName(ushort* buf, ulong units);
int bosGetFullMachineName(char* buf, ulong size);
int bosGetFullMachineName(ushort* buf, ulong units);
int bosGetHostUser(char* buf, ulong size);
int bosGetHostUser(ushort* buf, ulong units);
// The process's command name, read through /bin/ps without a shell; the
// command's exit status, 0 with buf unchanged when it cannot be started.
int bosGetCommand(void*, uchar* buf, ulong size);
long bosGetLogicalProcessorCount();
// The home directory: HOME, else the password database entry of the real
// user; null when neither gives one.
const char* bosHomeDirectory();

void bossleep(ushort ms);
int bosabort();
void boscreth(ushort, void*);
extern "C" void BosLibMain();

void UpperText(uchar* text, ulong len);
void LowerText(uchar* text, ulong len);

// Windows stand-ins; the plain names are C names like the calls they replace.
extern "C" int MessageBox(const void* owner, const char* text, const uchar* caption, int style);
int guiMessageBox(void* owner, const uchar* text, const uchar* caption, ushort style);
extern "C" void GetWindowRect(...);
extern "C" int SetWindowPos(...);
void winCenterBox(void*);

// The current time in whole seconds since the epoch.
uint64_t bosCurrentTimeSeconds();
