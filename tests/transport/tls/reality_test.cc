#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "fixtures/reality/reality_server.h"
#include "support/command_output.h"
#include "support/memory_pipe.h"
#include "qutls/qutls.h"
#include "qutls/qutls_internal.h"
#include "qutls/qutls_profiles.h"
#include "transport/tls/tls_stream.h"
#include "transport/tls/tls_test_util.h"

namespace quor {
namespace {

constexpr uint8_t kVersion[3] = {1, 8, 1};
constexpr uint8_t kShortId[3] = {0xab, 0xcd, 0xef};

class RealityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    reality_ = {server_.publicKey(), kShortId, sizeof(kShortId), kVersion, nullptr};
    qutls_config cfg{};
    cfg.reality = &reality_;
    ctx_ = qutls_ctx_new(&cfg);
    ASSERT_NE(ctx_, nullptr);
  }
  void TearDown() override { qutls_ctx_free(ctx_); }

  // The client's first flight as one record.
  std::vector<uint8_t> clientHello(qutls_conn* c) {
    EXPECT_EQ(qutls_conn_handshake(c), 1);
    std::vector<uint8_t> out(16384);
    size_t n = 0;
    qutls_conn_take_output(c, out.data(), out.size(), &n);
    out.resize(n);
    return out;
  }

  fixtures::RealityServer server_;
  qutls_reality reality_{};
  qutls_ctx* ctx_ = nullptr;
};

TEST_F(RealityTest, SessionIdCarriesTheSealedNoteAndTheNodeIsRecognised) {
  qutls_conn* c = qutls_conn_new(ctx_);
  ASSERT_NE(c, nullptr);
  ASSERT_EQ(qutls_conn_verify_host(c, "camouflage.test"), 0);
  std::vector<uint8_t> hello = clientHello(c);
  fixtures::RealityNote note{};
  ASSERT_TRUE(server_.open(hello, note));
  EXPECT_EQ(std::vector<uint8_t>(note.version, note.version + 3), std::vector<uint8_t>(kVersion, kVersion + 3));
  EXPECT_EQ(note.reserved, 0);
  EXPECT_NEAR(double(note.unixTime), double(std::time(nullptr)), 5);
  EXPECT_EQ(std::vector<uint8_t>(note.shortId, note.shortId + 8),
            (std::vector<uint8_t>{0xab, 0xcd, 0xef, 0, 0, 0, 0, 0}));

  // The node answers: the client accepts the echo of the rewritten id and
  // recognises the certificate.
  qutls_ctx* node = new qutls_ctx;
  node->server = true;
  node->ssl = server_.nodeContext();
  qutls_conn* s = qutls_conn_new(node);
  size_t fed = 0;
  qutls_conn_feed(s, hello.data(), hello.size(), &fed);
  ASSERT_EQ(tlstest::pumpHandshake(c, s), 0) << qutls_conn_error(c);
  EXPECT_EQ(qutls_conn_reality_unverified(c), 0);
  qutls_conn_free(s);
  qutls_conn_free(c);
  qutls_ctx_free(node);
}

TEST_F(RealityTest, AnotherServerKeyCannotOpenTheNote) {
  fixtures::RealityServer other;
  qutls_conn* c = qutls_conn_new(ctx_);
  qutls_conn_verify_host(c, "camouflage.test");
  fixtures::RealityNote note{};
  EXPECT_FALSE(other.open(clientHello(c), note));
  qutls_conn_free(c);
}

TEST_F(RealityTest, ARealWebServerCompletesTlsButFailsTheStream) {
  test::TempDir dir;
  tlstest::Pki pki(dir);
  ASSERT_TRUE(pki.ca("ca"));
  ASSERT_TRUE(pki.leaf("site", "ca", "DNS:camouflage.test"));
  qutls_ctx* web = tlstest::serverCtx(pki.pem("site"), pki.key("site"));

  qutls_conn* c = qutls_conn_new(ctx_);
  qutls_conn* s = qutls_conn_new(web);
  qutls_conn_verify_host(c, "camouflage.test");
  ASSERT_EQ(tlstest::pumpHandshake(c, s), 0) << qutls_conn_error(c);
  EXPECT_EQ(qutls_conn_reality_unverified(c), 1);
  qutls_conn_free(s);
  qutls_conn_free(c);

  auto [a, b] = testing::memoryPipe();
  TlsStream client(std::move(a), ctx_, "camouflage.test", "");
  TlsStream server(std::move(b), web, "", "");
  Error ce = Error::Again;
  for (int i = 0; i < 20 && ce == Error::Again; ++i) {
    ce = client.handshake();
    server.handshake();
  }
  EXPECT_EQ(ce, Error::Proto);
  EXPECT_TRUE(client.realityFailed());
  // The engine finished its handshake, yet nothing may pass to a server
  // that is not the node, now or on a later call.
  char buf[16];
  EXPECT_EQ(client.write("secret", 6).error, Error::Proto);
  EXPECT_EQ(client.read(buf, sizeof buf).error, Error::Proto);
  EXPECT_EQ(client.handshake(), Error::Proto);
  EXPECT_EQ(server.read(buf, sizeof buf).error, Error::Again) << "no application data reached the server";
  qutls_ctx_free(web);
}

}  // namespace
}  // namespace quor
