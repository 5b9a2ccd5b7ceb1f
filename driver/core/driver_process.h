// Process-wide state of the driver library, set up once when it is loaded.
#pragma once

#include <sql.h>
#include <sqlucode.h>

#include "driver/core/critical_section.h"

inline constexpr int kLoginNameBytes = 258;
inline constexpr int kHostNameUnits = 129;

// Guards the counter from which unique procedure names are made.
CriticalSection* ProcessLock();
// Login name of the process (empty without a controlling terminal): the
// default user id of a connection.
const char* ProcessLoginName();
// Host name as UTF-16 (empty when it cannot be read): the default
// workstation id of a connection.
const SQLWCHAR* ProcessHostName();

// Runs once at load: creates the process lock, ignores SIGPIPE unless the
// application installed its own action, records login and host names.
void DriverProcessInit();

// Process-wide choices of the last connect (keywords OdbcAppCompat and
// OdbcQiBehavior), read by the wire and the SQL text layers.
bool AppCompatibleMode();
bool QiBehaviorNew();
void SetAppCompatibleMode(bool on);
void SetQiBehaviorNew(bool on);
