// SQLConfigDataSource as the GUI tests' host programs call it: the
// attributes come from the command line with "\0" between pairs, and the
// answer and the installer's errors go out as "rc=N out=" and "diag CODE 0
// TEXT" lines through the host's own line writer.
#pragma once

#include <odbcinst.h>

#include <string>

template <typename SayLine>
void ConfigDataSourceAndSay(HWND window, WORD request, const std::string& driver, const std::string& attributes,
                            SayLine say) {
  std::string list;
  for (size_t i = 0; i < attributes.size(); ++i) {
    if (attributes[i] == '\\' && i + 1 < attributes.size() && attributes[i + 1] == '0') {
      list += '\0';
      ++i;
    } else {
      list += attributes[i];
    }
  }
  list += std::string(2, '\0');
  const BOOL rc = SQLConfigDataSource(window, request, driver.c_str(), list.c_str());
  say("rc=" + std::to_string(rc) + " out=");
  for (WORD i = 1; i <= 8; ++i) {
    DWORD error = 0;
    char text[1024] = {};
    WORD n = 0;
    if (SQLInstallerError(i, &error, text, sizeof text, &n) != SQL_SUCCESS) break;
    say("diag " + std::to_string(error) + " 0 " + text);
  }
}
