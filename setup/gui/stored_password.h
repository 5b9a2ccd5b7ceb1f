// Stored form of secret data-source values (key-store and trust-store
// passwords): the marker byte 0xFF followed by the upper-case hexadecimal
// text of the value scrambled with the utility library's type-3 scrambler
// under its built-in key. This is OBFUSCATION ONLY: anyone holding the
// library can undo it. It keeps a password from being read at a glance;
// the file holding it is made readable by its owner alone when written.
//
// All return 0 on success and 1 on failure (the reason on the thread's
// error list). Results are malloc blocks; decoded values are released with
// freeDecodedValue, which wipes them first. *out is null on every path that
// hands nothing back.
#pragma once

extern "C" {

// plain -> stored form. An empty value gives "" (no marker); a value that
// is already in stored form (or null) succeeds with nothing handed back.
int getEncryptedHexifiedValue(const unsigned char* plain, unsigned char** out);
// Either form -> plain value; a value without the marker comes back as a
// copy. A digit count that is odd or a character that is not a hexadecimal
// digit fails with 2708 (SQLSTATE 22018).
int getDehexifiedDecryptedValue(const unsigned char* value, unsigned char** out);
// Writes the stored form of plain into buffer (2n + 2 bytes for n bytes of
// plain); "" for a null value; a value already in stored form is copied
// unchanged.
int setEncryptedHexifiedValue(const unsigned char* plain, unsigned char* buffer);
// Wipes and frees a value handed back by getDehexifiedDecryptedValue.
void freeDecodedValue(unsigned char* value);

}  // extern "C"
