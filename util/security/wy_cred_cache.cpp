/*
 * Reads a Kerberos credential cache file into memory and picks tickets and session keys out of it.
 * Both lookups begin with readHeader, which refreshes the held contents and checks the version
 * bytes, then walk the big-endian records with a Cursor whose slices point straight into those
 * contents. A successful ticket-granting ticket lookup leaves scanStart just past its credential,
 * and the session key search starts there. New contents reset that offset. Failures post an error
 * and return 1.
 */
#include "util/security/wy_cred_cache.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "util/base/os_layer_files.h"
#include "util/base/ram_alloc.h"
#include "util/base/wy_error.h"

namespace {

struct EncName {
  long type;
  const char* name;
};
// Types without an entry, such as 7, are printed as numbers by encryptionTypeToString.
const EncName kEncNames[] = {
    {0, "none"},
    {1, "des-cbc-crc"},
    {2, "des-cbc-md4"},
    {3, "des-cbc-md5"},
    {4, "des-cbc-raw"},
    {5, "des3-cbc-sha"},
    {6, "des3-cbc-raw"},
    {8, "des3-hmac-sha1"},
    {16, "des3-cbc-sha1"},
    {17, "aes128-cts-hmac-sha1-96"},
    {18, "aes256-cts-hmac-sha1-96"},
    {23, "arcfour-hmac-md5"},
    {24, "arcfour-hmac-exp"},
};

// A counted string inside the held contents.
struct Slice {
  const uchar* bytes = nullptr;
  uint32_t length = 0;
  // The length test comes first, so memcmp stays within both slices, and two empty slices are
  // equal without their pointers being looked at.
  bool operator==(const Slice& o) const {
    return length == o.length && (length == 0 || std::memcmp(bytes, o.bytes, length) == 0);
  }
};

// A principal with at most the components the readers look at: the first
// and the last.
struct Principal {
  // The count as stored in the file, even though only two components are kept. With one component,
  // first and last are the same slice; with none, both stay empty.
  uint32_t count = 0;
  Slice realm, first, last;
};

struct KeyBlock {
  uint16_t type = 0;
  Slice key;
};

// Walks the contents; every read checks the bytes held and posts 2796 with
// the offset it needed when they run out.
class Cursor {
 public:
  Cursor(const uchar* data, uint64_t length, uchar version, uint64_t at)
      : data_(data), length_(length), version_(version), at_(at) {}

  uint64_t at() const { return at_; }
  bool atEnd() const { return at_ >= length_; }

  int need(uint64_t n) {
    // Comparing n with the bytes left, rather than at_ + n with the length, cannot wrap around.
    // The test of at_ comes first because length_ - at_ is unsigned.
    if (at_ > length_ || n > length_ - at_) {
      *addError(kWyErrCacheShort) << static_cast<ulong>(at_ + n) << static_cast<ulong>(length_);
      return 1;
    }
    return 0;
  }
  int u8(uchar* v) {
    if (need(1)) return 1;
    *v = data_[at_++];
    return 0;
  }
  int u16(uint16_t* v) {
    // High byte first: the bytes 0x01 0x02 give 258.
    if (need(2)) return 1;
    *v = static_cast<uint16_t>((data_[at_] << 8) | data_[at_ + 1]);
    at_ += 2;
    return 0;
  }
  int u32(uint32_t* v) {
    if (need(4)) return 1;
    *v = (static_cast<uint32_t>(data_[at_]) << 24) | (static_cast<uint32_t>(data_[at_ + 1]) << 16) |
         (static_cast<uint32_t>(data_[at_ + 2]) << 8) | data_[at_ + 3];
    at_ += 4;
    return 0;
  }
  int skip(uint64_t n) {
    if (need(n)) return 1;
    at_ += n;
    return 0;
  }
  // A 32-bit length followed by that many bytes. The slice borrows from the contents, so it must
  // not be used after a refresh that reads the file again.
  int counted(Slice* s) {
    uint32_t n = 0;
    if (u32(&n) || need(n)) return 1;
    s->bytes = data_ + at_;
    s->length = n;
    at_ += n;
    return 0;
  }
  int principal(Principal* p) {
    uint32_t nameType = 0;
    // The name type is read only to step over it; no lookup compares it.
    if (version_ >= 2 && u32(&nameType)) return 1;
    if (u32(&p->count) || counted(&p->realm)) return 1;
    for (uint32_t i = 0; i < p->count; ++i) {
      Slice s;
      if (counted(&s)) return 1;  // each component costs at least 4 bytes
      if (i == 0) p->first = s;
      p->last = s;
    }
    return 0;
  }
  int keyBlock(KeyBlock* k) {
    if (u16(&k->type)) return 1;
    // Version 3 has two more bytes between the type and the key. Without this skip the key's
    // length would be read from the wrong place.
    if (version_ == 3 && skip(2)) return 1;
    return counted(&k->key);
  }
  int times(long* out) {
    // Checking all 16 bytes at once is what allows the result of u32 to be ignored in the loop.
    // With a null out, the four values are still stepped over.
    if (need(16)) return 1;
    for (int i = 0; i < 4; ++i) {
      uint32_t t = 0;
      u32(&t);
      if (out != nullptr) out[i] = static_cast<long>(t);
    }
    return 0;
  }
  // Type-tagged counted strings: addresses and authorisation data.
  int taggedList() {
    uint32_t n = 0;
    if (u32(&n)) return 1;
    // The count comes from the file, but each entry takes at least 6 bytes, so a count too large
    // for the contents ends in a failed read.
    for (uint32_t i = 0; i < n; ++i) {
      Slice s;
      if (skip(2) || counted(&s)) return 1;
    }
    return 0;
  }
  // Is-session-key byte, flags, addresses, authorisation data, ticket and
  // second ticket.
  int rest(uint32_t* flags, Slice* ticket) {
    uchar isSessionKey = 0;
    uint32_t f = 0;
    Slice t, second;
    if (u8(&isSessionKey) || u32(&f) || taggedList() || taggedList() || counted(&t) || counted(&second)) return 1;
    if (flags != nullptr) *flags = f;
    if (ticket != nullptr) *ticket = t;
    return 0;
  }

 private:
  const uchar* data_;
  uint64_t length_;
  uchar version_;
  uint64_t at_;
};

// A slice as text for a message parameter.
struct SliceText {
  explicit SliceText(const Slice& s) {
    // Text beyond 255 bytes is cut off, leaving room for the terminator.
    uint32_t n = s.length < sizeof text - 1 ? s.length : static_cast<uint32_t>(sizeof text - 1);
    if (n != 0) std::memcpy(text, s.bytes, n);
    text[n] = 0;
  }
  const char* c() const { return text; }
  char text[256];
};

int mismatch(const Slice& expected, const Slice& found) {
  *addError(kWyErrCacheMismatch) << SliceText(expected).c() << SliceText(found).c();
  return 1;
}

// Brings the contents up to date and checks the file header; *first is the
// offset of the default principal.
int readHeader(WyCredCache& cache, uint64_t* first) {
  if (cache.refresh() != 0) return 1;
  if (cache.length < 2) {
    *addError(kWyErrCacheShort) << static_cast<ulong>(2) << static_cast<ulong>(cache.length);
    return 1;
  }
  const uchar* contents = cache.contents;
  // Versions 1 and 2 store numbers in the writer's byte order, which the
  // file does not record: they are not read.
  if (contents[0] != 5 || contents[1] < 3 || contents[1] > 4) {
    addError(kWyErrCacheNotCache);
    return 1;
  }
  cache.version = contents[1];
  Cursor c(contents, cache.length, cache.version, 2);
  if (cache.version >= 4) {
    // Version 4 puts a counted header before the default principal. With a header length of 12,
    // the principal starts at 2 + 2 + 12 = 16; in version 3 it starts at 2.
    uint16_t headerLength = 0;
    if (c.u16(&headerLength) || c.skip(headerLength)) return 1;
  }
  *first = c.at();
  return 0;
}

int copyOut(const Slice& s, uchar* out, ulong capacity, long* length) {
  // Equality fails too, because the terminator needs a byte: a capacity of 10 takes at most 9
  // bytes. The length handed back leaves the terminator out.
  if (s.length >= capacity) {
    *addError(kWyErrCacheBufferSmall) << static_cast<ulong>(s.length) << static_cast<ulong>(capacity + 1);
    return 1;
  }
  if (s.length != 0) std::memcpy(out, s.bytes, s.length);
  out[s.length] = 0;
  if (length != nullptr) *length = static_cast<long>(s.length);
  return 0;
}

}  // namespace

// Returns either a constant from the table or the caller's buffer, so the buffer must hold 12
// bytes and live as long as the result is used.
const char* encryptionTypeToString(long type, char* buffer) {
  for (const EncName& e : kEncNames)
    if (e.type == type) return e.name;
  std::snprintf(buffer, 12, "%ld", type);
  return buffer;
}

WyCredCache::~WyCredCache() {
  ramFreeC(contents);
  if (descriptor != 0) bosFileClose(descriptor);
}

int WyCredCache::init(const uchar* path) {
  uchar copy[1025];
  size_t n = path != nullptr ? std::strlen(reinterpret_cast<const char*>(path)) : 0;
  if (n >= sizeof copy) {
    *addError(kWyErrCacheRead) << static_cast<ulong>(ENAMETOOLONG);
    return 1;
  }
  std::memcpy(copy, path, n);
  copy[n] = 0;
  // Descriptor 0 stands for "no file open". If the open below fails it stays 0, and refresh then
  // reports EBADF instead of serving the contents of the earlier file.
  if (descriptor != 0) {
    bosFileClose(descriptor);
    descriptor = 0;
  }
  int fd = 0;
  if (bosFileOpen(copy, 0, &fd) != 0) {
    descriptor = 0;
    return 1;
  }
  descriptor = fd;
  // Dropping the contents makes the next refresh read the new file, whatever its size and time
  // stamps are.
  ramFreeC(contents);
  contents = nullptr;
  capacity = length = 0;
  lastRead = lastReadNs = 0;
  scanStart = 0;
  return 0;
}

int WyCredCache::refresh() {
  BosFileStamp status;
  int err = descriptor != 0 ? bosFileStampOf(descriptor, &status) : EBADF;
  if (err != 0) {
    *addError(kWyErrCacheRead) << static_cast<ulong>(err);
    return 1;
  }
  // The size and the nanoseconds tell a file rewritten within one second.
  if (contents != nullptr && lastRead == status.mtime && lastReadNs == status.mtimeNs && length == status.size)
    return 0;
  // The allocator is given the size as an int, so larger files are refused before the cast.
  if (status.size > 0x7fffffff) {
    ramAddMemoryError();
    return 1;
  }
  // A buffer that is large enough is reused, so capacity can exceed length after the file has
  // shrunk.
  if (capacity < status.size || contents == nullptr) {
    ramFreeC(contents);
    capacity = 0;
    length = 0;
    contents = static_cast<uchar*>(ramAllocC(static_cast<int>(status.size)));
    if (contents == nullptr) return 1;
    capacity = status.size;
  }
  ulong got = 0;
  if (bosFileRead(descriptor, 0, contents, status.size, &got) != 0) return 1;
  // A short read may leave errno at 0, in which case EIO is reported. Clearing the length and
  // stamps keeps the partial contents from being taken as current.
  if (got != status.size) {
    *addError(kWyErrCacheRead) << static_cast<ulong>(errno != 0 ? errno : EIO);
    length = 0;
    lastRead = lastReadNs = 0;
    return 1;
  }
  length = status.size;
  lastRead = status.mtime;
  lastReadNs = status.mtimeNs;
  // An offset into the previous contents means nothing in the new ones.
  scanStart = 0;
  return 0;
}

// Expects the first credential that is not a configuration entry to be the ticket-granting ticket
// of the default principal. Outputs are filled as the checks pass, so after a failure some of them
// may already have been written.
int WyCredCache::getTicketGrantingTicket(uchar* realm, ulong realmCapacity, long* realmLength, uchar* client,
                                         ulong clientCapacity, long* clientLength, uchar* ticket,
                                         ulong ticketCapacity, ulong* ticketLength, uchar* key, long* times) {
  uint64_t first = 0;
  if (readHeader(*this, &first) != 0) return 1;
  Cursor c(contents, length, version, first);
  Principal def;
  if (c.principal(&def)) return 1;
  if (def.count != 1) {
    *addError(kWyErrCachePrincipal) << static_cast<ulong>(def.count);
    return 1;
  }
  if (copyOut(def.realm, realm, realmCapacity, realmLength) || copyOut(def.first, client, clientCapacity, clientLength))
    return 1;

  Principal cl, sv;
  // The library keeps its own settings as entries of the realm
  // "X-CACHECONF:" among the credentials; they are not tickets.
  static const uchar kConfigRealm[] = "X-CACHECONF:";
  const Slice configRealm{kConfigRealm, 12};
  for (;;) {
    if (c.principal(&cl) || c.principal(&sv)) return 1;
    if (!(sv.realm == configRealm)) break;
    KeyBlock kb;
    // A credential carries no total length, so even an unwanted one has to be parsed to its end to
    // find the next.
    if (c.keyBlock(&kb) || c.times(nullptr) || c.rest(nullptr, nullptr)) return 1;
  }
  if (cl.count != 1) {
    *addError(kWyErrCacheComponents) << static_cast<ulong>(cl.count) << static_cast<ulong>(1);
    return 1;
  }
  if (!(cl.realm == def.realm)) return mismatch(def.realm, cl.realm);
  if (!(cl.first == def.first)) return mismatch(def.first, cl.first);
  // The service must have two components, krbtgt and the realm, as in krbtgt/EXAMPLE.ORG for the
  // realm EXAMPLE.ORG.
  if (sv.count != 2) {
    *addError(kWyErrCacheComponents) << static_cast<ulong>(sv.count) << static_cast<ulong>(2);
    return 1;
  }
  static const uchar kKrbtgt[] = "krbtgt";
  const Slice krbtgt{kKrbtgt, 6};
  if (!(sv.realm == def.realm)) return mismatch(def.realm, sv.realm);
  if (!(sv.first == krbtgt)) return mismatch(krbtgt, sv.first);
  if (!(sv.last == def.realm)) return mismatch(def.realm, sv.last);

  KeyBlock kb;
  if (c.keyBlock(&kb)) return 1;
  if (kb.type != 1 && kb.type != 3) {
    char n1[12], n3[12], found[12];
    *addError(kWyErrCacheTgtNotDes) << encryptionTypeToString(1, n1) << encryptionTypeToString(3, n3)
                                    << encryptionTypeToString(kb.type, found);
    return 1;
  }
  // The copy below takes exactly 8 bytes, the size of a DES key.
  if (kb.key.length != 8) {
    *addError(kWyErrCacheKeyLength) << static_cast<ulong>(8) << static_cast<ulong>(kb.key.length);
    return 1;
  }
  std::memcpy(key, kb.key.bytes, 8);
  if (c.times(times)) return 1;
  uint32_t flags = 0;
  Slice t;
  uchar isSessionKey = 0;
  // These fields are read here rather than through rest() so that the flag is tested before the
  // lists and the ticket are parsed.
  if (c.u8(&isSessionKey) || c.u32(&flags)) return 1;
  if (flags & 0x00800000u) {
    addError(kWyErrCacheFlag);
    return 1;
  }
  Slice second;
  if (c.taggedList() || c.taggedList() || c.counted(&t) || c.counted(&second)) return 1;
  // The ticket is binary and gets no terminator, so unlike in copyOut an exact fit is accepted.
  if (t.length > ticketCapacity) {
    *addError(kWyErrCacheBufferSmall) << static_cast<ulong>(t.length) << static_cast<ulong>(ticketCapacity);
    return 1;
  }
  if (t.length != 0) std::memcpy(ticket, t.bytes, t.length);
  if (ticketLength != nullptr) *ticketLength = t.length;
  scanStart = c.at();
  return 0;
}

int WyCredCache::getSessionKey(const uchar* client, ulong clientLength, const uchar* service, ulong serviceLength,
                               unsigned type, uchar* key, long* times) {
  uint64_t first = 0;
  if (readHeader(*this, &first) != 0) return 1;
  // Must follow readHeader, since a refresh that reloads the file sets scanStart back to 0.
  uint64_t start = scanStart;
  if (start == 0) {
    // Before the ticket-granting ticket was read: from the first credential.
    Cursor head(contents, length, version, first);
    Principal def;
    if (head.principal(&def)) return 1;
    start = head.at();
  }
  const Slice wantClient{client, static_cast<uint32_t>(clientLength)};
  const Slice wantService{service, static_cast<uint32_t>(serviceLength)};
  bool clientSeen = false, typeMismatch = false;
  uint16_t foundType = 0;
  Cursor c(contents, length, version, start);
  while (!c.atEnd()) {
    Principal cl, sv;
    KeyBlock kb;
    if (c.principal(&cl) || c.principal(&sv) || c.keyBlock(&kb)) return 1;
    // The client is matched by its first component and the service by its last; realms are not
    // compared.
    const bool clientMatch = cl.count >= 1 && cl.first == wantClient;
    const bool match = clientMatch && sv.count >= 1 && sv.last == wantService;
    clientSeen = clientSeen || clientMatch;
    if (match) {
      if (kb.key.length != 8) {
        *addError(kWyErrCacheKeyLength) << static_cast<ulong>(8) << static_cast<ulong>(kb.key.length);
        return 1;
      }
      // Type 0 accepts whichever type the matching credential has. Otherwise a credential of
      // another type is remembered for the error message and the search goes on.
      if (type == 0 || type == kb.type) {
        // The times directly follow the key block, so they are read first, and the key is handed
        // out only once that has succeeded.
        if (c.times(times)) return 1;
        std::memcpy(key, kb.key.bytes, 8);
        return 0;
      }
      typeMismatch = true;
      foundType = kb.type;
    }
    if (c.times(nullptr) || c.rest(nullptr, nullptr)) return 1;
  }
  if (typeMismatch) {
    char wanted[12], found[12];
    *addError(kWyErrCacheEncType) << encryptionTypeToString(static_cast<long>(type), wanted)
                                  << encryptionTypeToString(foundType, found);
    return 1;
  }
  // If the client turned up in some credential, the service is the missing name; otherwise the
  // client is.
  const Slice& missing = clientSeen ? wantService : wantClient;
  *addError(kWyErrCacheNameMissing) << SliceText(missing).c();
  return 1;
}
