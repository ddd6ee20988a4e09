#include "mitm/capture.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <zlib.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "mitm/request_history.h"
#include "support/live_net.h"

namespace quor::mitm {
namespace {

std::string readWhole(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

std::string gzipOf(const std::string& in) {
  z_stream z{};
  deflateInit2(&z, 6, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY);
  std::string out(in.size() + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

RequestLog exchange(const std::string& url, std::string respBody, h1::HeaderList respHeaders) {
  RequestLog log;
  log.method = "GET";
  log.url = url;
  log.outbound = "DIRECT";
  log.status = 200;
  log.startedMs = 1700000000123;
  log.durationMs = 7;
  log.requestHeaders.add("Host", "h.test");
  log.responseHeaders = std::move(respHeaders);
  log.bodies = std::make_shared<CapturedBodies>();
  log.responseBodyBytes = respBody.size();
  log.bodies->response = std::move(respBody);
  return log;
}

struct CaptureFixture : ::testing::Test {
  std::unique_ptr<EventLoop> loop = createEventLoop();
  std::string dir = ::testing::TempDir() + "/cap-" + std::to_string(::getpid()) + "/sub";
  void TearDown() override { std::filesystem::remove_all(std::filesystem::path(dir).parent_path()); }
};

TEST_F(CaptureFixture, CountLimitWritesAValidHarWithDecodedAndBinaryBodies) {
  std::optional<Capture::Summary> summary;
  {
    Capture cap(*loop);
    std::string err;
    Capture::Options o;
    o.path = dir + "/c.har";
    o.countLimit = 3;
    ASSERT_TRUE(cap.start(o, [&](Capture::Summary s) { summary = s; }, err)) << err;
    EXPECT_FALSE(cap.start(o, nullptr, err));
    EXPECT_EQ(err, "a capture is already running");
    EXPECT_TRUE(cap.matches("https://any/"));

    h1::HeaderList gz;
    gz.add("Content-Type", "text/plain");
    gz.add("Content-Encoding", "gzip");
    cap.add(exchange("https://h.test/1", gzipOf("hello decoded"), gz), "curl");
    RequestLog noBodies = exchange("https://h.test/skip", "x", {});
    noBodies.bodies.reset();
    cap.add(noBodies, "");  // not counted
    cap.add(exchange("https://h.test/2", std::string("\xff\x00\x01", 3), {}), "");
    h1::HeaderList two;
    two.add("Content-Encoding", "gzip, br");
    cap.add(exchange("https://h.test/3", "raw", two), "");
    EXPECT_FALSE(cap.running());
    cap.add(exchange("https://h.test/4", "late", {}), "");  // after the end: ignored
    testing::runUntil(*loop, [&] { return summary.has_value(); }, 5000);
  }
  ASSERT_TRUE(summary);
  EXPECT_EQ(summary->reason, "count");
  EXPECT_EQ(summary->entries, 3u);

  struct stat st {};
  ASSERT_EQ(::stat((dir + "/c.har").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  std::string text = readWhole(dir + "/c.har");
  EXPECT_TRUE(text.starts_with(R"({"log":{"version":"1.2","creator":{"name":"Quor","version":"1"},"entries":[)"));
  EXPECT_TRUE(text.ends_with("]}}\n"));
  auto j = nlohmann::json::parse(text);
  auto& e = j["log"]["entries"];
  ASSERT_EQ(e.size(), 3u);
  EXPECT_EQ(e[0]["response"]["content"]["text"], "hello decoded");
  EXPECT_EQ(e[0]["response"]["content"]["size"], 13);
  EXPECT_EQ(e[0]["response"]["content"]["mimeType"], "text/plain");
  EXPECT_EQ(e[0]["_quor"]["process"], "curl");
  EXPECT_EQ(e[0]["startedDateTime"], "2023-11-14T22:13:20.123Z");
  EXPECT_FALSE(e[0]["request"].contains("postData"));
  EXPECT_EQ(e[1]["response"]["content"]["encoding"], "base64");
  EXPECT_EQ(e[1]["response"]["content"]["text"], "/wAB");
  EXPECT_EQ(e[2]["response"]["content"]["comment"], "Content-Encoding 'gzip, br' not decoded, stored as received");
  EXPECT_EQ(e[2]["response"]["content"]["text"], "raw");
}

TEST_F(CaptureFixture, EmptyCaptureIsThePrologueAndTailAndStopReportsStopped) {
  Capture cap(*loop);
  Capture::Summary out;
  EXPECT_FALSE(cap.stop(&out));
  std::string err;
  Capture::Options o;
  o.path = dir + "/e.har";
  o.filters = {"(?i)SECRET"};
  std::optional<Capture::Summary> done;
  ASSERT_TRUE(cap.start(o, [&](Capture::Summary s) { done = s; }, err));
  EXPECT_TRUE(cap.matches("https://h/secret"));
  EXPECT_FALSE(cap.matches("https://h/public"));
  auto st = cap.status();
  EXPECT_TRUE(st.running);
  EXPECT_LE(st.remainingMs, Capture::kDefaultTimeMs);
  ASSERT_TRUE(cap.stop(&out));
  EXPECT_EQ(out.reason, "stopped");
  EXPECT_FALSE(cap.status().running);
  testing::runUntil(*loop, [&] { return done.has_value(); }, 5000);
  ASSERT_TRUE(done);
  EXPECT_EQ(done->reason, "stopped");
  EXPECT_EQ(readWhole(dir + "/e.har"),
            std::string(R"({"log":{"version":"1.2","creator":{"name":"Quor","version":"1"},"entries":[)") + "]}}\n");

  Capture::Options bad;
  bad.path = dir + "/b.har";
  bad.filters = {"ok", "(unclosed"};
  EXPECT_FALSE(cap.start(bad, nullptr, err));
  EXPECT_EQ(err, "invalid filter regex: (unclosed");
  bad.filters.clear();
  bad.path = "/proc/no/such/file.har";
  EXPECT_FALSE(cap.start(bad, nullptr, err));
  EXPECT_EQ(err, "cannot write /proc/no/such/file.har");
}

TEST_F(CaptureFixture, AFailedWriteEndsTheCaptureWithError) {
  // A file size limit makes every write past the prologue fail (EFBIG).
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  auto oldHandler = ::signal(SIGXFSZ, SIG_IGN);
  Capture cap(*loop);
  std::string err;
  Capture::Options o;
  o.path = dir + "/f.har";
  o.countLimit = 1;
  std::optional<Capture::Summary> done;
  rlimit small = old;
  small.rlim_cur = 200;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  ASSERT_TRUE(cap.start(o, [&](Capture::Summary s) { done = s; }, err)) << err;
  cap.add(exchange("https://h.test/1", std::string(4096, 'a'), {}), "");
  testing::runUntil(*loop, [&] { return done.has_value(); }, 5000);
  ::setrlimit(RLIMIT_FSIZE, &old);
  ::signal(SIGXFSZ, oldHandler);
  ASSERT_TRUE(done);
  // Ended by its count limit, but the file could not be completed.
  EXPECT_EQ(done->reason, "error");
}

TEST(MitmRequestHistory, CapacityIdsBudgetAndClear) {
  RequestHistory h;
  for (int i = 0; i < 201; ++i) {
    RequestLog log;
    log.url = "u" + std::to_string(i);
    log.bodies = std::make_shared<CapturedBodies>();
    h.add(std::move(log), "p", "http-in", 9);
  }
  EXPECT_EQ(h.size(), 200u);
  auto all = h.since(0, 1000);
  ASSERT_EQ(all.size(), 200u);
  EXPECT_EQ(all.front().id, 2u);
  EXPECT_EQ(all.back().id, 201u);
  EXPECT_FALSE(all.front().log.bodies);
  EXPECT_TRUE(h.since(0, 0).empty());
  EXPECT_TRUE(h.since(201, 5).empty());
  auto tail = h.since(199, 5);
  ASSERT_EQ(tail.size(), 2u);
  EXPECT_EQ(tail[0].id, 200u);
  h.clear();
  EXPECT_TRUE(h.since(0, 10).empty());
  EXPECT_EQ(h.add(RequestLog{}, "", "", 0), 202u);

  // 20 request headers of 1000 bytes: 16 fit, the rest and every response header go.
  RequestLog big;
  for (int i = 0; i < 20; ++i) big.requestHeaders.add("N" + std::to_string(i % 10), std::string(998, 'v'));
  big.responseHeaders.add("R", "1");
  RequestHistory h2;
  h2.add(std::move(big), "", "", 0);
  auto r = h2.since(0, 1);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].log.requestHeaders.size(), 16u);
  EXPECT_TRUE(r[0].log.responseHeaders.empty());
  EXPECT_TRUE(r[0].truncated);

  // Exactly the remaining budget still fits.
  RequestLog exact;
  exact.requestHeaders.add("A", std::string(RequestHistory::kHeaderBudget - 1, 'v'));
  h2.add(std::move(exact), "", "", 0);
  r = h2.since(1, 1);
  EXPECT_EQ(r[0].log.requestHeaders.size(), 1u);
  EXPECT_FALSE(r[0].truncated);
}

}  // namespace
}  // namespace quor::mitm
