// A planted installer DLL: whatever loads it answers a marker. The Windows
// layer must never take it from beside the program.
#include <windows.h>

#include <cstring>

extern "C" __declspec(dllexport) int WINAPI SQLGetPrivateProfileString(LPCSTR, LPCSTR, LPCSTR, LPSTR out, int size,
                                                                       LPCSTR) {
  if (size > 8) std::strcpy(out, "PLANTED");
  return 7;
}
