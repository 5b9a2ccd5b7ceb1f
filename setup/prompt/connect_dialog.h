// The connect-prompt dialog library marldlg27: the logon dialog the driver
// shows when SQLDriverConnectW must ask for connection values. The library
// exports only sqlserver_connect_dialog_backend and the version texts; the
// helpers below are declared for the library's own tests.
#pragma once

#include <sql.h>
#include <sqlucode.h>

#include <string>
#include <vector>

struct ConnectionAttributeRecord;

extern "C" {
// Shows the logon dialog under window (a Widget) for the record and runs it
// to completion. 1: OK, the address, user, password (when typed) and
// database are stored in the record; 0: Cancel or window close, the record
// is unchanged; -1: no record or window, or the dialog could not be built;
// a window that can carry no dialog (see classifyParent) or a prompt
// already running answers the reason the driver names in its IM008
// (kDialogNoWidget, kDialogNoDisplay, kDialogNotMotif, kDialogBusy).
int sqlserver_connect_dialog_backend(void* window, ConnectionAttributeRecord* record,
                                     const char* catalogName);
const char* getFileVersionString();
const char* getCompanyNameString();
}

namespace marl::prompt {

// UTF-16 (units code units, or up to the first NUL when units < 0) to UTF-8
// in out (outSize bytes with the terminator). Surrogate pairs become 4-byte
// sequences, a lone surrogate U+FFFD; a character that does not fit ends
// the text. *written (when given) receives the bytes produced. Returns it.
int unicodeToAnsi(char* out, int outSize, const SQLWCHAR* in, int units, int* written);

// UTF-8 (bytes bytes, or up to the first NUL when bytes < 0) to UTF-16 in
// out (outSize units with the terminator). A malformed or cut-short
// sequence becomes U+FFFD; 4-byte sequences become surrogate pairs; a
// character that does not fit ends the text. *written (when given)
// receives the units produced, the terminator counted. Returns it.
int AnsiToUnicode(SQLWCHAR* out, int outSize, const char* in, int bytes, int* written);

// The language whose catalog is read: the message locale, or when it is
// "C" the LC_MESSAGES or LANG variable (neither "C"), else "en_US". A name
// holding "/" or ".." counts as "en_US".
std::string DialogLanguage();

// Text of message id of the catalog <catalogName>.mo (set 1) in at most
// size - 1 bytes, or "" when no catalog has it. Returns its length.
int LoadStringDlg(int id, char* buffer, int size, const char* catalogName);

// Where the help text "sqlsrv_connect.txt" is looked for, in order: below
// $ODBC_HOME when it is an absolute directory, then the configured install
// directory or this library's own directory and its parent (as for the
// catalogs), each under locale/<language>/LC_MESSAGES/ and then
// locale/en_US/LC_MESSAGES/. Never the working directory.
std::vector<std::string> HelpFileCandidates();

// The text of a help file, or the line that says why there is none: "Help
// file could not be opened" (missing, or not a regular file: a FIFO or a
// device is never waited on) or "Error reading helpfile" (empty or
// unreadable). At most 64 KiB are read.
std::string ReadHelpText(const std::string& path);

// The first help text found among the candidates (found), or the line that
// says why there is none (not found).
struct HelpContent {
  std::string text;
  bool found = false;
};
HelpContent FindHelpText();

// Size of the help window for a text: its longest line (25 to 80
// characters) plus one column, and its number of lines (1 to 20).
void HelpWindowSize(const char* text, int* columns, int* rows);

}  // namespace marl::prompt
