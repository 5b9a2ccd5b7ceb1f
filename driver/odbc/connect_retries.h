// Alternate servers and connection retries: the login of a connect tries
// the primary server, then the servers of the AlternateServers keyword, in
// rounds repeated ConnectionRetryCount times ConnectionRetryDelay seconds
// apart, as long as each failure is one of reaching the server (not, for
// example, a refused password).
#pragma once

#include <sql.h>
#include <sqlucode.h>

#include <cstdint>
#include <string>
#include <vector>
#include "driver/messages/message_numbers.h"

struct ConnectionHandle;
struct AttributeSlot;

// Size of the 8-bit alternate-server text (1,024 characters and a NUL).
inline constexpr int kAlternateServersBytes = 1025;
// Longest wait between two rounds, in seconds.
inline constexpr int64_t kMaxRetryDelaySeconds = 65535;

// Reads AlternateServers (into alternates, kAlternateServersBytes bytes;
// characters above 255 become 0x1A), ConnectionRetryCount and
// ConnectionRetryDelay (text that is not a number gives 0) and
// LoadBalancing (a yes/no, on when empty). Returns 0.
int ReadFailoverSettings(char* alternates, int64_t* retryCount, int64_t* retryDelay,
                         int* loadBalancing, ConnectionHandle* connection, const AttributeSlot* slots);

// The result of parsing an alternate-server text: the addresses of the
// entries after the primary, or the message that refuses the text and the
// part of it the message names.
struct AlternateServerList {
  std::vector<std::string> addresses;
  int message = 0;
  std::string offending;
};
AlternateServerList ParseAlternateServers(const char* text);

// Refuses a connection string whose value of keyword is too long to keep,
// naming the keyword (08001).
void PostKeywordValueTooLong(ConnectionHandle* connection, const SQLWCHAR* keyword);
// Warns (01S00) that the connection string holds a keyword the driver does
// not know, naming it.
void PostUnknownKeyword(ConnectionHandle* connection, const std::u16string& keyword);

// Warns (01S00) that a yes/no keyword's value is none of the spellings
// and its default was used; text is "Keyword=value".
void PostUnknownToggleValue(ConnectionHandle* connection, const std::u16string& text);

// The load-balancing seed after one more connect: a negative seed (none
// yet) starts from the thread's identifier, kept non-negative so that it
// is not started again at the next connect; a seed above 1,000,000,000
// wraps to its remainder modulo 9,973; any other grows by 9,901.
int32_t NextLoadBalancingSeed(int32_t seed, uint64_t threadId);
// What a connect passes as the thread's identifier: the thread's handle
// with the process id folded in, so that separate programs start at
// different servers too.
uint64_t LoadBalancingStart(uint64_t threadId, uint64_t processId);

// Logs in to the connection's address or, with an alternate-server text,
// to the primary (the Address slot) and the alternates, in rounds. Returns
// the login's 0 or 1 when a server accepted it (20900 posted as 01000 when
// that was not the first attempt), else -1 with the diagnostics of the last
// attempt (or of the refused list). A negative retry count makes no
// further rounds; a negative delay does not wait.
int ConnectWithFailover(const char* alternates, int64_t retryCount, int64_t retryDelay,
                        int loadBalancing, ConnectionHandle* connection, AttributeSlot* slots);
