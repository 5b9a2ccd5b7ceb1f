// Kerberos authentication through a GSS-API library bound at run time (MIT
// Kerberos by default), with the security-layer negotiation of the SASL
// GSSAPI mechanism (RFC 4752). Every GSS-API call of the process runs under
// one lock. The library is loaded only from an absolute path or by the
// system's default name, never from a relative path.
#pragma once

#include <cstddef>
#include <cstdint>

#include "util/base/wy_types.h"
#include "util/security/call_mapper.h"
#include "util/security/wy_security_services.h"

// The C bindings' types (RFC 2744), declared here so that the library is
// never linked: only their layout matters.
using WyGssStatus = std::uint32_t;
struct WyGssBuffer {
  std::size_t length = 0;
  void* value = nullptr;
};
struct WyGssOid {
  std::uint32_t length = 0;
  void* elements = nullptr;
};
struct WyGssNameOpaque;
struct WyGssContextOpaque;
struct WyGssCredentialOpaque;
using WyGssName = WyGssNameOpaque*;
using WyGssContext = WyGssContextOpaque*;
using WyGssCredential = WyGssCredentialOpaque*;

enum : WyGssStatus {
  kGssComplete = 0,
  kGssContinueNeeded = 1,
  kGssBadNameType = 3u << 16,
  kGssFlagDelegation = 1,
  kGssFlagMutual = 2,
  kGssFlagSequence = 8,
  kGssFlagConfidentiality = 16,
  kGssFlagIntegrity = 32,
};

// The library's file name when none is given.
inline constexpr const char* kDefaultGSSLibName = "libgssapi_krb5.so";

enum : ushort {
  kWyErrGssCallingRead = 2740,
  kWyErrGssRoutineFirst = 2743,  // routine error n is 2742 + n
  kWyErrGssCallingOther = 2761,
  kWyErrGssRoutineOther = 2762,
  kWyErrGssKerberos = 2763,
  kWyErrGssMinor = 2764,
  kWyErrGssNoMutual = 2765,
  kWyErrGssTokenTooLong = 2766,
  kWyErrGssNoName = 2767,
};

class WyGSSCallMapper : public UtlLibCallMapper {
 public:
  // Binds the ten entry points of libraryPath (null: the default name). A
  // path that is neither absolute nor the default name is refused (2733).
  int initialize(const uchar* libraryPath);
  using UtlLibCallMapper::initialize;

  WyGssStatus gss_import_name(WyGssStatus* minor, WyGssBuffer* name, WyGssOid* type, WyGssName* out);
  WyGssStatus gss_acquire_cred(WyGssStatus* minor, WyGssName name, WyGssStatus time, void* mechs, int usage,
                               WyGssCredential* out, void** actualMechs, WyGssStatus* timeRec);
  WyGssStatus gss_init_sec_context(WyGssStatus* minor, WyGssCredential cred, WyGssContext* context,
                                   WyGssName target, WyGssOid* mech, WyGssStatus flags, WyGssStatus time,
                                   void* bindings, WyGssBuffer* input, WyGssOid** actualMech, WyGssBuffer* output,
                                   WyGssStatus* retFlags, WyGssStatus* timeRec);
  WyGssStatus gss_delete_sec_context(WyGssStatus* minor, WyGssContext* context, WyGssBuffer* output);
  WyGssStatus gss_release_buffer(WyGssStatus* minor, WyGssBuffer* buffer);
  WyGssStatus gss_release_cred(WyGssStatus* minor, WyGssCredential* cred);
  WyGssStatus gss_release_name(WyGssStatus* minor, WyGssName* name);
  WyGssStatus gss_wrap(WyGssStatus* minor, WyGssContext context, int conf, WyGssStatus qop, WyGssBuffer* input,
                       int* confState, WyGssBuffer* output);
  WyGssStatus gss_unwrap(WyGssStatus* minor, WyGssContext context, WyGssBuffer* input, WyGssBuffer* output,
                         int* confState, WyGssStatus* qop);
  WyGssStatus gss_wrap_size_limit(WyGssStatus* minor, WyGssContext context, int conf, WyGssStatus qop,
                                  WyGssStatus outSize, WyGssStatus* maxInput);
};

class WyGSServices : public WySecurityServices {
 public:
  // gssLibrary null: the default library.
  explicit WyGSServices(const ushort* gssLibrary);
  ~WyGSServices() override;
  WyGSServices(const WyGSServices&) = delete;
  WyGSServices& operator=(const WyGSServices&) = delete;

  // Replaces the library path unless path is null.
  void setGSSClient(const ushort* path);
  // Asks for integrity and confidentiality as well, for a later security
  // layer (hiveFinalHandShake).
  void setSecurityLayerWanted(int wanted);

  // The name is kept as UTF-8; the 8-bit form takes UTF-8 as it is.
  int setServicePrincipalName(const ushort* name) override;
  int setServicePrincipalName(const uchar* name) override;
  int getSecurityToken(const uchar* input, uint64_t inputLength, uchar* output, uint64_t outputCapacity,
                       uint64_t* outputLength, int32_t* continueNeeded) override;
  int hiveFinalHandShake(const uchar* input, uint64_t inputLength, uchar* output, uint64_t outputCapacity,
                         uint64_t* outputLength) override;

  // 0 for success (complete, or a supplementary status alone); else the
  // errors for the status are posted and 1 returned.
  static int mapGSSReturn(WyGssStatus major, WyGssStatus minor);

  WyGssCredential credential = nullptr;
  WyGssName targetName = nullptr;
  WyGssContext context = nullptr;
  WyGssBuffer outputToken;
  WyGssOid nameType;
  WyGSSCallMapper mapper;
  char* libraryPath = nullptr;   // owned, UTF-8
  WyGssBuffer servicePrincipal;  // owned UTF-8 text
  WyGssStatus requestFlags = 0;

 private:
  int storeName(const uchar* utf8, ulong length);
  int importName(WyGssOid* type);
};
