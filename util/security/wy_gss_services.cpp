/*
 * Authenticates to a Kerberos service through a GSS-API library that is loaded on first use.
 * Setting the service principal name stores it, binds the library and imports the name;
 * getSecurityToken then trades tokens with the server until the context is complete, and
 * hiveFinalHandShake can settle the security layer on that context. The mapper's wrappers run each
 * library call under one process-wide lock, and mapGSSReturn turns the statuses into posted
 * errors. The library's handles live in the WyGSServices object and go back through the same
 * mapper.
 */
#include "util/security/wy_gss_services.h"

#include "util/text/unicode_port.h"

#include <cstring>

#include "util/base/ram_alloc.h"
#include "util/base/wy_convert.h"
#include "util/base/wy_error.h"
#include "util/base/wy_thread.h"

namespace {

// Every GSS-API call of the process, one at a time: the library's state is
// not trusted to be thread-safe.
struct GSSLockSection : WyCriticalSection {
  // Initialising in the constructor makes the static object below usable as a lock without a
  // separate set-up call.
  GSSLockSection() { init(0, wyCritNormal); }
};
GSSLockSection GSSLock;

// The slots index the bound entry points, and kGssSlots, being last, is their count for kGssTable.
// A new entry goes before it and needs its own row in kGssEntries.
enum GssSlot : ulong {
  kImportName, kAcquireCred, kInitSecContext, kDeleteSecContext, kReleaseBuffer,
  kReleaseCred, kReleaseName, kWrap, kUnwrap, kWrapSizeLimit, kGssSlots
};

const EntryPointName kGssEntries[] = {
    {"gss_import_name", kImportName},         {"gss_acquire_cred", kAcquireCred},
    {"gss_init_sec_context", kInitSecContext}, {"gss_delete_sec_context", kDeleteSecContext},
    {"gss_release_buffer", kReleaseBuffer},   {"gss_release_cred", kReleaseCred},
    {"gss_release_name", kReleaseName},       {"gss_wrap", kWrap},
    {"gss_unwrap", kUnwrap},                  {"gss_wrap_size_limit", kWrapSizeLimit},
};
const EntryTable kGssTable = {kGssEntries, kGssSlots};

// The Kerberos 5 principal-name type 1.2.840.113554.1.2.2.1.
uchar kKrb5NameType[10] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x12, 0x01, 0x02, 0x02, 0x01};

// MIT Kerberos' error table base (ERROR_TABLE_BASE_krb5) as an unsigned
// minor status.
constexpr WyGssStatus kKrb5TableBase = 0x96C73A00u;

// UTF-16 to a new NUL-terminated UTF-8 text; null after the error.
char* toUtf8(const ushort* text) {
  const auto* units = reinterpret_cast<const UChar*>(text);
  UErrorCode status = U_ZERO_ERROR;
  int32_t needed = 0;
  u_strToUTF8(nullptr, 0, &needed, units, -1, &status);
  // The first pass has no buffer and only measures, so an overflow status is the expected outcome
  // and other failures are real ones.
  if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) {
    *addError(kWyErrConversion) << "UTF-16 to UTF-8";
    return nullptr;
  }
  // The measured length leaves out the NUL, hence the extra byte: a single U+00E9 needs 2 bytes
  // and gets 3. The caller frees the result with ramFreeC.
  auto* out = static_cast<char*>(ramAllocC(needed + 1));
  if (out == nullptr) return nullptr;
  // ICU functions return at once when handed a failure status, so the overflow from the measuring
  // pass has to be cleared.
  status = U_ZERO_ERROR;
  u_strToUTF8(out, needed + 1, &needed, units, -1, &status);
  if (U_FAILURE(status)) {
    ramFreeC(out);
    *addError(kWyErrConversion) << "UTF-16 to UTF-8";
    return nullptr;
  }
  return out;
}

}  // namespace

// ---- the binding ----

int WyGSSCallMapper::initialize(const uchar* libraryPath) {
  const char* name = libraryPath != nullptr ? reinterpret_cast<const char*>(libraryPath) : kDefaultGSSLibName;
  // A relative path would let a planted file in the working directory (or
  // wherever the process happens to stand) run as the GSS-API library.
  if (name[0] != '/' && std::strcmp(name, kDefaultGSSLibName) != 0) {
    *addError(kWyErrLibraryLoad) << name;
    return 1;
  }
  return UtlLibCallMapper::initialize(name, &kGssTable);
}

// Forms the whole body of a wrapper. The lock is a local, so it is held until the library call in
// the return expression has finished. The function type given must match the C signature of the
// slot's entry point, because the pointer is called through it as it stands.
#define GSS_CALL(slot, type, ...)       \
  WyCritLock lock(GSSLock);             \
  return entry<type>(slot)(__VA_ARGS__)

WyGssStatus WyGSSCallMapper::gss_import_name(WyGssStatus* minor, WyGssBuffer* name, WyGssOid* type,
                                             WyGssName* out) {
  GSS_CALL(kImportName, WyGssStatus (*)(WyGssStatus*, WyGssBuffer*, WyGssOid*, WyGssName*), minor, name, type, out);
}
WyGssStatus WyGSSCallMapper::gss_acquire_cred(WyGssStatus* minor, WyGssName name, WyGssStatus time, void* mechs,
                                              int usage, WyGssCredential* out, void** actualMechs,
                                              WyGssStatus* timeRec) {
  GSS_CALL(kAcquireCred,
           WyGssStatus (*)(WyGssStatus*, WyGssName, WyGssStatus, void*, int, WyGssCredential*, void**, WyGssStatus*),
           minor, name, time, mechs, usage, out, actualMechs, timeRec);
}
WyGssStatus WyGSSCallMapper::gss_init_sec_context(WyGssStatus* minor, WyGssCredential cred, WyGssContext* context,
                                                  WyGssName target, WyGssOid* mech, WyGssStatus flags,
                                                  WyGssStatus time, void* bindings, WyGssBuffer* input,
                                                  WyGssOid** actualMech, WyGssBuffer* output, WyGssStatus* retFlags,
                                                  WyGssStatus* timeRec) {
  GSS_CALL(kInitSecContext,
           WyGssStatus (*)(WyGssStatus*, WyGssCredential, WyGssContext*, WyGssName, WyGssOid*, WyGssStatus,
                           WyGssStatus, void*, WyGssBuffer*, WyGssOid**, WyGssBuffer*, WyGssStatus*, WyGssStatus*),
           minor, cred, context, target, mech, flags, time, bindings, input, actualMech, output, retFlags, timeRec);
}
WyGssStatus WyGSSCallMapper::gss_delete_sec_context(WyGssStatus* minor, WyGssContext* context, WyGssBuffer* output) {
  GSS_CALL(kDeleteSecContext, WyGssStatus (*)(WyGssStatus*, WyGssContext*, WyGssBuffer*), minor, context, output);
}
WyGssStatus WyGSSCallMapper::gss_release_buffer(WyGssStatus* minor, WyGssBuffer* buffer) {
  GSS_CALL(kReleaseBuffer, WyGssStatus (*)(WyGssStatus*, WyGssBuffer*), minor, buffer);
}
WyGssStatus WyGSSCallMapper::gss_release_cred(WyGssStatus* minor, WyGssCredential* cred) {
  GSS_CALL(kReleaseCred, WyGssStatus (*)(WyGssStatus*, WyGssCredential*), minor, cred);
}
WyGssStatus WyGSSCallMapper::gss_release_name(WyGssStatus* minor, WyGssName* name) {
  GSS_CALL(kReleaseName, WyGssStatus (*)(WyGssStatus*, WyGssName*), minor, name);
}
WyGssStatus WyGSSCallMapper::gss_wrap(WyGssStatus* minor, WyGssContext context, int conf, WyGssStatus qop,
                                      WyGssBuffer* input, int* confState, WyGssBuffer* output) {
  GSS_CALL(kWrap, WyGssStatus (*)(WyGssStatus*, WyGssContext, int, WyGssStatus, WyGssBuffer*, int*, WyGssBuffer*),
           minor, context, conf, qop, input, confState, output);
}
WyGssStatus WyGSSCallMapper::gss_unwrap(WyGssStatus* minor, WyGssContext context, WyGssBuffer* input,
                                        WyGssBuffer* output, int* confState, WyGssStatus* qop) {
  GSS_CALL(kUnwrap, WyGssStatus (*)(WyGssStatus*, WyGssContext, WyGssBuffer*, WyGssBuffer*, int*, WyGssStatus*),
           minor, context, input, output, confState, qop);
}
WyGssStatus WyGSSCallMapper::gss_wrap_size_limit(WyGssStatus* minor, WyGssContext context, int conf,
                                                 WyGssStatus qop, WyGssStatus outSize, WyGssStatus* maxInput) {
  GSS_CALL(kWrapSizeLimit, WyGssStatus (*)(WyGssStatus*, WyGssContext, int, WyGssStatus, WyGssStatus, WyGssStatus*),
           minor, context, conf, qop, outSize, maxInput);
}

#undef GSS_CALL

// ---- the services ----

WyGSServices::WyGSServices(const ushort* gssLibrary) {
  // The name type refers to the static array above and is not owned, so the destructor leaves it
  // alone.
  nameType.length = sizeof kKrb5NameType;
  nameType.elements = kKrb5NameType;
  requestFlags = kGssFlagMutual | kGssFlagSequence;
  // Only records the path; the library is loaded when a service principal name is first set.
  setGSSClient(gssLibrary);
}

WyGSServices::~WyGSServices() {
  WyGssStatus minor = 0;
  // Handles and the token buffer belong to the library that made them, so they are released
  // through the mapper while it is still bound. The two texts below come from ramAllocC and are
  // freed whether or not a library was ever bound.
  if (mapper.isBound()) {
    if (context != nullptr) mapper.gss_delete_sec_context(&minor, &context, nullptr);
    if (credential != nullptr) mapper.gss_release_cred(&minor, &credential);
    if (outputToken.value != nullptr) mapper.gss_release_buffer(&minor, &outputToken);
    if (targetName != nullptr) mapper.gss_release_name(&minor, &targetName);
  }
  ramFreeC(servicePrincipal.value);
  ramFreeC(libraryPath);
}

void WyGSServices::setGSSClient(const ushort* path) {
  if (path == nullptr) return;
  char* copy = toUtf8(path);
  // The old path is dropped only once the new copy exists, so a failed conversion keeps the
  // previous setting. A new path has no effect after the mapper is bound, since
  // setServicePrincipalName does not bind a second time.
  if (copy == nullptr) return;
  ramFreeC(libraryPath);
  libraryPath = copy;
}

void WyGSServices::setSecurityLayerWanted(int wanted) {
  // Starts from the base flags each time, so a call with 0 withdraws an earlier request: the
  // result is 10, or 58 with integrity and confidentiality. The flags are read at the next
  // gss_init_sec_context call.
  requestFlags = kGssFlagMutual | kGssFlagSequence;
  if (wanted) requestFlags |= kGssFlagIntegrity | kGssFlagConfidentiality;
}

int WyGSServices::storeName(const uchar* utf8, ulong length) {
  // ramAllocC takes an int, so the length plus one spare byte must fit in 31 bits.
  if (length + 1 > 0x7fffffff) {
    ramAddMemoryError();
    return 1;
  }
  auto* copy = static_cast<char*>(ramAllocC(static_cast<int>(length + 1)));
  if (copy == nullptr) return 1;
  std::memcpy(copy, utf8, length);
  // The previous name is freed only after the new copy is made, so a failed allocation leaves it
  // in place. The stored length excludes the spare byte.
  ramFreeC(servicePrincipal.value);
  servicePrincipal.value = copy;
  servicePrincipal.length = length;
  return 0;
}

// Builds targetName from the stored servicePrincipal, so storeName must have succeeded first. An
// earlier target is released beforehand, or its handle would be lost. A null type leaves the
// choice of name type to the library.
int WyGSServices::importName(WyGssOid* type) {
  WyGssStatus minor = 0;
  if (targetName != nullptr) {
    WyGssStatus major = mapper.gss_release_name(&minor, &targetName);
    if (mapGSSReturn(major, minor) != 0) return 1;
    targetName = nullptr;
  }
  WyGssStatus major = mapper.gss_import_name(&minor, &servicePrincipal, type, &targetName);
  return mapGSSReturn(major, minor);
}

int WyGSServices::setServicePrincipalName(const ushort* name) {
  if (name == nullptr) {
    addError(kWyErrGssNoName);
    return 1;
  }
  char* utf8 = toUtf8(name);
  if (utf8 == nullptr) return 1;
  int rc = setServicePrincipalName(reinterpret_cast<const uchar*>(utf8));
  // storeName has made its own copy by now, so the converted text can go whatever the result was.
  ramFreeC(utf8);
  return rc;
}

int WyGSServices::setServicePrincipalName(const uchar* name) {
  if (name == nullptr) {
    addError(kWyErrGssNoName);
    return 1;
  }
  if (storeName(name, std::strlen(reinterpret_cast<const char*>(name))) != 0) return 1;
  // Binding happens once per object; later names reuse the library already loaded. It must come
  // before importName, which calls into the library.
  if (!mapper.isBound() && mapper.initialize(reinterpret_cast<const uchar*>(libraryPath)) != 0) return 1;
  return importName(&nameType);
}

// Performs one step of the context exchange. The first call passes no input; each later one passes
// the server's answer, and context carries the state between them. The caller repeats this while
// continueNeeded comes back as 1.
int WyGSServices::getSecurityToken(const uchar* input, uint64_t inputLength, uchar* output, uint64_t outputCapacity,
                                   uint64_t* outputLength, int32_t* continueNeeded) {
  if (targetName == nullptr) {
    addError(kWyErrGssNoName);
    return 1;
  }
  WyGssBuffer in;
  if (input != nullptr && inputLength != 0) {
    in.value = const_cast<uchar*>(input);
    in.length = inputLength;
  }
  WyGssStatus minor = 0, major = 0, granted = 0;
  // The token of the previous step is the library's memory and stays allocated until this point,
  // so it is released before the buffer is cleared for reuse.
  if (outputToken.value != nullptr) mapper.gss_release_buffer(&minor, &outputToken);
  outputToken = WyGssBuffer{};
  // At most two attempts: a bad name type on the first re-imports the same name without a type and
  // tries again, and the second result is final, which keeps the loop from running on.
  for (int attempt = 0;; ++attempt) {
    major = mapper.gss_init_sec_context(&minor, credential, &context, targetName, nullptr, requestFlags, 0,
                                        nullptr, &in, nullptr, &outputToken, &granted, nullptr);
    if (major != kGssBadNameType || attempt > 0) break;
    // The mechanism may want its own default name type.
    if (importName(nullptr) != 0) return 1;
  }
  // A status of kGssContinueNeeded with a zero minor passes as success here, so the intermediate
  // steps go on to deliver their token.
  if (mapGSSReturn(major, minor) != 0) return 1;
  if (outputLength != nullptr) *outputLength = 0;
  if (outputToken.length != 0) {
    // A token that does not fit is refused whole rather than cut short, and outputLength stays 0.
    if (outputToken.length > outputCapacity || output == nullptr) {
      addError(kWyErrGssTokenTooLong);
      return 1;
    }
    std::memcpy(output, outputToken.value, outputToken.length);
    if (outputLength != nullptr) *outputLength = outputToken.length;
  }
  // A finished context that never proved the server's identity is refused:
  // the token may have come from anyone.
  if (major == kGssComplete && (granted & kGssFlagMutual) == 0) {
    addError(kWyErrGssNoMutual);
    return 1;
  }
  // 1 asks the caller to send the token and come back with the server's reply; 0 means the context
  // is complete.
  if (continueNeeded != nullptr) *continueNeeded = major == kGssContinueNeeded ? 1 : 0;
  return 0;
}

// Answers the server's wrapped four-byte offer of security layers with a wrapped choice of one. It
// needs the context that getSecurityToken built.
int WyGSServices::hiveFinalHandShake(const uchar* input, uint64_t inputLength, uchar* output,
                                     uint64_t outputCapacity, uint64_t* outputLength) {
  if (context == nullptr) {
    // Gives the number mapGSSReturn would post for routine error 8: 2743 + 7 = 2750.
    addError(kWyErrGssRoutineFirst + 7);  // no context
    return 1;
  }
  // The four-byte reply is put together in output before it is wrapped, so that much room is
  // needed whatever the size of the final token.
  if (output == nullptr || outputCapacity < 4) {
    addError(kWyErrGssTokenTooLong);
    return 1;
  }
  WyGssStatus minor = 0;
  WyGssBuffer wrapped{input != nullptr ? inputLength : 0, const_cast<uchar*>(input)};
  WyGssBuffer plain;
  int confState = 0;
  WyGssStatus qop = 0;
  WyGssStatus major = mapper.gss_unwrap(&minor, context, &wrapped, &plain, &confState, &qop);
  if (mapGSSReturn(major, minor) != 0) return 1;
  if (plain.length != 4 || plain.value == nullptr) {
    // gss_unwrap allocated this buffer, so it has to be released on the error path as well.
    if (plain.value != nullptr) mapper.gss_release_buffer(&minor, &plain);
    addError(kWyErrGssRoutineFirst + 8);  // defective token
    return 1;
  }
  uchar offer[4];
  std::memcpy(offer, plain.value, 4);
  mapper.gss_release_buffer(&minor, &plain);
  // Picks the highest layer offered: bit 4 is confidentiality, 2 integrity, and 1 no layer. The
  // other three bytes, the maximum message size, are returned unchanged, so an offer of 07 00 10
  // 00 is answered with 04 00 10 00.
  output[0] = (offer[0] & 4) ? 4 : (offer[0] & 2) ? 2 : 1;
  output[1] = offer[1];
  output[2] = offer[2];
  output[3] = offer[3];
  WyGssBuffer reply{4, output};
  WyGssBuffer sealed;
  // The reply is wrapped with the confidentiality state and quality of protection that the
  // server's own message had. The sealed result is a separate library buffer, so it can later be
  // copied over output, where the plain reply lies.
  major = mapper.gss_wrap(&minor, context, confState, qop, &reply, &confState, &sealed);
  if (mapGSSReturn(major, minor) != 0) return 1;
  if (sealed.length > outputCapacity) {
    mapper.gss_release_buffer(&minor, &sealed);
    addError(kWyErrGssTokenTooLong);
    return 1;
  }
  std::memcpy(output, sealed.value, sealed.length);
  if (outputLength != nullptr) *outputLength = sealed.length;
  mapper.gss_release_buffer(&minor, &sealed);
  return 0;
}

// A major status packs a calling error in its top byte, a routine error in the next, and
// supplementary bits in the low half. One status may post several errors: 0x000D0000 has routine
// error 13 and posts 2755, followed by an error for a minor status that is not zero.
int WyGSServices::mapGSSReturn(WyGssStatus major, WyGssStatus minor) {
  if (major == 0) return 0;
  WyGssStatus calling = major >> 24;
  WyGssStatus routine = (major >> 16) & 0xff;
  // Calling errors 1 to 3 map to 2740 to 2742; higher ones are posted with their number.
  if (calling >= 1 && calling <= 3) {
    addError(static_cast<ushort>(kWyErrGssCallingRead + calling - 1));
  } else if (calling != 0) {
    *addError(kWyErrGssCallingOther) << static_cast<ulong>(calling);
  }
  // Routine errors 1 to 18 map to 2743 to 2760. A higher one is posted together with the minor
  // status and returns at once, so the minor is not reported twice.
  if (routine >= 1 && routine <= 18) {
    addError(static_cast<ushort>(kWyErrGssRoutineFirst + routine - 1));
  } else if (routine != 0) {
    *addError(kWyErrGssRoutineOther) << static_cast<ulong>(routine) << static_cast<ulong>(minor);
    return 1;
  }
  // Only supplementary bits remain, as with kGssContinueNeeded, and without a minor status they
  // count as success.
  if (routine == 0 && calling == 0 && minor == 0) return 0;
  if (minor == 0) return 1;
  // The subtraction is unsigned and wraps for a minor below the base, so k has meaning only
  // together with the comparison on the next line. For example, 0x96C73A07 gives k = 7 and message
  // 7607.
  WyGssStatus k = minor - kKrb5TableBase;
  if (minor >= kKrb5TableBase && k >= 1 && k <= 239) {
    ushort text[1024];
    winGetString(text, static_cast<ushort>(7600 + k));
    // An empty text, or one that starts with a digit, is not used as a message; the minor status
    // is then posted as a plain number below.
    if (text[0] != 0 && (text[0] < '0' || text[0] > '9')) {
      *addError(kWyErrGssKerberos) << text;
      return 1;
    }
  }
  *addError(kWyErrGssMinor) << static_cast<ulong>(minor);
  return 1;
}
