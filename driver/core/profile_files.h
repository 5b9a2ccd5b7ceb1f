// odbc.ini / odbcinst.ini access without an installer library: locate the
// file, read a value or the key list of a section, write or delete a value
// or a whole section. All text is 8-bit; callers convert from UTF-16.
#pragma once


#include <functional>
#include <string>
#include <sql.h>
#include <sqlext.h>
#include <sqlucode.h>
#include <cstdint>

namespace marl {

// Where a profile name resolves to: an absolute name as given, odbc.ini
// through ODBCINI, odbcinst.ini through ODBCINST, else the real user's home
// directory, else the bare name. Returns false when the path would not fit
// the 1,023-byte limit.
bool ResolveProfilePath(const char* fileName, std::string& path);

// The system odbc.ini that a data source missing from the user's file is
// read from: $ODBCSYSINI/odbc.ini, else /etc/odbc.ini. False for other names.
bool ResolveSystemProfilePath(const char* fileName, std::string& path);

// A test of a section name or key as the file holds it (its bytes).
using ProfileNameTest = std::function<bool(const std::string& name)>;

// Reads one value as profileGetString finds it (the user's file, else the
// system one for a section the user's file lacks), with the section and the
// key found by the given tests instead of a comparison of bytes. The value's
// bytes, one pair of enclosing quotes removed, go to value and the matching
// section's name to section. False when no section or key passes.
bool ProfileFindValue(const ProfileNameTest& sectionTest, const ProfileNameTest& keyTest,
                      const char* fileName, std::string& value, std::string& section);

}  // namespace marl

// Writes a value (all given), deletes a key (value null) or deletes a section
// with its entries (key null). The file is replaced atomically under an
// advisory lock; a missing file is created with mode 0600. Values holding CR,
// LF or NUL and keys or section names holding '=', '[', ']', CR or LF are
// refused. Returns 1 on success, 0 on failure.
int profileWriteString(const char* section, const char* key, const char* value,
                       const char* fileName);

// --- profile files -----------------------------------------------------------
// Reads one value (key non-null) or the NUL-separated key list of a section
// (key null, list ended by an extra NUL). Returns the bytes stored (for a
// list the total including each key's NUL, 1 for an empty list) or 0. A
// missing file, section or key yields the default.
int profileGetString(const char* section, const char* key, const char* def,
                     char* buffer, int size, const char* fileName);
