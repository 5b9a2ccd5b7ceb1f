// A host program that does not use Motif, for the GUI tests of the window
// check. It links no X library; what it needs of Xt it loads itself.
//
//   foreign_host setup WINDOW REQUEST DRIVER ATTRIBUTES
//       SQLConfigDataSource through the installer library (ATTRIBUTES
//       separates its entries with the two characters "\0"); prints
//       "rc=<BOOL> out=" and one "diag <code> 0 <text>" line per installer
//       error.
//   foreign_host prompt WINDOW CONNECTION_STRING
//       SQLDriverConnectW with SQL_DRIVER_PROMPT through the driver
//       manager; prints "rc=<code> out=<string>" and one
//       "diag <state> <native> <text>" line per record.
//
// WINDOW:
//   xt           an Xt program without Motif: Xt is loaded first, with its
//                symbols for everyone (as a program linked with it has it),
//                and the window is a realized application shell of Xt's own
//   xt-odbcinst  the same program passing unixODBC's ODBCINSTWND
//   odbcinst     unixODBC's ODBCINSTWND holding a window of a toolkit that
//                is not Xt (here a plain object), in a process where no X
//                library is loaded before the call: a Qt program's case
//
// Standard output: "ready" before the call, the result lines, "done".
#include <dlfcn.h>
#include <odbcinst.h>
#include <sql.h>
#include <sqlext.h>
#include <sqlucode.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "config_data_source_call.h"

extern "C" const char* __lsan_default_suppressions() {
  return "leak:libXm.so\nleak:libXt.so\nleak:libX11.so\nleak:libXft.so\nleak:libfontconfig.so\n"
         "leak:libodbc.so\nleak:libltdl.so\n";
}

namespace {

void Say(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

// Xt's argument record, as Xt declares it.
struct XtArgument {
  const char* name;
  long value;
};

// A realized application shell of Xt's own, on DISPLAY; null (with the
// reason on stderr) when Xt or the display cannot be had.
void* XtShell() {
  void* xt = dlopen("libXt.so.6", RTLD_NOW | RTLD_GLOBAL);
  if (xt == nullptr) {
    std::fprintf(stderr, "no Xt: %s\n", dlerror());
    return nullptr;
  }
  auto toolkitInitialize = reinterpret_cast<void (*)()>(dlsym(xt, "XtToolkitInitialize"));
  auto createContext = reinterpret_cast<void* (*)()>(dlsym(xt, "XtCreateApplicationContext"));
  auto openDisplay = reinterpret_cast<void* (*)(void*, const char*, const char*, const char*, void*, unsigned, int*,
                                                char**)>(dlsym(xt, "XtOpenDisplay"));
  auto createShell = reinterpret_cast<void* (*)(const char*, const char*, void*, void*, XtArgument*, unsigned)>(
      dlsym(xt, "XtAppCreateShell"));
  auto realize = reinterpret_cast<void (*)(void*)>(dlsym(xt, "XtRealizeWidget"));
  auto shellClass = static_cast<void**>(dlsym(xt, "applicationShellWidgetClass"));
  auto flush = reinterpret_cast<int (*)(void*)>(dlsym(xt, "XFlush"));
  if (!toolkitInitialize || !createContext || !openDisplay || !createShell || !realize || !shellClass || !flush) {
    std::fprintf(stderr, "Xt lacks an entry point\n");
    return nullptr;
  }
  toolkitInitialize();
  void* app = createContext();
  int argc = 0;
  void* display = openDisplay(app, nullptr, "foreign_host", "ForeignHost", nullptr, 0, &argc, nullptr);
  if (display == nullptr) {
    std::fprintf(stderr, "cannot open the display\n");
    return nullptr;
  }
  XtArgument size[] = {{"width", 240}, {"height", 80}};
  void* shell = createShell("foreign_host", "ForeignHost", *shellClass, display, size, 2);
  realize(shell);
  flush(display);
  return shell;
}

// What unixODBC's GUI tools pass: a plugin's name and a window of the
// plugin's toolkit.
ODBCINSTWND* Wrapped(void* window) {
  static ODBCINSTWND wrapped{};
  std::snprintf(wrapped.szUI, sizeof wrapped.szUI, "%s", "odbcinstQ5");
  wrapped.hWnd = static_cast<HWND>(window);
  return &wrapped;
}

// The window handle of a WINDOW word; null for an unknown word or when Xt
// cannot be had.
void* Window(const std::string& kind) {
  static int otherToolkitWindow = 0;
  if (kind == "odbcinst") return Wrapped(&otherToolkitWindow);
  if (kind == "xt") return XtShell();
  if (kind == "xt-odbcinst") {
    void* shell = XtShell();
    return shell != nullptr ? Wrapped(shell) : nullptr;
  }
  return nullptr;
}

std::u16string Wide(const std::string& ascii) { return std::u16string(ascii.begin(), ascii.end()); }

std::string Narrow(const SQLWCHAR* w) {
  std::string out;
  for (size_t i = 0; w[i] != 0; ++i) out += w[i] < 0x80 ? char(w[i]) : '?';
  return out;
}

void Setup(void* window, const std::string& request, const std::string& driver, const std::string& attributes) {
  WORD code = request == "CONFIG" ? ODBC_CONFIG_DSN : request == "REMOVE" ? ODBC_REMOVE_DSN : ODBC_ADD_DSN;
  ConfigDataSourceAndSay(static_cast<HWND>(window), code, driver, attributes, Say);
}

void Prompt(void* window, const std::string& connection) {
  SQLHENV env = nullptr;
  SQLHDBC dbc = nullptr;
  SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env);
  SQLSetEnvAttr(env, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
  SQLAllocHandle(SQL_HANDLE_DBC, env, &dbc);
  std::u16string in = Wide(connection);
  SQLWCHAR out[1024] = {};
  SQLSMALLINT length = 0;
  const SQLRETURN rc = SQLDriverConnectW(dbc, static_cast<SQLHWND>(window), reinterpret_cast<SQLWCHAR*>(in.data()),
                                         SQL_NTS, out, 1024, &length, SQL_DRIVER_PROMPT);
  Say("rc=" + std::to_string(rc) + " out=" + Narrow(out));
  for (SQLSMALLINT i = 1;; ++i) {
    SQLWCHAR state[6] = {}, text[1024] = {};
    SQLINTEGER native = 0;
    SQLSMALLINT n = 0;
    if (!SQL_SUCCEEDED(SQLGetDiagRecW(SQL_HANDLE_DBC, dbc, i, state, &native, text, 1024, &n))) break;
    Say("diag " + Narrow(state) + " " + std::to_string(native) + " " + Narrow(text));
  }
  if (SQL_SUCCEEDED(rc)) SQLDisconnect(dbc);
  SQLFreeHandle(SQL_HANDLE_DBC, dbc);
  SQLFreeHandle(SQL_HANDLE_ENV, env);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string command = argc > 1 ? argv[1] : "";
  if (!((command == "setup" && argc == 6) || (command == "prompt" && argc == 4))) {
    std::fprintf(stderr,
                 "usage: foreign_host setup xt|xt-odbcinst|odbcinst REQUEST DRIVER ATTRIBUTES\n"
                 "       foreign_host prompt xt|xt-odbcinst|odbcinst CONNECTION_STRING\n");
    return 2;
  }
  void* window = Window(argv[2]);
  if (window == nullptr) return 1;
  Say("ready");
  if (command == "setup")
    Setup(window, argv[3], argv[4], argv[5]);
  else
    Prompt(window, argv[3]);
  Say("done");
  return 0;
}
