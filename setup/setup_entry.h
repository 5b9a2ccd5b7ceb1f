// The installer entry points of the setup library marl27s and their common
// body. TRUE (1) or FALSE (0); on FALSE the reason is posted to the
// installer (SQLInstallerError).
#pragma once

#include <sqltypes.h>

extern "C" {
BOOL ConfigDSN(HWND parent, WORD request, LPCSTR driver, LPCSTR attributes);
BOOL ConfigFileDSN(HWND parent, WORD request, LPCSTR driver, LPCSTR attributes, LPCSTR path);
// The package's one version text and its maker, as every library answers.
const char* getFileVersionString();
const char* getCompanyNameString();
}

// parent null: no dialog, the attribute list is applied as it stands
// (request 3 removes the data source). Otherwise the GUI library derived
// from moduleName runs its dialog.
int commonConfigDSN(void* parent, unsigned short request, const char* description, const char* attributes,
                    int isFileDsn, const char* path, const char* moduleName);
