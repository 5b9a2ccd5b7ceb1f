/*
 * Lets the program call OpenSSL through numbered slots instead of linking against its functions.
 * Two tables pair each library symbol with a slot number, and initialize hands the matching table
 * to UtlLibCallMapper. A wrapper then asks entry for its slot, cast to the C signature, and
 * forwards its arguments and result, with OpenSSL objects passed as void pointers. Slots must
 * therefore be filled before initEx or a wrapper runs. The two initEx methods do the library-wide
 * start-up and record a WyError when the library's init call fails.
 */
#include "util/security/tls_call_mappers.h"

#include <cstdint>

#include "util/base/wy_error.h"

namespace {

// OPENSSL_init_crypto and OPENSSL_init_ssl option bits.
constexpr uint64_t kInitAllAlgorithmsAndConfig = 0x04 | 0x08 | 0x40;  // ciphers, digests, configuration
// Together the bits are 0x00200002. ssl_load_error_strings passes them to OPENSSL_init_ssl, which
// accepts the crypto bits along with its own.
constexpr uint64_t kInitErrorStrings = 0x02 | 0x00200000;             // crypto and TLS error texts

// The number, not the position, links a name to its wrapper: X509_STORE_add_cert is listed after
// X509_STORE_new but keeps slot 39. Renumbering an entry means changing the matching entry call
// below, because the compiler can't see a mismatch. One symbol may fill two slots, as
// OPENSSL_init_crypto does with 15 and 20.
const EntryPointName kCryptoEntries[] = {
    {"ASN1_STRING_get0_data", 0},
    {"ASN1_STRING_length", 1},
    {"BIO_ctrl", 2},
    {"BIO_free", 3},
    {"BIO_new", 4},
    {"BIO_meth_new", 5},
    {"BIO_s_datagram", 6},
    {"BIO_s_file", 7},
    {"CRYPTO_free", 8},
    {"d2i_PKCS12_bio", 9},
    {"d2i_PKCS8PrivateKey_bio", 10},
    {"ERR_error_string_n", 11},
    {"ERR_get_error", 12},
    {"ERR_peek_error", 13},
    {"ERR_print_errors_fp", 14},
    {"OPENSSL_init_crypto", 15},
    {"EVP_PKEY_free", 16},
    {"EVP_PKEY_new", 17},
    {"OBJ_nid2sn", 18},
    {"OBJ_obj2nid", 19},
    {"OPENSSL_init_crypto", 20},
    {"PEM_read_bio_PrivateKey", 21},
    {"PEM_read_bio_X509_AUX", 22},
    {"PEM_read_PrivateKey", 23},
    {"PKCS12_parse", 24},
    {"RAND_load_file", 25},
    {"RAND_poll", 26},
    {"OPENSSL_sk_num", 27},
    {"OPENSSL_sk_value", 28},
    {"X509V3_EXT_get", 29},
    {"X509_EXTENSION_get_object", 30},
    {"X509_free", 31},
    {"X509_get_ext", 32},
    {"X509_get_ext_count", 33},
    {"X509_get_subject_name", 34},
    {"X509_NAME_ENTRY_get_data", 35},
    {"X509_NAME_get_entry", 36},
    {"X509_NAME_get_index_by_NID", 37},
    {"X509_new", 38},
    {"X509_STORE_free", 40},
    {"X509_STORE_new", 41},
    {"X509_STORE_add_cert", 39},
    {"X509_STORE_set_flags", 42},
    {"ASN1_item_d2i", 43},
    {"BIO_meth_set_write", 44},
    {"BIO_meth_set_read", 45},
    {"BIO_meth_set_ctrl", 46},
    {"BIO_meth_set_create", 47},
    {"BIO_meth_set_destroy", 48},
    {"BIO_meth_free", 49},
    {"BIO_set_data", 50},
    {"BIO_get_data", 51},
    {"BIO_set_init", 52},
    {"X509_STORE_CTX_get_error", 53},
    {"BIO_set_callback_ex", 54},
    {"X509_check_host", 55},
    {"X509_check_ip_asc", 56},
    {"PKCS12_free", 57},
    {"OPENSSL_sk_pop_free", 58},
};
// The count is written by hand and must follow the array: slots 0 to 58 make 59 entries. A new
// entry needs the next free number and a higher count here.
const EntryTable kCryptoTable = {kCryptoEntries, 59};

// The same scheme with its own numbering, so slot 8 here has nothing to do with slot 8 of the
// crypto table. TLS_client_method fills slots 36 to 38, and the chain-file entry, slot 16, is
// listed before slot 15.
const EntryPointName kSSLEntries[] = {
    {"SSL_connect", 0},
    {"SSL_CIPHER_get_name", 1},
    {"SSL_CTX_check_private_key", 2},
    {"SSL_CTX_ctrl", 3},
    {"SSL_CTX_free", 4},
    {"SSL_CTX_load_verify_locations", 5},
    {"SSL_CTX_new", 6},
    {"SSL_CTX_set_cert_store", 7},
    {"SSL_CTX_set_cipher_list", 8},
    {"SSL_CTX_set_default_passwd_cb", 9},
    {"SSL_CTX_set_default_passwd_cb_userdata", 10},
    {"SSL_CTX_set_default_verify_paths", 11},
    {"SSL_CTX_set_verify", 12},
    {"SSL_CTX_set_verify_depth", 13},
    {"SSL_CTX_use_certificate", 14},
    {"SSL_CTX_use_certificate_chain_file", 16},
    {"SSL_CTX_use_certificate_file", 15},
    {"SSL_CTX_use_PrivateKey", 17},
    {"SSL_CTX_use_PrivateKey_file", 18},
    {"SSL_free", 19},
    {"SSL_get_current_cipher", 20},
    {"SSL_get_error", 21},
    {"SSL_get_ex_data", 22},
    {"SSL_get1_peer_certificate", 23},
    {"SSL_get_rbio", 24},
    {"SSL_get_verify_result", 25},
    {"SSL_get_version", 26},
    {"OPENSSL_init_ssl", 27},
    {"OPENSSL_init_ssl", 28},
    {"SSL_new", 29},
    {"SSL_read", 30},
    {"SSL_set_bio", 31},
    {"SSL_set_ex_data", 32},
    {"SSL_set_fd", 33},
    {"SSL_shutdown", 34},
    {"SSL_write", 35},
    {"TLS_client_method", 36},
    {"TLS_client_method", 37},
    {"TLS_client_method", 38},
    {"TLSv1_client_method", 39},
    {"SSL_CTX_set_options", 40},
    {"SSL_set1_host", 41},
    {"SSL_ctrl", 42},
    {"SSL_CTX_get_cert_store", 43},
};
// Slots 0 to 43 give 44 entries; this count has to grow with the array too.
const EntryTable kSSLTable = {kSSLEntries, 44};

}  // namespace

int WyCryptoCallMapper::initialize(const char* name) { return UtlLibCallMapper::initialize(name, &kCryptoTable); }

// Seeds the random generator, then registers algorithms and loads the configuration. Returns 0 on
// success and 1 on failure. It calls through the slots, so initialize has to come first.
int WyCryptoCallMapper::initEx() {
  // The limit of 32 bytes matters because the device has no end of file. RAND_poll runs only when
  // the load returns 0, and if it returns 0 as well the method stops here without adding an error
  // of its own.
  if (rand_load_file("/dev/random", 32) == 0 && rand_poll() == 0) return 1;
  // The library's init call reports success as 1, the reverse of this method's own convention,
  // where 0 means success.
  if (openssl_add_all_algorithms_conf() != 1) {
    // ERR_get_error takes the oldest code off the calling thread's queue, so reading it for this
    // message also removes it. Later codes stay queued.
    WyError* e = addError(kWyErrCryptoCall);
    e->setSqlState(HY000_UTF16STRING, 60);
    *e << "OPENSSL_init_crypto" << static_cast<ulong>(err_get_error());
    return 1;
  }
  return 0;
}

int WySSLCallMapper::initialize(const char* name) { return UtlLibCallMapper::initialize(name, &kSSLTable); }

// Follows the same convention as the crypto initEx: 0 for success, 1 after an error has been
// added.
int WySSLCallMapper::initEx() {
  if (ssl_library_init() == 1) return 0;
  // The number in this message is a constant 0, because ERR_get_error is an entry of the crypto
  // table and this class has no slot for it.
  WyError* e = addError(kWyErrCryptoCall);
  e->setSqlState(HY000_UTF16STRING, 60);
  *e << "OPENSSL_init_ssl" << static_cast<ulong>(0);
  return 1;
}

// The bytes still belong to the ASN.1 string and must not be freed. They may contain zero bytes,
// so take their count from asn1_string_length rather than searching for a terminator.
const uchar* WyCryptoCallMapper::asn1_string_data(void* s) {
  return entry<const uchar* (*)(void*)>(0)(s);
}

int WyCryptoCallMapper::asn1_string_length(const void* s) {
  return entry<int (*)(const void*)>(1)(s);
}

long WyCryptoCallMapper::bio_ctrl(void* bio, int cmd, long larg, void* parg) {
  return entry<long (*)(void*, int, long, void*)>(2)(bio, cmd, larg, parg);
}

int WyCryptoCallMapper::bio_free(void* bio) {
  return entry<int (*)(void*)>(3)(bio);
}

void* WyCryptoCallMapper::bio_new(const void* method) {
  return entry<void* (*)(const void*)>(4)(method);
}

void* WyCryptoCallMapper::bio_meth_new(int type, const char* name) {
  return entry<void* (*)(int, const char*)>(5)(type, name);
}

const void* WyCryptoCallMapper::bio_s_datagram() {
  return entry<const void* (*)()>(6)();
}

const void* WyCryptoCallMapper::bio_s_file() {
  return entry<const void* (*)()>(7)();
}

// OPENSSL_free is a macro over this function in the library's headers, which is why the caller
// supplies the file and line itself.
void WyCryptoCallMapper::crypto_free(void* p, const char* file, int line) {
  entry<void (*)(void*, const char*, int)>(8)(p, file, line);
}

void* WyCryptoCallMapper::d2i_pkcs12_bio(void* bio, void** p12) {
  return entry<void* (*)(void*, void**)>(9)(bio, p12);
}

void* WyCryptoCallMapper::d2i_PKCS8PrivateKey_bio(void* bio, void** key, SslPasswordCallback cb, void* u) {
  return entry<void* (*)(void*, void**, SslPasswordCallback, void*)>(10)(bio, key, cb, u);
}

void WyCryptoCallMapper::err_error_string_n(unsigned long e, char* buf, size_t length) {
  entry<void (*)(unsigned long, char*, size_t)>(11)(e, buf, length);
}

unsigned long WyCryptoCallMapper::err_get_error() {
  return entry<unsigned long (*)()>(12)();
}

// Unlike err_get_error, this leaves the code in the queue, so a caller can test for an error and
// still report it afterwards.
unsigned long WyCryptoCallMapper::err_peek_error() {
  return entry<unsigned long (*)()>(13)();
}

void WyCryptoCallMapper::err_print_errors_fp(FILE* fp) {
  entry<void (*)(FILE*)>(14)(fp);
}

void WyCryptoCallMapper::evp_pkey_free(void* key) {
  entry<void (*)(void*)>(16)(key);
}

void* WyCryptoCallMapper::evp_pkey_new() {
  return entry<void* (*)()>(17)();
}

const char* WyCryptoCallMapper::obj_nid2sn(int nid) {
  return entry<const char* (*)(int)>(18)(nid);
}

int WyCryptoCallMapper::obj_obj2nid(const void* obj) {
  return entry<int (*)(const void*)>(19)(obj);
}

// Slot 20 is OPENSSL_init_crypto, called with the option bits 0x4C. The null settings pointer
// selects the default configuration. initEx relies on the result being 1 on success.
int WyCryptoCallMapper::openssl_add_all_algorithms_conf() {
  return entry<int (*)(uint64_t, const void*)>(20)(kInitAllAlgorithmsAndConfig, nullptr);
}

void* WyCryptoCallMapper::pem_read_bio_PrivateKey(void* bio, void** key, SslPasswordCallback cb, void* u) {
  return entry<void* (*)(void*, void**, SslPasswordCallback, void*)>(21)(bio, key, cb, u);
}

void* WyCryptoCallMapper::pem_read_bio_X509_AUX(void* bio, void** x, SslPasswordCallback cb, void* u) {
  return entry<void* (*)(void*, void**, SslPasswordCallback, void*)>(22)(bio, x, cb, u);
}

void* WyCryptoCallMapper::pem_read_PrivateKey(FILE* fp, void** key, SslPasswordCallback cb, void* u) {
  return entry<void* (*)(FILE*, void**, SslPasswordCallback, void*)>(23)(fp, key, cb, u);
}

// On success the key and certificate belong to the caller, who releases them with evp_pkey_free
// and x509_free. The stack returned through ca goes to sk_x509_pop_free, which releases its
// certificates too.
int WyCryptoCallMapper::pkcs12_parse(void* p12, const char* pass, void** key, void** cert, void** ca) {
  return entry<int (*)(void*, const char*, void**, void**, void**)>(24)(p12, pass, key, cert, ca);
}

int WyCryptoCallMapper::rand_load_file(const char* file, long maxBytes) {
  return entry<int (*)(const char*, long)>(25)(file, maxBytes);
}

int WyCryptoCallMapper::rand_poll() {
  return entry<int (*)()>(26)();
}

int WyCryptoCallMapper::sk_num(const void* stack) {
  return entry<int (*)(const void*)>(27)(stack);
}

void* WyCryptoCallMapper::sk_value(const void* stack, int i) {
  return entry<void* (*)(const void*, int)>(28)(stack, i);
}

const void* WyCryptoCallMapper::x509v3_ext_get(void* ext) {
  return entry<const void* (*)(void*)>(29)(ext);
}

void* WyCryptoCallMapper::x509_extension_get_object(void* ext) {
  return entry<void* (*)(void*)>(30)(ext);
}

void WyCryptoCallMapper::x509_free(void* x) {
  entry<void (*)(void*)>(31)(x);
}

void* WyCryptoCallMapper::x509_get_ext(const void* x, int loc) {
  return entry<void* (*)(const void*, int)>(32)(x, loc);
}

int WyCryptoCallMapper::x509_get_ext_count(const void* x) {
  return entry<int (*)(const void*)>(33)(x);
}

// The name is part of the certificate: it must not be freed and is valid only as long as the
// certificate lives.
void* WyCryptoCallMapper::x509_get_subject_name(const void* x) {
  return entry<void* (*)(const void*)>(34)(x);
}

void* WyCryptoCallMapper::x509_name_entry_get_data(const void* nameEntry) {
  return entry<void* (*)(const void*)>(35)(nameEntry);
}

void* WyCryptoCallMapper::x509_name_get_entry(const void* name, int loc) {
  return entry<void* (*)(const void*, int)>(36)(name, loc);
}

// The search starts after lastpos, so the first call passes -1 and a following call passes the
// index just found. A negative result means there are no more entries.
int WyCryptoCallMapper::x509_name_get_index_by_nid(void* name, int nid, int lastpos) {
  return entry<int (*)(void*, int, int)>(37)(name, nid, lastpos);
}

void* WyCryptoCallMapper::x509_new() {
  return entry<void* (*)()>(38)();
}

void WyCryptoCallMapper::x509_store_free(void* store) {
  entry<void (*)(void*)>(40)(store);
}

void* WyCryptoCallMapper::x509_store_new() {
  return entry<void* (*)()>(41)();
}

// The store takes its own reference, so the caller still has to free its certificate.
int WyCryptoCallMapper::x509_store_add_cert(void* store, void* x) {
  return entry<int (*)(void*, void*)>(39)(store, x);
}

int WyCryptoCallMapper::x509_store_set_flags(void* store, unsigned long flags) {
  return entry<int (*)(void*, unsigned long)>(42)(store, flags);
}

// The decoder moves the pointer behind in past the bytes it consumed. Pass a copy if the start of
// the buffer is needed later, for example to free it.
void* WyCryptoCallMapper::ASN1_item_d2i(void** out, const uchar** in, long length, const void* item) {
  return entry<void* (*)(void**, const uchar**, long, const void*)>(43)(out, in, length, item);
}

// The method table keeps the function pointer, so the callback must stay valid while BIOs made
// from that table are in use. The same holds for the other setters below.
int WyCryptoCallMapper::bio_meth_set_write(void* method, int (*write)(void*, const char*, int)) {
  return entry<int (*)(void*, int (*)(void*, const char*, int))>(44)(method, write);
}

int WyCryptoCallMapper::bio_meth_set_read(void* method, int (*read)(void*, char*, int)) {
  return entry<int (*)(void*, int (*)(void*, char*, int))>(45)(method, read);
}

int WyCryptoCallMapper::bio_meth_set_ctrl(void* method, long (*ctrl)(void*, int, long, void*)) {
  return entry<int (*)(void*, long (*)(void*, int, long, void*))>(46)(method, ctrl);
}

int WyCryptoCallMapper::bio_meth_set_create(void* method, int (*create)(void*)) {
  return entry<int (*)(void*, int (*)(void*))>(47)(method, create);
}

int WyCryptoCallMapper::bio_meth_set_destroy(void* method, int (*destroy)(void*)) {
  return entry<int (*)(void*, int (*)(void*))>(48)(method, destroy);
}

void WyCryptoCallMapper::bio_meth_free(void* method) {
  entry<void (*)(void*)>(49)(method);
}

void WyCryptoCallMapper::bio_set_data(void* bio, void* data) {
  entry<void (*)(void*, void*)>(50)(bio, data);
}

void* WyCryptoCallMapper::bio_get_data(void* bio) {
  return entry<void* (*)(void*)>(51)(bio);
}

// A custom BIO has to be marked with 1, usually in its create callback, before the library will
// pass reads and writes to it.
void WyCryptoCallMapper::bio_set_init(void* bio, int init) {
  entry<void (*)(void*, int)>(52)(bio, init);
}

int WySSLCallMapper::ssl_connect(void* ssl) {
  return entry<int (*)(void*)>(0)(ssl);
}

const char* WySSLCallMapper::ssl_cipher_get_name(const void* cipher) {
  return entry<const char* (*)(const void*)>(1)(cipher);
}

int WySSLCallMapper::ssl_ctx_check_private_key(const void* ctx) {
  return entry<int (*)(const void*)>(2)(ctx);
}

long WySSLCallMapper::ssl_ctx_ctrl(void* ctx, int cmd, long larg, void* parg) {
  return entry<long (*)(void*, int, long, void*)>(3)(ctx, cmd, larg, parg);
}

void WySSLCallMapper::ssl_ctx_free(void* ctx) {
  entry<void (*)(void*)>(4)(ctx);
}

int WySSLCallMapper::ssl_ctx_load_verify_locations(void* ctx, const char* file, const char* path) {
  return entry<int (*)(void*, const char*, const char*)>(5)(ctx, file, path);
}

void* WySSLCallMapper::ssl_ctx_new(const void* method) {
  return entry<void* (*)(const void*)>(6)(method);
}

// The context takes over the store and frees it with itself, so the caller must not call
// x509_store_free on it afterwards.
void WySSLCallMapper::ssl_ctx_set_cert_store(void* ctx, void* store) {
  entry<void (*)(void*, void*)>(7)(ctx, store);
}

int WySSLCallMapper::ssl_ctx_set_cipher_list(void* ctx, const char* list) {
  return entry<int (*)(void*, const char*)>(8)(ctx, list);
}

void WySSLCallMapper::ssl_ctx_set_default_password_cb(void* ctx, SslPasswordCallback cb) {
  entry<void (*)(void*, SslPasswordCallback)>(9)(ctx, cb);
}

void WySSLCallMapper::ssl_ctx_set_default_password_cb_userdata(void* ctx, void* u) {
  entry<void (*)(void*, void*)>(10)(ctx, u);
}

int WySSLCallMapper::ssl_ctx_set_default_verify_paths(void* ctx) {
  return entry<int (*)(void*)>(11)(ctx);
}

void WySSLCallMapper::ssl_ctx_set_verify(void* ctx, int mode, SslVerifyCallback cb) {
  entry<void (*)(void*, int, SslVerifyCallback)>(12)(ctx, mode, cb);
}

void WySSLCallMapper::ssl_ctx_set_verify_depth(void* ctx, int depth) {
  entry<void (*)(void*, int)>(13)(ctx, depth);
}

int WySSLCallMapper::ssl_ctx_use_certificate(void* ctx, void* x) {
  return entry<int (*)(void*, void*)>(14)(ctx, x);
}

// Slot 16, while the single-certificate call below uses 15. There is no type argument because the
// chain is read as PEM, starting with the context's own certificate.
int WySSLCallMapper::ssl_ctx_use_certificate_chain_file(void* ctx, const char* file) {
  return entry<int (*)(void*, const char*)>(16)(ctx, file);
}

int WySSLCallMapper::ssl_ctx_use_certificate_file(void* ctx, const char* file, int type) {
  return entry<int (*)(void*, const char*, int)>(15)(ctx, file, type);
}

int WySSLCallMapper::ssl_ctx_use_PrivateKey(void* ctx, void* key) {
  return entry<int (*)(void*, void*)>(17)(ctx, key);
}

int WySSLCallMapper::ssl_ctx_use_PrivateKey_file(void* ctx, const char* file, int type) {
  return entry<int (*)(void*, const char*, int)>(18)(ctx, file, type);
}

void WySSLCallMapper::ssl_free(void* ssl) {
  entry<void (*)(void*)>(19)(ssl);
}

const void* WySSLCallMapper::ssl_get_current_cipher(const void* ssl) {
  return entry<const void* (*)(const void*)>(20)(ssl);
}

// Needs the exact return value of the failed call and must follow it on the same thread, since it
// also looks at that thread's error queue. Leftover codes from earlier calls can distort the
// answer.
int WySSLCallMapper::ssl_get_error(const void* ssl, int ret) {
  return entry<int (*)(const void*, int)>(21)(ssl, ret);
}

void* WySSLCallMapper::ssl_get_ex_data(const void* ssl, int idx) {
  return entry<void* (*)(const void*, int)>(22)(ssl, idx);
}

// The slot holds SSL_get1_peer_certificate, which adds a reference, so the caller must release the
// result with x509_free. Null means the peer sent no certificate.
void* WySSLCallMapper::ssl_get_peer_certificate(const void* ssl) {
  return entry<void* (*)(const void*)>(23)(ssl);
}

void* WySSLCallMapper::ssl_get_rbio(const void* ssl) {
  return entry<void* (*)(const void*)>(24)(ssl);
}

// The result also reads as success when the peer sent no certificate, so it means something only
// together with ssl_get_peer_certificate.
long WySSLCallMapper::ssl_get_verify_result(const void* ssl) {
  return entry<long (*)(const void*)>(25)(ssl);
}

const char* WySSLCallMapper::ssl_get_version(const void* ssl) {
  return entry<const char* (*)(const void*)>(26)(ssl);
}

int WySSLCallMapper::ssl_library_init() {
  return entry<int (*)(uint64_t, const void*)>(27)(0, nullptr);
}

int WySSLCallMapper::ssl_load_error_strings() {
  return entry<int (*)(uint64_t, const void*)>(28)(kInitErrorStrings, nullptr);
}

void* WySSLCallMapper::ssl_new(void* ctx) {
  return entry<void* (*)(void*)>(29)(ctx);
}

int WySSLCallMapper::ssl_read(void* ssl, void* buf, int num) {
  return entry<int (*)(void*, void*, int)>(30)(ssl, buf, num);
}

// The connection takes over both BIOs, and ssl_free releases them. The caller must not free them
// separately.
void WySSLCallMapper::ssl_set_bio(void* ssl, void* rbio, void* wbio) {
  entry<void (*)(void*, void*, void*)>(31)(ssl, rbio, wbio);
}

int WySSLCallMapper::ssl_set_ex_data(void* ssl, int idx, void* data) {
  return entry<int (*)(void*, int, void*)>(32)(ssl, idx, data);
}

int WySSLCallMapper::ssl_set_fd(void* ssl, int fd) {
  return entry<int (*)(void*, int)>(33)(ssl, fd);
}

// A result of 0 means that the closing alert was sent but the peer's has not arrived; a second
// call waits for it.
int WySSLCallMapper::ssl_shutdown(void* ssl) {
  return entry<int (*)(void*)>(34)(ssl);
}

int WySSLCallMapper::ssl_write(void* ssl, const void* buf, int num) {
  return entry<int (*)(void*, const void*, int)>(35)(ssl, buf, num);
}

// This and the next two methods reach the same function, TLS_client_method, which negotiates the
// protocol version. The wrapper's name doesn't fix a version; limits are set on the context.
const void* WySSLCallMapper::sslv2_client_method() {
  return entry<const void* (*)()>(36)();
}

const void* WySSLCallMapper::sslv23_client_method() {
  return entry<const void* (*)()>(37)();
}

const void* WySSLCallMapper::sslv3_client_method() {
  return entry<const void* (*)()>(38)();
}

const void* WySSLCallMapper::tlsv1_client_method() {
  return entry<const void* (*)()>(39)();
}

// The library's option mask is an unsigned 64-bit value, hence the casts in both directions. The
// given bits are added to those already set, and the complete new mask comes back.
long WySSLCallMapper::ssl_ctx_set_options(void* ctx, long value) {
  return static_cast<long>(entry<uint64_t (*)(void*, uint64_t)>(40)(ctx, static_cast<uint64_t>(value)));
}

int WyCryptoCallMapper::x509_store_ctx_get_error(const void* ctx) {
  return entry<int (*)(const void*)>(53)(ctx);
}

void WyCryptoCallMapper::bio_set_callback_ex(void* bio, BioCallbackEx cb) {
  entry<void (*)(void*, BioCallbackEx)>(54)(bio, cb);
}

// Only 1 means a match. 0 is a mismatch and negative values are errors, so testing for non-zero
// would accept a failure. A name returned through peer is released with crypto_free.
int WyCryptoCallMapper::x509_check_host(void* x, const char* name, size_t length, unsigned int flags, char** peer) {
  return entry<int (*)(void*, const char*, size_t, unsigned int, char**)>(55)(x, name, length, flags, peer);
}

int WyCryptoCallMapper::x509_check_ip_asc(void* x, const char* address, unsigned int flags) {
  return entry<int (*)(void*, const char*, unsigned int)>(56)(x, address, flags);
}

// The connection keeps its own copy of the name and checks it during certificate verification, so
// this must be called before ssl_connect.
int WySSLCallMapper::ssl_set1_host(void* ssl, const char* name) {
  return entry<int (*)(void*, const char*)>(41)(ssl, name);
}

long WySSLCallMapper::ssl_ctrl(void* ssl, int cmd, long larg, void* parg) {
  return entry<long (*)(void*, int, long, void*)>(42)(ssl, cmd, larg, parg);
}

// The store remains the context's property: certificates can be added to it, but it must not be
// freed.
void* WySSLCallMapper::ssl_ctx_get_cert_store(const void* ctx) {
  return entry<void* (*)(const void*)>(43)(ctx);
}


void WyCryptoCallMapper::pkcs12_free(void* p12) {
  entry<void (*)(void*)>(57)(p12);
}

// Passes the library's own X509_free, taken from slot 31, as the function that releases each
// element before the stack itself goes. Certificates obtained from sk_value become invalid with it
// unless the caller holds a separate reference.
void WyCryptoCallMapper::sk_x509_pop_free(void* stack) {
  entry<void (*)(void*, void (*)(void*))>(58)(stack, entry<void (*)(void*)>(31));
}
