#include "util/security/tls_call_mappers.h"

#include <gtest/gtest.h>

#include "tests/util/error_capture.h"

namespace {

// Both tables resolve against the one TLS library file (its crypto
// dependency answers the crypto names), opened once; each initEx runs once.
TEST(TlsCallMappers, SslAndCryptoTablesShareOneLibraryFile) {
  ErrorCapture errors;
  WySSLCallMapper ssl;
  WyCryptoCallMapper crypto;
  ASSERT_EQ(0, ssl.initialize(kDefaultSSLLibName));
  ASSERT_EQ(0, crypto.initialize(kDefaultSSLLibName));
  EXPECT_NE(ssl.bound, crypto.bound);
  EXPECT_EQ(ssl.bound->handle, crypto.bound->handle);

  // The bound entry points work: a context with options set and freed.
  const void* method = ssl.sslv23_client_method();
  ASSERT_NE(nullptr, method);
  EXPECT_EQ(method, ssl.sslv3_client_method());  // no SSL 3 of its own
  void* ctx = ssl.ssl_ctx_new(method);
  ASSERT_NE(nullptr, ctx);
  long options = ssl.ssl_ctx_set_options(ctx, 0x4);  // SSL_OP_LEGACY_SERVER_CONNECT
  EXPECT_NE(0, options & 0x4);
  ssl.ssl_ctx_free(ctx);

  EXPECT_EQ(-1, crypto.sk_x509_num(nullptr));
  void* cert = crypto.x509_new();
  ASSERT_NE(nullptr, cert);
  EXPECT_EQ(0, crypto.x509_get_ext_count(cert));
  crypto.x509_free(cert);
  void* store = crypto.x509_store_new();
  ASSERT_NE(nullptr, store);
  crypto.x509_store_free(store);
  EXPECT_EQ(0u, errors.count());

  WySSLCallMapper again;
  ASSERT_EQ(0, again.initialize(kDefaultSSLLibName));
  EXPECT_EQ(ssl.bound, again.bound);
}

}  // namespace

namespace {

// A TLS library whose initialiser fails: posted, unbound, nothing cached,
// and the next attempt initialises again.
TEST(TlsCallMappers, FailedTlsInitialisationLeavesTheMapperUnbound) {
  ErrorCapture errors;
  ulong before = callMapperCacheCount();
  for (int attempt = 0; attempt < 2; ++attempt) {
    WySSLCallMapper ssl;
    EXPECT_EQ(1, ssl.initialize(MARL_FAKE_SSL));
    EXPECT_FALSE(ssl.isBound());
  }
  EXPECT_EQ(before, callMapperCacheCount());
  EXPECT_EQ((std::vector<unsigned long>{2790, 2790}), errors.numbers());
}

}  // namespace
