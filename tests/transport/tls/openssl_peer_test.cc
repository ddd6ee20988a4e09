// The patched engine's X25519MLKEM768 against real TLS peers on loopback:
// OpenSSL 3.5 agrees on the hybrid group; the system OpenSSL, which does not
// know it, takes the X25519 share offered beside it.

#include <gtest/gtest.h>

#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <cstdio>
#include <ostream>
#include <string>

#include "support/command_output.h"
#include "support/live_net.h"
#include "support/peer_process.h"
#include "support/test_peers.h"
#include "transport/tls/test_server_cert.h"

namespace {

// Writes a fresh certificate and key as PEM files in `dir`.
bool writeCertFiles(const quor::test::TempDir& dir) {
  bssl::UniquePtr<SSL_CTX> ctx(SSL_CTX_new(TLS_method()));
  if (!quor::testing::useTestServerCert(ctx.get())) return false;
  FILE* c = fopen(dir.file("cert.pem").c_str(), "w");
  FILE* k = fopen(dir.file("key.pem").c_str(), "w");
  bool ok = c && k && PEM_write_X509(c, SSL_CTX_get0_certificate(ctx.get())) &&
            PEM_write_PrivateKey(k, SSL_CTX_get0_privatekey(ctx.get()), nullptr, nullptr, 0, nullptr, nullptr);
  if (c) fclose(c);
  if (k) fclose(k);
  return ok;
}

// An `openssl s_server -www`, TLS 1.3 only, on a free loopback port.
struct SServer {
  quor::test::TempDir dir;
  uint16_t port = quor::test::freeLoopbackPort();
  std::unique_ptr<quor::test::PeerProcess> proc;

  bool start(const std::string& openssl, const char* groups) {
    if (!writeCertFiles(dir)) return false;
    // Serves until stopped: the readiness probe takes a connection too.
    std::vector<std::string> argv{openssl, "s_server", "-accept", "127.0.0.1:" + std::to_string(port),
                                  "-tls1_3", "-www", "-cert", dir.file("cert.pem"), "-key", dir.file("key.pem")};
    if (groups) {
      argv.push_back("-groups");
      argv.push_back(groups);
    }
    proc = std::make_unique<quor::test::PeerProcess>(argv, dir.file("server.log"));
    return proc->waitForPort(port, 10000);
  }
  std::string log() const { return quor::test::readFile(dir.file("server.log")); }
};

// Completes a handshake offering `groups`, fetches the -www status page and
// returns the negotiated group (0 on failure).
uint16_t handshakeWith(uint16_t port, const char* groups) {
  int fd = quor::testing::connectLoopback(port);
  if (fd < 0) return 0;
  bssl::UniquePtr<SSL_CTX> ctx(SSL_CTX_new(TLS_method()));
  bssl::UniquePtr<SSL> ssl(SSL_new(ctx.get()));
  SSL_set_fd(ssl.get(), fd);
  uint16_t group = 0;
  static const char kGet[] = "GET / HTTP/1.0\r\n\r\n";
  char buf[256] = {};
  if (SSL_set1_groups_list(ssl.get(), groups) && SSL_connect(ssl.get()) == 1 &&
      SSL_write(ssl.get(), kGet, sizeof kGet - 1) == int(sizeof kGet - 1) &&
      SSL_read(ssl.get(), buf, sizeof buf - 1) > 0 && std::string(buf).find("200") != std::string::npos) {
    group = SSL_get_curve_id(ssl.get());
  }
  SSL_shutdown(ssl.get());
  ::close(fd);
  return group;
}

struct Case {
  const char* name;
  bool openssl35;
  const char* groups;
  const char* serverGroups;  // null: the peer's default list
  uint16_t want;             // 0: the handshake fails
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class OpenSslPeer : public ::testing::TestWithParam<Case> {};

TEST_P(OpenSslPeer, NegotiatesTheGroup) {
  const Case& c = GetParam();
  std::string openssl = "/usr/bin/openssl";
  if (c.openssl35) {
    QUOR_REQUIRE_PEER(built, "OPENSSL35");
    openssl = built;
  }
  SServer server;
  ASSERT_TRUE(server.start(openssl, c.serverGroups)) << server.log();
  EXPECT_EQ(handshakeWith(server.port, c.groups), c.want) << server.log();
}

INSTANTIATE_TEST_SUITE_P(
    Peers, OpenSslPeer,
    ::testing::Values(
        Case{"OpenSSL35Hybrid", true, "X25519MLKEM768:X25519:P-256:P-384", nullptr, SSL_GROUP_X25519_MLKEM768},
        Case{"OpenSSL35HybridOnly", true, "X25519MLKEM768", nullptr, SSL_GROUP_X25519_MLKEM768},
        // The hybrid listed second, without a share: the peer asks for it.
        Case{"OpenSSL35HelloRetry", true, "X25519:X25519MLKEM768", "X25519MLKEM768", SSL_GROUP_X25519_MLKEM768},
        Case{"OpenSSL35MlKem1024", true, "MLKEM1024:X25519", "MLKEM1024", SSL_GROUP_MLKEM1024},
        Case{"SystemFallsBackToX25519", false, "X25519MLKEM768:X25519:P-256:P-384", nullptr, SSL_GROUP_X25519},
        // Nothing it knows is offered: refused, not quietly downgraded.
        Case{"SystemRefusesHybridOnly", false, "X25519MLKEM768", nullptr, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// BoringSSL's own tool, built from the same patched tarball, speaks the hybrid.
TEST(BsslPeer, ServesTheHybridGroup) {
  QUOR_REQUIRE_PEER(bssl, "BSSL");
  quor::test::TempDir dir;
  uint16_t port = quor::test::freeLoopbackPort();
  quor::test::PeerProcess server({bssl, "server", "-accept", std::to_string(port), "-curves", "X25519MLKEM768",
                                  "-min-version", "tls1.3", "-www", "-loop"},
                                 dir.file("server.log"));
  ASSERT_TRUE(server.waitForPort(port, 10000)) << quor::test::readFile(dir.file("server.log"));
  EXPECT_EQ(handshakeWith(port, "X25519:X25519MLKEM768"), SSL_GROUP_X25519_MLKEM768)
      << quor::test::readFile(dir.file("server.log"));
}

}  // namespace
