// What the thread tests of transactions and handle lifetimes share: the
// route of the calls (the driver itself or the driver manager), a tally of
// outcomes that are not allowed, and the diagnostic checks every failed
// call goes through.
#pragma once

#include <gtest/gtest.h>

#include <sql.h>
#include <sqlext.h>
#include <sqlucode.h>

#include <map>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include "odbc_calls.h"

namespace marl::test::threads {

struct Route {
  const char* name;
  OdbcCalls api;
  const char* driver;
};

inline void PrintTo(const Route& r, std::ostream* os) { *os << r.name; }

// Outcomes that are not allowed, counted by kind.
class Failures {
 public:
  void Add(const std::string& what) {
    std::lock_guard<std::mutex> lock(lock_);
    ++counts_[what];
  }
  void Report() const {
    for (const auto& [what, n] : counts_) ADD_FAILURE() << what << ": " << n << " times";
  }

 private:
  std::mutex lock_;
  std::map<std::string, long> counts_;
};

// "STATE" of the handle's first record; empty when it has none.
inline std::string FirstState(const OdbcCalls& api, SQLSMALLINT type, SQLHANDLE handle) {
  SQLWCHAR state[6] = {}, text[300] = {};
  SQLINTEGER native = 0;
  SQLSMALLINT length = 0;
  if (!SQL_SUCCEEDED(api.SQLGetDiagRecW(type, handle, 1, state, &native, text, 300, &length))) return "";
  return std::string(state, state + 5);
}

// Every record's state, in order.
inline std::vector<std::string> States(const OdbcCalls& api, SQLSMALLINT type, SQLHANDLE handle) {
  std::vector<std::string> states;
  for (SQLSMALLINT i = 1; i < 50; ++i) {
    SQLWCHAR state[6] = {}, text[300] = {};
    SQLINTEGER native = 0;
    SQLSMALLINT length = 0;
    if (!SQL_SUCCEEDED(api.SQLGetDiagRecW(type, handle, i, state, &native, text, 300, &length))) break;
    states.emplace_back(state, state + 5);
  }
  return states;
}

// Notes a failed call that has no record to say why.
inline void CheckRecord(const OdbcCalls& api, Failures& failures, const char* call, SQLRETURN rc, SQLSMALLINT type,
                 SQLHANDLE handle) {
  if (rc == SQL_SUCCESS || rc == SQL_NO_DATA) return;
  if (rc != SQL_SUCCESS_WITH_INFO && rc != SQL_ERROR) {
    failures.Add(std::string(call) + " returned " + std::to_string(rc));
    return;
  }
  if (FirstState(api, type, handle).empty())
    failures.Add(std::string(call) + (rc == SQL_ERROR ? " failed" : " warned") + " without a record");
}

}  // namespace marl::test::threads
