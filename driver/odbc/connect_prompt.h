// The connect prompt: SQLDriverConnectW asks the user for connection values
// through the dialog library marldlg27, then logs in with what came back.
// The direct (no dialog) connect of SQLDriverConnectW goes through the same
// step that applies the values and logs in.
#pragma once

#include <cstdint>
#include "driver/messages/message_numbers.h"

struct ConnectionHandle;
struct ConnectionAttributeRecord;

inline constexpr const char* kDialogLibraryName = "marldlg27.so";
inline constexpr const char* kDialogEntryPoint = "sqlserver_connect_dialog_backend";
inline constexpr const char* kDialogDriverStem = "marl27";

// Dialog flags of the record.
inline constexpr uint8_t kDialogPromptNeeded = 0x01;
inline constexpr uint8_t kDialogConnected = 0x04;
inline constexpr uint8_t kDialogConnectedWithInfo = 0x08;

// Dialog messages: what the dialog says above its fields.
inline constexpr uint16_t kDialogMessageDefault = 30007;   // connect failed or values missing
inline constexpr uint16_t kDialogMessageDatabase = 30010;  // the database could not be opened
inline constexpr uint16_t kDialogMessageLanguage = 30011;  // the language could not be set

// The dialog library's entry point: 1 confirmed, 0 cancelled, -1 failed,
// or a reason why the dialog could not be shown (kDialogNoWidget to
// kDialogBusy, driver/core/keyword_record.h).
using ConnectDialogEntry = int (*)(void* window, ConnectionAttributeRecord* record, const char* driverStem);

// Opens the dialog library by absolute path only: from the driver's own
// directory, else from the configured install directory (and its lib/).
// On failure writes message 20700 to standard error and returns null.
void* LoadDialogLibrary(const char* fileName, ConnectionHandle* context);

// Results of ShowConnectDialog besides 1 (connected) and 0 (cancelled).
inline constexpr int kDialogUnavailable = -1;  // no window, library or entry point, or the dialog failed
inline constexpr int kDialogLoginFailed = -2;  // a login failed in a way not to be asked again

// Shows the dialog and logs in with the values confirmed; after a failed
// login shows it again with the reasons, until a login succeeds (1) or the
// user cancels (0). kDialogUnavailable when the dialog cannot be shown, or
// the library's reason (kDialogNoWidget to kDialogBusy) when it gave one;
// kDialogLoginFailed when completion mode SQL_DRIVER_COMPLETE_REQUIRED
// met a database or language error (its diagnostics stay).
int ShowConnectDialog(void* window, ConnectionAttributeRecord* record, ConnectionHandle* context);

// Applies the record's values to its connection, logs in and (with
// runSessionSetup) runs the session setup. 0, 1 or -1; on success the
// record's dialog flags hold kDialogConnected (and kDialogConnectedWithInfo
// for 1); on failure the transport is closed and the diagnostics stay.
int ApplyAttributesAndConnect(void* window, ConnectionAttributeRecord* record, int runSessionSetup);

// Turns the connection's diagnostics into the dialog's error text and
// message; with completion mode SQL_DRIVER_COMPLETE_REQUIRED a database or
// language error sets kDialogPromptNeeded instead (the caller then fails
// rather than prompting again).
void CollectConnectErrors(void* window, ConnectionAttributeRecord* record);

// SQLDriverConnectW once it has decided: connect directly (direct), falling
// back to the prompt where the completion mode allows it, or prompt at
// once. 0, 1, -1 or SQL_NO_DATA (the user cancelled).
int ConnectOrPrompt(ConnectionAttributeRecord* record, void* window, bool direct);
