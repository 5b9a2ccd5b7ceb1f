// Names and values of odbc.ini as UTF-16. The file's text is UTF-8, as the
// setup library writes it; a section name, key or value whose bytes are not
// UTF-8 (a file written by hand in another encoding) is read in the
// locale's 8-bit code page instead (ucnvProfileFallbackCodePage), so that
// every reader of the driver decodes the same bytes the same way.
#pragma once

#include <string>
#include <string_view>

struct ProfileValue {
  std::u16string text;
  bool found = false;           // the section holds the key
  bool valueNotUtf8 = false;    // the value was read in the fallback code page
  bool sectionNotUtf8 = false;  // so was the name of the section it is in
};

// One key of a section (the system odbc.ini's section when the user's file
// lacks it, as profileGetString). Names match with ASCII letters in either
// case, as the driver manager matches them.
ProfileValue ReadProfileValue(std::u16string_view section, std::u16string_view key, const char* fileName);

// Bytes of the file as UTF-16: true when they were UTF-8, false when they
// were read in the fallback code page.
bool DecodeProfileText(const std::string& bytes, std::u16string& out);

// UTF-16 as the file's UTF-8; false for text holding an unpaired surrogate.
bool EncodeProfileText(std::u16string_view text, std::string& out);

// The name of the code page text that is not UTF-8 is read in, for
// messages ("ISO-8859-1", "ISO-8859-15", ...).
std::string ProfileFallbackCodePageName();
