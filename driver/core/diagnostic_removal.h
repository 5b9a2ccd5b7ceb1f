// Taking single records off a handle's diagnostic list, for callers that
// handle a condition themselves and must not report it.
#pragma once

#include "driver/odbc/api_services.h"

#include <cstdint>

