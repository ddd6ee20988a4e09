// HttpClient against nginx on loopback.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <regex>
#include <set>
#include <sstream>

#include "support/command_output.h"
#include "support/peer_process.h"
#include "transport/http/client_harness.h"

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

class HttpClientNginx : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir = new test::TempDir();
    std::string www = dir->file("www");
    std::filesystem::create_directories(www);
    big = letters(300000, 1);
    b2000 = letters(2000, 2);
    std::ofstream(www + "/big", std::ios::binary) << big;
    std::ofstream(www + "/b2000", std::ios::binary) << b2000;
    std::ofstream(www + "/small") << "small";
    port1 = test::freeLoopbackPort();
    port2 = test::freeLoopbackPort();
    std::string p1 = std::to_string(port1), p2 = std::to_string(port2);
    std::string log = dir->file("access.log");
    std::string conf =
        "  log_format q '$server_port $request_method $request_uri conn=$connection auth=[$http_authorization] "
        "cookie=[$http_cookie] pauth=[$http_proxy_authorization]';\n"
        "  server {\n    listen 127.0.0.1:" + p1 + ";\n    root " + www + ";\n    access_log " + log + " q;\n"
        "    location = /r1 { return 302 /small; }\n"
        "    location = /r2 { return 302 /r1; }\n    location = /r3 { return 301 /r2; }\n"
        "    location = /r4 { return 307 /r3; }\n    location = /r5 { return 308 /r4; }\n"
        "    location = /r6 { return 302 /r5; }\n"
        "    location /chunked/ { alias " + www + "/; sub_filter 'QQQQ' 'qqqq'; sub_filter_types *;"
        " sub_filter_once off; chunked_transfer_encoding on; }\n"
        "    location /noka/ { alias " + www + "/; keepalive_timeout 0; }\n"
        "    location = /cross { return 302 http://127.0.0.1:" + p2 + "/landing; }\n"
        "    location = /same { absolute_redirect off; return 302 /landing; }\n"
        "    location = /landing { return 200 'landed'; }\n"
        "    location = /see-other { return 303 /method; }\n"
        "    location = /temp { return 307 /method; }\n"
        "    location = /method { return 200 '$request_method'; }\n"
        "  }\n"
        "  server {\n    listen 127.0.0.1:" + p2 + ";\n    access_log " + log + " q;\n"
        "    location = /landing { return 200 'landed'; }\n  }\n";
    nginx = new test::NginxPeer(dir->path(), conf);
    started = nginx->start({port1, port2});
  }
  static void TearDownTestSuite() {
    delete nginx;
    delete dir;
  }
  void SetUp() override { ASSERT_TRUE(started) << nginx->errorLog(); }

  static std::string at(const std::string& path, uint16_t port = 0) {
    return "http://127.0.0.1:" + std::to_string(port ? port : port1) + path;
  }
  // Access-log lines whose request URI is `uri`, in order.
  static std::vector<std::string> logged(const std::string& uri) {
    std::vector<std::string> out;
    std::istringstream in(test::readFile(dir->file("access.log")));
    for (std::string line; std::getline(in, line);)
      if (line.find(" " + uri + " ") != std::string::npos) out.push_back(line);
    return out;
  }
  static std::string connOf(const std::string& line) {
    std::smatch m;
    return std::regex_search(line, m, std::regex("conn=(\\d+)")) ? m[1].str() : "";
  }

  static inline test::TempDir* dir = nullptr;
  static inline test::NginxPeer* nginx = nullptr;
  static inline bool started = false;
  static inline uint16_t port1 = 0, port2 = 0;
  static inline std::string big, b2000;
  ClientHarness h;
};

TEST_F(HttpClientNginx, GetsTheWholeBodyPlainAndChunked) {
  HttpClient::Options o;
  o.captureHeaders = {"content-length", "transfer-encoding"};
  o.keepHeaderList = true;
  Fetched f = h.fetch(at("/big"), o);
  ASSERT_TRUE(f.ok()) << errorName(f.error());
  EXPECT_EQ(f.response().status, 200);
  EXPECT_EQ(f.body, big);
  EXPECT_EQ(f.response().bodyBytes, big.size());
  EXPECT_EQ(f.response().headers.at("content-length"), "300000");
  ASSERT_NE(f.response().headerList.find("Server"), nullptr);

  f = h.fetch(at("/chunked/big"), o);
  ASSERT_TRUE(f.ok()) << errorName(f.error());
  EXPECT_EQ(f.response().headers.count("content-length"), 0u);
  EXPECT_EQ(f.response().headers.at("transfer-encoding"), "chunked");
  EXPECT_EQ(f.body, big);
}

TEST_F(HttpClientNginx, FollowsFiveRedirectsAndRefusesTheSixth) {
  Fetched f = h.fetch(at("/r5"));
  ASSERT_TRUE(f.ok()) << errorName(f.error());
  EXPECT_EQ(f.response().status, 200);
  EXPECT_EQ(f.body, "small");
  EXPECT_EQ(h.fetch(at("/r6")).error(), Error::Proto);
}

TEST_F(HttpClientNginx, BodyLimit) {
  for (std::string path : {"/b2000", "/chunked/b2000"}) {
    HttpClient::Options o;
    o.maxBodyBytes = 1000;
    Fetched f = h.fetch(at(path), o);
    EXPECT_EQ(f.error(), Error::BodyTooLarge) << path;
    EXPECT_LE(f.body.size(), 1000u) << path;
    if (path == "/b2000") {
      EXPECT_EQ(f.body, "") << "refused at the head";
    }

    o.truncateAtLimit = true;
    f = h.fetch(at(path), o);
    ASSERT_TRUE(f.ok()) << path;
    EXPECT_EQ(f.response().bodyBytes, 1000u) << path;
    EXPECT_EQ(f.body, b2000.substr(0, 1000)) << path;
  }
}

TEST_F(HttpClientNginx, KeepAliveSharesOneConnectionPerDialer) {
  HttpClient::Options o;
  o.keepAlive = true;
  ASSERT_TRUE(h.fetch(at("/small?ka=1"), o).ok());
  ASSERT_TRUE(h.fetch(at("/small?ka=2"), o).ok());
  TcpDialer other(*h.loop, h.resolver);
  ASSERT_TRUE(h.fetch(at("/small?ka=3"), o, "GET", "", &other).ok());
  auto one = logged("/small?ka=1"), two = logged("/small?ka=2"), three = logged("/small?ka=3");
  ASSERT_EQ(one.size(), 1u);
  ASSERT_EQ(two.size(), 1u);
  ASSERT_EQ(three.size(), 1u);
  EXPECT_EQ(connOf(one[0]), connOf(two[0]));
  EXPECT_NE(connOf(one[0]), connOf(three[0]));
  h.client.reset();  // before `other` goes
}

TEST_F(HttpClientNginx, ProbeMeasuresConnectAndRoundTrip) {
  HttpClient::Options o;
  o.probe = true;
  Fetched f = h.fetch(at("/b2000?probe=1"), o);
  ASSERT_TRUE(f.ok()) << errorName(f.error());
  EXPECT_EQ(f.response().status, 200);
  ASSERT_TRUE(f.response().rttMs.has_value());
  EXPECT_LT(*f.response().rttMs, 1000u);
  EXPECT_LT(f.response().connectMs, 1000u);
  auto rounds = logged("/b2000?probe=1");
  ASSERT_EQ(rounds.size(), 2u);
  EXPECT_EQ(connOf(rounds[0]), connOf(rounds[1]));

  // A server that closes after the first answer: the first round is the result.
  f = h.fetch(at("/noka/b2000"), o);
  ASSERT_TRUE(f.ok()) << errorName(f.error());
  EXPECT_EQ(f.response().status, 200);
  EXPECT_FALSE(f.response().rttMs.has_value());
}

TEST_F(HttpClientNginx, CredentialsStayWithTheirOrigin) {
  HttpClient::Options o;
  o.requestHeaders.add("Cookie", "sid=1");
  o.requestHeaders.add("Proxy-Authorization", "Basic cHJveHk=");
  Fetched f = h.fetch("http://user:pw@127.0.0.1:" + std::to_string(port1) + "/cross", o);
  ASSERT_TRUE(f.ok()) << errorName(f.error());
  EXPECT_EQ(f.body, "landed");
  o.requestHeaders.add("Authorization", "Bearer own");
  ASSERT_TRUE(h.fetch(at("/cross"), o).ok());
  ASSERT_TRUE(h.fetch("http://user:pw@127.0.0.1:" + std::to_string(port1) + "/same", o).ok());

  std::string p2 = std::to_string(port2) + " GET /landing ";
  std::string p1 = std::to_string(port1) + " GET /landing ";
  std::vector<std::string> far, near;
  for (auto& l : logged("/landing")) (l.rfind(p2, 0) == 0 ? far : near).push_back(l);
  ASSERT_EQ(far.size(), 2u);
  for (auto& l : far) {
    EXPECT_NE(l.find("auth=[-] cookie=[-] pauth=[-]"), std::string::npos) << l;
  }
  auto cross = logged("/cross");
  ASSERT_EQ(cross.size(), 2u);
  EXPECT_NE(cross[0].find("auth=[Basic dXNlcjpwdw==] cookie=[sid=1]"), std::string::npos) << cross[0];
  // The same origin keeps them.
  ASSERT_EQ(near.size(), 1u);
  EXPECT_NE(near[0].find("auth=[Bearer own] cookie=[sid=1] pauth=[Basic cHJveHk=]"), std::string::npos) << near[0];
}

TEST_F(HttpClientNginx, SeeOtherTurnsIntoGetAndTemporaryKeepsTheMethod) {
  Fetched f = h.fetch(at("/see-other"), {}, "POST", "payload", nullptr, "text/plain");
  ASSERT_TRUE(f.ok()) << errorName(f.error());
  EXPECT_EQ(f.body, "GET");
  f = h.fetch(at("/temp"), {}, "POST", "payload", nullptr, "text/plain");
  ASSERT_TRUE(f.ok()) << errorName(f.error());
  EXPECT_EQ(f.body, "POST");
}

}  // namespace
}  // namespace quor
