// Output parameters and procedure return statuses of a reply: each
// RETURNVALUE token goes into the bound buffer of the output parameter it
// belongs to, the RETURNSTATUS token into the buffer of the return-value
// marker ("?=" of a procedure call).
#pragma once

#include <cstddef>
#include <cstdint>
#include "driver/messages/message_numbers.h"

struct StatementHandle;

// data and length: the token body after its length field. Returns 0, 1
// (delivered with a warning, posted), -1 (the value could not be delivered;
// posted with the parameter number; the reply goes on) or -2 (the token is
// malformed; nothing posted). A token for no bound output parameter is
// passed over (0). Each delivered value moves the statement's current
// parameter past the parameter it filled.
int HandleReturnValue(StatementHandle* statement, const uint8_t* data, int32_t length);

// data and length: the 4-byte status. Returns 0, -1 (conversion failure,
// posted) or -2 (malformed). Without a return-value marker nothing happens.
int HandleReturnStatus(StatementHandle* statement, const uint8_t* data, int32_t length);
