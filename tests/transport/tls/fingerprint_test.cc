// The ClientHello each fingerprint profile sends, as `openssl s_server
// -trace` reads it off the wire: cipher suites, groups, signature algorithms
// and extensions, and the group the handshake settles on.
#include <gtest/gtest.h>
#include <openssl/aead.h>

#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "core/tcp_dialer.h"
#include "support/command_output.h"
#include "support/live_net.h"
#include "support/test_peers.h"
#include "qutls/qutls_profiles.h"
#include "transport/tls/tls_dialer.h"
#include "transport/tls/tls_stream.h"
#include "transport/tls/tls_test_util.h"

namespace quor {
namespace {

using Codes = std::vector<uint16_t>;

struct Hello {
  Codes suites, groups, sigalgs, exts;
  int serverGroup = -1;  // from the ServerHello's key_share
};

// The first ClientHello and the ServerHello's group in a -trace log.
Hello parseTrace(const std::string& log) {
  Hello h;
  std::istringstream in(log);
  std::string line;
  enum { None, Suites, Groups, Sigalgs } mode = None;
  bool inHello = false, done = false, inServerHello = false;
  std::smatch m;
  static const std::regex suite(R"(\{0x([0-9A-Fa-f]{2}), 0x([0-9A-Fa-f]{2})\})");
  static const std::regex ext(R"(extension_type=.*\((\d+)\), length=)");
  static const std::regex dec(R"(\((\d+)\)\s*$)");
  static const std::regex hex(R"(\(0x([0-9A-Fa-f]{4})\)\s*$)");
  while (std::getline(in, line)) {
    if (line.find("ClientHello, Length") != std::string::npos && !done) {
      inHello = true;
      continue;
    }
    if (line.find("ServerHello, Length") != std::string::npos) inServerHello = true;
    if (inServerHello && line.find("NamedGroup:") != std::string::npos && std::regex_search(line, m, dec)) {
      h.serverGroup = std::stoi(m[1]);
      inServerHello = false;
    }
    if (!inHello) continue;
    if (line.find("Record") != std::string::npos && line.find("Header") == std::string::npos &&
        (line.rfind("Sent", 0) == 0 || line.rfind("Received", 0) == 0)) {
      inHello = false;
      done = true;
      continue;
    }
    if (line.find("cipher_suites (len") != std::string::npos) {
      mode = Suites;
    } else if (line.find("compression_methods") != std::string::npos) {
      mode = None;
    } else if (std::regex_search(line, m, ext)) {
      int type = std::stoi(m[1]);
      h.exts.push_back(uint16_t(type));
      mode = type == 10 ? Groups : type == 13 ? Sigalgs : None;
    } else if (mode == Suites && std::regex_search(line, m, suite)) {
      h.suites.push_back(uint16_t(std::stoi(m[1], nullptr, 16) << 8 | std::stoi(m[2], nullptr, 16)));
    } else if (mode == Groups && std::regex_search(line, m, dec)) {
      h.groups.push_back(uint16_t(std::stoi(m[1])));
    } else if (mode == Sigalgs && std::regex_search(line, m, hex)) {
      h.sigalgs.push_back(uint16_t(std::stoi(m[1], nullptr, 16)));
    }
  }
  return h;
}

bool isGrease(uint16_t v) { return (v & 0x0f0f) == 0x0a0a && (v >> 8) == (v & 0xff); }

Codes withoutGrease(const Codes& c) {
  Codes out;
  for (uint16_t v : c)
    if (!isGrease(v)) out.push_back(v);
  return out;
}

bool has(const Codes& c, uint16_t v) { return std::find(c.begin(), c.end(), v) != c.end(); }

Codes cat(std::initializer_list<Codes> parts) {
  Codes out;
  for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

const Codes kChromeSuites12 = {0xc02b, 0xc02f, 0xc02c, 0xc030, 0xcca9, 0xcca8,
                               0xc013, 0xc014, 0x009c, 0x009d, 0x002f, 0x0035};
const Codes kAppleSuites12 = {0xc02c, 0xc02b, 0xcca9, 0xc030, 0xc02f, 0xcca8, 0xc00a,
                              0xc009, 0xc014, 0xc013, 0x009d, 0x009c, 0x0035, 0x002f};
const Codes kChromeSigalgs = {0x0403, 0x0804, 0x0401, 0x0503, 0x0805, 0x0501, 0x0806, 0x0601};

class FingerprintTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new test::TempDir;
    pki_ = new tlstest::Pki(*dir_);
    ASSERT_TRUE(pki_->ca("ca"));
    ASSERT_TRUE(pki_->leaf("server", "ca", "DNS:localhost"));
  }
  static void TearDownTestSuite() {
    delete pki_;
    delete dir_;
  }

  // One handshake of `profile` against `openssl s_server -trace`.
  Hello helloOf(const std::string& openssl, const std::string& profile) {
    uint16_t port = tlstest::freePort();
    std::string log = dir_->file(profile + "-" + std::to_string(port) + ".log");
    std::optional<Result<StreamPtr>> got;
    {
      tlstest::Peer peer({openssl, "s_server", "-accept", "127.0.0.1:" + std::to_string(port), "-cert",
                          pki_->pem("server"), "-key", pki_->key("server"), "-www", "-trace", "-naccept", "1"},
                         port, log);
      auto loop = createEventLoop();
      struct Loopback final : Resolver {
        void resolve(std::string_view host, uint16_t p, Completion done) override {
          done(std::vector<Endpoint>{Endpoint{std::string(host), "127.0.0.1", p, false}});
        }
      } resolver;
      TcpDialer tcp(*loop, resolver);
      TlsDialer::Config cfg;
      cfg.ca = pki_->text("ca");
      cfg.fingerprint = profile == "none" ? "" : profile;
      if (profile == "chrome133") cfg.alpn = "h2,http/1.1";  // no default ALPN, and ALPS rides on it
      TlsDialer tls(*loop, tcp, cfg);
      tls.dial(Endpoint::fromHost("localhost", port), [&](Result<StreamPtr> r) { got.emplace(std::move(r)); });
      testing::runUntil(*loop, [&] { return got.has_value(); }, 8000);
      EXPECT_TRUE(got && got->hasValue()) << profile << ": " << (got ? errorName(got->error()) : "no completion");
      got.reset();  // closing ends the one-shot server, which flushes its trace
      EXPECT_TRUE(peer.waitExit(5000)) << profile;
    }
    return parseTrace(tlstest::slurp(log));
  }

  static test::TempDir* dir_;
  static tlstest::Pki* pki_;
};
test::TempDir* FingerprintTest::dir_ = nullptr;
tlstest::Pki* FingerprintTest::pki_ = nullptr;

// What each profile's table puts on the wire, GREASE left out.
struct Expect {
  Codes suites, groups, sigalgs;
};

Expect expected(const std::string& profile) {
  if (profile == "apple-26") {
    Codes sig = kChromeSigalgs;
    sig.insert(sig.begin() + 5, 0x0805);  // written twice
    sig.push_back(0x0201);
    return {cat({{0x1302, 0x1303, 0x1301}, kAppleSuites12, {0xc008, 0xc012, 0x000a}}),
            {0x11ec, 0x001d, 0x0017, 0x0018, 0x0019}, sig};
  }
  Codes sig = profile == "chrome" ? cat({{0x0904, 0x0905, 0x0906}, kChromeSigalgs}) : kChromeSigalgs;
  // As the browser does: ChaCha20 first where AES has no hardware support.
  Codes tls13 = EVP_has_aes_hardware() ? Codes{0x1301, 0x1302, 0x1303} : Codes{0x1303, 0x1301, 0x1302};
  return {cat({tls13, kChromeSuites12}), {0x11ec, 0x001d, 0x0017, 0x0018}, sig};
}

// Against the system OpenSSL, which does not know the hybrid group and takes
// the X25519 share, and against OpenSSL 3.5, which settles on X25519MLKEM768.
TEST_F(FingerprintTest, ProfilesShapeTheClientHello) {
  QUOR_REQUIRE_PEER(openssl35, "OPENSSL35");
  for (const std::string openssl : {std::string("openssl"), openssl35}) {
    const bool hybrid = openssl == openssl35;
    const int want = hybrid ? 0x11ec : 0x001d;
    for (const std::string profile : {"chrome", "chrome133", "apple-26"}) {
      Hello h = helloOf(openssl, profile);
      Expect e = expected(profile);
      ASSERT_FALSE(h.suites.empty()) << profile;
      EXPECT_TRUE(isGrease(h.suites.front())) << profile;
      EXPECT_EQ(withoutGrease(h.suites), e.suites) << profile;
      EXPECT_TRUE(isGrease(h.groups.front())) << profile;
      EXPECT_EQ(withoutGrease(h.groups), e.groups) << profile;
      EXPECT_EQ(withoutGrease(h.sigalgs), e.sigalgs) << profile;
      EXPECT_EQ(isGrease(h.sigalgs.front()), profile == "chrome") << profile;
      EXPECT_TRUE(isGrease(h.exts.front())) << profile;
      EXPECT_TRUE(has(h.exts, 27)) << profile << ": certificate compression";
      EXPECT_TRUE(has(h.exts, 5) && has(h.exts, 18)) << profile << ": OCSP and SCT requested";
      bool apple = profile == "apple-26";
      EXPECT_EQ(has(h.exts, 35), !apple) << profile << ": session ticket";
      EXPECT_EQ(has(h.exts, 0xfe0d), !apple) << profile << ": ECH GREASE";
      EXPECT_EQ(has(h.exts, 17613), !apple) << profile << ": ALPS for h2";
      EXPECT_EQ(h.serverGroup, want) << profile << " against " << openssl;
    }
    // Without a profile the engine's own hello: no GREASE at all.
    Hello plain = helloOf(openssl, "none");
    EXPECT_EQ(withoutGrease(plain.suites), plain.suites);
    EXPECT_EQ(withoutGrease(plain.exts), plain.exts);
  }
}

TEST_F(FingerprintTest, ChromeExtensionOrderChangesPerConnectionAppleKeepsItsOwn) {
  Hello a = helloOf("openssl", "chrome"), b = helloOf("openssl", "chrome");
  Hello c = helloOf("openssl", "chrome");
  EXPECT_TRUE(a.exts != b.exts || b.exts != c.exts) << "three connections with one extension order";
  Hello x = helloOf("openssl", "apple-26"), y = helloOf("openssl", "apple-26");
  EXPECT_EQ(withoutGrease(x.exts), withoutGrease(y.exts));
}

}  // namespace
}  // namespace quor
