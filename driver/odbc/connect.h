// Connecting a connection handle: SQLConnectW, SQLDriverConnectW,
// SQLBrowseConnectW and SQLDisconnect bodies,
// the login step, the session setup batch that follows every login, the
// database and language switches, and the reset of connection attributes.
#pragma once

#include <sql.h>
#include <sqlucode.h>

#include <string>
#include "driver/messages/message_numbers.h"
#include <sqlext.h>
#include <cstdint>

struct ConnectionHandle;
struct AttributeSlot;

// Copies the slot values into the connection and logs in. 0, 1 or -1.
int ConnectToServer(ConnectionHandle* connection, AttributeSlot* slots, int takeDatabaseAndLanguage);
// The setup batch after a login, with the server-information rows it
// returns. database/language may be null. 0, 1 or -1.
int RunSessionSetupBatch(ConnectionHandle* connection, const SQLWCHAR* database,
                         const SQLWCHAR* language, bool autoTranslate);
int UseDatabase(ConnectionHandle* connection, const SQLWCHAR* database, bool strict);
int SetLanguage(ConnectionHandle* connection, const SQLWCHAR* language, bool strict);
void ResetConnectionAttributes(ConnectionHandle* connection);
// Writes one key of a section of the user's odbc.ini (profileWriteString:
// the file replaced whole, lines that could start a key or section
// refused). The section is given as the file's UTF-8; key and value are
// written as UTF-8, as the setup library writes the file and the driver
// reads it (an unpaired surrogate refuses the write). 1 written, 0 not.
int WriteDsnValue(const char* section, const SQLWCHAR* key, const SQLWCHAR* value);

// The batch texts of the switches: the database as a bracket-quoted
// identifier and the language as a Unicode literal, so that a name can
// never add SQL to the batch.
std::u16string UseDatabaseText(const std::u16string& database);
std::u16string SetLanguageText(const std::u16string& language);

// --- second connection --------------------------------------------------------
// Opens a second connection to the same server, login, database and
// language, for a query the connection cannot run while a statement holds
// its wire. 0 or 1 with *out connected; -1 with nothing left open.
int OpenHelperConnection(ConnectionHandle* busy, ConnectionHandle** out);

// Disconnects and frees a connection OpenHelperConnection opened, with its
// environment.
void CloseHelperConnection(ConnectionHandle* helper);

// Bodies of SQLConnectW, SQLDriverConnectW, SQLBrowseConnectW and
// SQLDisconnect.
int ConnectWithDsn(SQLHDBC, SQLWCHAR*, SQLSMALLINT, SQLWCHAR*, SQLSMALLINT, SQLWCHAR*, SQLSMALLINT);
int DriverConnect(SQLHDBC, SQLHWND, SQLWCHAR*, SQLSMALLINT, SQLWCHAR*, SQLSMALLINT, SQLSMALLINT*,
                  SQLUSMALLINT);
int BrowseConnect(SQLHDBC, SQLWCHAR*, SQLSMALLINT, SQLWCHAR*, SQLSMALLINT, SQLSMALLINT*);
int DrvDisconnect(SQLHDBC);
