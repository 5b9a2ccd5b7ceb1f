/*
 * Builds the client's two NTLM messages, NEGOTIATE and AUTHENTICATE, and parses the server's
 * CHALLENGE that comes between them. An output stream grows a little-endian buffer for what is
 * sent, and an input stream walks the received bytes with a bounds check before each read. For the
 * last message the order is initialize, setChallengeMessage with a parsed challenge,
 * computeNTLMResponse, then getBytes, as the later steps use the keys, flags and responses that
 * the earlier ones leave in the object. Methods that can fail return 0 for success and 1 for
 * failure.
 */
#include "util/security/ntlm_messages.h"

#include "util/text/unicode_port.h"

#include <cstring>

#include "util/base/os_layer_authn.h"
#include "util/base/os_layer_secure.h"
#include "util/base/ram_alloc.h"
#include "util/base/wy_error.h"

namespace {

const char kSignature[8] = {'N', 'T', 'L', 'M', 'S', 'S', 'P', 0};

int pastEnd() {
  addError(kWyErrNtlmPastEnd);
  return 1;
}

int fail(ushort number) {
  addError(number);
  return 1;
}

uchar* allocBytes(uint64_t n) {
  // ramAllocC takes an int, so a larger size is reported as out of memory here instead of being
  // cut by the cast.
  if (n > 0x7fffffff) {
    ramAddMemoryError();
    return nullptr;
  }
  return static_cast<uchar*>(ramAllocC(static_cast<int>(n)));
}

// A copy of units UTF-16 units, upper-cased when upper is set (unchanged
// where ICU cannot); null after the out-of-memory report.
ushort* copyText(const ushort* text, int16_t units, int upper) {
  // The extra unit keeps the request above zero bytes for an empty text, so null can mean failure
  // alone.
  auto* out = reinterpret_cast<ushort*>(allocBytes(2 * static_cast<uint64_t>(units) + 2));
  if (out == nullptr) return nullptr;
  if (units > 0) std::memcpy(out, text, 2 * static_cast<size_t>(units));
  if (upper && units > 0) {
    UErrorCode status = U_ZERO_ERROR;
    auto* cased = reinterpret_cast<UChar*>(allocBytes(2 * static_cast<uint64_t>(units) + 2));
    if (cased == nullptr) {
      ramFreeC(out);
      return nullptr;
    }
    // The result goes to a second buffer so that out keeps the plain copy if ICU fails or the
    // length changes. A German sharp s becomes two letters, for example: six units would need
    // seven, and the text then stays as it was.
    int32_t n = u_strToUpper(cased, units, reinterpret_cast<const UChar*>(text), units, "", &status);
    // Upper-casing that changes the length would break the field lengths.
    if (U_SUCCESS(status) && n == units) std::memcpy(out, cased, 2 * static_cast<size_t>(units));
    ramFreeC(cased);
  }
  return out;
}

// Fresh random bytes; 1 after the error when the system cannot give them.
int randomBytes(uchar* out, ulong n) {
  if (bosRandomBytes(out, n) == 0) return 0;
  *addError(kWyErrGeneral) << "the system's random generator failed";
  return 1;
}

// n must not exceed the allocated size, since that many bytes are overwritten before the block is
// freed. Null is accepted, which lets cleanup code call this for buffers that were never obtained.
void wipeFree(void* p, uint64_t n) {
  if (p == nullptr) return;
  bosSecureZero(p, n);
  ramFreeC(p);
}

// The whole message into the caller's buffer: a buffer too small for it
// is an error, never a cut token.
int copyMessage(const NTLMByteArrayOutputStream& stream, uchar* target, uint64_t capacity, uint64_t* written) {
  // Cleared first, so a refused copy reports zero bytes.
  if (written != nullptr) *written = 0;
  // A null target passes just for an empty stream, where nothing is copied.
  if (stream.length > capacity || (target == nullptr && stream.length != 0)) return fail(kWyErrNtlmTokenTooLong);
  uint64_t n = stream.dumpBytes(target, capacity);
  if (written != nullptr) *written = n;
  return 0;
}

// Little-endian bytes of UTF-16 units.
void unitsToBytes(const ushort* units, uint64_t count, uchar* out) {
  for (uint64_t i = 0; i < count; ++i) {
    out[2 * i] = static_cast<uchar>(units[i] & 0xff);
    out[2 * i + 1] = static_cast<uchar>(units[i] >> 8);
  }
}

// The version field: major, minor, build, three reserved bytes and the
// revision 15.
int writeVersion(NTLMByteArrayOutputStream& stream, uchar major, uchar minor, uint16_t build) {
  // The results are or-ed together, so one failed write makes the whole field fail although the
  // later writes are still tried. The field takes 1 + 1 + 2 + 3 + 1 = 8 bytes, which the header
  // sizes in both getBytes methods count on.
  int rc = stream.writeByte(major);
  rc |= stream.writeByte(minor);
  rc |= stream.writeShort(build);
  for (int i = 0; i < 3; ++i) rc |= stream.writeByte(0);
  return rc | stream.writeByte(15);
}

struct FlagName {
  int bit;
  const char* name;
};
// The order of the rows, highest bit first, is the order of the names in the text.
const FlagName kFlagNames[] = {
    {31, "NEGOTIATE_56"},
    {30, "NEGOTIATE_KEY_EXCH"},
    {29, "NEGOTIATE_128"},
    {25, "NEGOTIATE_VERSION"},
    {23, "NEGOTIATE_TARGET_INFO"},
    {22, "REQUEST_NON_NT_SESSION_KEY"},
    {20, "NEGOTIATE_IDENTIFY"},
    {19, "NEGOTIATE_EXTENDED_SESSIONSECURITY"},
    {17, "TARGET_TYPE_SERVER"},
    {16, "TARGET_TYPE_DOMAIN"},
    {15, "NEGOTIATE_ALWAYS_SIGN"},
    {13, "NEGOTIATE_OEM_WORKSTATION_SUPPLIED"},
    {12, "NEGOTIATE_OEM_DOMAIN_SUPPLIED"},
    {11, "NEGOTIATE_ANONYMOUS"},
    {9, "NEGOTIATE_NTLM"},
    {7, "NEGOTIATE_LM_KEY"},
    {6, "NEGOTIATE_DATAGRAM"},
    {5, "NEGOTIATE_SEAL"},
    {4, "NEGOTIATE_SIGN"},
    {2, "REQUEST_TARGET"},
    {1, "NEGOTIATE_OEM"},
    {0, "NEGOTIATE_UNICODE"},
};

}  // namespace

// Each name is followed by a bar, the last one too: flags 3 gives
// "NEGOTIATE_OEM|NEGOTIATE_UNICODE|". Bits without a row in the table leave no trace in the text.
void concatNegotiateFlags(uint32_t flags, WyStringW* text) {
  for (const FlagName& f : kFlagNames) {
    if ((flags & (1u << f.bit)) == 0) continue;
    text->concat(reinterpret_cast<const uchar*>(f.name), std::strlen(f.name));
    text->concat(static_cast<ushort>('|'));
  }
}

// ---- output stream ----

NTLMByteArrayOutputStream::NTLMByteArrayOutputStream(uchar* given, uint32_t size)
    : buffer(given), capacity(given != nullptr ? size : 0) {}

// The stream owns its buffer, including one handed to the constructor, which must therefore come
// from the same allocator as ramFreeC. The full capacity is wiped, not just the written part.
NTLMByteArrayOutputStream::~NTLMByteArrayOutputStream() { wipeFree(buffer, capacity); }

// Allocates the new buffer before it gives up the old one, so a failed allocation leaves the old
// buffer in place. The minimum of 128 also keeps the capacity above zero, which the doubling in
// ensureRoom needs.
int NTLMByteArrayOutputStream::init(uint32_t size) {
  if (size < 128) size = 128;
  uchar* fresh = allocBytes(size);
  if (fresh == nullptr) return 1;
  wipeFree(buffer, capacity);
  buffer = fresh;
  capacity = size;
  length = 0;
  return 0;
}

// Starts a new message, reusing the buffer when it is large enough. The old bytes stay in it but
// no longer count, as length is back at zero.
int NTLMByteArrayOutputStream::reset(uint32_t size) {
  length = 0;
  if (buffer != nullptr && capacity >= size) return 0;
  return init(size);
}

// Makes room for a write at the current length by doubling the capacity: with 32768 bytes and
// 40000 wanted, it becomes 65536. The write methods call this before they touch the buffer, so a
// failed write adds nothing.
int NTLMByteArrayOutputStream::ensureRoom(uint64_t bytes) {
  // Doubling a capacity of zero would never reach the wanted size, so a stream without a buffer is
  // refused.
  if (capacity == 0 || buffer == nullptr) return fail(kWyErrNtlmPastEnd);
  uint64_t want = static_cast<uint64_t>(length) + bytes;
  if (want <= capacity) return 0;
  uint64_t grown = capacity;
  while (grown < want) grown *= 2;
  // The sum and the doubling run in 64 bits, so this test sees the true size before it is narrowed
  // to 32 bits.
  if (grown > 0x7fffffff) {
    ramAddMemoryError();
    return 1;
  }
  uchar* fresh = allocBytes(grown);
  if (fresh == nullptr) return 1;
  std::memcpy(fresh, buffer, length);
  // The old block is wiped before it is freed, because it may already hold responses or an
  // encrypted session key.
  wipeFree(buffer, capacity);
  buffer = fresh;
  capacity = static_cast<uint32_t>(grown);
  return 0;
}

int NTLMByteArrayOutputStream::writeByte(uchar value) {
  if (ensureRoom(1) != 0) return 1;
  buffer[length++] = value;
  return 0;
}

int NTLMByteArrayOutputStream::writeShort(uint16_t value) {
  if (ensureRoom(2) != 0) return 1;
  buffer[length++] = static_cast<uchar>(value);
  buffer[length++] = static_cast<uchar>(value >> 8);
  return 0;
}

int NTLMByteArrayOutputStream::writeInt(uint32_t value) {
  if (ensureRoom(4) != 0) return 1;
  for (int i = 0; i < 4; ++i) buffer[length++] = static_cast<uchar>(value >> (8 * i));
  return 0;
}

// The count is signed because the messages keep their lengths in 16 bits; a negative one is a
// length that did not fit and is refused.
int NTLMByteArrayOutputStream::writeBytes(const uchar* bytes, int16_t count) {
  if (count < 0) return fail(kWyErrNtlmPastEnd);
  if (count == 0) return 0;
  if (ensureRoom(static_cast<uint64_t>(count)) != 0) return 1;
  std::memcpy(buffer + length, bytes, static_cast<size_t>(count));
  length += static_cast<uint32_t>(count);
  return 0;
}

// The count is in UTF-16 units, and twice as many bytes are written.
int NTLMByteArrayOutputStream::writeChars(const ushort* units, int16_t count) {
  if (count < 0) return fail(kWyErrNtlmPastEnd);
  if (ensureRoom(2 * static_cast<uint64_t>(count)) != 0) return 1;
  unitsToBytes(units, static_cast<uint64_t>(count), buffer + length);
  length += 2 * static_cast<uint32_t>(count);
  return 0;
}

// Copies what fits and returns that number, cutting the message if the target is smaller.
// copyMessage compares the sizes first for that reason.
uint64_t NTLMByteArrayOutputStream::dumpBytes(uchar* target, uint64_t targetCapacity) const {
  uint64_t n = targetCapacity < length ? targetCapacity : length;
  if (n != 0) std::memcpy(target, buffer, n);
  return n;
}

// ---- input stream ----

NTLMByteArrayInputStream::~NTLMByteArrayInputStream() {
  if (ownsData) ramFreeC(data);
}

// Allocates the new block before releasing the old one, so the stream is unchanged when memory
// runs out. The data is then owned and freed by the stream.
int NTLMByteArrayInputStream::init(uint32_t bytes) {
  uchar* fresh = allocBytes(bytes);
  if (fresh == nullptr) return 1;
  if (ownsData) ramFreeC(data);
  data = fresh;
  capacity = size = bytes;
  position = 0;
  ownsData = 1;
  return 0;
}

// Borrows the bytes without copying them, so they must stay valid for as long as the stream is
// read.
void NTLMByteArrayInputStream::attach(const uchar* bytes, uint32_t length) {
  if (ownsData) ramFreeC(data);
  data = bytes;
  capacity = size = length;
  position = 0;
  ownsData = 0;
}

int NTLMByteArrayInputStream::need(uint64_t bytes) {
  // Comparing with the bytes left, not with position + bytes, cannot overflow. On failure the
  // position moves to the end, so further reads of one byte or more fail as well.
  if (position > size || bytes > static_cast<uint64_t>(size - position)) {
    position = size;
    return pastEnd();
  }
  return 0;
}

int NTLMByteArrayInputStream::readByte(uchar* value) {
  if (need(1) != 0) return 1;
  *value = data[position++];
  return 0;
}

int NTLMByteArrayInputStream::readShort(uint16_t* value) {
  if (need(2) != 0) return 1;
  *value = static_cast<uint16_t>(data[position] | (data[position + 1] << 8));
  position += 2;
  return 0;
}

int NTLMByteArrayInputStream::readInt(uint32_t* value) {
  if (need(4) != 0) return 1;
  uint32_t v = 0;
  // Starts with the highest byte: 78 56 34 12 in the stream gives 0x12345678.
  for (int i = 3; i >= 0; --i) v = (v << 8) | data[position + i];
  *value = v;
  position += 4;
  return 0;
}

int NTLMByteArrayInputStream::readBytes(uchar* target, int16_t count) {
  if (count < 0) return pastEnd();
  if (need(static_cast<uint64_t>(count)) != 0) return 1;
  if (count != 0) std::memcpy(target, data + position, static_cast<size_t>(count));
  position += static_cast<uint32_t>(count);
  return 0;
}

// Units are put together from single bytes, so neither the host's byte order nor the alignment of
// the data matters.
int NTLMByteArrayInputStream::readChars(ushort* target, int16_t units) {
  if (units < 0) return pastEnd();
  if (need(2 * static_cast<uint64_t>(units)) != 0) return 1;
  for (int16_t i = 0; i < units; ++i)
    target[i] = static_cast<ushort>(data[position + 2 * i] | (data[position + 2 * i + 1] << 8));
  position += 2 * static_cast<uint32_t>(units);
  return 0;
}

// A negative count moves back. A target past the end stops at the end without an error, while one
// before the start returns 1, leaves the position alone and posts nothing.
int NTLMByteArrayInputStream::skip(long count) {
  long target = static_cast<long>(position) + count;
  if (target < 0) return 1;
  position = target > static_cast<long>(size) ? size : static_cast<uint32_t>(target);
  return 0;
}

int NTLMByteArrayInputStream::setCurrentPosition(uint32_t where) {
  // A position equal to size is accepted, so an empty field may sit at the very end of a message.
  if (where > size) {
    position = size;
    return pastEnd();
  }
  position = where;
  return 0;
}

// ---- NEGOTIATE ----

NTLMNegotiateMessage::~NTLMNegotiateMessage() {
  ramFreeC(workstation);
  ramFreeC(domain);
}

// Stores upper-cased copies of both names, replacing earlier ones once both copies exist, so a
// failure leaves the object as it was. An empty name is allowed here, a null one is not.
int NTLMNegotiateMessage::initialize(const ushort* domainText, int16_t domainUnits, const ushort* workstationText,
                                     int16_t workstationUnits) {
  if (domainText == nullptr || domainUnits < 0) return fail(kWyErrNtlmNoDomain);
  if (workstationText == nullptr || workstationUnits < 0) return fail(kWyErrNtlmNoWorkstation);
  // Names longer than the message's counts carry are refused, not cut.
  if (uint64_t(domainUnits) > kNtlmMaxUserUnits || uint64_t(workstationUnits) > kNtlmMaxUserUnits)
    return fail(kWyErrNtlmPastEnd);
  ushort* d = copyText(domainText, domainUnits, 1);
  if (d == nullptr) return 1;
  ushort* w = copyText(workstationText, workstationUnits, 1);
  if (w == nullptr) {
    ramFreeC(d);
    return 1;
  }
  ramFreeC(domain);
  ramFreeC(workstation);
  domain = d;
  domainLength = domainUnits;
  workstation = w;
  workstationLength = workstationUnits;
  return 0;
}

// Writes a 40-byte header (8 signature, 4 type, 4 flags, two 8-byte name fields, 8 version) and
// then the names. Needs a successful initialize first, as the names come from there.
int NTLMNegotiateMessage::getBytes(uchar* target, uint64_t capacity, uint64_t* written) {
  // Twice the largest 16-bit signed count is 65534, which still fits an unsigned 16-bit length.
  const uint16_t domainBytes = static_cast<uint16_t>(2 * domainLength);
  const uint16_t workstationBytes = static_cast<uint16_t>(2 * workstationLength);
  if (stream.reset(32768) != 0) return 1;
  int rc = stream.writeBytes(reinterpret_cast<const uchar*>(kSignature), 8);
  rc |= stream.writeInt(static_cast<uint32_t>(messageType));
  rc |= stream.writeInt(negotiateFlags);
  // The length goes out twice, as the used and as the maximum length of the field.
  rc |= stream.writeShort(domainBytes);
  rc |= stream.writeShort(domainBytes);
  rc |= stream.writeInt(40);
  rc |= stream.writeShort(workstationBytes);
  rc |= stream.writeShort(workstationBytes);
  // The workstation name follows the domain name directly: a domain of four letters takes 8 bytes,
  // which puts the workstation at offset 48. The two writeChars calls below must keep this order.
  rc |= stream.writeInt(40u + domainBytes);
  rc |= writeVersion(stream, versionMajor, versionMinor, versionBuild);
  rc |= stream.writeChars(domain, domainLength);
  rc |= stream.writeChars(workstation, workstationLength);
  if (rc != 0) return 1;
  return copyMessage(stream, target, capacity, written);
}

// ---- CHALLENGE ----

NTLMChallengeMessage::~NTLMChallengeMessage() { clear(); }

// Frees what an earlier parse left and resets pointers and lengths, so one object can parse
// several challenges and the destructor can share the code.
void NTLMChallengeMessage::clear() {
  for (NTLMText* t : {&targetName, &nbComputerName, &nbDomainName, &dnsComputerName, &dnsDomainName, &dnsTreeName,
                      &msvAvTargetName}) {
    ramFreeC(t->units);
    *t = NTLMText{};
  }
  ramFreeC(msvAvChannelBindings);
  msvAvChannelBindings = nullptr;
  msvAvChannelBindingsLength = 0;
  ramFreeC(targetInfo);
  targetInfo = nullptr;
  targetInfoLength = 0;
  msvAvFlags = msvAvTimestampLow = msvAvTimestampHigh = 0;
}

int NTLMChallengeMessage::readText(NTLMText* text, uint16_t bytes) {
  // Half of any 16-bit length is at most 32767, so the signed count cannot become negative.
  int16_t units = static_cast<int16_t>(bytes / 2);
  // The bytes must be there before anything is allocated for them.
  if (need(2ull * units) != 0) return 1;
  auto* fresh = reinterpret_cast<ushort*>(allocBytes(2ull * units + 2));
  if (fresh == nullptr) return 1;
  if (stream.readChars(fresh, units) != 0) {
    ramFreeC(fresh);
    return 1;
  }
  // The earlier text is released after the new one has been read, so a repeated attribute replaces
  // the first and a failed read keeps it.
  ramFreeC(text->units);
  text->units = fresh;
  text->length = units;
  return 0;
}

// Reads the fixed 56-byte header, then the target name and target info that it points to by
// offsets from the start of the message. The texts are copied out of the caller's bytes. After a
// failure some fields may already be filled, so the object should be used just when this returns
// 0.
int NTLMChallengeMessage::parseBytes(const uchar* bytes, uint32_t length) {
  clear();
  stream.attach(bytes, length);
  int rc = stream.readBytes(signature, 8);
  if (rc != 0) return 1;
  if (std::memcmp(signature, kSignature, 7) != 0) return fail(kWyErrNtlmBadChallenge);
  uint32_t type = 0;
  if (stream.readInt(&type) != 0) return 1;
  messageType = static_cast<int32_t>(type);
  if (type != 2) return fail(kWyErrNtlmBadChallenge);
  uint16_t nameLength = 0, infoLength = 0, skip16 = 0;
  uint32_t nameOffset = 0, infoOffset = 0;
  uchar revision = 0, reserved[3];
  uchar reserved8[8];
  // The operands run from left to right and stop at the first failure, so their order is the
  // layout of the header. Each length is followed by a maximum length, which is read into skip16
  // merely to step over it.
  if (stream.readShort(&nameLength) || stream.readShort(&skip16) || stream.readInt(&nameOffset) ||
      stream.readInt(&negotiateFlags) || stream.readBytes(serverChallenge, 8) || stream.readBytes(reserved8, 8) ||
      stream.readShort(&infoLength) || stream.readShort(&skip16) || stream.readInt(&infoOffset) ||
      stream.readByte(&versionMajor) || stream.readByte(&versionMinor) || stream.readShort(&versionBuild) ||
      stream.readBytes(reserved, 3) || stream.readByte(&revision))
    return 1;
  // The version field is read whatever the flags say, and a revision other than 15 rejects the
  // message.
  if (revision != 15) return fail(kWyErrNtlmBadChallenge);
  targetNameLength = static_cast<int16_t>(nameLength);
  targetNameOffset = static_cast<int32_t>(nameOffset);
  targetInfoLength = static_cast<int16_t>(infoLength);
  targetInfoOffset = static_cast<int32_t>(infoOffset);
  if (stream.setCurrentPosition(nameOffset) != 0) return 1;
  // A length above 32767 turned negative in the 16-bit signed field: 32768 became -32768. It is
  // refused, since the copies below count in that type.
  if (targetNameLength < 0) return pastEnd();
  if (readText(&targetName, nameLength) != 0) return 1;
  // Without the target-info flag the parse ends here with success. targetInfo stays null even if
  // the header gave a length, so users must test the pointer as well.
  if ((negotiateFlags & kNtlmTargetInfo) == 0) return 0;
  if (targetInfoLength < 0) return pastEnd();
  if (stream.setCurrentPosition(infoOffset) != 0) return 1;
  if (need(infoLength) != 0) return 1;
  // The raw block is kept beside the parsed values because getTemp sends it back to the server
  // byte for byte. The extra byte keeps the request above zero for an empty block.
  targetInfo = allocBytes(infoLength + 1u);
  if (targetInfo == nullptr) return 1;
  if (stream.readBytes(targetInfo, targetInfoLength) != 0) return 1;
  // The copy moved the stream past the block, so it goes back to the start to read the pairs.
  if (stream.setCurrentPosition(infoOffset) != 0) return 1;
  return parseAttributeValuePairs();
}

// Same test as in the stream, made before memory is reserved so that a false length cannot cause a
// large allocation. The stream keeps position at or below size, so the subtraction cannot wrap.
int NTLMChallengeMessage::need(uint64_t bytes) {
  if (bytes > static_cast<uint64_t>(stream.size - stream.position)) {
    stream.position = stream.size;
    return pastEnd();
  }
  return 0;
}

// Walks pairs of id, length and value from the current position until id 0, whose length is read
// but not used. Running out of bytes before that id is an error.
int NTLMChallengeMessage::parseAttributeValuePairs() {
  for (;;) {
    uint16_t id = 0, length = 0;
    if (stream.readShort(&id) != 0 || stream.readShort(&length) != 0) return 1;
    switch (id) {
      case 0:
        return 0;
      case 1:
      case 2:
      case 3:
      case 4:
      case 5:
      case 9: {
        // The texts by id; 6 to 8 are read below.
        NTLMText* const texts[] = {&nbComputerName, &nbDomainName, &dnsComputerName, &dnsDomainName, &dnsTreeName,
                                   nullptr,         nullptr,       nullptr,          &msvAvTargetName};
        // The table starts at id 1, so id 9 picks entry 8. The null entries stand for ids 6 to 8,
        // which cannot reach this case.
        if (readText(texts[id - 1], length) != 0) return 1;
        break;
      }
      case 6:
        if (stream.readInt(&msvAvFlags) != 0) return 1;
        break;
      case 7:
        // The low half of the 64-bit time comes first in the stream.
        if (stream.readInt(&msvAvTimestampLow) != 0 || stream.readInt(&msvAvTimestampHigh) != 0) return 1;
        break;
      case 8:
        return fail(kWyErrNtlmSingleHost);
      case 10: {
        if (static_cast<int16_t>(length) < 0) return pastEnd();
        if (need(length) != 0) return 1;
        uchar* fresh = allocBytes(length + 1u);
        if (fresh == nullptr) return 1;
        // The result needs no test, because need has already confirmed that length bytes are there
        // and the sign was checked above.
        stream.readBytes(fresh, static_cast<int16_t>(length));
        ramFreeC(msvAvChannelBindings);
        msvAvChannelBindings = fresh;
        msvAvChannelBindingsLength = static_cast<int16_t>(length);
        break;
      }
      // An unknown id ends the parse with an error and is not skipped, so a new attribute needs a
      // case of its own.
      default:
        *addError(kWyErrNtlmAvId) << static_cast<ulong>(id);
        return 1;
    }
  }
}

// ---- AUTHENTICATE ----

NTLMAuthenticateMessage::NTLMAuthenticateMessage() = default;

// The responses and keys are overwritten, not just released. The challenge is not freed, since it
// belongs to the caller.
NTLMAuthenticateMessage::~NTLMAuthenticateMessage() {
  releaseResponses();
  ramFreeC(domain);
  ramFreeC(workstation);
  delete user;
  delete password;
  bosSecureZero(bufferKey, sizeof bufferKey);
  bosSecureZero(sessionBaseKey, sizeof sessionBaseKey);
  bosSecureZero(keyExchangeKey, sizeof keyExchangeKey);
  bosSecureZero(exportedSessionKey, sizeof exportedSessionKey);
  bosSecureZero(fixedKey, sizeof fixedKey);
}

// The stored lengths tell wipeFree how much to overwrite, so they must be set to the allocated
// sizes once the buffers are filled. Null pointers afterwards make getBytes refuse until new
// responses exist.
void NTLMAuthenticateMessage::releaseResponses() {
  wipeFree(lmResponse, static_cast<uint64_t>(lmResponseLength));
  wipeFree(ntResponse, static_cast<uint64_t>(ntResponseLength));
  lmResponse = ntResponse = nullptr;
  lmResponseLength = ntResponseLength = 0;
}

// Replaces the random inputs with given ones, so that a run can be repeated with the same result.
// The challenge (8 bytes) and the exported key (16 bytes) can be fixed separately; the time counts
// just when the challenge is given. Null goes back to random values.
void NTLMAuthenticateMessage::fixInputs(const uchar* clientChallengeBytes, uint64_t time, const uchar* exportedKey) {
  inputsFixed = clientChallengeBytes != nullptr;
  if (inputsFixed) std::memcpy(fixedChallenge, clientChallengeBytes, 8);
  fixedTime = time;
  fixedKeyGiven = exportedKey != nullptr;
  if (fixedKeyGiven) std::memcpy(fixedKey, exportedKey, 16);
}

int NTLMAuthenticateMessage::initialize(WyMemoryBuffer* userText, WyMemoryBuffer* passwordText,
                                        const ushort* domainText, int16_t domainUnits, const ushort* workstationText,
                                        int16_t workstationUnits, int32_t forceV2) {
  // The AES object is initialized to obtain the bound library mapper, through which the hashes,
  // HMAC and RC4 of this class are called.
  if (aes.initialize() != 0) return 1;
  cipherMapper = aes.getCipherMapper();
  if (cipherMapper == nullptr) return 1;
  // Unlike in the NEGOTIATE message, a missing domain or workstation is no error here and becomes
  // an empty name.
  if (domainUnits < 0 || (domainText == nullptr && domainUnits > 0)) domainUnits = 0;
  if (workstationUnits < 0 || (workstationText == nullptr && workstationUnits > 0)) workstationUnits = 0;
  // Names longer than the message's counts carry are refused, not cut.
  if (uint64_t(domainUnits) > kNtlmMaxUserUnits || uint64_t(workstationUnits) > kNtlmMaxUserUnits)
    return fail(kWyErrNtlmPastEnd);
  // The case is kept, because the domain enters the NTLMv2 hash exactly as given.
  ushort* d = copyText(domainText, domainUnits, 0);
  // The workstation is copied only if the domain copy worked, so one test for null covers both
  // failures.
  ushort* w = d != nullptr ? copyText(workstationText, workstationUnits, 0) : nullptr;
  if (w == nullptr) {
    ramFreeC(d);
    return 1;
  }
  ramFreeC(domain);
  ramFreeC(workstation);
  domain = d;
  domainLength = domainUnits;
  workstation = w;
  workstationLength = workstationUnits;
  if (userText == nullptr || userText->length == 0 || userText->buffer == nullptr) return fail(kWyErrNtlmNoUser);
  if (passwordText == nullptr || passwordText->length == 0 || passwordText->buffer == nullptr)
    return fail(kWyErrNtlmNoPassword);
  // A name longer than the message can carry is refused before anything
  // is copied of it.
  if (userText->length > kNtlmMaxUserUnits) return fail(kWyErrNtlmPastEnd);
  // The key that hides user and password in this object's memory.
  if (randomBytes(bufferKey, sizeof bufferKey) != 0) return 1;
  auto* u = new WyMemoryBuffer;
  auto* p = u != nullptr ? new WyMemoryBuffer : nullptr;
  if (p == nullptr) {
    delete u;
    return 1;
  }
  if (u->set(reinterpret_cast<const ushort*>(userText->buffer), static_cast<long>(userText->length), bufferKey) ||
      p->set(reinterpret_cast<const ushort*>(passwordText->buffer), static_cast<long>(passwordText->length),
             bufferKey)) {
    delete u;
    delete p;
    return 1;
  }
  delete user;
  delete password;
  user = u;
  password = p;
  // Mode 1 selects the NTLMv1 computation. It takes the permission, no forced version 2 and a
  // password of at most 14 units; with 15 units mode is 0, which means NTLMv2.
  mode = (allowNTLMv1 && forceV2 == 0 && passwordText->length <= 14) ? 1 : 0;
  return 0;
}

// The reply flags are fixed except for bit 31, NEGOTIATE_56 in the table above, which follows the
// server. Other bits the server sent have no influence on the result.
uint32_t NTLMAuthenticateMessage::getFlags(uint32_t flags) {
  return (flags & kNtlmNegotiate56) ? 0xE2888235u : 0x62888235u;
}

// Accepts a challenge only if it offers key exchange, 128-bit keys and extended session security,
// and asks for none of the modes refused here. The pointer is kept, not a copy, so the message
// must live until the response has been computed.
int NTLMAuthenticateMessage::setChallengeMessage(NTLMChallengeMessage* message) {
  challenge = message;
  uint32_t f = message->negotiateFlags;
  if ((f & kNtlmKeyExch) == 0) return fail(kWyErrNtlmNoKeyExch);
  if ((f & kNtlmNegotiate128) == 0) return fail(kWyErrNtlmNo128);
  if (f & kNtlmNonNtSessionKey) return fail(kWyErrNtlmLmKey);
  if (f & kNtlmIdentify) return fail(kWyErrNtlmIdentify);
  if ((f & kNtlmExtendedSecurity) == 0) return fail(kWyErrNtlmNoExtended);
  if (f & kNtlmAnonymous) return fail(kWyErrNtlmAnonymous);
  if (f & kNtlmLmKey) return fail(kWyErrNtlmLmKey);
  negotiateFlags = getFlags(f);
  return 0;
}

int NTLMAuthenticateMessage::hmacMd5(const uchar* key, ulong keyLength, const uchar* data, ulong length,
                                     uchar* out) {
  unsigned outLength = 0;
  // The length is checked along with the result because callers pass 16-byte buffers and use all
  // 16 bytes as a key or proof.
  if (cipherMapper->hmac(cipherMapper->evp_md5(), key, static_cast<int>(keyLength), data, length, out,
                         &outLength) == nullptr ||
      outLength != 16) {
    *addError(kWyErrCryptoCall) << "HMAC" << static_cast<ulong>(cipherMapper->ERR_get_error());
    return 1;
  }
  return 0;
}

int NTLMAuthenticateMessage::md4(const uchar* data, ulong length, uchar* out) {
  if (cipherMapper->md4(data, length, out) == nullptr) {
    *addError(kWyErrCryptoCall) << "MD4" << static_cast<ulong>(cipherMapper->ERR_get_error());
    return 1;
  }
  return 0;
}

// Draws the client challenge, the time and the exported session key for one response. It must run
// before the compute functions, which hash the challenge and encrypt that key.
int NTLMAuthenticateMessage::drawInputs() {
  if (inputsFixed) {
    std::memcpy(clientChallenge, fixedChallenge, 8);
    fileTime = fixedTime;
  } else {
    if (randomBytes(clientChallenge, 8) != 0) return 1;
    fileTime = bosFileTimeNow();
  }
  if (fixedKeyGiven) {
    std::memcpy(exportedSessionKey, fixedKey, 16);
  } else if (randomBytes(exportedSessionKey, 16) != 0) {
    return 1;
  }
  return 0;
}

// The exported session key goes out RC4-encrypted under the key-exchange key.
int NTLMAuthenticateMessage::sealSessionKey() {
  // keyExchangeKey must be ready by now. The key state is new for each call, since RC4 moves it on
  // as it encrypts, and it is wiped afterwards because it derives from the key.
  RC4KeyState state{};
  cipherMapper->rc4_set_key(&state, 16, keyExchangeKey);
  cipherMapper->rc4(&state, 16, exportedSessionKey, sessionKey);
  bosSecureZero(&state, sizeof state);
  return 0;
}

// The NT hash is MD4 over the password as little-endian UTF-16. The password is turned back into
// plain text with bufferKey just for this call.
int NTLMAuthenticateMessage::NTOWFv1(uchar* hash) {
  if (password == nullptr) return fail(kWyErrNtlmNoPassword);
  WyMemoryBuffer plain;
  plain.mode = WyMemoryBuffer::kPlain;
  if (plain.init(password, bufferKey) != 0) return 1;
  // The buffer length counts units, hence twice as many bytes; the one added keeps the request
  // above zero.
  uchar* bytes = allocBytes(2 * plain.length + 1);
  if (bytes == nullptr) return 1;
  unitsToBytes(reinterpret_cast<const ushort*>(plain.buffer), plain.length, bytes);
  int rc = md4(bytes, 2 * plain.length, hash);
  wipeFree(bytes, 2 * plain.length + 1);
  return rc;
}

// The NTLMv2 key is HMAC-MD5, keyed with the NT hash, over the upper-cased user name followed by
// the domain as given. User "bob" and domain "Corp" give "BOBCorp", 7 units or 14 bytes.
int NTLMAuthenticateMessage::NTOWFv2(uchar* responseKey) {
  uchar ntHash[16];
  if (NTOWFv1(ntHash) != 0) return 1;
  WyMemoryBuffer plain;
  plain.mode = WyMemoryBuffer::kPlain;
  if (plain.init(user, bufferKey) != 0) {
    bosSecureZero(ntHash, 16);
    return 1;
  }
  const uint64_t units = plain.length;
  // Checked before the count is narrowed to 16 bits for copyText.
  if (units > kNtlmMaxUserUnits) {
    bosSecureZero(ntHash, 16);
    return fail(kWyErrNtlmPastEnd);
  }
  const uint64_t total = units + static_cast<uint64_t>(domainLength);
  auto* text = reinterpret_cast<ushort*>(allocBytes(2 * total + 2));
  uchar* bytes = text != nullptr ? allocBytes(2 * total + 1) : nullptr;
  // Stays 1 unless the HMAC is reached, so a failed allocation falls through to the common cleanup
  // below.
  int rc = 1;
  if (bytes != nullptr) {
    ushort* upper = copyText(reinterpret_cast<const ushort*>(plain.buffer), static_cast<int16_t>(units), 1);
    if (upper != nullptr) {
      std::memcpy(text, upper, 2 * units);
      wipeFree(upper, 2 * units + 2);
      if (domainLength > 0) std::memcpy(text + units, domain, 2 * static_cast<size_t>(domainLength));
      unitsToBytes(text, total, bytes);
      rc = hmacMd5(ntHash, 16, bytes, 2 * total, responseKey);
    }
  }
  wipeFree(text, 2 * total + 2);
  wipeFree(bytes, 2 * total + 1);
  bosSecureZero(ntHash, 16);
  return rc;
}

// Spreads 7 key bytes (56 bits) over 8 bytes, seven bits in the upper part of each, and sets the
// lowest bit for odd parity as DES keys have it. With k[0] = 0xFF and k[1] = 0, key[0] is 0xFE and
// key[1] is 0x80; both have an odd number of ones already, so the parity bit stays 0.
void NTLMAuthenticateMessage::getDESKey(const uchar* k, uchar* key) {
  key[0] = k[0];
  key[1] = static_cast<uchar>((k[0] << 7) | (k[1] >> 1));
  key[2] = static_cast<uchar>((k[1] << 6) | (k[2] >> 2));
  key[3] = static_cast<uchar>((k[2] << 5) | (k[3] >> 3));
  key[4] = static_cast<uchar>((k[3] << 4) | (k[4] >> 4));
  key[5] = static_cast<uchar>((k[4] << 3) | (k[5] >> 5));
  key[6] = static_cast<uchar>((k[5] << 2) | (k[6] >> 6));
  key[7] = static_cast<uchar>(k[6] << 1);
  for (int i = 0; i < 8; ++i) {
    uchar b = key[i] & 0xfe;
    int ones = __builtin_popcount(b);
    key[i] = static_cast<uchar>(b | ((ones & 1) ? 0 : 1));
  }
}

// NTLMv1 with extended session security: the first 8 bytes of MD5 over server and client challenge
// are encrypted three times with DES, under keys cut from the NT hash. Needs the inputs from
// drawInputs.
int NTLMAuthenticateMessage::computeResponse1(const uchar* ntHash) {
  if ((challenge->negotiateFlags & kNtlmNtlm) == 0) return fail(kWyErrNtlmLmKey);
  uchar both[16], digest[16];
  std::memcpy(both, challenge->serverChallenge, 8);
  std::memcpy(both + 8, clientChallenge, 8);
  if (cipherMapper->md5(both, 16, digest) == nullptr) {
    *addError(kWyErrCryptoCall) << "MD5" << static_cast<ulong>(cipherMapper->ERR_get_error());
    return 1;
  }
  // 16 hash bytes and 5 zeros make 21, enough for three 7-byte DES keys.
  uchar padded[21] = {};
  std::memcpy(padded, ntHash, 16);
  releaseResponses();
  ntResponse = allocBytes(24);
  lmResponse = allocBytes(24);
  if (ntResponse == nullptr || lmResponse == nullptr) return 1;
  static const uchar kZero[8] = {};
  for (int i = 0; i < 3; ++i) {
    uchar key[8];
    getDESKey(padded + 7 * i, key);
    std::memcpy(ntResponse + 8 * i, digest, 8);
    // The vector is set again for each third, so that each encrypts the same digest bytes by
    // itself and is not chained to the block before.
    des.SetIV(kZero);
    des.SetKey(key, kCipherEncrypt);
    des.ProcessBlock(ntResponse + 8 * i, kZero, kCipherEncrypt);
    bosSecureZero(key, 8);
  }
  des.SetKey(kZero, kCipherEncrypt);
  bosSecureZero(padded, sizeof padded);
  ntResponseLength = lmResponseLength = 24;
  // The client challenge travels at the start of the LM response, where the server needs it to
  // repeat the MD5 step.
  std::memcpy(lmResponse, clientChallenge, 8);
  if (md4(ntHash, 16, sessionBaseKey) != 0) return 1;
  uchar input[16];
  std::memcpy(input, challenge->serverChallenge, 8);
  std::memcpy(input + 8, lmResponse, 8);
  // In this version the key-exchange key is derived from the session base key and both challenges,
  // whereas computeResponse2 takes the session base key itself.
  if (hmacMd5(sessionBaseKey, 16, input, 16, keyExchangeKey) != 0) return 1;
  return sealSessionKey();
}

int NTLMAuthenticateMessage::computeNTLM1Response() {
  if (drawInputs() != 0) return 1;
  uchar ntHash[16];
  if (NTOWFv1(ntHash) != 0) return 1;
  int rc = computeResponse1(ntHash);
  // The hash is wiped whether or not the response succeeded.
  bosSecureZero(ntHash, 16);
  return rc;
}

// Builds the client part of the NTLMv2 response: 28 bytes before the target info and 4 after it,
// which makes the 32 added to its length. The caller frees the block.
uchar* NTLMAuthenticateMessage::getTemp(uint32_t* length) {
  // Without NEGOTIATE_TARGET_INFO the header's length was read but no bytes.
  const uint32_t infoLength = challenge->targetInfo != nullptr && challenge->targetInfoLength > 0
                                  ? static_cast<uint32_t>(challenge->targetInfoLength)
                                  : 0;
  const uint32_t n = 32 + infoLength;
  uchar* temp = allocBytes(n);
  if (temp == nullptr) return nullptr;
  temp[0] = 1;
  temp[1] = 1;
  // The 64-bit time is stored lowest byte first.
  for (int i = 0; i < 8; ++i) temp[8 + i] = static_cast<uchar>(fileTime >> (8 * i));
  std::memcpy(temp + 16, clientChallenge, 8);
  if (infoLength != 0) std::memcpy(temp + 28, challenge->targetInfo, infoLength);
  *length = n;
  return temp;
}

int NTLMAuthenticateMessage::computeResponse2(const uchar* responseKey) {
  // 32719 + 32 + 16 = 32767, the largest value ntResponseLength can hold; one byte more would turn
  // it negative.
  if (challenge->targetInfoLength > 32719) return fail(kWyErrNtlmPastEnd);
  uint32_t tempLength = 0;
  uchar* temp = getTemp(&tempLength);
  if (temp == nullptr) return 1;
  uchar* input = allocBytes(8ull + tempLength);
  if (input == nullptr) {
    ramFreeC(temp);
    return 1;
  }
  std::memcpy(input, challenge->serverChallenge, 8);
  std::memcpy(input + 8, temp, tempLength);
  uchar proof[16];
  // The proof covers the server challenge and the whole client part, so a change to the time,
  // client challenge or target info on the way gives a different proof.
  int rc = hmacMd5(responseKey, 16, input, 8ull + tempLength, proof);
  ramFreeC(input);
  // Done even when the HMAC failed, so that getBytes cannot send responses from an earlier
  // exchange.
  releaseResponses();
  if (rc == 0) {
    ntResponse = allocBytes(16ull + tempLength);
    lmResponse = allocBytes(24);
    rc = (ntResponse == nullptr || lmResponse == nullptr) ? 1 : 0;
  }
  if (rc == 0) {
    std::memcpy(ntResponse, proof, 16);
    std::memcpy(ntResponse + 16, temp, tempLength);
    ntResponseLength = static_cast<int16_t>(16 + tempLength);
    uchar both[16];
    std::memcpy(both, challenge->serverChallenge, 8);
    std::memcpy(both + 8, clientChallenge, 8);
    // The LM response is a 16-byte HMAC over both challenges followed by the 8-byte client
    // challenge, 24 bytes in all.
    rc = hmacMd5(responseKey, 16, both, 16, lmResponse);
    std::memcpy(lmResponse + 16, clientChallenge, 8);
    lmResponseLength = 24;
  }
  ramFreeC(temp);
  // The session base key is a second HMAC over the proof with the same key, so it can be derived
  // at both ends without being sent.
  if (rc == 0) rc = hmacMd5(responseKey, 16, proof, 16, sessionBaseKey);
  if (rc == 0) {
    std::memcpy(keyExchangeKey, sessionBaseKey, 16);
    rc = sealSessionKey();
  }
  return rc;
}

// Draws the inputs first, since both the client part and the sealed session key depend on them,
// and wipes the response key on success and failure alike.
int NTLMAuthenticateMessage::computeNTLM2Response() {
  if (drawInputs() != 0) return 1;
  uchar responseKey[16];
  if (NTOWFv2(responseKey) != 0) return 1;
  int rc = computeResponse2(responseKey);
  bosSecureZero(responseKey, 16);
  return rc;
}

int NTLMAuthenticateMessage::computeNTLMResponse() {
  // The mapper is tested too, because the hash functions call through it without a check of their
  // own.
  if (challenge == nullptr || user == nullptr || password == nullptr || cipherMapper == nullptr) {
    *addError(kWyErrGeneral) << "the NTLM exchange is not ready for a response";
    return 1;
  }
  return mode == 1 ? computeNTLM1Response() : computeNTLM2Response();
}

// Lays out the final message: a 72-byte header, then responses, names and the encrypted session
// key. A computed response is required first; the user name is made readable again just for this
// call.
int NTLMAuthenticateMessage::getBytes(uchar* target, uint64_t capacity, uint64_t* written) {
  if (user == nullptr || lmResponse == nullptr || ntResponse == nullptr) {
    *addError(kWyErrGeneral) << "the NTLM responses have not been computed";
    return 1;
  }
  WyMemoryBuffer plain;
  plain.mode = WyMemoryBuffer::kPlain;
  if (plain.init(user, bufferKey) != 0) return 1;
  const uint64_t userUnits = plain.length;
  if (userUnits > kNtlmMaxUserUnits) return fail(kWyErrNtlmPastEnd);
  const uint32_t domainBytes = 2u * static_cast<uint32_t>(domainLength);
  const uint32_t userBytes = 2u * static_cast<uint32_t>(userUnits);
  const uint32_t workstationBytes = 2u * static_cast<uint32_t>(workstationLength);
  // 72 is 8 signature, 4 type, six 8-byte fields, 4 flags and 8 version. Each offset adds the size
  // of the part before it: with two 24-byte responses the NT response is at 96 and the domain at
  // 120, and an 8-byte domain puts the user at 128.
  lmResponseOffset = 72;
  ntResponseOffset = 72 + lmResponseLength;
  domainOffset = ntResponseOffset + ntResponseLength;
  userOffset = domainOffset + static_cast<int32_t>(domainBytes);
  workstationOffset = userOffset + static_cast<int32_t>(userBytes);
  sessionKeyOffset = workstationOffset + static_cast<int32_t>(workstationBytes);
  if (stream.reset(32768) != 0) return 1;
  auto field = [this](uint32_t length, int32_t offset) {
    return stream.writeShort(static_cast<uint16_t>(length)) | stream.writeShort(static_cast<uint16_t>(length)) |
           stream.writeInt(static_cast<uint32_t>(offset));
  };
  int rc = stream.writeBytes(reinterpret_cast<const uchar*>(kSignature), 8);
  rc |= stream.writeInt(static_cast<uint32_t>(messageType));
  rc |= field(static_cast<uint32_t>(lmResponseLength), lmResponseOffset);
  rc |= field(static_cast<uint32_t>(ntResponseLength), ntResponseOffset);
  rc |= field(domainBytes, domainOffset);
  rc |= field(userBytes, userOffset);
  rc |= field(workstationBytes, workstationOffset);
  rc |= field(16, sessionKeyOffset);
  rc |= stream.writeInt(negotiateFlags);
  rc |= writeVersion(stream, versionMajor, versionMinor, versionBuild);
  // The parts must follow in the order in which the offsets were added up above, or the header
  // would point into the wrong part.
  rc |= stream.writeBytes(lmResponse, lmResponseLength);
  rc |= stream.writeBytes(ntResponse, ntResponseLength);
  rc |= stream.writeChars(domain, domainLength);
  rc |= stream.writeChars(reinterpret_cast<const ushort*>(plain.buffer), static_cast<int16_t>(userUnits));
  rc |= stream.writeChars(workstation, workstationLength);
  rc |= stream.writeBytes(sessionKey, 16);
  if (rc != 0) return 1;
  return copyMessage(stream, target, capacity, written);
}
