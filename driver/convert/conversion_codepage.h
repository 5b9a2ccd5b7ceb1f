// The code-page steps of the conversion engine: widening client text to
// UTF-16 and narrowing UTF-16 to the client code page (or to UTF-8 for wide
// application buffers in UTF-8 mode). They sit behind replaceable hooks so
// that the connection's own code-page layer can take them over; the built-in
// hooks use ICU directly.
#pragma once

#include <cstdint>

struct ConversionContext;

// Widen inBytes of client text into out (room for outUnits units; no
// terminator written). Returns the units written; 0 when nothing was
// produced or the conversion failed.
using ConvWidenFn = int32_t (*)(ConversionContext* ctx, const char* in, int32_t inBytes, char16_t* out,
                                int32_t outUnits);
// Narrow inUnits of UTF-16 into out (room for outBytes bytes; no terminator
// written), in the client code page or, with utf8 set, in UTF-8. Stops at a
// character boundary when out is full and sets *overflow. Returns the bytes
// written, or -1 when the conversion failed.
using ConvNarrowFn = int32_t (*)(ConversionContext* ctx, const char16_t* in, int32_t inUnits, char* out,
                                 int32_t outBytes, bool utf8, bool* overflow);

void SetConversionCodePageHooks(ConvWidenFn widen, ConvNarrowFn narrow);

int32_t ConvWiden(ConversionContext* ctx, const char* in, int32_t inBytes, char16_t* out, int32_t outUnits);
int32_t ConvNarrow(ConversionContext* ctx, const char16_t* in, int32_t inUnits, char* out, int32_t outBytes,
                   bool utf8, bool* overflow);

// The message for a failed code-page step: 21001 when an unmappable
// character was seen and the connection reports them, else 20205.
uint16_t CodePageFailureMessage(const ConversionContext* ctx);
