// Call mappers of the TLS and certificate entry points of OpenSSL 3. The
// wrapper names are the library's traditional ones; where OpenSSL 3 dropped
// a name, today's equivalent is bound behind it:
//   sk_num, sk_value            -> OPENSSL_sk_num, OPENSSL_sk_value
//   OPENSSL_add_all_algorithms_conf, and EVP_cleanup's slot
//                               -> OPENSSL_init_crypto (EVP_cleanup itself
//                                  is nothing: the library cleans up at exit)
//   BIO_set                     -> BIO_meth_new, with its setters appended
//   SSL_library_init, SSL_load_error_strings -> OPENSSL_init_ssl
//   SSL_get_peer_certificate    -> SSL_get1_peer_certificate
//   SSL_CTX_ctrl's options command -> SSL_CTX_set_options (a function now)
//   SSLv2/SSLv23/SSLv3_client_method -> TLS_client_method (the
//                                  version-flexible method; SSL 2 and 3
//                                  are not offered by the library)
// Library objects are opaque here: the library is never linked.
#pragma once

#include <cstdio>

#include "util/base/wy_types.h"
#include "util/security/call_mapper.h"

inline constexpr const char* kDefaultSSLLibName = "libssl.so.3";

using SslPasswordCallback = int (*)(char* buf, int size, int rwflag, void* userdata);
using SslVerifyCallback = int (*)(int preverifyOk, void* storeContext);
// BIO_set_callback_ex's callback: (bio, operation, data, length, argi, argl,
// result, processed).
using BioCallbackEx = long (*)(void* bio, int oper, const char* argp, size_t len, int argi, long argl, int ret,
                               size_t* processed);

class WyCryptoCallMapper : public UtlLibCallMapper {
 public:
  int initialize(const char* name);
  using UtlLibCallMapper::initialize;
  // Seeds the random generator (from /dev/random, else by polling) and
  // loads the algorithms and configuration; 1 when either fails.
  int initEx() override;

  const uchar* asn1_string_data(void* s);
  int asn1_string_length(const void* s);
  long bio_ctrl(void* bio, int cmd, long larg, void* parg);
  int bio_free(void* bio);
  void* bio_new(const void* method);
  void* bio_meth_new(int type, const char* name);
  const void* bio_s_datagram();
  const void* bio_s_file();
  void crypto_free(void* p, const char* file, int line);
  void* d2i_pkcs12_bio(void* bio, void** p12);
  void* d2i_PKCS8PrivateKey_bio(void* bio, void** key, SslPasswordCallback cb, void* u);
  void err_error_string_n(unsigned long e, char* buf, size_t length);
  unsigned long err_get_error();
  unsigned long err_peek_error();
  void err_print_errors_fp(FILE* fp);
  void evp_cleanup() {}
  void evp_pkey_free(void* key);
  void* evp_pkey_new();
  const char* obj_nid2sn(int nid);
  int obj_obj2nid(const void* obj);
  int openssl_add_all_algorithms_conf();
  void* pem_read_bio_PrivateKey(void* bio, void** key, SslPasswordCallback cb, void* u);
  void* pem_read_bio_X509_AUX(void* bio, void** x, SslPasswordCallback cb, void* u);
  void* pem_read_PrivateKey(FILE* fp, void** key, SslPasswordCallback cb, void* u);
  int pkcs12_parse(void* p12, const char* pass, void** key, void** cert, void** ca);
  int rand_load_file(const char* file, long maxBytes);
  int rand_poll();
  int sk_num(const void* stack);
  int sk_x509_num(const void* stack) { return sk_num(stack); }
  int sk_conf_value_num(const void* stack) { return sk_num(stack); }
  void* sk_value(const void* stack, int i);
  void* sk_x509_value(const void* stack, int i) { return sk_value(stack, i); }
  void* sk_conf_value_value(const void* stack, int i) { return sk_value(stack, i); }
  const void* x509v3_ext_get(void* ext);
  void* x509_extension_get_object(void* ext);
  void x509_free(void* x);
  void* x509_get_ext(const void* x, int loc);
  int x509_get_ext_count(const void* x);
  void* x509_get_subject_name(const void* x);
  void* x509_name_entry_get_data(const void* nameEntry);
  void* x509_name_get_entry(const void* name, int loc);
  int x509_name_get_index_by_nid(void* name, int nid, int lastpos);
  void* x509_new();
  void x509_store_free(void* store);
  void* x509_store_new();
  int x509_store_add_cert(void* store, void* x);
  int x509_store_set_flags(void* store, unsigned long flags);
  void* ASN1_item_d2i(void** out, const uchar** in, long length, const void* item);
  // The setters that go with BIO_meth_new.
  int bio_meth_set_write(void* method, int (*write)(void*, const char*, int));
  int bio_meth_set_read(void* method, int (*read)(void*, char*, int));
  int bio_meth_set_ctrl(void* method, long (*ctrl)(void*, int, long, void*));
  int bio_meth_set_create(void* method, int (*create)(void*));
  int bio_meth_set_destroy(void* method, int (*destroy)(void*));
  void bio_meth_free(void* method);
  void bio_set_data(void* bio, void* data);
  void* bio_get_data(void* bio);
  void bio_set_init(void* bio, int init);
  // Verification and BIO hooks of the TLS socket.
  int x509_store_ctx_get_error(const void* ctx);
  void bio_set_callback_ex(void* bio, BioCallbackEx cb);
  int x509_check_host(void* x, const char* name, size_t length, unsigned int flags, char** peer);
  int x509_check_ip_asc(void* x, const char* address, unsigned int flags);
  void pkcs12_free(void* p12);
  // Frees a certificate stack and the certificates on it.
  void sk_x509_pop_free(void* stack);
};

class WySSLCallMapper : public UtlLibCallMapper {
 public:
  int initialize(const char* name);
  using UtlLibCallMapper::initialize;
  // Initialises the TLS library; a failure is posted (2790) and gives 1.
  int initEx() override;

  int ssl_connect(void* ssl);
  const char* ssl_cipher_get_name(const void* cipher);
  int ssl_ctx_check_private_key(const void* ctx);
  long ssl_ctx_ctrl(void* ctx, int cmd, long larg, void* parg);
  void ssl_ctx_free(void* ctx);
  int ssl_ctx_load_verify_locations(void* ctx, const char* file, const char* path);
  void* ssl_ctx_new(const void* method);
  void ssl_ctx_set_cert_store(void* ctx, void* store);
  int ssl_ctx_set_cipher_list(void* ctx, const char* list);
  // The TLS socket's key-password and verify callbacks are passed in by the
  // caller.
  void ssl_ctx_set_default_password_cb(void* ctx, SslPasswordCallback cb);
  void ssl_ctx_set_default_password_cb_userdata(void* ctx, void* u);
  int ssl_ctx_set_default_verify_paths(void* ctx);
  long ssl_ctx_set_options(void* ctx, long value);
  long ssl_ctx_set_mode(void* ctx, long value) { return ssl_ctx_ctrl(ctx, 33, value, nullptr); }
  void ssl_ctx_set_verify(void* ctx, int mode, SslVerifyCallback cb);
  void ssl_ctx_set_verify_depth(void* ctx, int depth);
  int ssl_ctx_use_certificate(void* ctx, void* x);
  int ssl_ctx_use_certificate_chain_file(void* ctx, const char* file);
  int ssl_ctx_use_certificate_file(void* ctx, const char* file, int type);
  int ssl_ctx_use_PrivateKey(void* ctx, void* key);
  int ssl_ctx_use_PrivateKey_file(void* ctx, const char* file, int type);
  void ssl_free(void* ssl);
  const void* ssl_get_current_cipher(const void* ssl);
  int ssl_get_error(const void* ssl, int ret);
  void* ssl_get_ex_data(const void* ssl, int idx);
  void* ssl_get_peer_certificate(const void* ssl);
  void* ssl_get_rbio(const void* ssl);
  long ssl_get_verify_result(const void* ssl);
  const char* ssl_get_version(const void* ssl);
  int ssl_library_init();
  int ssl_load_error_strings();
  void* ssl_new(void* ctx);
  int ssl_read(void* ssl, void* buf, int num);
  void ssl_set_bio(void* ssl, void* rbio, void* wbio);
  int ssl_set_ex_data(void* ssl, int idx, void* data);
  int ssl_set_fd(void* ssl, int fd);
  int ssl_shutdown(void* ssl);
  int ssl_write(void* ssl, const void* buf, int num);
  const void* sslv2_client_method();
  const void* sslv23_client_method();
  const void* sslv3_client_method();
  const void* tlsv1_client_method();
  // Host-name check during verification, and SSL_ctrl for the server name
  // indication.
  int ssl_set1_host(void* ssl, const char* name);
  long ssl_ctrl(void* ssl, int cmd, long larg, void* parg);
  void* ssl_ctx_get_cert_store(const void* ctx);
  long ssl_ctx_set_min_proto_version(void* ctx, long version) { return ssl_ctx_ctrl(ctx, 123, version, nullptr); }
  long ssl_ctx_set_max_proto_version(void* ctx, long version) { return ssl_ctx_ctrl(ctx, 124, version, nullptr); }
};
