// The conversion engine's view of a connection: the client code page, the
// wide-character mode and the settings that steer conversions, read from the
// connection in one place for every path that converts values.
#pragma once

#include "driver/convert/conversion_engine.h"
#include <sql.h>
#include <sqlext.h>
#include <sqlucode.h>
#include <cstdint>
#include <string>
#include <vector>

struct ConnectionHandle;

// --- conversion settings of a connection -------------------------------------
// The context for converting values of this connection. Converters are left
// unset: a caller that converts through the connection's own converters
// sets them itself. A null connection gives the defaults.
ConversionContext ConnectionConversionContext(const ConnectionHandle* connection);
