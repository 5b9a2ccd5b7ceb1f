#include "util/security/wy_ntlm_domain.h"

#include "util/base/str_copy.h"
#include "util/base/wy_error.h"

namespace {

// The units of a domain or workstation name (-3: up to its zero unit), or
// -1 when the messages cannot carry it: a length below 0, or more bytes than
// their signed 16-bit count holds (as for the user name).
int64_t nameUnits(const ushort* text, int16_t units) {
  const int64_t n = units == WyMemoryBuffer::kNulTerminated ? (text != nullptr ? int64_t(strLen(text)) : 0)
                                                             : int64_t(units);
  return n < 0 || uint64_t(n) > kNtlmMaxUserUnits ? -1 : n;
}

}  // namespace

int WyNTLMDomain::initialize(WyMemoryBuffer* user, WyMemoryBuffer* password, const ushort* domain,
                             int16_t domainUnits, const ushort* workstation, int16_t workstationUnits,
                             int32_t forceV2) {
  // Both halves take the same names, checked before either keeps anything.
  const int64_t d = nameUnits(domain, domainUnits);
  const int64_t w = nameUnits(workstation, workstationUnits);
  if (d < 0 || w < 0) {
    addError(kWyErrNtlmPastEnd);
    return 1;
  }
  if (authenticate.initialize(user, password, domain, int16_t(d), workstation, int16_t(w), forceV2) != 0)
    return 1;
  return negotiate.initialize(domain, int16_t(d), workstation, int16_t(w));
}

int WyNTLMDomain::getSecurityToken(const uchar* input, uint64_t inputLength, uchar* output, uint64_t outputCapacity,
                                   uint64_t* outputLength, int32_t*) {
  if (input == nullptr) return negotiate.getBytes(output, outputCapacity, outputLength);
  if (inputLength > 0xffffffffu) inputLength = 0xffffffffu;
  if (challenge.parseBytes(input, static_cast<uint32_t>(inputLength)) != 0) return 1;
  if (authenticate.setChallengeMessage(&challenge) != 0) return 1;
  if (authenticate.computeNTLMResponse() != 0) return 1;
  return authenticate.getBytes(output, outputCapacity, outputLength);
}
