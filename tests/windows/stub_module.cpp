// A DLL with no code of interest: the resource library is looked for beside
// it and under its name (marl27.dll -> marl27R.DLL; planted.dll ->
// plantedR.DLL).
#include <windows.h>

extern "C" __declspec(dllexport) int stubModuleMarker() { return 27; }
