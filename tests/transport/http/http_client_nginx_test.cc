// HttpClient against nginx on loopback, over plain TCP and over TLS with a
// test CA loaded the way the profile's ca-file is.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "support/command_output.h"
#include "support/peer_process.h"
#include "transport/http/client_harness.h"
#include "qutls/qutls.h"
#include "transport/tls/tls_dialer.h"
#include "transport/tls/tls_test_util.h"

namespace quor {
namespace {

using testing::ClientHarness;
using testing::Fetched;

std::string letters(size_t n, uint32_t seed) {
  std::mt19937 gen(seed);
  std::string s(n, 'a');
  for (char& c : s) c = static_cast<char>('a' + gen() % 26);  // never 'Q', which the chunking filter looks for
  return s;
}

// One nginx serves the same sites twice: plain on two ports, TLS on two more.
class HttpClientNginx : public ::testing::TestWithParam<bool> {
 protected:
  static std::string site(uint16_t port, uint16_t other, bool tls) {
    std::string www = dir->file("www"), log = dir->file("access.log");
    std::string p = std::to_string(port), o = std::to_string(other);
    std::string scheme = tls ? "https" : "http";
    std::string listen = "    listen 127.0.0.1:" + p + (tls ? " ssl;\n    ssl_certificate " + pki->pem("server") +
                                                            ";\n    ssl_certificate_key " + pki->key("server") + ";\n"
                                                      : ";\n");
    return "  server {\n" + listen + "    root " + www + ";\n    access_log " + log + " q;\n"
           "    location = /r1 { return 302 /small; }\n"
           "    location = /r2 { return 302 /r1; }\n    location = /r3 { return 301 /r2; }\n"
           "    location = /r4 { return 307 /r3; }\n    location = /r5 { return 308 /r4; }\n"
           "    location = /r6 { return 302 /r5; }\n"
           "    location /chunked/ { alias " + www + "/; sub_filter 'QQQQ' 'qqqq'; sub_filter_types *;"
           " sub_filter_once off; chunked_transfer_encoding on; }\n"
           "    location /noka/ { alias " + www + "/; keepalive_timeout 0; }\n"
           "    location = /cross { return 302 " + scheme + "://127.0.0.1:" + o + "/landing; }\n"
           "    location = /same { absolute_redirect off; return 302 /landing; }\n"
           "    location = /landing { return 200 'landed'; }\n"
           "    location = /see-other { return 303 /method; }\n"
           "    location = /temp { return 307 /method; }\n"
           "    location = /method { return 200 '$request_method'; }\n"
           "  }\n";
  }

  static void SetUpTestSuite() {
    dir = new test::TempDir();
    pki = new tlstest::Pki(*dir);
    std::string www = dir->file("www");
    std::filesystem::create_directories(www);
    big = letters(300000, 1);
    b2000 = letters(2000, 2);
    std::ofstream(www + "/big", std::ios::binary) << big;
    std::ofstream(www + "/b2000", std::ios::binary) << b2000;
    std::ofstream(www + "/small") << "small";
    if (!pki->ca("testca") || !pki->leaf("server", "testca", "DNS:localhost,IP:127.0.0.1")) return;
    // The path the profile's ca-file takes into the shared trust store.
    int32_t counts[2] = {0, 0};
    qutls_load_trust_file(pki->pem("testca").c_str(), counts);
    if (counts[1] != 1) return;
    for (auto* p : {&plain1, &plain2, &tls1, &tls2}) *p = test::freeLoopbackPort();
    std::string conf =
        "  log_format q '$server_port $request_method $request_uri conn=$connection auth=[$http_authorization] "
        "cookie=[$http_cookie] pauth=[$http_proxy_authorization]';\n" +
        site(plain1, plain2, false) + site(plain2, plain1, false) + site(tls1, tls2, true) + site(tls2, tls1, true);
    nginx = new test::NginxPeer(dir->path(), conf);
    started = nginx->start({plain1, plain2, tls1, tls2});
  }
  static void TearDownTestSuite() {
    delete nginx;
    delete pki;
    delete dir;
  }
  void SetUp() override {
    ASSERT_TRUE(started) << (nginx ? nginx->errorLog() : "no test certificates");
    if (tls()) {
      TlsDialer::Config c;
      c.alpn = "http/1.1";
      tlsDialer = std::make_unique<TlsDialer>(*h.loop, h.dialer, c);
    }
  }
  void TearDown() override { h.client.reset(); }

  static bool tls() { return GetParam(); }
  static uint16_t port1() { return tls() ? tls1 : plain1; }
  static uint16_t port2() { return tls() ? tls2 : plain2; }
  static std::string origin(const std::string& userinfo = "", uint16_t port = 0) {
    return std::string(tls() ? "https://" : "http://") + userinfo + "127.0.0.1:" + std::to_string(port ? port : port1());
  }
  static std::string at(const std::string& path) { return origin() + path; }
  // The dialer a request of this scheme goes through.
  Dialer* via() { return tls() ? static_cast<Dialer*>(tlsDialer.get()) : &h.dialer; }
  Fetched fetch(const std::string& url, HttpClient::Options o = {}, const std::string& method = "GET",
                const std::string& body = "", const std::string& contentType = "") {
    return h.fetch(url, std::move(o), method, body, via(), contentType);
  }
  // Access-log lines of this scheme's two sites whose request URI is `uri`, in
  // order. nginx logs a request after answering it, so this waits a little
  // for `atLeast` lines.
  static std::vector<std::string> logged(const std::string& uri, size_t atLeast = 1) {
    std::vector<std::string> out;
    std::string a = std::to_string(port1()) + " ", b = std::to_string(port2()) + " ";
    for (int tries = 0; tries < 200; ++tries) {
      out.clear();
      std::istringstream in(test::readFile(dir->file("access.log")));
      for (std::string line; std::getline(in, line);) {
        bool ours = line.rfind(a, 0) == 0 || line.rfind(b, 0) == 0;
        if (ours && line.find(" " + uri + " ") != std::string::npos) out.push_back(line);
      }
      if (out.size() >= atLeast) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return out;
  }
  static std::string connOf(const std::string& line) {
    std::smatch m;
    return std::regex_search(line, m, std::regex("conn=(\\d+)")) ? m[1].str() : "";
  }

  static inline test::TempDir* dir = nullptr;
  static inline tlstest::Pki* pki = nullptr;
  static inline test::NginxPeer* nginx = nullptr;
  static inline bool started = false;
  static inline uint16_t plain1 = 0, plain2 = 0, tls1 = 0, tls2 = 0;
  static inline std::string big, b2000;
  ClientHarness h;
  std::unique_ptr<TlsDialer> tlsDialer;
};

INSTANTIATE_TEST_SUITE_P(Scheme, HttpClientNginx, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& i) { return i.param ? "Tls" : "Plain"; });

TEST_P(HttpClientNginx, GetsTheWholeBodyPlainAndChunked) {
  HttpClient::Options o;
  o.captureHeaders = {"content-length", "transfer-encoding"};
  o.keepHeaderList = true;
  Fetched f = fetch(at("/big"), o);
  ASSERT_TRUE(f.ok()) << errorName(f.error());
  EXPECT_EQ(f.response().status, 200);
  EXPECT_EQ(f.body, big);
  EXPECT_EQ(f.response().bodyBytes, big.size());
  EXPECT_EQ(f.response().headers.at("content-length"), "300000");
  ASSERT_NE(f.response().headerList.find("Server"), nullptr);

  f = fetch(at("/chunked/big"), o);
  ASSERT_TRUE(f.ok()) << errorName(f.error());
  EXPECT_EQ(f.response().headers.count("content-length"), 0u);
  EXPECT_EQ(f.response().headers.at("transfer-encoding"), "chunked");
  EXPECT_EQ(f.body, big);
}

TEST_P(HttpClientNginx, FollowsFiveRedirectsAndRefusesTheSixth) {
  Fetched f = fetch(at("/r5"));
  ASSERT_TRUE(f.ok()) << errorName(f.error());
  EXPECT_EQ(f.response().status, 200);
  EXPECT_EQ(f.body, "small");
  EXPECT_EQ(fetch(at("/r6")).error(), Error::Proto);
}

TEST_P(HttpClientNginx, BodyLimit) {
  for (std::string path : {"/b2000", "/chunked/b2000"}) {
    HttpClient::Options o;
    o.maxBodyBytes = 1000;
    Fetched f = fetch(at(path), o);
    EXPECT_EQ(f.error(), Error::BodyTooLarge) << path;
    EXPECT_LE(f.body.size(), 1000u) << path;
    if (path == "/b2000") {
      EXPECT_EQ(f.body, "") << "refused at the head";
    }

    o.truncateAtLimit = true;
    f = fetch(at(path), o);
    ASSERT_TRUE(f.ok()) << path;
    EXPECT_EQ(f.response().bodyBytes, 1000u) << path;
    EXPECT_EQ(f.body, b2000.substr(0, 1000)) << path;
  }
}

TEST_P(HttpClientNginx, KeepAliveSharesOneConnectionPerDialer) {
  HttpClient::Options o;
  o.keepAlive = true;
  ASSERT_TRUE(fetch(at("/small?ka=1"), o).ok());
  ASSERT_TRUE(fetch(at("/small?ka=2"), o).ok());
  TcpDialer otherTcp(*h.loop, h.resolver);
  TlsDialer otherTls(*h.loop, h.dialer, TlsDialer::Config{});
  Dialer* other = tls() ? static_cast<Dialer*>(&otherTls) : &otherTcp;
  ASSERT_TRUE(h.fetch(at("/small?ka=3"), o, "GET", "", other).ok());
  auto one = logged("/small?ka=1"), two = logged("/small?ka=2"), three = logged("/small?ka=3");
  ASSERT_EQ(one.size(), 1u);
  ASSERT_EQ(two.size(), 1u);
  ASSERT_EQ(three.size(), 1u);
  EXPECT_EQ(connOf(one[0]), connOf(two[0]));
  EXPECT_NE(connOf(one[0]), connOf(three[0]));
  h.client.reset();  // before the other dialers go
}

TEST_P(HttpClientNginx, ProbeMeasuresConnectAndRoundTrip) {
  HttpClient::Options o;
  o.probe = true;
  Fetched f = fetch(at("/b2000?probe=1"), o);
  ASSERT_TRUE(f.ok()) << errorName(f.error());
  EXPECT_EQ(f.response().status, 200);
  ASSERT_TRUE(f.response().rttMs.has_value());
  EXPECT_LT(*f.response().rttMs, 1000u);
  EXPECT_LT(f.response().connectMs, 1000u);
  auto rounds = logged("/b2000?probe=1", 2);
  ASSERT_EQ(rounds.size(), 2u);
  EXPECT_EQ(connOf(rounds[0]), connOf(rounds[1]));

  // A server that closes after the first answer: the first round is the result.
  f = fetch(at("/noka/b2000"), o);
  ASSERT_TRUE(f.ok()) << errorName(f.error());
  EXPECT_EQ(f.response().status, 200);
  EXPECT_FALSE(f.response().rttMs.has_value());
}

TEST_P(HttpClientNginx, CredentialsStayWithTheirOrigin) {
  HttpClient::Options o;
  o.requestHeaders.add("Cookie", "sid=1");
  o.requestHeaders.add("Proxy-Authorization", "Basic cHJveHk=");
  Fetched f = fetch(origin("user:pw@") + "/cross", o);
  ASSERT_TRUE(f.ok()) << errorName(f.error());
  EXPECT_EQ(f.body, "landed");
  o.requestHeaders.add("Authorization", "Bearer own");
  ASSERT_TRUE(fetch(at("/cross"), o).ok());
  ASSERT_TRUE(fetch(origin("user:pw@") + "/same", o).ok());

  std::string p2 = std::to_string(port2()) + " GET /landing ";
  std::vector<std::string> far, near;
  for (auto& l : logged("/landing", 3)) (l.rfind(p2, 0) == 0 ? far : near).push_back(l);
  ASSERT_EQ(far.size(), 2u);
  for (auto& l : far) {
    EXPECT_NE(l.find("auth=[-] cookie=[-] pauth=[-]"), std::string::npos) << l;
  }
  auto cross = logged("/cross", 2);
  ASSERT_EQ(cross.size(), 2u);
  EXPECT_NE(cross[0].find("auth=[Basic dXNlcjpwdw==] cookie=[sid=1]"), std::string::npos) << cross[0];
  // The same origin keeps them.
  ASSERT_EQ(near.size(), 1u);
  EXPECT_NE(near[0].find("auth=[Bearer own] cookie=[sid=1] pauth=[Basic cHJveHk=]"), std::string::npos) << near[0];
}

TEST_P(HttpClientNginx, SeeOtherTurnsIntoGetAndTemporaryKeepsTheMethod) {
  Fetched f = fetch(at("/see-other"), {}, "POST", "payload", "text/plain");
  ASSERT_TRUE(f.ok()) << errorName(f.error());
  EXPECT_EQ(f.body, "GET");
  f = fetch(at("/temp"), {}, "POST", "payload", "text/plain");
  ASSERT_TRUE(f.ok()) << errorName(f.error());
  EXPECT_EQ(f.body, "POST");
}

}  // namespace
}  // namespace quor
