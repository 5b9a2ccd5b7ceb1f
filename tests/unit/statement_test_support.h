// Shared set-up for the statement and descriptor tests: an environment of a
// chosen ODBC version, a connection and its statements, all through the
// driver's own SQLAllocHandle, plus helpers to reach the records behind them.
#pragma once

#include <gtest/gtest.h>
#include <sql.h>
#include <sqlext.h>
#include <sqlucode.h>
#include <unicode/ucnv.h>

#include "driver/core/diagnostics.h"
#include "driver/core/handles.h"
#include "driver/odbc/statement_attributes.h"
#include "driver/stmt/descriptors.h"
#include "driver/tds/column_info.h"
#include "driver/tds/column_metadata.h"
#include "driver/stmt/statement.h"
#include "driver/stmt/statement_attribute_checks.h"

class StatementFixture : public ::testing::Test {
 protected:
  void Open(SQLINTEGER odbcVersion) {
    ASSERT_EQ(SQL_SUCCESS, SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env_));
    ASSERT_EQ(SQL_SUCCESS, SQLSetEnvAttr(env_, SQL_ATTR_ODBC_VERSION,
                                         reinterpret_cast<SQLPOINTER>(intptr_t(odbcVersion)), 0));
    ASSERT_EQ(SQL_SUCCESS, SQLAllocHandle(SQL_HANDLE_DBC, env_, &dbc_));
    ASSERT_EQ(SQL_SUCCESS, SQLAllocHandle(SQL_HANDLE_STMT, dbc_, &hstmt_));
  }
  void SetUp() override { Open(SQL_OV_ODBC3); }
  void TearDown() override {
    if (hstmt_ != nullptr) {
      EXPECT_EQ(SQL_SUCCESS, SQLFreeHandle(SQL_HANDLE_STMT, hstmt_));
    }
    if (dbc_ != nullptr) {
      EXPECT_EQ(SQL_SUCCESS, SQLFreeHandle(SQL_HANDLE_DBC, dbc_));
    }
    if (env_ != nullptr) {
      EXPECT_EQ(SQL_SUCCESS, SQLFreeHandle(SQL_HANDLE_ENV, env_));
    }
  }

  ConnectionHandle* Conn() { return static_cast<ConnectionHandle*>(dbc_); }
  StatementHandle* Stmt() { return static_cast<StatementHandle*>(hstmt_); }

  // A TDS 7.0 connection to a server of the given major version.
  void ServerIs(int major, bool unicode = true, bool reportDateTimeType = false) {
    Conn()->serverVersion[0] = static_cast<uint8_t>(major);
    if (unicode) Conn()->capabilityFlags |= kCapUnicodeProtocol | 0x800;
    else Conn()->capabilityFlags &= ~kCapUnicodeProtocol;
    Conn()->reportDateTimeType = reportDateTimeType ? 1 : 0;
  }

  void SetStmtAttr(StatementHandle* s, int32_t attribute, int64_t value) {
    s->attributes[StatementAttributeSlot(attribute)] = value;
  }

  // The driver message number of the first diagnostic record, 0 when none.
  static int FirstMessage(void* handle) {
    int number = 0;
    int32_t native = 0;
    return PeekFirstDiag(handle, &number, &native) == 0 ? number : 0;
  }
  static int DiagCount(void* handle) {
    SQLINTEGER n = 0;
    uint32_t type = HandleTypeOf(handle);
    SQLSMALLINT ht = type == kHandleStatement ? SQL_HANDLE_STMT
                     : type == kHandleConnection ? SQL_HANDLE_DBC
                                                 : SQL_HANDLE_DESC;
    SQLGetDiagFieldW(ht, handle, 0, SQL_DIAG_NUMBER, &n, 0, nullptr);
    return n;
  }

  SQLHENV env_ = nullptr;
  SQLHDBC dbc_ = nullptr;
  SQLHSTMT hstmt_ = nullptr;
};

// A statement on a TDS 7 connection whose client and server code pages are
// Latin-1 and whose wide buffers hold UTF-16: the set-up of the value
// writer and reader tests. Derived fixtures add their own server flags.
class Tds7Latin1StatementFixture : public StatementFixture {
 protected:
  void SetUp() override {
    StatementFixture::SetUp();
    UErrorCode err = U_ZERO_ERROR;
    latin1_ = ucnv_open("ISO-8859-1", &err);
    ASSERT_TRUE(U_SUCCESS(err));
    Conn()->clientConverter = latin1_;
    Conn()->serverConverter = latin1_;
    Conn()->clientCodePage = Conn()->serverCodePage = 1252;
    Conn()->io.tdsVersion = kTdsVersion70;
    Conn()->capabilityFlags |= kSrvTds70;
    Conn()->applicationWideCharMode = 1;
  }
  void TearDown() override {
    Conn()->clientConverter = nullptr;
    Conn()->serverConverter = nullptr;
    ucnv_close(latin1_);
    StatementFixture::TearDown();
  }

  UConverter* latin1_ = nullptr;
};
