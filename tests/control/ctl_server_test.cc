// The control channel server against a real client on its Unix socket: a
// client that floods it is served a few frames per loop turn, and one that
// never reads its answers is disconnected instead of queued for.
#include "control/ctl_server.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <thread>

#include <spdlog/sinks/sink.h>

#include "app/control_facade_impl.h"
#include "control/ctl_params.h"
#include "core/event_loop.h"
#include "support/command_output.h"
#include "support/log_capture.h"

namespace quor {
namespace {

int connectTo(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::memcpy(sa.sun_path, path.c_str(), path.size());
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return -1;
  }
  timeval tv{30, 0};  // a fault shows as a failed test, not a hung one
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

bool sendAll(int fd, const std::string& bytes) {
  for (size_t at = 0; at < bytes.size();) {
    ssize_t n = ::send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
    if (n <= 0) return false;
    at += size_t(n);
  }
  return true;
}

// Reads frames until one holds `needle`; false when the server closed.
bool readUntil(int fd, const std::string& needle) {
  std::string buf;
  char chunk[65536];
  for (;;) {
    while (buf.size() >= 4) {
      uint32_t n = uint8_t(buf[0]) | uint8_t(buf[1]) << 8 | uint8_t(buf[2]) << 16 | uint32_t(uint8_t(buf[3])) << 24;
      if (buf.size() < 4 + size_t(n)) break;
      if (buf.compare(4, n, needle) == 0 || buf.substr(4, n).find(needle) != std::string::npos) return true;
      buf.erase(0, 4 + size_t(n));
    }
    ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
    if (got <= 0) return false;
    buf.append(chunk, size_t(got));
  }
}

class CtlServerTest : public ::testing::Test {
 protected:
  // Thousands of warnings go to the log tap only, not the console.
  void SetUp() override { defaultLogger().sinks().front()->set_level(spdlog::level::off); }
  void TearDown() override { defaultLogger().sinks().front()->set_level(spdlog::level::trace); }

  test::TempDir dir;
  std::string path = dir.file("ctl.sock");
  std::unique_ptr<EventLoop> loop = createEventLoop();
  app::AppControlFacade facade;
};

// A flood of refused frames is run a few per turn and said in a few lines.
TEST_F(CtlServerTest, RunsAFewFramesOfAFloodingClientPerLoopTurn) {
  std::atomic<size_t> lines{0};
  setLogTap([&](LogLevel, std::string_view line) {
    if (line.find("invalid JSON frame") != std::string_view::npos) ++lines;
  });
  CtlServer server(*loop, facade);
  ASSERT_EQ(server.start(path), Error::Ok);
  // A task that posts itself again runs once per turn.
  bool done = false;
  uint64_t seen = 0, most = 0;
  std::function<void()> turn = [&] {
    most = std::max(most, server.framesHandled() - seen);
    seen = server.framesHandled();
    if (!done) loop->post(turn);
  };
  loop->post(turn);
  bool answered = false;
  constexpr int kFlood = 20000;
  std::thread client([&] {
    int fd = connectTo(path);
    std::string flood;
    for (int i = 0; i < kFlood; ++i) flood += encodeCtlFrame(i % 2 ? "x" : std::string(200, '['));
    answered = fd >= 0 && sendAll(fd, flood + encodeCtlFrame("{\"id\":9,\"method\":\"no.such\"}")) && readUntil(fd, "\"id\":9");
    if (fd >= 0) ::close(fd);
    loop->post([&] {
      done = true;
      loop->stop();
    });
  });
  loop->run();
  client.join();
  setLogTap({});
  EXPECT_TRUE(answered);
  EXPECT_EQ(server.framesHandled(), kFlood + 1u);
  // A turn may end one batch and start the next.
  EXPECT_LE(most, 2 * CtlServer::kFramesPerTurn);
  EXPECT_GE(lines, 1u);
  EXPECT_LT(lines, kFlood / 100u) << "one warning per refused frame";
}

TEST_F(CtlServerTest, DisconnectsAClientThatNeverReadsItsAnswers) {
  test::LogCapture log;
  CtlServer server(*loop, facade);
  ASSERT_EQ(server.start(path), Error::Ok);
  bool cut = false;
  size_t sent = 0;
  std::thread client([&] {
    int fd = connectTo(path);
    std::string burst;
    for (int i = 0; i < 100; ++i) burst += encodeCtlFrame("{\"id\":1,\"method\":\"no.such\"}");
    // Each unanswered request leaves a reply of about 70 bytes behind.
    while (fd >= 0 && sent < 400000) {
      if (!sendAll(fd, burst)) {
        cut = errno == EPIPE || errno == ECONNRESET;
        break;
      }
      sent += 100;
    }
    if (fd >= 0) ::close(fd);
    loop->post([&] { loop->stop(); });
  });
  loop->run();
  client.join();
  EXPECT_TRUE(cut) << sent << " requests sent, the client was never disconnected";
  EXPECT_TRUE(log.has("[ctl] GUI fell ")) << "no warning";
  EXPECT_LT(sent, 400000u);
}

}  // namespace
}  // namespace quor
