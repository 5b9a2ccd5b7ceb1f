// The conversion engine's view of a connection: the client code page, the
// wide-character mode and the settings that steer conversions, read from the
// connection in one place for every path that converts values.
#pragma once

#include "driver/sqltext/sql_services.h"
#include "driver/convert/conversion_engine.h"

struct ConnectionHandle;

