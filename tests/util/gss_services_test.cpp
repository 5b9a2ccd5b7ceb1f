// Kerberos through GSS-API: the status table and the services' own rules
// against a stand-in library, then a real exchange with a throwaway realm
// on 127.0.0.1 (its KDC started and stopped by the test) and an in-test
// acceptor holding the service's keytab.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "tests/util/catalog_scope.h"
#include "tests/util/error_capture.h"
#include "util/security/wy_cred_cache.h"
#include "util/security/wy_gss_services.h"

#ifdef MARL_HAVE_GSSAPI
#include <gssapi/gssapi.h>
#include <gssapi/gssapi_krb5.h>
#endif

namespace {

using Numbers = std::vector<unsigned long>;

// In calls such as W(u"host/db") the argument is a temporary string that ends with the statement,
// so the pointer may be passed on there but not stored.
const ushort* W(const std::u16string& s) { return reinterpret_cast<const ushort*>(s.c_str()); }

// A major status holds a calling error in its top byte, a routine error in the byte below and
// supplementary bits in the low half. Routine errors 1 to 18 map to 2742 plus their number, so 13
// gives 2755. When several parts are set they are reported in the order calling, routine, minor.
// Continue-needed alone is success, but together with a nonzero minor status it is an error.
TEST(GssServices, StatusTable) {
  const WyGssStatus krb5 = 0x96C73A00u;  // the Kerberos 5 error table's base
  struct Case {
    WyGssStatus major, minor;
    int result;
    Numbers errors;
  } cases[] = {
      {0, 0, 0, {}},
      {1, 0, 0, {}},  // continue-needed alone
      {1u << 24, 0, 1, {2740}},
      {2u << 24, 0, 1, {2741}},
      {3u << 24, 0, 1, {2742}},
      {9u << 24, 0, 1, {2761}},
      {1u << 16, 0, 1, {2743}},
      {13u << 16, 0, 1, {2755}},
      {18u << 16, 0, 1, {2760}},
      {19u << 16, 77, 1, {2762}},  // nothing about the minor status after it
      {(1u << 24) | (9u << 16), 5, 1, {2740, 2751, 2764}},
      {1, 5, 1, {2764}},
      {13u << 16, krb5 + 240, 1, {2755, 2764}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.major);
    // A new capture for each case, so the numbers of one case do not run into the next.
    ErrorCapture errors;
    EXPECT_EQ(k.result, WyGSServices::mapGSSReturn(k.major, k.minor));
    EXPECT_EQ(k.errors, errors.numbers());
  }
  {
    ErrorCapture errors;
    EXPECT_EQ(1, WyGSServices::mapGSSReturn(13u << 16, krb5 + 6));
    EXPECT_EQ((Numbers{2755, 2764}), errors.numbers());  // no catalog: the number
  }
  // With the message catalog open, the same minor status is reported as 2763 with its text in
  // place of 2764.
  CatalogScope catalog;
  ASSERT_TRUE(catalog.open());
  ErrorCapture errors;
  EXPECT_EQ(1, WyGSServices::mapGSSReturn(13u << 16, krb5 + 6));
  ASSERT_EQ((Numbers{2755, 2763}), errors.numbers());
  EXPECT_NE(std::string::npos, errors.text(1).find("The client is not known to the Kerberos database"));
}

TEST(GssServices, FactoryAndLibraryPaths) {
  ErrorCapture errors;
  // Both security types give the same class, and a null path stays null in libraryPath. The cast
  // on the null pointer picks the one-byte-character form of the factory.
  for (auto type : {wySecurityKerberos, wySecurityNTLM}) {
    WySecurityServices* s = WySecurityServices::createSecurityService(static_cast<const uchar*>(nullptr), type);
    auto* gss = dynamic_cast<WyGSServices*>(s);
    ASSERT_NE(nullptr, gss);
    EXPECT_EQ(nullptr, gss->libraryPath);
    delete s;
  }
  WySecurityServices* s =
      WySecurityServices::createSecurityService(reinterpret_cast<const uchar*>(MARL_FAKE_GSS), wySecurityKerberos);
  ASSERT_NE(nullptr, s);
  EXPECT_STREQ(MARL_FAKE_GSS, static_cast<WyGSServices*>(s)->libraryPath);
  delete s;
  EXPECT_EQ(0u, errors.count());

  // A library named by a relative path is never loaded: it could be a file
  // planted in whatever directory the process stands in.
  for (const char16_t* path : {u"libmarlfakegss.so", u"./libmarlfakegss.so", u"plugin/libmarlfakegss.so"}) {
    ErrorCapture refused;
    WyGSServices g(W(path));
    EXPECT_EQ(1, g.setServicePrincipalName(W(u"host/db")));
    EXPECT_EQ(Numbers{2733}, refused.numbers());
  }
}

// The stand-in library's controls.
struct FakeGss {
  // Opens the same library file that the services load. The loader keeps one copy of a file per
  // process, so what is scripted here is what the service under test meets, as long as this handle
  // stays open.
  FakeGss() {
    handle = dlopen(MARL_FAKE_GSS, RTLD_NOW);
    script = reinterpret_cast<void (*)(const uint32_t*, int, uint32_t, uint32_t)>(dlsym(handle, "fake_gss_script"));
    requested = reinterpret_cast<uint32_t (*)()>(dlsym(handle, "fake_gss_requested_flags"));
    imports = reinterpret_cast<int (*)(int)>(dlsym(handle, "fake_gss_imports"));
    lastName = reinterpret_cast<const char* (*)()>(dlsym(handle, "fake_gss_last_name"));
  }
  ~FakeGss() { dlclose(handle); }
  void* handle;
  void (*script)(const uint32_t*, int, uint32_t, uint32_t);
  uint32_t (*requested)();
  int (*imports)(int);
  const char* (*lastName)();
  // Widens the path byte by byte, which is correct for a path in ASCII.
  std::u16string path{MARL_FAKE_GSS, MARL_FAKE_GSS + std::char_traits<char>::length(MARL_FAKE_GSS)};
};

TEST(GssServices, TokenRulesAgainstAStandIn) {
  FakeGss fake;
  ASSERT_NE(nullptr, fake.script);
  uchar out[64];
  uint64_t n = 0;
  int32_t more = -1;
  {
    ErrorCapture errors;
    WyGSServices g(W(fake.path));
    // No principal name has been set, so there is nobody to ask a token for. A null name is
    // refused with the same number, 2767.
    EXPECT_EQ(1, g.getSecurityToken(nullptr, 0, out, sizeof out, &n, &more));
    EXPECT_EQ(1, g.setServicePrincipalName(static_cast<const uchar*>(nullptr)));
    EXPECT_EQ((Numbers{2767, 2767}), errors.numbers());
  }
  {
    // A name type the mechanism rejects once: imported again without one.
    ErrorCapture errors;
    // The first attempt meets the bad name type and the second gets 1, continue-needed, which is
    // why more is 1 afterwards. One import with a name type and one without must have been made.
    const uint32_t s[] = {kGssBadNameType, 1};
    fake.script(s, 2, 0, 0);
    WyGSServices g(W(fake.path));
    ASSERT_EQ(0, g.setServicePrincipalName(W(u"MSSQLSvc/h\u00f4st.example:1433")));
    EXPECT_STREQ("MSSQLSvc/h\xc3\xb4st.example:1433", fake.lastName());  // UTF-8, not narrowed
    ASSERT_EQ(0, g.getSecurityToken(nullptr, 0, out, sizeof out, &n, &more));
    EXPECT_EQ(1, fake.imports(1));
    EXPECT_EQ(1, fake.imports(0));
    EXPECT_EQ(5u, n);
    EXPECT_EQ(1, more);
    // Mutual authentication and sequencing; never delegation.
    EXPECT_EQ(kGssFlagMutual | kGssFlagSequence, fake.requested());
    EXPECT_EQ(0u, errors.count());
  }
  {
    ErrorCapture errors;
    // Now the second attempt meets the same status. The name is imported again only once, so the
    // call fails, and a single 2745 is reported: routine error 3 in the status table.
    const uint32_t s[] = {kGssBadNameType};
    fake.script(s, 1, 0, 0);
    WyGSServices g(W(fake.path));
    ASSERT_EQ(0, g.setServicePrincipalName(reinterpret_cast<const uchar*>("host/db")));
    EXPECT_EQ(1, g.getSecurityToken(nullptr, 0, out, sizeof out, &n, &more));
    EXPECT_EQ(Numbers{2745}, errors.numbers());
  }
  {
    // A finished context without mutual authentication is refused, and a
    // token larger than the buffer is an error.
    ErrorCapture errors;
    const uint32_t s[] = {0};
    // The last argument is the set of flags the library claims to have granted. Sequencing without
    // mutual authentication gives 2765 although the status says complete.
    fake.script(s, 1, 0, kGssFlagSequence);
    WyGSServices g(W(fake.path));
    g.setSecurityLayerWanted(1);
    ASSERT_EQ(0, g.setServicePrincipalName(W(u"host/db")));
    EXPECT_EQ(1, g.getSecurityToken(nullptr, 0, out, sizeof out, &n, &more));
    // Asking for a security layer adds integrity and confidentiality to the two flags that are
    // requested in any case.
    EXPECT_EQ(kGssFlagMutual | kGssFlagSequence | kGssFlagIntegrity | kGssFlagConfidentiality, fake.requested());
    fake.script(s, 1, 0, kGssFlagMutual);
    // The fake library's token has 5 bytes, as seen above, so a buffer of 4 is one too small.
    EXPECT_EQ(1, g.getSecurityToken(nullptr, 0, out, 4, &n, &more));
    EXPECT_EQ((Numbers{2765, 2766}), errors.numbers());
  }
  {
    // The security layer: the strongest layer offered, the server's size.
    ErrorCapture errors;
    const uint32_t s[] = {0};
    fake.script(s, 1, 0, kGssFlagMutual);
    WyGSServices g(W(fake.path));
    ASSERT_EQ(0, g.setServicePrincipalName(W(u"host/db")));
    // The handshake below works on a finished context, so the token exchange has to come first.
    ASSERT_EQ(0, g.getSecurityToken(nullptr, 0, out, sizeof out, &n, &more));
    EXPECT_EQ(0, more);
    // The first byte of an offer is a set of bits: 1 for no layer, 2 for integrity, 4 for
    // confidentiality. The reply names the highest one offered, so 3 gives 2 and 7 gives 4, and
    // repeats the three size bytes. The fake library's replies carry a W in front, which makes 5
    // bytes.
    struct Offer {
      uchar offer[4];
      const char* reply;
    } offers[] = {{{3, 0, 0x10, 0}, "W\x02\x00\x10\x00"}, {{7, 1, 2, 3}, "W\x04\x01\x02\x03"},
                  {{1, 0, 0, 0}, "W\x01\x00\x00\x00"}};
    for (const Offer& o : offers) {
      ASSERT_EQ(0, g.hiveFinalHandShake(o.offer, 4, out, sizeof out, &n));
      // The length is given because the replies contain zero bytes, at which a plain C string
      // would end.
      EXPECT_EQ(std::string(o.reply, 5), std::string(reinterpret_cast<char*>(out), n));
    }
    // An offer has four bytes. Three are refused with 2751, the number the status table gives for
    // a defective token.
    const uchar shortOffer[3] = {2, 0, 0};
    EXPECT_EQ(1, g.hiveFinalHandShake(shortOffer, 3, out, sizeof out, &n));
    EXPECT_EQ(1, g.hiveFinalHandShake(offers[0].offer, 4, out, 4, &n));
    EXPECT_EQ((Numbers{2751, 2766}), errors.numbers());
  }
}

#ifdef MARL_HAVE_GSSAPI

// Runs a shell command and returns an empty string on success, even if the command printed
// something, so a caller can compare with "". Error output is read together with normal output,
// and reading goes on to the end before pclose waits for the command.
std::string run(const std::string& command) {
  std::string out;
  FILE* p = popen((command + " 2>&1").c_str(), "r");
  if (p == nullptr) return "popen failed";
  char buf[512];
  while (fgets(buf, sizeof buf, p) != nullptr) out += buf;
  int rc = pclose(p);
  if (rc == 0) return std::string();
  // A failure names the command and carries everything it printed.
  return command + ": exit status " + std::to_string(rc) + "\n" + out;
}

// The port in the address is left at 0, which lets the system choose one; getsockname then tells
// which it was.
int freePort() {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  close(s);
  return ntohs(a.sin_port);
}

// A realm of its own: database, principals, keytabs, a KDC on 127.0.0.1 and
// the user's ticket cache, all in a temporary directory.
class KerberosRealm : public ::testing::Test {
 protected:
  static constexpr const char* kKdc = "/usr/sbin/krb5kdc";
  static constexpr const char* kDbUtil = "/usr/sbin/kdb5_util";
  static constexpr const char* kAdmin = "/usr/sbin/kadmin.local";

  void SetUp() override {
    // krb5kdc and kdb5_util come with krb5-kdc, kadmin.local with
    // krb5-admin-server, kinit with krb5-user.
    for (const char* tool : {kKdc, kDbUtil, kAdmin})
      if (access(tool, X_OK) != 0) GTEST_SKIP() << tool << " is not installed";
    if (run("command -v kinit").size() != 0) GTEST_SKIP() << "kinit is not installed";
    // mkdtemp writes the final name over the X characters, so this must be an array that can be
    // changed and not a pointer to a literal.
    char dir[] = "/tmp/marl_realm_XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(dir));
    dir_ = dir;
    int port = freePort();
    // Lookups through DNS are off and host names are not rewritten, so db.marl.test is used
    // exactly as given and need not exist. The UDP limit of 1 makes clients try TCP first. The
    // stream is a temporary that is closed at the end of the statement, so the file is complete
    // before a tool reads it.
    std::ofstream(dir_ + "/krb5.conf") << "[libdefaults]\n default_realm = MARL.TEST\n dns_lookup_kdc = false\n"
                                          " dns_lookup_realm = false\n rdns = false\n"
                                          " dns_canonicalize_hostname = false\n udp_preference_limit = 1\n"
                                          "[realms]\n MARL.TEST = {\n  kdc = 127.0.0.1:"
                                       << port << "\n }\n";
    // The port must be the one written to krb5.conf. Database, stash, access list and log all lie
    // in the temporary directory and go away with it.
    std::ofstream(dir_ + "/kdc.conf") << "[kdcdefaults]\n kdc_ports = " << port << "\n kdc_tcp_ports = " << port
                                      << "\n[realms]\n MARL.TEST = {\n  database_name = " << dir_
                                      << "/principal\n  key_stash_file = " << dir_ << "/stash\n  acl_file = " << dir_
                                      << "/kadm5.acl\n }\n[logging]\n kdc = FILE:" << dir_ << "/kdc.log\n";
    // The old values are taken before the first setenv. The flag keeps a variable that was not set
    // apart from one that was empty, so that TearDown can remove the former and restore the
    // latter.
    for (const char* v : {"KRB5_CONFIG", "KRB5_KDC_PROFILE", "KRB5CCNAME", "KRB5_KTNAME", "KRB5_CLIENT_KTNAME"}) {
      const char* old = std::getenv(v);
      saved_.push_back({v, old ? old : "", old != nullptr});
    }
    // The environment reaches the tools started by run, the KDC after the fork and the Kerberos
    // library in this process, so they all use this realm's files.
    setenv("KRB5_CONFIG", (dir_ + "/krb5.conf").c_str(), 1);
    setenv("KRB5_KDC_PROFILE", (dir_ + "/kdc.conf").c_str(), 1);
    setenv("KRB5CCNAME", ("FILE:" + dir_ + "/ccache").c_str(), 1);
    // The acceptor names no credential of its own and so gets the service's key from this keytab.
    setenv("KRB5_KTNAME", ("FILE:" + dir_ + "/service.keytab").c_str(), 1);
    unsetenv("KRB5_CLIENT_KTNAME");
    // The stash file written by -s lets the KDC open the database without asking for the master
    // password.
    ASSERT_EQ("", run(std::string(kDbUtil) + " create -s -P throwaway-master -r MARL.TEST"));
    // The principals have random keys that no one types in. ktadd writes them to keytabs: the
    // user's for kinit below, the service's for the acceptor.
    for (const std::string& q : std::vector<std::string>{"addprinc -randkey user", "addprinc -randkey MSSQLSvc/db.marl.test", "ktadd -k " + dir_ + "/user.keytab user",
          "ktadd -k " + dir_ + "/service.keytab MSSQLSvc/db.marl.test"})
      ASSERT_EQ("", run(std::string(kAdmin) + " -r MARL.TEST -q '" + q + "'"));
    kdc_ = fork();
    ASSERT_GE(kdc_, 0);
    if (kdc_ == 0) {
      // With -n the KDC stays in the foreground, so kdc_ is the process that TearDown has to stop.
      execl(kKdc, kKdc, "-n", "-r", "MARL.TEST", static_cast<char*>(nullptr));
      // Reached only if execl fails. _exit leaves without running the exit handlers that the child
      // inherited from the test program.
      _exit(127);
    }
    // The KDC answers once it has bound its port: the first successful
    // kinit is the signal.
    std::string last;
    // At most 100 tries with a tenth of a second between them, about ten seconds of waiting
    // besides the kinit runs themselves.
    for (int i = 0; i < 100; ++i) {
      last = run("kinit -k -t " + dir_ + "/user.keytab user@MARL.TEST");
      if (last.empty()) break;
      // waitpid returns 0 while the KDC is still running. If it has ended, the test stops here and
      // does not use up the remaining tries.
      ASSERT_EQ(0, waitpid(kdc_, nullptr, WNOHANG)) << "the KDC stopped";
      usleep(100 * 1000);
    }
    ASSERT_EQ("", last) << "no ticket from the KDC";
  }

  void TearDown() override {
    // kdc_ is -1 until the fork, and kill with -1 would signal every process this user may signal,
    // so the check must stay. The wait afterwards collects the child and makes sure it has ended
    // before its directory is removed.
    if (kdc_ > 0) {
      kill(kdc_, SIGTERM);
      waitpid(kdc_, nullptr, 0);
    }
    for (auto& s : saved_) {
      if (s.set)
        setenv(s.name, s.value.c_str(), 1);
      else
        unsetenv(s.name);
    }
    if (!dir_.empty()) run("rm -rf '" + dir_ + "'");
  }

  struct Saved {
    const char* name;
    std::string value;
    bool set;
  };
  std::vector<Saved> saved_;
  std::string dir_;
  pid_t kdc_ = -1;
};

// The server's side of the exchange. One context is kept across the calls: accept sets it up, wrap
// and unwrap need it complete, and the destructor releases it. The library allocates the output
// buffers, so their content is copied into a string before they are released.
struct Acceptor {
  ~Acceptor() {
    OM_uint32 minor = 0;
    if (context != GSS_C_NO_CONTEXT) gss_delete_sec_context(&minor, &context, GSS_C_NO_BUFFER);
  }
  // The server's reply to a client token; major status returned.
  OM_uint32 accept(const std::string& token, std::string* reply) {
    OM_uint32 minor = 0;
    gss_buffer_desc in{token.size(), const_cast<char*>(token.data())}, out{0, nullptr};
    OM_uint32 major = gss_accept_sec_context(&minor, &context, GSS_C_NO_CREDENTIAL, &in, GSS_C_NO_CHANNEL_BINDINGS,
                                             nullptr, nullptr, &out, &flags, nullptr, nullptr);
    reply->assign(static_cast<char*>(out.value), out.length);
    gss_release_buffer(&minor, &out);
    return major;
  }
  std::string wrap(const std::string& plain) {
    OM_uint32 minor = 0;
    gss_buffer_desc in{plain.size(), const_cast<char*>(plain.data())}, out{0, nullptr};
    // The 0 asks for integrity protection without encryption, as is usual for the message that
    // offers the security layers.
    EXPECT_EQ(GSS_S_COMPLETE, gss_wrap(&minor, context, 0, GSS_C_QOP_DEFAULT, &in, nullptr, &out));
    std::string s(static_cast<char*>(out.value), out.length);
    gss_release_buffer(&minor, &out);
    return s;
  }
  std::string unwrap(const uchar* bytes, uint64_t n, int* conf) {
    OM_uint32 minor = 0;
    gss_buffer_desc in{n, const_cast<uchar*>(bytes)}, out{0, nullptr};
    EXPECT_EQ(GSS_S_COMPLETE, gss_unwrap(&minor, context, &in, &out, conf, nullptr));
    std::string s(static_cast<char*>(out.value), out.length);
    gss_release_buffer(&minor, &out);
    return s;
  }
  gss_ctx_id_t context = GSS_C_NO_CONTEXT;
  OM_uint32 flags = 0;
};

TEST_F(KerberosRealm, TokensSecurityLayerAndMutualAuthentication) {
  ErrorCapture errors;
  std::vector<uchar> out(16384);
  uint64_t n = 0;
  int32_t more = -1;
  // Both offers contain bit 4, confidentiality, so the answer must choose 4 whether or not bit 1,
  // no layer, is offered as well.
  for (const uchar offer : {0x06, 0x07}) {
    SCOPED_TRACE(offer);
    WyGSServices client(nullptr);
    client.setSecurityLayerWanted(1);
    ASSERT_EQ(0, client.setServicePrincipalName(W(u"MSSQLSvc/db.marl.test@MARL.TEST")));
    ASSERT_EQ(0, client.getSecurityToken(nullptr, 0, out.data(), out.size(), &n, &more)) << errors.text(0);
    // The client is not done after its first token: mutual authentication needs the server's reply
    // first.
    EXPECT_EQ(1, more);
    Acceptor server;
    std::string reply;
    ASSERT_EQ(GSS_S_COMPLETE, server.accept(std::string(reinterpret_cast<char*>(out.data()), n), &reply));
    EXPECT_NE(0u, server.flags & GSS_C_MUTUAL_FLAG);
    EXPECT_EQ(0u, server.flags & GSS_C_DELEG_FLAG);
    ASSERT_FALSE(reply.empty());
    // The reply finishes the client's context. Nothing is left to send, so the length is 0 and
    // more is 0.
    ASSERT_EQ(0, client.getSecurityToken(reinterpret_cast<const uchar*>(reply.data()), reply.size(), out.data(),
                                         out.size(), &n, &more));
    EXPECT_EQ(0u, n);
    EXPECT_EQ(0, more);

    // The last three bytes are the largest message size, highest byte first: 0x001000 is 4096. The
    // client must return the same size.
    const char bytes[4] = {static_cast<char>(offer), 0x00, 0x10, 0x00};
    std::string wrapped = server.wrap(std::string(bytes, 4));
    ASSERT_EQ(0, client.hiveFinalHandShake(reinterpret_cast<const uchar*>(wrapped.data()), wrapped.size(),
                                           out.data(), out.size(), &n));
    int conf = 0;
    std::string answer = server.unwrap(out.data(), n, &conf);
    const char expected[4] = {static_cast<char>(offer & 4 ? 4 : 2), 0x00, 0x10, 0x00};
    EXPECT_EQ(std::string(expected, 4), answer);
  }
  EXPECT_EQ(0u, errors.count());

  // A server that cannot prove its identity: its reply altered in transit.
  WyGSServices client(nullptr);
  ASSERT_EQ(0, client.setServicePrincipalName(reinterpret_cast<const uchar*>("MSSQLSvc/db.marl.test@MARL.TEST")));
  ASSERT_EQ(0, client.getSecurityToken(nullptr, 0, out.data(), out.size(), &n, &more));
  Acceptor server;
  std::string reply;
  ASSERT_EQ(GSS_S_COMPLETE, server.accept(std::string(reinterpret_cast<char*>(out.data()), n), &reply));
  // One byte near the end is changed and the length stays the same. The server had completed
  // normally, so it is the client's check of the reply that must fail.
  reply[reply.size() - 3] ^= 0x5a;
  EXPECT_EQ(1, client.getSecurityToken(reinterpret_cast<const uchar*>(reply.data()), reply.size(), out.data(),
                                       out.size(), &n, &more));
  EXPECT_NE(0u, errors.count());
}

TEST_F(KerberosRealm, UnknownServiceAndTheRealCache) {
  ErrorCapture errors;
  WyGSServices client(nullptr);
  // This principal was not added to the realm, so the KDC has no ticket for it and the first token
  // already fails. The call is made without a place for more.
  ASSERT_EQ(0, client.setServicePrincipalName(W(u"MSSQLSvc/nowhere.marl.test@MARL.TEST")));
  uchar out[4096];
  uint64_t n = 0;
  EXPECT_EQ(1, client.getSecurityToken(nullptr, 0, out, sizeof out, &n, nullptr));
  EXPECT_NE(0u, errors.count());

  // Today's KDC issues an AES ticket-granting ticket: the DES reader says so.
  ErrorCapture cacheErrors;
  WyCredCache cc;
  // The reader takes the plain path, without the FILE: prefix that stands in KRB5CCNAME.
  ASSERT_EQ(0, cc.init(reinterpret_cast<const uchar*>((dir_ + "/ccache").c_str())));
  uchar realm[64], name[64], ticket[4096], key[8];
  long realmLength = 0, nameLength = 0;
  ulong ticketLength = 0;
  EXPECT_EQ(1, cc.getTicketGrantingTicket(realm, sizeof realm, &realmLength, name, sizeof name, &nameLength, ticket,
                                          sizeof ticket, &ticketLength, key, nullptr));
  // The call fails because of the ticket's key, but the realm and the user name have been read by
  // then and are left in the buffers as terminated strings.
  EXPECT_EQ(Numbers{2804}, cacheErrors.numbers());
  EXPECT_STREQ("MARL.TEST", reinterpret_cast<char*>(realm));
  EXPECT_STREQ("user", reinterpret_cast<char*>(name));
}

#endif

}  // namespace
