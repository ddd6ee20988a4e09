#include "transport/tls/tls_dialer.h"

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/config_diagnostics.h"
#include "core/dial_failure.h"
#include "core/tcp_dialer.h"
#include "core/tcp_listener.h"
#include "support/command_output.h"
#include "support/live_net.h"
#include "support/peer_process.h"
#include "support/test_peers.h"
#include "qutls/qutls.h"
#include "qutls/qutls_internal.h"
#include "transport/tls/tls_stream.h"
#include "transport/tls/tls_test_util.h"

namespace quor {
namespace {

using testing::runUntil;

// Every name is 127.0.0.1.
class LoopbackResolver final : public Resolver {
 public:
  void resolve(std::string_view host, uint16_t port, Completion done) override {
    done(std::vector<Endpoint>{Endpoint{std::string(host), "127.0.0.1", port, false}});
  }
};

// Counts the dials it passes on.
class CountingDialer final : public Dialer {
 public:
  explicit CountingDialer(Dialer& inner) : inner_(inner) {}
  void dial(const Endpoint& target, Completion done) override {
    ++dials;
    inner_.dial(target, std::move(done));
  }
  int dials = 0;

 private:
  Dialer& inner_;
};

std::vector<std::string> warnings(const ConfigDiagnostics& d) {
  std::vector<std::string> out;
  for (auto& e : d.entries) out.push_back(e.message);
  return out;
}

class TlsDialerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new test::TempDir;
    pki_ = new tlstest::Pki(*dir_);
    ASSERT_TRUE(pki_->ca("ca"));
    ASSERT_TRUE(pki_->leaf("server", "ca", "DNS:localhost,IP:127.0.0.1"));
    ASSERT_TRUE(pki_->leaf("nameonly", "ca", "DNS:localhost"));
  }
  static void TearDownTestSuite() {
    delete pki_;
    delete dir_;
  }

  void SetUp() override { loop_ = createEventLoop(); }

  // `openssl s_server -www` with the given leaf; it answers GET with a page
  // that says whether the session was reused.
  std::unique_ptr<tlstest::Peer> sServer(const std::string& leaf, std::vector<std::string> extra = {}) {
    uint16_t port = tlstest::freePort();
    std::vector<std::string> argv = {"openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(port), "-cert",
                                     pki_->pem(leaf), "-key", pki_->key(leaf), "-www", "-quiet"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    auto p = std::make_unique<tlstest::Peer>(argv, port, dir_->file("s_server." + std::to_string(port) + ".log"));
    return tlstest::portListening(port) ? std::move(p) : nullptr;
  }

  // Dials and waits; nullopt when the completion never ran. `why` gets the
  // words a failure left for the line the user sees.
  std::optional<Result<StreamPtr>> dialWait(Dialer& d, const Endpoint& target, int ms = 8000,
                                            std::string* why = nullptr) {
    std::optional<Result<StreamPtr>> out;
    d.dial(target, [&](Result<StreamPtr> r) {
      if (why && !r.hasValue()) *why = takeDialFailureReason(r.error());
      out.emplace(std::move(r));
    });
    runUntil(*loop_, [&] { return out.has_value(); }, ms);
    return out;
  }

  // Writes a request and reads until the peer closes.
  std::string fetch(Stream& s, const std::string& request) {
    size_t off = 0;
    std::string got;
    bool ended = false;
    runUntil(*loop_, [&] {
      if (off < request.size()) {
        IoResult w = s.write(request.data() + off, request.size() - off);
        if (w.isOk()) off += w.bytes;
      }
      s.flush();
      char buf[4096];
      while (true) {
        IoResult r = s.read(buf, sizeof(buf));
        if (r.isOk()) {
          got.append(buf, r.bytes);
          continue;
        }
        if (r.error != Error::Again) ended = true;
        break;
      }
      return ended;
    });
    return got;
  }

  TlsDialer::Config trusting() {
    TlsDialer::Config c;
    c.ca = pki_->text("ca");
    return c;
  }

  static test::TempDir* dir_;
  static tlstest::Pki* pki_;
  std::unique_ptr<EventLoop> loop_;
  LoopbackResolver resolver_;
};
test::TempDir* TlsDialerTest::dir_ = nullptr;
tlstest::Pki* TlsDialerTest::pki_ = nullptr;

TEST_F(TlsDialerTest, HandshakesWithOpensslAndResumesTheSession) {
  auto server = sServer("server", {"-alpn", "http/1.1"});
  ASSERT_NE(server, nullptr);
  TcpDialer tcp(*loop_, resolver_);
  TlsDialer::Config cfg = trusting();
  cfg.alpn = "h2,http/1.1";
  TlsDialer tls(*loop_, tcp, cfg);
  ASSERT_TRUE(tls.hasContext());
  Endpoint target = Endpoint::fromHost("localhost", server->port());

  auto first = dialWait(tls, target);
  ASSERT_TRUE(first && first->hasValue()) << (first ? errorName(first->error()) : "no completion");
  auto* ts = static_cast<TlsStream*>(first->value().get());
  EXPECT_EQ(ts->alpn(), "http/1.1");
  EXPECT_EQ(ts->version(), "TLSv1.3");
  std::string page = fetch(*first->value(), "GET / HTTP/1.0\r\n\r\n");
  EXPECT_NE(page.find("New, TLSv1.3"), std::string::npos) << page.substr(0, 400);
  first.reset();  // s_server serves one connection at a time

  auto second = dialWait(tls, target);
  ASSERT_TRUE(second && second->hasValue());
  page = fetch(*second->value(), "GET / HTTP/1.0\r\n\r\n");
  EXPECT_NE(page.find("Reused, TLSv1.3"), std::string::npos) << page.substr(0, 400);
}

TEST_F(TlsDialerTest, BareAddressTargetsAreVerifiedAgainstTheAddress) {
  TcpDialer tcp(*loop_, resolver_);
  TlsDialer tls(*loop_, tcp, trusting());
  struct Case {
    const char* leaf;
    bool ok;
  } cases[] = {{"server", true}, {"nameonly", false}};
  for (auto& c : cases) {
    auto server = sServer(c.leaf);
    ASSERT_NE(server, nullptr);
    auto r = dialWait(tls, Endpoint::fromIp("127.0.0.1", server->port(), false));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->hasValue(), c.ok) << c.leaf << ": " << errorName(r->error());
  }
}

TEST_F(TlsDialerTest, RefusedServersFailAndSayWhy) {
  auto server = sServer("server");
  ASSERT_NE(server, nullptr);
  TcpDialer tcp(*loop_, resolver_);
  TlsDialer::Config untrusted;  // system roots only
  TlsDialer::Config wrongPin = trusting();
  wrongPin.pinSha256 = pki_->sha256("nameonly");
  TlsDialer::Config rightPin = trusting();
  rightPin.pinSha256 = pki_->sha256("server");
  TlsDialer::Config reality;
  reality.reality = true;
  reality.realityPublicKey.assign(32, 7);
  struct Case {
    const char* what;
    TlsDialer::Config cfg;
    std::string why;  // "" when the dial succeeds
  } cases[] = {
      {"untrusted", untrusted, "TLS: error:1000007d:SSL routines:OPENSSL_internal:CERTIFICATE_VERIFY_FAILED"},
      {"wrong pin", wrongPin, "TLS: error:1000007d:SSL routines:OPENSSL_internal:CERTIFICATE_VERIFY_FAILED"},
      {"right pin", rightPin, ""},
      {"not a REALITY node", reality, "REALITY: the server is not this REALITY node"},
  };
  for (const auto& c : cases) {
    TlsDialer tls(*loop_, tcp, c.cfg);
    std::string why;
    auto r = dialWait(tls, Endpoint::fromHost("localhost", server->port()), 8000, &why);
    ASSERT_TRUE(r.has_value()) << c.what;
    EXPECT_EQ(r->hasValue(), c.why.empty()) << c.what;
    if (c.why.empty()) continue;
    EXPECT_EQ(r->error(), Error::Proto) << c.what;
    EXPECT_EQ(why, c.why) << c.what;
  }
}

TEST_F(TlsDialerTest, HandshakeTimesOutAgainstASilentServer) {
  uint16_t port = 0;
  int silent = testing::listenLoopback(port);  // accepts TCP, never answers
  TcpDialer tcp(*loop_, resolver_);
  TlsDialer::Config cfg = trusting();
  cfg.handshakeTimeoutMs = 300;
  TlsDialer tls(*loop_, tcp, cfg);
  auto start = std::chrono::steady_clock::now();
  std::string why;
  auto r = dialWait(tls, Endpoint::fromHost("localhost", port), 5000, &why);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->error(), Error::Timeout);
  EXPECT_EQ(why, "TLS handshake timed out after 300 ms");
  EXPECT_GE(ms, 290);
  EXPECT_LT(ms, 3000);
  ::close(silent);
}

// A server that leaves mid-handshake records nothing in the engine.
TEST_F(TlsDialerTest, AServerThatLeavesMidHandshakeIsSaid) {
  struct Case {
    bool readHello;  // a close with some of the ClientHello unread resets
    Error error;
    std::string why;
  } cases[] = {
      {true, Error::Closed, "the server closed the connection during the TLS handshake"},
      {false, Error::Io, "TLS handshake failed: Io"},
  };
  TcpDialer tcp(*loop_, resolver_);
  TlsDialer tls(*loop_, tcp, trusting());
  for (const auto& c : cases) {
    uint16_t port = 0;
    int l = testing::listenLoopback(port);
    std::thread server([l, &c] {
      int s = ::accept(l, nullptr, nullptr);
      std::string head = testing::recvN(s, 5);  // the ClientHello's record header
      if (c.readHello && head.size() == 5) testing::recvN(s, size_t(uint8_t(head[3])) << 8 | uint8_t(head[4]));
      ::close(s);
    });
    std::string why;
    auto r = dialWait(tls, Endpoint::fromHost("localhost", port), 5000, &why);
    server.join();
    ::close(l);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->error(), c.error) << c.why;
    EXPECT_EQ(why, c.why);
  }
}

TEST_F(TlsDialerTest, DestroyedMidHandshakeNeverCompletes) {
  uint16_t port = 0;
  int silent = testing::listenLoopback(port);
  TcpDialer tcp(*loop_, resolver_);
  auto tls = std::make_unique<TlsDialer>(*loop_, tcp, trusting());
  bool called = false;
  tls->dial(Endpoint::fromHost("localhost", port), [&](Result<StreamPtr>) { called = true; });
  runUntil(*loop_, [] { return false; }, 200);
  tls.reset();
  runUntil(*loop_, [] { return false; }, 200);
  EXPECT_FALSE(called);
  ::close(silent);
}

TEST_F(TlsDialerTest, BadRealityKeyFailsEveryDialWithoutDialing) {
  TcpDialer tcp(*loop_, resolver_);
  CountingDialer counting(tcp);
  TlsDialer::Config cfg;
  cfg.reality = true;
  cfg.realityPublicKey.assign(31, 1);
  ConfigDiagnostics diag;
  TlsDialer tls(*loop_, counting, cfg);
  EXPECT_FALSE(tls.hasContext());
  EXPECT_EQ(warnings(diag), std::vector<std::string>{"[reality] public-key must be 32 bytes (got 31), ctx creation failed"});
  std::optional<Error> got;
  tls.dial(Endpoint::fromHost("localhost", 1), [&](Result<StreamPtr> r) { got = r.error(); });
  EXPECT_EQ(got, Error::Config);
  EXPECT_EQ(counting.dials, 0);
}

TEST_F(TlsDialerTest, NamesItsLogTag) {
  TcpDialer tcp(*loop_, resolver_);
  TlsDialer tls(*loop_, tcp, trusting());
  EXPECT_EQ(tls.tag(), "[tls]");
  tls.setName("node 1");
  EXPECT_EQ(tls.tag(), "[tls 'node 1']");
  tls.setName("");
  EXPECT_EQ(tls.tag(), "[tls]");
}

// A TLS server on the test's own loop: MITM contexts (any name) with ECH
// keys; the n-th connection is served by the n-th context (the last repeats).
class LoopTlsServer {
 public:
  struct Keys {
    std::vector<uint8_t> configList;
    qutls_ctx* ctx;
  };

  LoopTlsServer(EventLoop& loop, qutls_cert* ca, const std::vector<uint8_t>& configIds) : loop_(loop) {
    for (uint8_t id : configIds) {
      Keys k{{}, qutls_ctx_new_mitm(ca, nullptr, 8, 30)};
      if (id) k.configList = tlstest::addEchKeys(k.ctx->ssl, id);
      keys_.push_back(std::move(k));
    }
    auto l = TcpListener::open(loop, "127.0.0.1", 0);
    listener_ = l.take();
    listener_->start([this](StreamPtr s) { onAccept(std::move(s)); });
  }
  ~LoopTlsServer() {
    for (auto& c : conns_) loop_.unwatch(c->socket());
    conns_.clear();
    for (auto& k : keys_) qutls_ctx_free(k.ctx);
  }
  uint16_t port() const { return listener_->port(); }
  const std::vector<uint8_t>& configList(size_t i) const { return keys_[i].configList; }
  int accepted = 0;

 private:
  void onAccept(StreamPtr s) {
    qutls_ctx* ctx = keys_[std::min<size_t>(size_t(accepted), keys_.size() - 1)].ctx;
    ++accepted;
    auto* ts = new TlsStream(std::move(s), ctx, "", "");
    conns_.emplace_back(ts);
    loop_.watch(ts->socket(), Event::Readable, [this, ts](Socket s, uint32_t) {
      Error e = ts->handshake();
      if (e == Error::Again) return;
      char buf[256];
      IoResult r = e == Error::Ok ? ts->read(buf, sizeof(buf)) : IoResult::fail(e);
      if (r.isOk()) {
        ts->write(buf, r.bytes);
      } else if (r.error != Error::Again) {
        loop_.unwatch(s);  // ended or failed: stop level-triggered wake-ups
      }
    });
  }

  EventLoop& loop_;
  std::vector<Keys> keys_;
  ListenerPtr listener_;
  std::vector<std::unique_ptr<TlsStream>> conns_;
};

struct CaFree {
  void operator()(qutls_cert* c) const { qutls_cert_free(c); }
};

TEST_F(TlsDialerTest, EchRejectionIsRetriedExactlyOnceWithTheServersConfigs) {
  std::unique_ptr<qutls_cert, CaFree> ca(qutls_ca_generate(nullptr, 1));
  char* pem = nullptr;
  qutls_cert_to_pem(ca.get(), &pem, nullptr);
  std::string caPem = pem;
  qutls_free(pem);
  LoopTlsServer original(*loop_, ca.get(), {1});  // only for its (now stale) config
  struct Case {
    const char* what;
    std::vector<uint8_t> serverIds;  // per connection
    bool ok;
    int dials;
    std::vector<std::string> warn;
  } cases[] = {
      {"rotated keys", {2}, true, 2, {}},
      {"rotated twice", {2, 3}, false, 2, {"[tls] ECH rejected, still rejected after retry (will not fall back to cleartext SNI)"}},
      {"no ECH on the server", {0}, false, 1, {"[tls] ECH rejected, server gave no new config (will not fall back to cleartext SNI)"}},
  };
  for (auto& c : cases) {
    LoopTlsServer server(*loop_, ca.get(), c.serverIds);
    TcpDialer tcp(*loop_, resolver_);
    CountingDialer counting(tcp);
    TlsDialer::Config cfg;
    cfg.ca = caPem;
    cfg.sni = "secret.test";
    cfg.echConfigList = original.configList(0);
    TlsDialer tls(*loop_, counting, cfg);
    ASSERT_TRUE(tls.hasContext());
    std::optional<Result<StreamPtr>> out;
    ConfigDiagnostics diag;  // collects the warnings (and drops info/debug lines)
    tls.dial(Endpoint::fromHost("localhost", server.port()), [&](Result<StreamPtr> r) { out.emplace(std::move(r)); });
    runUntil(*loop_, [&] { return out.has_value(); });
    ASSERT_TRUE(out.has_value()) << c.what;
    EXPECT_EQ(out->hasValue(), c.ok) << c.what << ": " << errorName(out->error());
    EXPECT_EQ(counting.dials, c.dials) << c.what;
    EXPECT_EQ(warnings(diag), c.warn) << c.what;
    if (c.ok) {
      EXPECT_EQ(static_cast<TlsStream*>(out->value().get())->echStatus(), 2);
    }
  }
}

}  // namespace
}  // namespace quor

namespace quor {
namespace {

// Against BoringSSL's own `bssl server`, built from the same tarball: ECH
// keys from `bssl generate-ech`, served with -ech-key/-ech-config.
TEST_F(TlsDialerTest, EchAgainstBsslServer) {
  QUOR_REQUIRE_PEER(bssl, "BSSL");
  ASSERT_TRUE(pki_->leaf("ech", "ca", "DNS:secret.test,DNS:public.test"));
  auto generate = [&](const std::string& name, int id) {
    return tlstest::sh(bssl + " generate-ech -out-ech-config-list " + dir_->file(name + ".list") +
                       " -out-ech-config " + dir_->file(name + ".config") + " -out-private-key " +
                       dir_->file(name + ".key") + " -public-name public.test -config-id " + std::to_string(id));
  };
  ASSERT_TRUE(generate("echA", 1) && generate("echB", 2));
  std::string listA = tlstest::slurp(dir_->file("echA.list"));
  struct Case {
    const char* what;
    const char* serverKeys;  // null: no ECH on the server
    bool ok;
    int dials;
    std::vector<std::string> warn;
  } cases[] = {
      {"current config", "echA", true, 1, {}},
      {"stale config, one retry with the server's", "echB", true, 2, {}},
      {"no ECH on the server", nullptr, false, 1,
       {"[tls] ECH rejected, server gave no new config (will not fall back to cleartext SNI)"}},
  };
  for (auto& c : cases) {
    uint16_t port = tlstest::freePort();
    std::vector<std::string> argv = {bssl, "server", "-accept", std::to_string(port), "-key", pki_->key("ech"),
                                     "-cert", pki_->pem("ech"), "-min-version", "tls1.3", "-loop"};
    if (c.serverKeys) {
      argv.push_back("-ech-key");
      argv.push_back(dir_->file(std::string(c.serverKeys) + ".key"));
      argv.push_back("-ech-config");
      argv.push_back(dir_->file(std::string(c.serverKeys) + ".config"));
    }
    // It listens on the IPv6 wildcard and serves connections one by one, so
    // the readiness probe connects.
    std::string log = dir_->file("bssl." + std::to_string(port) + ".log");
    test::PeerProcess server(argv, log);
    ASSERT_TRUE(server.waitForPort(port, 10000)) << c.what << ": " << test::readFile(log);
    TcpDialer tcp(*loop_, resolver_);
    CountingDialer counting(tcp);
    TlsDialer::Config cfg = trusting();
    cfg.sni = "secret.test";
    cfg.echConfigList.assign(listA.begin(), listA.end());
    TlsDialer tls(*loop_, counting, cfg);
    ASSERT_TRUE(tls.hasContext()) << c.what;
    ConfigDiagnostics diag;
    auto r = dialWait(tls, Endpoint::fromHost("localhost", port));
    ASSERT_TRUE(r.has_value()) << c.what;
    EXPECT_EQ(r->hasValue(), c.ok) << c.what << ": " << errorName(r->error()) << "\n" << test::readFile(log);
    EXPECT_EQ(counting.dials, c.dials) << c.what;
    EXPECT_EQ(warnings(diag), c.warn) << c.what;
    if (c.ok) {
      EXPECT_EQ(static_cast<TlsStream*>(r->value().get())->echStatus(), 2) << c.what;
    }
  }
}

}  // namespace
}  // namespace quor
