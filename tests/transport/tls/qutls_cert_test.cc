#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <ctime>
#include <string>
#include <vector>

#include "support/command_output.h"
#include "qutls/qutls.h"
#include "qutls/qutls_internal.h"
#include "transport/tls/tls_test_util.h"

namespace quor {
namespace {

using test::commandOutput;

std::string pemOf(const qutls_cert* c, std::string* key = nullptr) {
  char* cert = nullptr;
  char* k = nullptr;
  if (qutls_cert_to_pem(c, &cert, key ? &k : nullptr) != 0) return {};
  std::string out = cert;
  qutls_free(cert);
  if (key) {
    *key = k;
    qutls_free(k);
  }
  return out;
}

// What `openssl x509 -text` says about a PEM certificate.
std::string describe(const std::string& pem, const test::TempDir& dir) {
  std::string f = dir.file("c.pem");
  test::writeBytes(f, std::vector<uint8_t>(pem.begin(), pem.end()));
  return commandOutput("openssl x509 -in " + f + " -noout -text");
}

TEST(TlsCert, GeneratedCaIsASelfSignedP256AuthorityOfTheGivenLifetime) {
  test::TempDir dir;
  EXPECT_EQ(qutls_ca_generate(nullptr, 0), nullptr);
  for (const char* suffix : {static_cast<const char*>(nullptr), "home"}) {
    time_t before = time(nullptr);
    qutls_cert* ca = qutls_ca_generate(suffix, 10);
    ASSERT_NE(ca, nullptr);
    std::string text = describe(pemOf(ca), dir);
    std::string cn = suffix ? "CN = Quor MITM CA home, O = Quor" : "CN = Quor MITM CA, O = Quor";
    EXPECT_NE(text.find("Subject: " + cn), std::string::npos) << text;
    EXPECT_NE(text.find("Issuer: " + cn), std::string::npos);
    EXPECT_NE(text.find("prime256v1"), std::string::npos);
    EXPECT_NE(text.find("CA:TRUE"), std::string::npos);
    EXPECT_NE(text.find("Certificate Sign, CRL Sign"), std::string::npos);
    EXPECT_NE(text.find("Subject Key Identifier"), std::string::npos);
    EXPECT_NE(text.find("ecdsa-with-SHA256"), std::string::npos);
    int64_t end = qutls_cert_not_after(ca);
    EXPECT_NEAR(double(end - before), 3650.0 * 86400, 5);
    qutls_cert_free(ca);
  }
}

TEST(TlsCert, ImportChecksCaAndKeyAndPkcs12RoundTrips) {
  test::TempDir dir;
  tlstest::Pki pki(dir);
  ASSERT_TRUE(pki.ca("root"));
  ASSERT_TRUE(pki.leaf("leaf", "root", "DNS:x.test"));
  std::string rootPem = pki.text("root"), rootKey = tlstest::slurp(pki.key("root"));
  std::string leafPem = pki.text("leaf"), leafKey = tlstest::slurp(pki.key("leaf"));

  EXPECT_EQ(qutls_cert_from_pem(leafPem.c_str(), leafKey.c_str()), nullptr);  // CA:FALSE
  EXPECT_EQ(qutls_cert_from_pem(rootPem.c_str(), leafKey.c_str()), nullptr);  // another key
  EXPECT_EQ(qutls_cert_from_pem(rootPem.c_str(), nullptr), nullptr);
  qutls_cert* root = qutls_cert_from_pem(rootPem.c_str(), rootKey.c_str());
  ASSERT_NE(root, nullptr);

  uint8_t digest[32];
  ASSERT_EQ(qutls_cert_sha256(root, digest), 0);
  EXPECT_EQ(std::vector<uint8_t>(digest, digest + 32), pki.sha256("root"));

  uint8_t* p12 = nullptr;
  size_t len = 0;
  EXPECT_EQ(qutls_cert_to_p12(nullptr, "s3cret", &p12, &len), -2);
  // No password is the empty one: openssl and our import both open the
  // bundle with it, and only with it.
  for (const char* none : {static_cast<const char*>(nullptr), ""}) {
    ASSERT_EQ(qutls_cert_to_p12(root, none, &p12, &len), 0);
    test::writeBytes(dir.file("empty.p12"), std::vector<uint8_t>(p12, p12 + len));
    std::string listed = commandOutput("openssl pkcs12 -in " + dir.file("empty.p12") +
                                       " -passin pass: -nokeys -info 2>&1");
    EXPECT_NE(listed.find("friendlyName: Quor MITM CA"), std::string::npos) << listed;
    EXPECT_EQ(qutls_cert_from_p12(p12, len, "s3cret"), nullptr);
    for (const char* again : {static_cast<const char*>(nullptr), ""}) {
      qutls_cert* opened = qutls_cert_from_p12(p12, len, again);
      EXPECT_NE(opened, nullptr);
      qutls_cert_free(opened);
    }
    qutls_free(p12);
  }
  ASSERT_EQ(qutls_cert_to_p12(root, "s3cret", &p12, &len), 0);
  test::writeBytes(dir.file("ca.p12"), std::vector<uint8_t>(p12, p12 + len));
  // The system OpenSSL reads it with the password and finds the name.
  std::string info = commandOutput("openssl pkcs12 -in " + dir.file("ca.p12") +
                                   " -passin pass:s3cret -nokeys -info 2>&1");
  EXPECT_NE(info.find("friendlyName: Quor MITM CA"), std::string::npos) << info;
  EXPECT_EQ(qutls_cert_from_p12(p12, len, "wrong"), nullptr);
  qutls_cert* back = qutls_cert_from_p12(p12, len, "s3cret");
  ASSERT_NE(back, nullptr);
  uint8_t d2[32];
  qutls_cert_sha256(back, d2);
  EXPECT_EQ(std::vector<uint8_t>(d2, d2 + 32), pki.sha256("root"));
  std::string key;
  EXPECT_NE(pemOf(back, &key).find("BEGIN CERTIFICATE"), std::string::npos);
  EXPECT_NE(key.find("BEGIN PRIVATE KEY"), std::string::npos);
  qutls_free(p12);
  qutls_cert_free(back);

  // A PKCS#12 made by openssl without a password imports with none.
  ASSERT_TRUE(tlstest::sh("openssl pkcs12 -export -in " + pki.pem("root") + " -inkey " + pki.key("root") +
                          " -passout pass: -out " + dir.file("nopass.p12")));
  std::string raw = tlstest::slurp(dir.file("nopass.p12"));
  qutls_cert* nopass = qutls_cert_from_p12(reinterpret_cast<const uint8_t*>(raw.data()), raw.size(), nullptr);
  EXPECT_NE(nopass, nullptr);
  qutls_cert_free(nopass);
  qutls_cert_free(root);
}

struct Mitm {
  qutls_cert* ca = qutls_ca_generate("test", 1);
  qutls_ctx* ctx;
  std::string caPem;
  explicit Mitm(uint64_t capacity) : ctx(qutls_ctx_new_mitm(ca, "http/1.1", capacity, 397)), caPem(pemOf(ca)) {}
  ~Mitm() {
    qutls_ctx_free(ctx);
    qutls_cert_free(ca);
  }
  // The leaf the server presented for `sni`, as DER hex; empty on failure.
  std::string leafFor(const char* sni, std::string* alpn = nullptr) {
    qutls_config cfg{};
    cfg.ca = caPem.c_str();
    cfg.alpn = "h2,http/1.1";
    qutls_ctx* c = qutls_ctx_new(&cfg);
    qutls_conn* cc = qutls_conn_new(c);
    qutls_conn* sc = qutls_conn_new(ctx);
    qutls_conn_verify_host(cc, sni);
    std::string der;
    if (tlstest::pumpHandshake(cc, sc) == 0) {
      X509* leaf = SSL_get_peer_certificate(qutls_conn_ssl(cc));
      uint8_t* buf = nullptr;
      int n = i2d_X509(leaf, &buf);
      der = test::hexOf(std::span<const uint8_t>(buf, size_t(n)));
      OPENSSL_free(buf);
      X509_free(leaf);
      if (alpn) *alpn = qutls_conn_alpn(cc);
    }
    qutls_conn_free(cc);
    qutls_conn_free(sc);
    qutls_ctx_free(c);
    return der;
  }
};

TEST(TlsCert, MitmLeavesFollowTheRequestedName) {
  test::TempDir dir;
  Mitm m(8);
  std::string alpn;
  std::string der = m.leafFor("WWW.Example.TEST", &alpn);
  ASSERT_FALSE(der.empty());
  EXPECT_EQ(alpn, "http/1.1");
  auto bytes = test::bytesOfHex(der);
  test::writeBytes(dir.file("leaf.der"), bytes);
  std::string text = commandOutput("openssl x509 -inform der -in " + dir.file("leaf.der") + " -noout -text");
  EXPECT_NE(text.find("DNS:www.example.test"), std::string::npos) << text;
  EXPECT_NE(text.find("CN = www.example.test"), std::string::npos);
  EXPECT_NE(text.find("CA:FALSE"), std::string::npos);
  EXPECT_NE(text.find("TLS Web Server Authentication"), std::string::npos);
  EXPECT_NE(text.find("Authority Key Identifier"), std::string::npos);

  for (const char* bad : {"-lead.test", ".lead.test", "a:b.test", "*.test"}) EXPECT_EQ(m.leafFor(bad), "") << bad;
  std::string longName = std::string(61, 'a') + ".com";  // 65 characters
  der = m.leafFor(longName.c_str());
  ASSERT_FALSE(der.empty());
  test::writeBytes(dir.file("long.der"), test::bytesOfHex(der));
  text = commandOutput("openssl x509 -inform der -in " + dir.file("long.der") + " -noout -subject -ext subjectAltName");
  EXPECT_EQ(text.find("CN"), std::string::npos) << text;
  EXPECT_NE(text.find("DNS:" + longName), std::string::npos);
}

TEST(TlsCert, MitmLeafCacheDropsTheLeastRecentlyUsedName) {
  Mitm m(2);
  std::string a = m.leafFor("a.test"), b = m.leafFor("b.test");
  EXPECT_EQ(m.leafFor("a.test"), a);
  m.leafFor("c.test");  // evicts b, the least recently used
  EXPECT_EQ(m.leafFor("a.test"), a);
  EXPECT_NE(m.leafFor("b.test"), b);

  Mitm uncached(0);
  std::string x = uncached.leafFor("x.test");
  EXPECT_FALSE(x.empty());
  EXPECT_NE(uncached.leafFor("x.test"), x);
}

TEST(TlsCert, TrustFileCountsAndTheSharedStore) {
  // The shared store is process-wide: other tests of this binary may have
  // built it, so only what this file adds is counted.
  test::TempDir dir;
  tlstest::Pki pki(dir);
  ASSERT_TRUE(pki.ca("extra"));
  int32_t counts[2] = {0, 0};
  int before = qutls_load_trust_file(nullptr, counts);
  ASSERT_NE(qutls_root_store(), nullptr);
  EXPECT_EQ(qutls_load_trust_file(dir.file("missing.pem").c_str(), counts), before);
  EXPECT_EQ(counts[1], -1);
  EXPECT_EQ(qutls_load_trust_file(pki.pem("extra").c_str(), counts), before + 1);
  EXPECT_EQ(counts[1], 1);
  EXPECT_EQ(qutls_load_trust_file(pki.pem("extra").c_str(), counts), before + 1);  // read once
  EXPECT_EQ(counts[1], 1);
}

}  // namespace
}  // namespace quor
