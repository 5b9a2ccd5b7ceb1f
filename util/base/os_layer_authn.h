// Operating-system service of the authentication units: the current time
// in the Windows FILETIME scale that NTLM carries.
#pragma once

#include <cstdint>

// The current UTC time in 100-nanosecond intervals since 1601-01-01.
uint64_t bosFileTimeNow();
