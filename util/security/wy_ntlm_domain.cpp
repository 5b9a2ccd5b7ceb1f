#include "util/security/wy_ntlm_domain.h"

#include "util/base/str_copy.h"

int WyNTLMDomain::initialize(WyMemoryBuffer* user, WyMemoryBuffer* password, const ushort* domain,
                             int16_t domainUnits, const ushort* workstation, int16_t workstationUnits,
                             int32_t forceV2) {
  if (domainUnits == WyMemoryBuffer::kNulTerminated)
    domainUnits = domain != nullptr ? static_cast<int16_t>(strLen(domain)) : 0;
  if (workstationUnits == WyMemoryBuffer::kNulTerminated)
    workstationUnits = workstation != nullptr ? static_cast<int16_t>(strLen(workstation)) : 0;
  if (authenticate.initialize(user, password, domain, domainUnits, workstation, workstationUnits, forceV2) != 0)
    return 1;
  return negotiate.initialize(domain, domainUnits, workstation, workstationUnits);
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
