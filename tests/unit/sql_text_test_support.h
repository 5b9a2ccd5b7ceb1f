// Connections of chosen server generations for the SQL text tests, and
// UTF-16 helpers.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "driver/core/diagnostics.h"
#include "driver/core/handles.h"
#include "driver/core/growable_buffers.h"
#include "driver/stmt/connection_records.h"

// Gives the SQL text tests an environment and a connection that look logged in to a chosen server
// generation, without a login. SetUp selects v80, and a test calls Use again for another
// generation before it runs the code under test. Text builds UTF-16 input on that connection, and
// Narrow turns output back into plain characters for comparison.
enum class Server { v42, v60, v65, v70, v80 };

inline std::u16string U(const std::string& s) { return std::u16string(s.begin(), s.end()); }

// A unit of 0x80 or above becomes '?', so the result keeps one character per unit and a surrogate
// pair shows as two.
inline std::string Narrow(const SQLWCHAR* text, int32_t units) {
  std::string out;
  for (int32_t i = 0; i < units; ++i) out += text[i] < 0x80 ? static_cast<char>(text[i]) : '?';
  return out;
}

inline std::string Narrow(const ByteBuffer* buffer) {
  return Narrow(reinterpret_cast<const SQLWCHAR*>(buffer->data), buffer->used / 2);
}

inline const SQLWCHAR* W(const std::u16string& s) { return reinterpret_cast<const SQLWCHAR*>(s.data()); }

class SqlTextFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(AllocEnvironment(&env_), 0);
    ASSERT_EQ(AllocConnection(env_, &conn_), 0);
    Use(Server::v80);
  }
  void TearDown() override {
    FreeConnection(conn_);
    FreeEnvironment(env_);
  }
  // Capability word and version as the login leaves them for each server.
  void Use(Server server) {
    // Starting from the initial flags, not the current word, lets a second call replace the first
    // choice completely. The v70 and v80 words are equal; the major version alone tells them
    // apart.
    uint32_t word = kInitialCapabilityFlags;
    int major = 8;
    switch (server) {
      case Server::v42: word = ((word | 0x6) & 0xD847) & ~0x2200u; major = 4; break;
      case Server::v60: word = (word | 0x4000) & ~0x2200u; major = 6; break;
      case Server::v65: word |= 0x8000; major = 6; break;
      case Server::v70: word = (word | 0x10800) & ~0x40u; major = 7; break;
      case Server::v80: word = (word | 0x10800) & ~0x40u; major = 8; break;
    }
    conn_->capabilityFlags = word;
    conn_->serverVersion[0] = static_cast<uint8_t>(major);
  }
  void UseOdbc2() { env_->attributes[0] = SQL_OV_ODBC2; }
  // A statement text buffer holding s.
  ByteBuffer* Text(const std::string& s) {
    ByteBuffer* b = nullptr;
    // Two bytes per character plus 16 spare: "select" asks for 28.
    EXPECT_EQ(NewByteBuffer(conn_, &b, static_cast<int32_t>(s.size() * 2 + 16), 100), 0);
    std::u16string w = U(s);
    if (!w.empty()) {
      EXPECT_EQ(AppendBytes(conn_, &b, w.data(), static_cast<int32_t>(w.size() * 2), 0), 0);
    }
    return b;
  }
  int FirstMessage() {
    int number = 0;
    int32_t native = 0;
    return PeekFirstDiag(conn_, &number, &native) == 0 ? number : 0;
  }

  EnvironmentHandle* env_ = nullptr;
  ConnectionHandle* conn_ = nullptr;
};
