// The records that cross between the setup entry library (marl27s) and the
// setup GUI library (marl27r): the request record and the key/value node of
// a data source's attribute list. Both libraries, the connect-prompt library
// and the tests share this one declaration; the layout is fixed because the
// libraries are built apart and exchange these blocks through malloc/free.
#pragma once

#include <cstddef>

extern "C" {

// One setup request. Text fields are NUL-terminated, at most 1,023 bytes.
struct driverDSNName {
  char driverDescription[1024];  // the driver's section name in odbcinst.ini
  char oldDsnName[1024];         // the data source's name when setup began
  unsigned short request;        // ODBC_ADD_DSN, ODBC_CONFIG_DSN, ... as given
  char newDsnName[1024];         // the name to save under
  char driverPath[1024];         // "Driver" of the driver's odbcinst.ini section
  char fileDsnPath[1024];        // file data source path (isFileDsn 1 only)
  int isFileDsn;                 // 1: file data source, 0: a section of odbc.ini
};

// One attribute of a data source; a list is a pointer to its first node.
struct nd {
  char key[512];     // at most 511 bytes
  char value[1024];  // at most 1,023 bytes
  nd* next;
};

}  // extern "C"

static_assert(offsetof(driverDSNName, driverDescription) == 0);
static_assert(offsetof(driverDSNName, oldDsnName) == 1024);
static_assert(offsetof(driverDSNName, request) == 2048);
static_assert(offsetof(driverDSNName, newDsnName) == 2050);
static_assert(offsetof(driverDSNName, driverPath) == 3074);
static_assert(offsetof(driverDSNName, fileDsnPath) == 4098);
static_assert(offsetof(driverDSNName, isFileDsn) == 5124);
static_assert(sizeof(driverDSNName) == 5128);
static_assert(offsetof(nd, key) == 0);
static_assert(offsetof(nd, value) == 512);
static_assert(offsetof(nd, next) == 1536);
static_assert(sizeof(nd) == 1544);

// Largest key and value a node holds, without the terminator.
inline constexpr std::size_t kNodeKeyMax = sizeof(nd::key) - 1;
inline constexpr std::size_t kNodeValueMax = sizeof(nd::value) - 1;

// The connection-pooling keys, kept in the driver's section of odbcinst.ini
// rather than in the data source. The spelling of the last is the one
// existing files carry.
inline constexpr const char* CPoolAttrName[7] = {
    "Pooling",     "ConnectionReset",    "MaxPoolSize", "MinPoolSize", "MaxNumConnPools",
    "LoadBalanceTimeout", "MaintenaceThreadTimePeriod"};
