// The interface through which a connection obtains authentication tokens
// without knowing the mechanism: name the service, ask for the next token
// (feeding in the server's last one), and, where the mechanism has one, run
// the final security-layer exchange. Kerberos through GSS-API comes from the
// factory; an NTLM service is constructed by its owner.
#pragma once

#include "util/base/wy_object.h"
#include "util/base/wy_types.h"

// The mechanism argument of the factory; the factory does not tell its
// values apart.
enum WySecurityServicesType : int { wySecurityKerberos = 0, wySecurityNTLM = 1 };

class WySecurityServices : public WyObject {
 public:
  // The bodies below are reached only when a mechanism does not offer the
  // operation: error 2738 (HY000) and 1.
  virtual int setServicePrincipalName(const ushort* name) = 0;
  virtual int setServicePrincipalName(const uchar* name) = 0;
  virtual int getSecurityToken(const uchar* input, uint64_t inputLength, uchar* output, uint64_t outputCapacity,
                               uint64_t* outputLength, int32_t* continueNeeded) = 0;
  virtual int hiveFinalHandShake(const uchar* input, uint64_t inputLength, uchar* output, uint64_t outputCapacity,
                                 uint64_t* outputLength) = 0;

  // A new Kerberos service binding gssLibrary (null: the system's default
  // GSS-API library); null after the error is posted. The caller deletes it.
  // The 8-bit path is in the platform's default code page.
  static WySecurityServices* createSecurityService(const uchar* gssLibrary, WySecurityServicesType type);
  static WySecurityServices* createSecurityService(const ushort* gssLibrary, WySecurityServicesType type);

 protected:
  // Posts 2738 for an operation the mechanism does not offer; returns 1.
  static int notOffered();
};
