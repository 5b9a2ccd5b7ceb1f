// The NTLM challenge parser on every byte sequence a server could send, and
// an AUTHENTICATE computation over what it accepted (the target information
// goes into the NTLMv2 response).
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "util/base/wy_error.h"
#include "util/security/ntlm_messages.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  WyErrorList errors(nullptr, 1);
  WyErrorKeeper::setErrorList(&errors);
  {
    NTLMChallengeMessage challenge;
    if (challenge.parseBytes(data, static_cast<uint32_t>(size)) == 0) {
      static const char16_t kUser[] = u"user", kPassword[] = u"password";
      WyMemoryBuffer user, password;
      user.len(4);
      std::memcpy(user.buffer, kUser, 8);
      password.len(8);
      std::memcpy(password.buffer, kPassword, 16);
      NTLMAuthenticateMessage auth;
      if (auth.initialize(&user, &password, nullptr, 0, nullptr, 0, 1) == 0 &&
          auth.setChallengeMessage(&challenge) == 0 && auth.computeNTLMResponse() == 0) {
        static uint8_t out[70000];
        uint64_t n = 0;
        auth.getBytes(out, sizeof out, &n);
      }
    }
  }
  WyErrorKeeper::giveUpErrorList();
  return 0;
}
