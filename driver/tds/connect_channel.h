// The connection's own wire while it connects and sets its session up: the
// login over the socket net-library (with the TDS 7.0 / 4.2 attempts of the
// login exchange), closing the transport, and internal batches whose reply
// is read whole into memory (result sets as rows of values, messages posted
// on a handle, environment changes applied to the connection).
//
// This is the least reply loop the connect path needs; the statement reply
// loop takes over statements sent by applications.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "driver/tds/tds_services.h"
#include "driver/tds/column_info.h"

struct ConnectionHandle;

// Length of a fixed-length TDS type's value, 0 for variable-length types.
int FixedTdsLength(uint8_t tdsType);
