// NTLM as a security service: the first token is the NEGOTIATE message, the
// second takes the server's CHALLENGE and is the AUTHENTICATE message. NTLM
// has no service name and no security-layer step.
#pragma once

#include "util/security/ntlm_messages.h"
#include "util/security/wy_security_services.h"

class WyNTLMDomain : public WySecurityServices {
 public:
  // User and password hold plain UTF-16 text; the object keeps enciphered
  // copies, so the caller may wipe them afterwards. A length of -3 means
  // the text ends at a zero unit; a domain or workstation name longer than
  // kNtlmMaxUserUnits, or another length below 0, is refused (2813) before
  // either message takes anything.
  int initialize(WyMemoryBuffer* user, WyMemoryBuffer* password, const ushort* domain, int16_t domainUnits,
                 const ushort* workstation, int16_t workstationUnits, int32_t forceV2);

  int setServicePrincipalName(const ushort*) override { return 0; }
  int setServicePrincipalName(const uchar*) override { return 0; }
  int getSecurityToken(const uchar* input, uint64_t inputLength, uchar* output, uint64_t outputCapacity,
                       uint64_t* outputLength, int32_t* continueNeeded) override;
  int hiveFinalHandShake(const uchar*, uint64_t, uchar*, uint64_t, uint64_t*) override { return notOffered(); }

  // Declared in this order so that destruction runs challenge, negotiate,
  // authenticate.
  NTLMAuthenticateMessage authenticate;
  NTLMNegotiateMessage negotiate;
  NTLMChallengeMessage challenge;
};
