// The Windows mapper: marl27.dll loads the platform's SQL Server driver,
// wraps every handle it hands out and forwards the calls to it.
#pragma once

#include <windows.h>
#include <sql.h>
#include <sqlext.h>
#include <sqlucode.h>

#include <mutex>

#include "util/base/wy_array.h"
#include "util/base/wy_error.h"
#include "windows/mapper/diag_text.h"
#include "windows/mapper/entry_names.h"
#include "windows/mapper/rewrite/statement_text.h"

// ---- process-wide state set at load ----

struct RealDriverEntries {
  HMODULE module;
#define MAPPER_ENTRY_SLOT(name) decltype(&::name) name;
  MAPPER_REAL_ENTRIES(MAPPER_ENTRY_SLOT)
#undef MAPPER_ENTRY_SLOT
};
extern RealDriverEntries RealDriverEntryTable;
#define REAL(name) (RealDriverEntryTable.name)

// 1 when SQLSRV32.DLL was loaded from the system directory and exports
// every bound name; 0 otherwise (the attach is then refused).
int loadRealDriver();

extern char BrandArea[128];
extern mapper::Brand MapperBrand;  // BrandWord, its length and BrandShift
void initBrandWord();

extern int OdbcVersionSeen;

struct TypeInfoSqlGroup {
  ushort text[8192];
  int length;
};
extern TypeInfoSqlGroup TypeInfoSqlGroups[4];
// Fills the four groups from module's string table; capacity is the room
// of a group in units (8,192 in the mapper, terminator included).
void loadTypeInfoSqlGroups(HMODULE module, TypeInfoSqlGroup* groups, int capacity);

extern "C" const char* getFileVersionString();

// ---- diagnostics ----

class SSError : public WyError {
 public:
  SSError(const ushort* text, int warning, long native, const ushort* state);

  ushort connectionName[512] = {};
  ushort serverName[128] = {};
  ushort classOrigin[16] = {};
  ushort subclassOrigin[16] = {};
};

class SSErrorList : public WyErrorList {
 public:
  SSErrorList() : WyErrorList(nullptr, 1) {}
  // Deletes the records and the out-of-memory mark; header fields stay.
  // Takes installLock: a list is only changed or read by the thread that
  // holds it.
  void clear();
  // As clear, but a list that another thread's call holds (installed for
  // a call still running, such as an execute that SQLCancel interrupts) is
  // left to that call: 1 when cleared.
  int clearUnlessBusy();
  int empty() const { return count == 0 && !memoryPending; }

  WyError* getMemoryError() override;
  WyError* allocError(ushort number, const uchar* text, wyCPType type, ErrorType kind, ushort sqlstateNumber,
                      long native) override;
  WyError* allocError(ushort number, const uchar* text, long codePageId, ErrorType kind, ushort sqlstateNumber,
                      long native) override;
  WyError* allocError(ushort number, const uchar* text, UConverter* converter, ErrorType kind,
                      ushort sqlstateNumber, long native) override;
  WyError* allocError(ushort number, const ushort* text, ErrorType kind, ushort sqlstateNumber,
                      long native) override;

  // Held while the list is installed on a thread, cleared or read: an
  // installed list keeps that thread's slot, so two threads must not
  // install it at once (the lists of an environment or connection are
  // shared by its children's calls on any thread), and records being posted
  // must not be deleted or read under the posting call.
  std::recursive_mutex installLock;

  // The row counts are SQLLEN fields (8 bytes on x64); the function code
  // is 32-bit.
  SQLLEN cursorRowCount = -1;
  SQLLEN rowCount = -1;
  int dynamicFunctionCode = 0;
  ushort dynamicFunction[128] = {};
};

// The out-of-memory record ("Out Of Memory", 30190; SQLSTATE HY001).
SSError& mapperMemoryError();
// Frees the text buffer the out-of-memory record holds (at unload).
void releaseMapperMemoryErrorText();

int copyRealDiagnostics(SSErrorList* list, SQLSMALLINT type, SQLHANDLE handle, SQLRETURN rc);
int copyRealDiagRecords(SSErrorList* list, SQLSMALLINT type, SQLHANDLE handle, SQLRETURN rc);
SQLRETURN finalReturnCode(SSErrorList* list, SQLRETURN rc);

// Installs a list as the thread's current one for a scope. A handle's
// list is held for the scope, so concurrent calls through one connection
// or environment take turns with it.
class ListInstall {
 public:
  explicit ListInstall(WyErrorList* list) : installed_(WyErrorKeeper::setErrorList(list) == 0) {}
  explicit ListInstall(SSErrorList* list)
      : hold_(list->installLock), installed_(WyErrorKeeper::setErrorList(list) == 0) {}
  ~ListInstall() {
    if (installed_) WyErrorKeeper::giveUpErrorList();
  }
  ListInstall(const ListInstall&) = delete;
  ListInstall& operator=(const ListInstall&) = delete;

 private:
  std::unique_lock<std::recursive_mutex> hold_;
  bool installed_;
};

// ---- handle wrappers ----

class HdbcTable;
class HstmtTable;
class HdescTable;

// Wrappers are WyObjects: they live in C heap blocks, and a refused
// allocation reports out of memory on the installed list and yields null.
class HenvTable : public WyObject {
 public:
  ~HenvTable() override;
  SQLHENV real = nullptr;
  WyArray connections;  // HdbcTable*, not owned by the array
  SSErrorList errors;
  std::mutex lock;      // guards connections
};

struct MapperOptions {
  int sendTimestampEscapeAsString = 1;
  int reportMSDriverName = 0;
  int snapshotSerializable = 0;
  int supportNumericPrecisionGreaterThan38 = 0;
  int padVarbinary = 0;
  int reportDateTimeType = 1;
  int fetchTWFVudTime = 0;
  int fetchTSWTZasTimestamp = 0;
};

class HdbcTable : public WyObject {
 public:
  explicit HdbcTable(HenvTable* env) : env(env) {}
  ~HdbcTable() override;
  void deleteChildren();
  void removeStatement(HstmtTable* stmt);
  void removeDescriptor(HdescTable* desc);

  SQLHDBC real = nullptr;
  ushort dbmsVersion[512] = {};
  short dbmsVersionLength = 0;
  int server2005 = 0;
  int server2008 = 0;
  int rememberedIsolation = 0;
  MapperOptions options;
  HenvTable* env;
  WyArray statements;   // HstmtTable*
  WyArray descriptors;  // HdescTable*
  SSErrorList errors;
  std::recursive_mutex lock;  // guards both arrays
};

// A parameter the date/time rewrite rebinds (its fields are filled there).
struct ParamBinding {
  SQLPOINTER value;
  SQLLEN* indicator;
  SQLLEN* indicator2;
  SQLLEN bufferLength;
  SQLULEN columnSize;
  short cType;
  short sqlType;
  short decimalDigits;
  short ioType;
  short kind;
  short discoveredType;
  SQLPOINTER ownValue;
  SQLLEN* ownIndicator;
  void* buffer;
  size_t capacity;
};

class WyArrayPVoid2 : public WyArrayPVoid {};

// ---- fetch rewrite: one result column as the application bound it ----
// (filled and used in rewrite/fetch.cpp)
struct SavedColumnBinding {
  SQLPOINTER data;          // the ARD's SQL_DESC_DATA_PTR
  SQLLEN* octetLengthPtr;   // SQL_DESC_OCTET_LENGTH_PTR
  SQLLEN* indicatorPtr;     // SQL_DESC_INDICATOR_PTR
  SQLLEN octetLength;       // SQL_DESC_OCTET_LENGTH
  short cType;              // the application's C type; 0: not rebound in this fetch
  short fetchType;          // the C type the platform driver is given
  int ownBuffer;            // 1: data and length redirected to own storage
  size_t elementSize;       // own bytes per row
  void* ownValue;           // row 0 of the own value and length
  void* ownLength;
  void* buffer;             // the column's own heap buffer
  size_t capacity;
};

class SqlAnalyser;

class HstmtTable : public WyObject {
 public:
  explicit HstmtTable(HdbcTable* dbc) : dbc(dbc) {}
  ~HstmtTable() override;
  void freeParamBindings();
  // Drops references to a descriptor wrapper that is being deleted.
  void forgetDescriptor(HdescTable* desc);

  SQLHSTMT real = nullptr;
  HdbcTable* dbc;
  // Rewrite state, filled by the statement rewrites.
  SqlAnalyser* analyser = nullptr;
  int resultAnalysed = 0;
  int analysisRun = 0;
  int rewriteResetFlag = 0;
  WyArrayPVoid2 params;  // ParamBinding*, indexed by parameter number
  // Date/time parameter rewrite state.
  SQLULEN paramBindOffset = 0;     // value behind the APD's bind offset pointer
  SQLULEN paramBindType = 0;       // 0 column-wise, else the row size
  SQLULEN paramSetSize = 0;
  void* paramBuffer = nullptr;     // shared by every text parameter
  size_t paramBufferCapacity = 0;
  int discoveredParams = 0;
  int nonInputTextParams = 0;
  int paramsConverted = 0;
  // Describe and execute rewrites: the text last executed or prepared
  // (escapes rewritten), one date/time record per select-list item, and
  // the large-numeric alias list of the last emulated SELECT.
  ushort* savedText = nullptr;
  size_t savedTextLength = 0;
  int savedTextNoScan = 0;  // it went with SQL_NOSCAN_ON: its escapes are text
  mapper::DateTimeColumnInfo* columnInfos = nullptr;
  int columnInfoCount = 0;
  mapper::NumericAliasNode* aliases = nullptr;
  int aliasCount = 0;
  // ---- fetch rewrite state (rewrite/fetch.cpp) ----
  // The ARD's row-array header as found before the fetch, the columns the
  // fetch rebinds, and the mapper's own storage, counter and status array
  // (grown, never shrunk, and freed with the statement).
  SQLULEN fetchBindOffset = 0;  // value behind SQL_DESC_BIND_OFFSET_PTR
  SQLULEN fetchBindType = 0;    // 0 column-wise, else the row size
  SQLULEN fetchArraySize = 0;
  void* rowBuffer = nullptr;    // shared by the rebound columns of a row-wise binding
  size_t rowBufferCapacity = 0;
  SavedColumnBinding* savedColumns = nullptr;
  int savedColumnCount = 0;
  SQLULEN* appRowsFetched = nullptr;       // the application's, null when it set none
  SQLULEN ownRowsFetched = 0;
  SQLUSMALLINT* appRowStatus = nullptr;    // the application's, null when it set none
  SQLUSMALLINT* ownRowStatus = nullptr;
  SQLULEN ownRowStatusCapacity = 0;
  int rebound = 0;               // the ARD holds the mapper's bindings
  int ownRowsFetchedSet = 0;     // the own counter is installed for this call
  int ownRowStatusSet = 0;       // the own status array is installed for this call
  void freeFetchState();

  SSErrorList errors;
  int implicitApd = 1;
  int implicitArd = 1;
  HdescTable* currentApd = nullptr;
  HdescTable* currentArd = nullptr;  // the explicit or cached ARD last set or answered
  HdescTable* cachedApd = nullptr;
  HdescTable* cachedArd = nullptr;
  HdescTable* cachedIpd = nullptr;
  HdescTable* cachedIrd = nullptr;
};

class HdescTable : public WyObject {
 public:
  explicit HdescTable(HdbcTable* dbc) : dbc(dbc) {}
  ~HdescTable() override;
  SQLHDESC real = nullptr;
  HdbcTable* dbc;
  SSErrorList errors;
  HstmtTable* ownerStatement = nullptr;  // only for an implementation row descriptor
  int implicit = 0;  // a statement's own descriptor, not one the application allocated
};

// Frees the statement's rewrite results (the statement rewrites fill it).
void freeResultState(HstmtTable* stmt);
// Drops the analyser and the column records, which point into the saved
// text: whenever that text is replaced or freed.
void dropResultAnalysis(HstmtTable* stmt);

// The wrapper's list and platform handle for handle types 1-4; 0 for any
// other type.
int wrapperOf(SQLSMALLINT type, SQLHANDLE handle, SSErrorList** list, SQLHANDLE* real);

ushort* duplicateTextW(const ushort* text, size_t n);
ushort* duplicateTextClampedW(const ushort* text, long long n);
