/*
 * Supplies the refusal that mechanisms use for operations they lack, and the factory for the
 * GSS-API service. The factory's 8-bit form converts the library path to UTF-16 with ICU and
 * passes it to the 16-bit form, which constructs the object.
 */
#include "util/security/wy_security_services.h"

#include "util/text/unicode_port.h"

#include "util/base/ram_alloc.h"
#include "util/base/wy_convert.h"
#include "util/base/wy_error.h"
#include "util/security/wy_gss_services.h"

int WySecurityServices::notOffered() {
  WyError* e = addError(kWyErrConverterTable);
  e->setSqlState(HY000_UTF16STRING, 60);
  *e << "the security service does not offer this operation";
  return 1;
}

// These functions are pure virtual yet have bodies, which a derived class can reach only by a
// qualified call.
int WySecurityServices::setServicePrincipalName(const ushort*) { return notOffered(); }
int WySecurityServices::setServicePrincipalName(const uchar*) { return notOffered(); }
int WySecurityServices::getSecurityToken(const uchar*, uint64_t, uchar*, uint64_t, uint64_t*, int32_t*) {
  return notOffered();
}
int WySecurityServices::hiveFinalHandShake(const uchar*, uint64_t, uchar*, uint64_t, uint64_t*) {
  return notOffered();
}

WySecurityServices* WySecurityServices::createSecurityService(const uchar* gssLibrary,
                                                              WySecurityServicesType type) {
  if (gssLibrary == nullptr) return createSecurityService(static_cast<const ushort*>(nullptr), type);
  ulong length = 0;
  while (gssLibrary[length] != 0) ++length;
  // The limit keeps the byte count within int: 2 * 0x3fffffff is 0x7ffffffe.
  if (length + 1 > 0x3fffffff) {
    ramAddMemoryError();
    return nullptr;
  }
  auto* wide = static_cast<UChar*>(ramAllocC(static_cast<int>(2 * (length + 1))));
  if (wide == nullptr) return nullptr;
  UErrorCode status = U_ZERO_ERROR;
  UConverter* converter = ucnv_open(nullptr, &status);
  if (U_SUCCESS(status)) {
    UChar* target = wide;
    const char* source = reinterpret_cast<const char*>(gssLibrary);
    // The source range includes the zero byte, so the wide path comes out terminated. A path
    // needing more than length + 1 units sets a failure status instead of running past the buffer.
    ucnv_toUnicode(converter, &target, wide + length + 1, &source, source + length + 1, nullptr, 1, &status);
    ucnv_close(converter);
  }
  // Also catches a failed ucnv_open, whose status is still in place here.
  if (U_FAILURE(status)) {
    ramFreeC(wide);
    WyError* e = addError(kWyErrConversion);
    e->setSqlState(HY000_UTF16STRING, 60);
    e->appendText(reinterpret_cast<const uchar*>("Unable to open. Error: "));
    ushort digits[32];
    convert(digits, static_cast<long>(status));
    e->appendText(digits);
    return nullptr;
  }
  WySecurityServices* service = createSecurityService(reinterpret_cast<const ushort*>(wide), type);
  ramFreeC(wide);
  return service;
}

WySecurityServices* WySecurityServices::createSecurityService(const ushort* gssLibrary, WySecurityServicesType) {
  return new WyGSServices(gssLibrary);  // null after the out-of-memory report
}
