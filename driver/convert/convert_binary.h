// Binary (SQL_C_BINARY) and GUID targets, and the byte-order hooks between
// the TDS wire layout of a value and its host layout.
#pragma once

#include <cstdint>

#include "driver/convert/conversion_engine.h"

// Binary target: hexadecimal text is decoded, any other source copied.
uint16_t ConvertToBinaryTarget(const uint8_t* source, int16_t sourceType, int32_t sourceLength, void* target,
                               int16_t targetType, int32_t targetLength, int32_t* outLength);
// GUID target from a GUID or GUID text (plain, in braces, or {guid '...'}).
uint16_t ConvertToGuidTarget(ConversionContext* ctx, const uint8_t* source, int16_t sourceType,
                             int32_t sourceLength, void* target, int16_t targetType, int32_t targetLength,
                             int32_t* outLength);

// Rewrite a received value into host order / a value into wire order in
// place. The wire is little-endian, so on a little-endian host both leave
// every value as it is. Always 0.
int WireToHostOrder(void* value, int16_t type, int32_t length);
int HostToWireOrder(void* value, int16_t type, int32_t length);
