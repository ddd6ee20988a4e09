#include <gtest/gtest.h>
#include <malloc.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "support/command_output.h"
#include "qutls/qutls.h"
#include "qutls/qutls_internal.h"
#include "transport/tls/tls_test_util.h"

namespace quor {
namespace {

using tlstest::carry;
using tlstest::pumpHandshake;

struct CtxFree {
  void operator()(qutls_ctx* c) const { qutls_ctx_free(c); }
};
struct ConnFree {
  void operator()(qutls_conn* c) const { qutls_conn_free(c); }
};
using Ctx = std::unique_ptr<qutls_ctx, CtxFree>;
using Conn = std::unique_ptr<qutls_conn, ConnFree>;

// Two CAs, leaves for "localhost" and 127.0.0.1, and a leaf of the second CA.
class TlsConnTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new test::TempDir;
    pki_ = new tlstest::Pki(*dir_);
    ASSERT_TRUE(pki_->ca("ca1"));
    ASSERT_TRUE(pki_->ca("ca2"));
    ASSERT_TRUE(pki_->leaf("server", "ca1", "DNS:localhost,IP:127.0.0.1"));
    ASSERT_TRUE(pki_->leaf("other", "ca2", "DNS:localhost"));
    // A chain that sends ca1 along without being issued by it.
    tlstest::sh("cat " + pki_->pem("other") + " " + pki_->pem("ca1") + " > " + dir_->file("other+ca1.pem"));
  }
  static void TearDownTestSuite() {
    delete pki_;
    delete dir_;
  }

  static Ctx client(qutls_config cfg) { return Ctx(qutls_ctx_new(&cfg)); }
  static Ctx server(const std::string& chain, const std::string& key, const char* alpn = nullptr) {
    return Ctx(tlstest::serverCtx(chain, key, alpn));
  }
  static qutls_config trusting(const std::string& caText) {
    qutls_config cfg{};
    cfg.ca = caText.c_str();
    return cfg;
  }

  static test::TempDir* dir_;
  static tlstest::Pki* pki_;
};
test::TempDir* TlsConnTest::dir_ = nullptr;
tlstest::Pki* TlsConnTest::pki_ = nullptr;

TEST_F(TlsConnTest, BufferEdgesAndHandshakeWithAlpnAndExporter) {
  std::string ca = pki_->text("ca1");
  qutls_config cfg = trusting(ca);
  cfg.alpn = "h2,http/1.1";
  Ctx c = client(cfg);
  Ctx s = server(pki_->pem("server"), pki_->key("server"), "http/1.1");
  Conn cc(qutls_conn_new(c.get())), sc(qutls_conn_new(s.get()));
  uint8_t buf[64];
  size_t n = 7;
  EXPECT_EQ(qutls_conn_take_output(cc.get(), buf, sizeof(buf), &n), 1);
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(qutls_conn_feed(cc.get(), buf, 0, &n), -2);
  EXPECT_EQ(qutls_conn_read(cc.get(), buf, 0, &n), -2);
  EXPECT_STREQ(qutls_conn_error(nullptr), "null conn");
  EXPECT_STREQ(qutls_conn_error(cc.get()), "no error");

  ASSERT_EQ(qutls_conn_verify_host(cc.get(), "localhost"), 0);
  ASSERT_EQ(pumpHandshake(cc.get(), sc.get()), 0) << qutls_conn_error(cc.get());
  EXPECT_EQ(qutls_conn_handshake_done(cc.get()), 1);
  EXPECT_STREQ(qutls_conn_alpn(cc.get()), "http/1.1");
  EXPECT_STREQ(qutls_conn_version(cc.get()), "TLSv1.3");
  EXPECT_STREQ(SSL_get_servername(qutls_conn_ssl(sc.get()), TLSEXT_NAMETYPE_host_name), "localhost");

  uint8_t a[32], b[32];
  ASSERT_EQ(qutls_conn_export_keying_material(cc.get(), "EXPORTER-test", a, sizeof(a)), 1);
  ASSERT_EQ(qutls_conn_export_keying_material(sc.get(), "EXPORTER-test", b, sizeof(b)), 1);
  EXPECT_EQ(std::memcmp(a, b, 32), 0);
  EXPECT_EQ(qutls_conn_export_keying_material(cc.get(), nullptr, a, sizeof(a)), 0);

  // Data both ways, then the end of input without close_notify.
  ASSERT_EQ(qutls_conn_write(sc.get(), reinterpret_cast<const uint8_t*>("hello"), 5, &n), 0);
  carry(sc.get(), cc.get());
  ASSERT_EQ(qutls_conn_read(cc.get(), buf, 2, &n), 0);
  EXPECT_EQ(n, 2u);
  EXPECT_EQ(qutls_conn_pending(cc.get()), 3u);
  ASSERT_EQ(qutls_conn_read(cc.get(), buf, sizeof(buf), &n), 0);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), n), "llo");
  EXPECT_EQ(qutls_conn_read(cc.get(), buf, sizeof(buf), &n), 1);
  qutls_conn_input_eof(cc.get());
  EXPECT_EQ(qutls_conn_read(cc.get(), buf, sizeof(buf), &n), -1);
  EXPECT_STREQ(qutls_conn_error(cc.get()), "transport closed without close_notify");
}

TEST_F(TlsConnTest, CloseNotifyEndsReadingWithoutAnErrorText) {
  std::string ca = pki_->text("ca1");
  Ctx c = client(trusting(ca));
  Ctx s = server(pki_->pem("server"), pki_->key("server"));
  Conn cc(qutls_conn_new(c.get())), sc(qutls_conn_new(s.get()));
  ASSERT_EQ(qutls_conn_verify_host(cc.get(), "localhost"), 0);
  ASSERT_EQ(pumpHandshake(cc.get(), sc.get()), 0);
  ASSERT_EQ(qutls_conn_shutdown(sc.get()), 0);
  carry(sc.get(), cc.get());
  uint8_t buf[16];
  size_t n = 0;
  EXPECT_EQ(qutls_conn_read(cc.get(), buf, sizeof(buf), &n), -1);
  EXPECT_STREQ(qutls_conn_error(cc.get()), "no error");
}

TEST_F(TlsConnTest, NameBinding) {
  std::string ca = pki_->text("ca1");
  struct Case {
    const char* name;
    bool insecure;
    bool ok;
    const char* sni;  // what the server sees
  } cases[] = {
      {"localhost", false, true, "localhost"},
      {"127.0.0.1", false, true, nullptr},    // IP literal: no SNI, IP checked
      {"127.0.0.2", false, false, nullptr},   // not in the certificate
      {"::1", false, false, nullptr},
      {"example.test", false, false, "example.test"},
      {"example.test", true, true, "example.test"},  // insecure: SNI sent, nothing bound
  };
  for (auto& c : cases) {
    qutls_config cfg = trusting(ca);
    cfg.insecure = c.insecure;
    Ctx cl = client(cfg);
    Ctx s = server(pki_->pem("server"), pki_->key("server"));
    Conn cc(qutls_conn_new(cl.get())), sc(qutls_conn_new(s.get()));
    ASSERT_EQ(qutls_conn_verify_host(cc.get(), c.name), 0) << c.name;
    EXPECT_EQ(pumpHandshake(cc.get(), sc.get()) == 0, c.ok) << c.name << ": " << qutls_conn_error(cc.get());
    const char* seen = SSL_get_servername(qutls_conn_ssl(sc.get()), TLSEXT_NAMETYPE_host_name);
    if (c.sni) {
      EXPECT_STREQ(seen, c.sni) << c.name;
    } else {
      EXPECT_EQ(seen, nullptr) << c.name;
    }
  }
  Ctx cl = client(trusting(ca));
  Conn cc(qutls_conn_new(cl.get()));
  EXPECT_EQ(qutls_conn_verify_host(cc.get(), ""), -2);
  EXPECT_EQ(qutls_conn_verify_host(cc.get(), nullptr), -2);
}

TEST_F(TlsConnTest, SessionsAreOfferedByKey) {
  std::string ca = pki_->text("ca1");
  Ctx c = client(trusting(ca));
  Ctx s = server(pki_->pem("server"), pki_->key("server"));
  auto connect = [&](const char* key) {
    Conn cc(qutls_conn_new(c.get())), sc(qutls_conn_new(s.get()));
    qutls_conn_verify_host(cc.get(), "localhost");
    if (key) qutls_conn_set_server_name(cc.get(), key);
    EXPECT_EQ(pumpHandshake(cc.get(), sc.get()), 0);
    // TLS 1.3 tickets arrive after the handshake, with the server's first write.
    uint8_t buf[16];
    size_t n = 0;
    qutls_conn_write(sc.get(), reinterpret_cast<const uint8_t*>("x"), 1, &n);
    carry(sc.get(), cc.get());
    EXPECT_EQ(qutls_conn_read(cc.get(), buf, sizeof(buf), &n), 0);
    return SSL_session_reused(qutls_conn_ssl(cc.get())) == 1;
  };
  EXPECT_FALSE(connect(nullptr));
  EXPECT_EQ(qutls_ctx_session_count(c.get()), 0u);  // no key: nothing stored
  EXPECT_FALSE(connect("localhost@localhost:443"));
  EXPECT_EQ(qutls_ctx_session_count(c.get()), 1u);
  EXPECT_TRUE(connect("localhost@localhost:443"));
  EXPECT_FALSE(connect("localhost@localhost:8443"));
  EXPECT_FALSE(connect(nullptr));
}

TEST_F(TlsConnTest, PinsMatchOnlyTheVerifiedChain) {
  std::string ca1 = pki_->text("ca1");
  std::string both = ca1 + pki_->text("ca2");
  std::vector<uint8_t> leafPin = pki_->sha256("server");
  std::vector<uint8_t> ca1Pin = pki_->sha256("ca1");
  std::vector<uint8_t> otherPin = pki_->sha256("other");
  std::vector<uint8_t> wrong(32, 0xab);
  struct Case {
    const char* what;
    const std::string* trust;  // null: insecure
    std::string chain;
    std::string key;
    const std::vector<uint8_t>* pin;
    bool ok;
  } cases[] = {
      {"leaf pin, verified", &ca1, pki_->pem("server"), pki_->key("server"), &leafPin, true},
      {"root pin, verified", &ca1, pki_->pem("server"), pki_->key("server"), &ca1Pin, true},
      {"wrong pin", &ca1, pki_->pem("server"), pki_->key("server"), &wrong, false},
      {"right pin, chain does not verify", &ca1, pki_->pem("other"), pki_->key("other"), &otherPin, false},
      {"right pin, insecure", nullptr, pki_->pem("other"), pki_->key("other"), &otherPin, true},
      {"pinned CA only sent along", &both, dir_->file("other+ca1.pem"), pki_->key("other"), &ca1Pin, false},
      {"pinned CA sent along, insecure", nullptr, dir_->file("other+ca1.pem"), pki_->key("other"), &ca1Pin, false},
  };
  for (auto& c : cases) {
    qutls_config cfg{};
    if (c.trust) {
      cfg.ca = c.trust->c_str();
    } else {
      cfg.insecure = 1;
    }
    cfg.pin = c.pin->data();
    Ctx cl = client(cfg);
    ASSERT_NE(cl, nullptr) << c.what;
    Ctx s = server(c.chain, c.key);
    Conn cc(qutls_conn_new(cl.get())), sc(qutls_conn_new(s.get()));
    ASSERT_EQ(qutls_conn_verify_host(cc.get(), "localhost"), 0);
    int rc = pumpHandshake(cc.get(), sc.get());
    EXPECT_EQ(rc == 0, c.ok) << c.what << ": " << qutls_conn_error(cc.get());
    if (!c.ok && c.trust && c.pin != &otherPin) {
      EXPECT_EQ(SSL_get_verify_result(qutls_conn_ssl(cc.get())), X509_V_ERR_CERT_REJECTED) << c.what;
    }
  }
}

// An ECH server: the MITM context answers any name, with ECH keys added.
struct EchServer {
  Ctx ctx;
  std::vector<uint8_t> configList;
  qutls_cert* ca = nullptr;

  explicit EchServer(bool withEch, uint8_t configId = 1) {
    ca = qutls_ca_generate(nullptr, 1);
    ctx.reset(qutls_ctx_new_mitm(ca, nullptr, 8, 30));
    if (withEch) configList = tlstest::addEchKeys(ctx->ssl, configId);
  }
  ~EchServer() { qutls_cert_free(ca); }
  std::string caPem() const {
    char* pem = nullptr;
    qutls_cert_to_pem(ca, &pem, nullptr);
    std::string s = pem;
    qutls_free(pem);
    return s;
  }
};

TEST_F(TlsConnTest, EchAcceptedRejectedWithRetryAndWithoutServerSupport) {
  EchServer good(true, 1);
  EchServer rotated(true, 2);  // the client still holds good's config
  EchServer plain(false);
  struct Case {
    const char* what;
    EchServer* server;
    int status;
    bool retryConfigs;
    const char* error;
  } cases[] = {
      {"accepted", &good, 2, false, nullptr},
      {"stale config", &rotated, 3, true, "ECH_REJECTED"},
      {"server without ECH", &plain, 3, false, "ECH_REJECTED"},
  };
  for (auto& c : cases) {
    std::string ca = c.server->caPem();
    qutls_config cfg{};
    cfg.ca = ca.c_str();
    cfg.ech = good.configList.data();
    cfg.ech_len = good.configList.size();
    Ctx cl = client(cfg);
    ASSERT_NE(cl, nullptr);
    Conn cc(qutls_conn_new(cl.get())), sc(qutls_conn_new(c.server->ctx.get()));
    ASSERT_EQ(qutls_conn_verify_host(cc.get(), "secret.test"), 0);
    int rc = pumpHandshake(cc.get(), sc.get());
    EXPECT_EQ(qutls_conn_ech_status(cc.get()), c.status) << c.what;
    const uint8_t* retry = nullptr;
    size_t n = qutls_conn_ech_retry_configs(cc.get(), &retry);
    EXPECT_EQ(n > 0, c.retryConfigs) << c.what;
    if (c.error) {
      EXPECT_NE(rc, 0) << c.what;
      EXPECT_NE(std::string(qutls_conn_error(cc.get())).find(c.error), std::string::npos) << qutls_conn_error(cc.get());
    } else {
      EXPECT_EQ(rc, 0) << c.what << ": " << qutls_conn_error(cc.get());
      EXPECT_STREQ(SSL_get_servername(qutls_conn_ssl(sc.get()), TLSEXT_NAMETYPE_host_name), "secret.test");
    }
    if (c.retryConfigs) {
      // The retry configs make the next connection succeed.
      ASSERT_EQ(qutls_ctx_set_ech_config(cl.get(), retry, n), 0);
      Conn c2(qutls_conn_new(cl.get())), s2(qutls_conn_new(c.server->ctx.get()));
      qutls_conn_verify_host(c2.get(), "secret.test");
      EXPECT_EQ(pumpHandshake(c2.get(), s2.get()), 0) << qutls_conn_error(c2.get());
      EXPECT_EQ(qutls_conn_ech_status(c2.get()), 2);
    }
  }
}

// Ciphertext written into the input buffer in place, in the given piece sizes.
void feedInPlace(qutls_conn* to, const std::vector<uint8_t>& bytes, std::initializer_list<size_t> pieces) {
  size_t at = 0;
  for (size_t piece : pieces) {
    piece = std::min(piece, bytes.size() - at);
    if (!piece) break;
    uint8_t* room = qutls_conn_input_space(to, piece + 100);
    ASSERT_NE(room, nullptr);
    std::memcpy(room, bytes.data() + at, piece);
    qutls_conn_input_commit(to, piece);
    at += piece;
  }
  ASSERT_EQ(at, bytes.size());
}

std::vector<uint8_t> takeAll(qutls_conn* from) {
  std::vector<uint8_t> out;
  uint8_t buf[16384];
  size_t n = 0;
  while (qutls_conn_take_output(from, buf, sizeof(buf), &n) == 0) out.insert(out.end(), buf, buf + n);
  return out;
}

TEST_F(TlsConnTest, InPlaceInputCarriesRecordsSplitAnywhere) {
  std::string ca = pki_->text("ca1");
  Ctx c = client(trusting(ca));
  Ctx s = server(pki_->pem("server"), pki_->key("server"));
  Conn cc(qutls_conn_new(c.get())), sc(qutls_conn_new(s.get()));
  EXPECT_EQ(qutls_conn_input_space(cc.get(), 0), nullptr);
  EXPECT_EQ(qutls_conn_input_space(nullptr, 10), nullptr);
  qutls_conn_input_commit(cc.get(), 5);  // nothing reserved: nothing added
  EXPECT_EQ(qutls_conn_input_pending(cc.get()), 0u);
  ASSERT_EQ(qutls_conn_verify_host(cc.get(), "localhost"), 0);
  ASSERT_EQ(pumpHandshake(cc.get(), sc.get()), 0);

  // Three records, cut inside a header, inside a body and across records,
  // with reads between the pieces so that the buffer is both drained and
  // appended to while partly consumed.
  std::vector<uint8_t> sent(40000);
  for (size_t i = 0; i < sent.size(); ++i) sent[i] = uint8_t(i * 7 + i / 251);
  size_t n = 0;
  ASSERT_EQ(qutls_conn_write(sc.get(), sent.data(), sent.size(), &n), 0);
  ASSERT_EQ(n, sent.size());
  std::vector<uint8_t> wire = takeAll(sc.get());
  std::vector<uint8_t> got;
  uint8_t buf[5000];
  size_t at = 0;
  for (size_t piece : {size_t(3), size_t(9000), size_t(7400), size_t(16500), size_t(100000)}) {
    piece = std::min(piece, wire.size() - at);
    std::vector<uint8_t> part(wire.begin() + std::ptrdiff_t(at), wire.begin() + std::ptrdiff_t(at + piece));
    feedInPlace(cc.get(), part, {piece});
    at += piece;
    while (qutls_conn_read(cc.get(), buf, sizeof(buf), &n) == 0) got.insert(got.end(), buf, buf + n);
  }
  EXPECT_EQ(at, wire.size());
  EXPECT_EQ(got, sent);
  EXPECT_EQ(qutls_conn_input_pending(cc.get()), 0u);

  // A commit beyond the reserved room adds only the room.
  uint8_t* room = qutls_conn_input_space(cc.get(), 4);
  ASSERT_NE(room, nullptr);
  std::memset(room, 0x17, 4);
  qutls_conn_input_commit(cc.get(), 1u << 30);
  EXPECT_LE(qutls_conn_input_pending(cc.get()), 1u << 20);
  EXPECT_GE(qutls_conn_input_pending(cc.get()), 4u);
}

// The engine keeps its record buffer from one record to the next: a record
// larger than the last one, a short one after a long one, and records cut
// anywhere must all come out whole.
TEST_F(TlsConnTest, RecordsOfChangingSizesReadBack) {
  std::string ca = pki_->text("ca1");
  Ctx c = client(trusting(ca));
  Ctx s = server(pki_->pem("server"), pki_->key("server"));
  for (size_t piece : {size_t(1), size_t(700), size_t(4096), size_t(1) << 20}) {
    Conn cc(qutls_conn_new(c.get())), sc(qutls_conn_new(s.get()));
    ASSERT_EQ(qutls_conn_verify_host(cc.get(), "localhost"), 0);
    ASSERT_EQ(pumpHandshake(cc.get(), sc.get()), 0);
    std::vector<uint8_t> sent;
    for (size_t len : {size_t(100), size_t(2048), size_t(16384), size_t(1), size_t(16384), size_t(3000), size_t(5)}) {
      std::vector<uint8_t> rec(len);
      for (size_t i = 0; i < len; ++i) rec[i] = uint8_t(sent.size() + i * 13);
      size_t n = 0;
      ASSERT_EQ(qutls_conn_write(sc.get(), rec.data(), rec.size(), &n), 0);
      sent.insert(sent.end(), rec.begin(), rec.end());
    }
    std::vector<uint8_t> wire = takeAll(sc.get());
    std::vector<uint8_t> got;
    uint8_t buf[20000];
    size_t n = 0;
    for (size_t at = 0; at < wire.size(); at += piece) {
      size_t len = std::min(piece, wire.size() - at);
      std::vector<uint8_t> part(wire.begin() + std::ptrdiff_t(at), wire.begin() + std::ptrdiff_t(at + len));
      feedInPlace(cc.get(), part, {len});
      while (qutls_conn_read(cc.get(), buf, sizeof(buf), &n) == 0) got.insert(got.end(), buf, buf + n);
    }
    EXPECT_EQ(got, sent) << "pieces of " << piece;
    EXPECT_EQ(qutls_conn_input_pending(cc.get()), 0u);
  }
}

// A read that ends the input, by close_notify or by a fatal error, gives the
// record buffer back at once: a connection that has ended holds none, as an
// idle one holds none after a read that found no more input.
TEST_F(TlsConnTest, AnEndedReadSideHoldsNoRecordBuffer) {
  std::string ca = pki_->text("ca1");
  Ctx c = client(trusting(ca));
  Ctx s = server(pki_->pem("server"), pki_->key("server"));
  constexpr int kConns = 32;
  const std::string payload(16384, 'p');  // one whole record
  for (bool fatal : {false, true}) {
    SCOPED_TRACE(fatal ? "fatal error" : "close_notify");
    std::vector<Conn> clients, servers;
    std::vector<uint8_t> space(20000);
    uint8_t* buf = space.data();
    size_t n = 0;
    for (int i = 0; i < kConns; ++i) {
      clients.emplace_back(qutls_conn_new(c.get()));
      servers.emplace_back(qutls_conn_new(s.get()));
      ASSERT_EQ(qutls_conn_verify_host(clients.back().get(), "localhost"), 0);
      ASSERT_EQ(pumpHandshake(clients.back().get(), servers.back().get()), 0);
      // One record read to the empty input, the same size as the last.
      ASSERT_EQ(qutls_conn_write(servers.back().get(), reinterpret_cast<const uint8_t*>(payload.data()),
                                 payload.size(), &n), 0);
      carry(servers.back().get(), clients.back().get());
      ASSERT_EQ(qutls_conn_read(clients.back().get(), buf, space.size(), &n), 0);
      ASSERT_EQ(qutls_conn_read(clients.back().get(), buf, space.size(), &n), 1);
    }
    const size_t before = mallinfo2().uordblks;
    for (int i = 0; i < kConns; ++i) {
      qutls_conn* sc = servers[size_t(i)].get();
      qutls_conn* cc = clients[size_t(i)].get();
      ASSERT_EQ(qutls_conn_write(sc, reinterpret_cast<const uint8_t*>(payload.data()), payload.size(), &n), 0);
      if (!fatal) {
        ASSERT_EQ(qutls_conn_shutdown(sc), 0);
        // As a stream reads the network: 16 KiB, then the rest.
        std::vector<uint8_t> records = takeAll(sc);
        ASSERT_GT(records.size(), 16384u);
        feedInPlace(cc, {records.begin(), records.begin() + 16384}, {16384});
        ASSERT_EQ(qutls_conn_read(cc, buf, space.size(), &n), 1);
        feedInPlace(cc, {records.begin() + 16384, records.end()}, {records.size()});
        ASSERT_EQ(qutls_conn_read(cc, buf, space.size(), &n), 0);
        EXPECT_EQ(n, payload.size());
      } else {
        std::vector<uint8_t> record = takeAll(sc);
        ASSERT_GT(record.size(), 100u);
        record[60] ^= 1;  // the record no longer authenticates
        feedInPlace(cc, record, {record.size()});
      }
      EXPECT_EQ(qutls_conn_read(cc, buf, space.size(), &n), fatal ? -2 : -1);
    }
    const size_t after = mallinfo2().uordblks;
    EXPECT_LT(after, before + kConns * 2048) << "held " << (after - before) << " bytes after the ends";
  }
}

TEST_F(TlsConnTest, ServerRecordsTheClientsFatalAlert) {
  for (bool inPlace : {false, true}) {
    SCOPED_TRACE(inPlace ? "fed in place" : "fed by copy");
    EchServer s(false);  // a MITM context: leaves from a CA this client does not trust
    std::string other = pki_->text("ca2");
    Ctx cl = client(trusting(other));
    Conn cc(qutls_conn_new(cl.get())), sc(qutls_conn_new(s.ctx.get()));
    qutls_conn_verify_host(cc.get(), "site.test");
    EXPECT_NE(pumpHandshake(cc.get(), sc.get()), 0);
    if (inPlace) {
      std::vector<uint8_t> alert = takeAll(cc.get());
      feedInPlace(sc.get(), alert, {alert.size()});
    } else {
      carry(cc.get(), sc.get());
    }
    qutls_conn_handshake(sc.get());
    EXPECT_EQ(qutls_conn_alert(sc.get()), SSL_AD_UNKNOWN_CA);
    EXPECT_EQ(qutls_conn_alert(cc.get()), -1);
  }
}

}  // namespace
}  // namespace quor
