// Reads an MIT Kerberos credentials cache file directly: the ticket-granting
// ticket of the default principal with its DES session key, and the session
// key of a service ticket by client and service name. The file is walked
// credential by credential; every length is checked against the bytes held.
// Numbers in the file are big-endian.
#pragma once

#include <cstdint>

#include "util/base/wy_object.h"
#include "util/base/wy_types.h"

enum : ushort {
  kWyErrCacheRead = 2794,
  kWyErrCacheNameMissing = 2795,
  kWyErrCacheShort = 2796,
  kWyErrCacheKeyLength = 2797,
  kWyErrCacheBufferSmall = 2798,
  kWyErrCacheNotCache = 2799,
  kWyErrCachePrincipal = 2800,
  kWyErrCacheComponents = 2801,
  kWyErrCacheMismatch = 2802,
  kWyErrCacheEncType = 2803,
  kWyErrCacheTgtNotDes = 2804,
  kWyErrCacheFlag = 2805,
};

// The name of a Kerberos encryption type; other values as decimal digits in
// buffer (at least 12 bytes). Returns the name or buffer.
const char* encryptionTypeToString(long type, char* buffer);

class WyCredCache : public WyObject {
 public:
  WyCredCache() = default;
  ~WyCredCache() override;
  WyCredCache(const WyCredCache&) = delete;
  WyCredCache& operator=(const WyCredCache&) = delete;

  int init(const uchar* path);
  // Re-reads the file when its time stamp or size changed since the last
  // read.
  int refresh();
  int getTicketGrantingTicket(uchar* realm, ulong realmCapacity, long* realmLength, uchar* client,
                              ulong clientCapacity, long* clientLength, uchar* ticket, ulong ticketCapacity,
                              ulong* ticketLength, uchar* key, long* times);
  int getSessionKey(const uchar* client, ulong clientLength, const uchar* service, ulong serviceLength,
                    unsigned type, uchar* key, long* times);

  uchar* contents = nullptr;
  uint64_t capacity = 0;
  uint64_t length = 0;
  int32_t descriptor = 0;
  int64_t lastRead = 0;
  uint64_t scanStart = 0;
  uchar version = 0;

 private:
  int64_t lastReadNs = 0;
};
