/*
 * Converts between client code page bytes and UTF-16 through two replaceable hooks, with ICU
 * behind them by default. Both ICU routines copy the leading ASCII run themselves and open or
 * reset a converter only for what remains, preferring the connection's own converter to the
 * thread's cached one. Narrowing clears the context's unmappable flag first and the cached
 * converter's callback sets it, so the failure message has to be asked for before the next
 * narrowing on that context.
 */
#include "driver/convert/conversion_codepage.h"

#include <unicode/ucnv.h>
#include <unicode/ucnv_err.h>
#include <unicode/ustring.h>

#include <cstring>
#include <string>

#include "driver/convert/conversion_engine.h"
#include "driver/core/codepage_convert.h"

namespace {

const char* CharsetOf(const ConversionContext* ctx) {
  return ctx && ctx->clientCharset && *ctx->clientCharset ? ctx->clientCharset : "ISO-8859-1";
}

// Records that a character had no mapping, then substitutes as ICU would.
void FlagUnmappable(const void* context, UConverterFromUnicodeArgs* args, const UChar* codeUnits,
                    int32_t length, UChar32 codePoint, UConverterCallbackReason reason, UErrorCode* err) {
  // A character that MappedBesideTable accepts is not recorded as lost, although the substitution
  // below still runs for it.
  const bool matched = reason == UCNV_UNASSIGNED && MappedBesideTable(args->converter, codePoint);
  if (!matched && (reason == UCNV_UNASSIGNED || reason == UCNV_ILLEGAL || reason == UCNV_IRREGULAR)) {
    auto* ctx = const_cast<ConversionContext*>(static_cast<const ConversionContext*>(context));
    if (ctx) ctx->unmappableSeen = true;
  }
  // ICU reads a non-null context here as its own option string, so ours must not be passed on.
  UCNV_FROM_U_CALLBACK_SUBSTITUTE(nullptr, args, codeUnits, length, codePoint, reason, err);
}

// One cached converter per thread: the engine runs under the caller's handle
// lock and converters are not thread-safe.
struct CachedConverter {
  std::string name;
  UConverter* cnv = nullptr;
  ~CachedConverter() {
    if (cnv) ucnv_close(cnv);
  }
};

UConverter* ConverterFor(const char* name) {
  thread_local CachedConverter cache;
  if (cache.cnv && cache.name == name) {
    ucnv_reset(cache.cnv);
    return cache.cnv;
  }
  if (cache.cnv) ucnv_close(cache.cnv);
  // Cleared before the open, so that a failed open leaves no closed converter for the next call or
  // the destructor to use.
  cache.cnv = nullptr;
  UErrorCode err = U_ZERO_ERROR;
  UConverter* cnv = ucnv_open(name, &err);
  if (U_FAILURE(err)) return nullptr;
  cache.cnv = cnv;
  cache.name = name;
  return cnv;
}

int32_t IcuWiden(ConversionContext* ctx, const char* in, int32_t inBytes, char16_t* out, int32_t outUnits) {
  if (!in || inBytes <= 0 || !out || outUnits <= 0) return 0;
  // ASCII needs no converter in any of the client code pages we open.
  int32_t i = 0;
  while (i < inBytes && i < outUnits && static_cast<unsigned char>(in[i]) < 0x80) {
    out[i] = static_cast<char16_t>(in[i]);
    ++i;
  }
  if (i == inBytes || i == outUnits) return i;
  UConverter* cnv = ctx && ctx->clientConverter ? ctx->clientConverter : ConverterFor(CharsetOf(ctx));
  if (ctx && ctx->clientConverter) ucnv_resetToUnicode(cnv);
  if (!cnv) return 0;
  UErrorCode err = U_ZERO_ERROR;
  UChar* target = reinterpret_cast<UChar*>(out + i);
  const char* src = in + i;
  ucnv_toUnicode(cnv, &target, reinterpret_cast<UChar*>(out + outUnits), &src, in + inBytes, nullptr, true, &err);
  // A full output buffer is not a failure here: the units that fitted are kept and counted, and
  // the caller gets no overflow signal.
  if (U_FAILURE(err) && err != U_BUFFER_OVERFLOW_ERROR) return 0;
  MatchServerTableToUnicode(cnv, in + i, src - (in + i), reinterpret_cast<UChar*>(out + i),
                            target - reinterpret_cast<UChar*>(out + i));
  return static_cast<int32_t>(target - reinterpret_cast<UChar*>(out));
}

int32_t IcuNarrow(ConversionContext* ctx, const char16_t* in, int32_t inUnits, char* out, int32_t outBytes,
                  bool utf8, bool* overflow) {
  if (overflow) *overflow = false;
  if (!in || inUnits <= 0) return 0;
  if (!out || outBytes <= 0) {
    if (overflow) *overflow = true;
    return 0;
  }
  int32_t i = 0;
  while (i < inUnits && i < outBytes && in[i] < 0x80) {
    out[i] = static_cast<char>(in[i]);
    ++i;
  }
  // Tested before the output limit, so an exact fit is no overflow: 4 ASCII units into 4 bytes
  // return 4, while 5 units return 4 with overflow set.
  if (i == inUnits) return i;
  if (i == outBytes) {
    if (overflow) *overflow = true;
    return i;
  }
  UConverter* own = ctx ? (utf8 ? ctx->utf8Converter : ctx->clientConverter) : nullptr;
  UConverter* cnv = own ? own : ConverterFor(utf8 ? "UTF-8" : CharsetOf(ctx));
  if (!cnv) return -1;
  UErrorCode err = U_ZERO_ERROR;
  if (own) {
    ucnv_resetFromUnicode(cnv);  // the connection's callback stays in place
  } else {
    // Set on each call because the cached converter outlives the context that the callback writes
    // to.
    ucnv_setFromUCallBack(cnv, FlagUnmappable, ctx, nullptr, nullptr, &err);
    if (U_FAILURE(err)) return -1;
  }
  char* target = out + i;
  const UChar* src = reinterpret_cast<const UChar*>(in + i);
  ucnv_fromUnicode(cnv, &target, out + outBytes, &src, reinterpret_cast<const UChar*>(in + inUnits), nullptr,
                   true, &err);
  MatchServerTableFromUnicode(cnv, reinterpret_cast<const UChar*>(in + i), src - reinterpret_cast<const UChar*>(in + i),
                              out + i, target - (out + i));
  if (err == U_BUFFER_OVERFLOW_ERROR) {
    if (overflow) *overflow = true;
    // ICU may leave a partial multibyte character at the end; drop it.
    int32_t written = static_cast<int32_t>(target - out);
    if (utf8) {
      int32_t k = written;
      while (k > 0 && (static_cast<unsigned char>(out[k - 1]) & 0xC0) == 0x80) --k;
      // Here k - 1 is the index of the last lead byte. With written = 10 and E4 B8 at indexes 8
      // and 9, k is 9 and three bytes are needed but only two are there, so written drops to 8.
      if (k > 0 && static_cast<unsigned char>(out[k - 1]) >= 0xC0) {
        unsigned char lead = static_cast<unsigned char>(out[k - 1]);
        int need = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
        if (written - (k - 1) < need) written = k - 1;
      }
    }
    return written;
  }
  if (U_FAILURE(err)) return -1;
  return static_cast<int32_t>(target - out);
}

ConvWidenFn g_widen = IcuWiden;
ConvNarrowFn g_narrow = IcuNarrow;

}  // namespace

// A null hook puts the ICU routine back for that direction.
void SetConversionCodePageHooks(ConvWidenFn widen, ConvNarrowFn narrow) {
  g_widen = widen ? widen : IcuWiden;
  g_narrow = narrow ? narrow : IcuNarrow;
}

int32_t ConvWiden(ConversionContext* ctx, const char* in, int32_t inBytes, char16_t* out, int32_t outUnits) {
  return g_widen(ctx, in, inBytes, out, outUnits);
}

int32_t ConvNarrow(ConversionContext* ctx, const char16_t* in, int32_t inUnits, char* out, int32_t outBytes,
                   bool utf8, bool* overflow) {
  if (ctx) ctx->unmappableSeen = false;
  return g_narrow(ctx, in, inUnits, out, outBytes, utf8, overflow);
}

uint16_t CodePageFailureMessage(const ConversionContext* ctx) {
  // Either flag counts, but the specific message also needs a report setting of 1 or 2; otherwise
  // the general one is returned.
  bool unmappable = ctx && (ctx->unmappableSeen || (ctx->connectionErrorFlag && *ctx->connectionErrorFlag));
  if (unmappable &&
      (ctx->reportCodePageConversionErrors == 1 || ctx->reportCodePageConversionErrors == 2))
    return kMsgConvCodePageUnmappable;
  return kMsgConvCodePage;
}
