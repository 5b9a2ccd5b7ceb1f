// A stand-in GSS-API library for the Kerberos services' tests: the ten
// entry points the services bind, answering from a script the test sets
// through fake_gss_script and recording what they were given.
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

// Answers GSS-API calls from file-level state. fake_gss_script loads a list of major statuses,
// gss_init_sec_context steps through it, and the getters report the flags and names that the calls
// left behind. Loading a script also clears those records, so a test reads them before it loads
// the next one. Names, contexts and output buffers are malloc blocks, freed by the matching delete
// or release call. Nothing locks the state, so two tests cannot share it at the same time.
struct Buffer {
  size_t length;
  void* value;
};

uint32_t script[8];
int scriptCount = 0;
int scriptAt = 0;
uint32_t minorStatus = 0;
uint32_t grantedFlags = 0;
uint32_t requestedFlags = 0;
int importsWithType = 0;
int importsWithoutType = 0;
char lastName[256];

// Allocates at least one byte, so an empty result still has a block for gss_release_buffer to
// free, while length keeps the true size.
void give(Buffer* out, const void* bytes, size_t n) {
  out->value = std::malloc(n == 0 ? 1 : n);
  if (n != 0) std::memcpy(out->value, bytes, n);
  out->length = n;
}

}  // namespace

// The statuses gss_init_sec_context returns in turn (the last one repeats),
// the minor status and the flags it reports as granted.
extern "C" void fake_gss_script(const uint32_t* majors, int count, uint32_t minor, uint32_t granted) {
  // The array has eight slots, so a count of 10 keeps only the first eight statuses.
  scriptCount = count < 8 ? count : 8;
  std::memcpy(script, majors, sizeof(uint32_t) * static_cast<size_t>(scriptCount));
  scriptAt = 0;
  minorStatus = minor;
  grantedFlags = granted;
  importsWithType = importsWithoutType = 0;
  requestedFlags = 0;
  lastName[0] = 0;
}

extern "C" uint32_t fake_gss_requested_flags() { return requestedFlags; }
extern "C" int fake_gss_imports(int withType) { return withType ? importsWithType : importsWithoutType; }
extern "C" const char* fake_gss_last_name() { return lastName; }

extern "C" uint32_t gss_import_name(uint32_t* minor, Buffer* name, void* type, void** out) {
  *minor = 0;
  (type != nullptr ? importsWithType : importsWithoutType)++;
  // One byte is kept for the terminator: a 300-byte name is recorded as its first 255 bytes.
  size_t n = name->length < sizeof lastName - 1 ? name->length : sizeof lastName - 1;
  std::memcpy(lastName, name->value, n);
  lastName[n] = 0;
  *out = std::malloc(1);
  return 0;
}

extern "C" uint32_t gss_acquire_cred(uint32_t* minor, void*, uint32_t, void*, int, void**, void**, uint32_t*) {
  *minor = 0;
  return 0;
}

extern "C" uint32_t gss_init_sec_context(uint32_t* minor, void*, void** context, void*, void*, uint32_t flags,
                                         uint32_t, void*, Buffer*, void**, Buffer* output, uint32_t* retFlags,
                                         uint32_t*) {
  requestedFlags = flags;
  // Past the end the index stays on the last entry: statuses {1, 0} give 1, 0, 0 and so on. An
  // empty script gives 0 each time.
  uint32_t major = scriptCount == 0 ? 0 : script[scriptAt < scriptCount ? scriptAt : scriptCount - 1];
  ++scriptAt;
  *minor = minorStatus;
  // Only the first step creates the context; later steps pass it back and keep the same block.
  if (*context == nullptr) *context = std::malloc(1);
  // 0 is complete and 1 is continue needed; on other statuses the output buffer stays as the
  // caller set it.
  if (major == 0 || major == 1) give(output, "token", 5);
  if (retFlags != nullptr) *retFlags = grantedFlags;
  return major;
}

extern "C" uint32_t gss_delete_sec_context(uint32_t* minor, void** context, Buffer*) {
  *minor = 0;
  std::free(*context);
  *context = nullptr;
  return 0;
}

extern "C" uint32_t gss_release_buffer(uint32_t* minor, Buffer* buffer) {
  *minor = 0;
  std::free(buffer->value);
  buffer->value = nullptr;
  buffer->length = 0;
  return 0;
}

extern "C" uint32_t gss_release_cred(uint32_t* minor, void**) {
  *minor = 0;
  return 0;
}

extern "C" uint32_t gss_release_name(uint32_t* minor, void** name) {
  *minor = 0;
  std::free(*name);
  *name = nullptr;
  return 0;
}

// Wrapping puts a 'W' in front; unwrapping takes the token as it is.
extern "C" uint32_t gss_wrap(uint32_t* minor, void*, int conf, uint32_t, Buffer* input, int* confState,
                             Buffer* output) {
  *minor = 0;
  // The extra byte holds the prefix, so "abc" becomes "Wabc" with length 4.
  output->value = std::malloc(input->length + 1);
  static_cast<char*>(output->value)[0] = 'W';
  std::memcpy(static_cast<char*>(output->value) + 1, input->value, input->length);
  output->length = input->length + 1;
  if (confState != nullptr) *confState = conf;
  return 0;
}

extern "C" uint32_t gss_unwrap(uint32_t* minor, void*, Buffer* input, Buffer* output, int* confState,
                               uint32_t* qop) {
  *minor = 0;
  give(output, input->value, input->length);
  if (confState != nullptr) *confState = 1;
  if (qop != nullptr) *qop = 0;
  return 0;
}

extern "C" uint32_t gss_wrap_size_limit(uint32_t* minor, void*, int, uint32_t, uint32_t, uint32_t* maxInput) {
  *minor = 0;
  *maxInput = 0;
  return 0;
}
