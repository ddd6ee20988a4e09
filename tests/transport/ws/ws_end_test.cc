// A WebSocket connection over TLS: how it ends (the server's close frame is
// its end; a TLS end without it, clean and at a record boundary, is a cut,
// whether the data came in one large record or in 1,000 small ones), and how
// much one read takes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/command_output.h"
#include "support/log_capture.h"
#include "support/memory_pipe.h"
#include "qutls/qutls.h"
#include "transport/tls/tls_stream.h"
#include "transport/tls/tls_test_util.h"
#include "transport/ws/ws_frame.h"
#include "transport/ws/ws_stream.h"

namespace quor {
namespace {

std::string closingServerFrame(uint8_t opcode, const std::string& payload) {
  auto f = ws::encodeFrame(opcode, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(payload.data()),
                                                            payload.size()));
  return std::string(f.begin(), f.end());
}

class WsEndTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new test::TempDir;
    tlstest::Pki pki(*dir_);
    ASSERT_TRUE(pki.ca("ca"));
    ASSERT_TRUE(pki.leaf("server", "ca", "DNS:localhost"));
    std::string ca = pki.text("ca");
    serverCtx_ = tlstest::serverCtx(pki.pem("server"), pki.key("server"));
    qutls_config cfg{};
    cfg.ca = ca.c_str();
    clientCtx_ = qutls_ctx_new(&cfg);
  }
  static void TearDownTestSuite() {
    qutls_ctx_free(clientCtx_);
    qutls_ctx_free(serverCtx_);
    delete dir_;
  }

  // A WebSocket stream over TLS, open, and the server's TLS end.
  void open() {
    auto [a, b] = testing::memoryPipe();
    serverEnd_ = b.get();
    auto client = std::make_unique<TlsStream>(std::move(a), clientCtx_, "localhost", "");
    server_ = std::make_unique<TlsStream>(std::move(b), serverCtx_, "", "");
    for (int i = 0; i < 50; ++i) {
      Error c = client->handshake(), s = server_->handshake();
      if (c == Error::Ok && s == Error::Ok) break;
      ASSERT_TRUE((c == Error::Ok || c == Error::Again) && (s == Error::Ok || s == Error::Again));
    }
    WsConfig config;
    config.host = "h";
    config.name = "p";
    ws_ = std::make_unique<WsStream>(std::move(client), config);
    ASSERT_EQ(ws_->handshakeStep(), Error::Again);
    std::string head;
    char buf[4096];
    for (int i = 0; i < 50 && head.find("\r\n\r\n") == std::string::npos; ++i) {
      IoResult r = server_->read(buf, sizeof buf);
      if (r.isOk()) head.append(buf, r.bytes);
    }
    size_t k = head.find("Sec-WebSocket-Key: ");
    ASSERT_NE(k, std::string::npos);
    std::string key = head.substr(k + 19, head.find("\r\n", k) - k - 19);
    send("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " +
         ws::acceptKey(key) + "\r\n\r\n");
    ASSERT_EQ(ws_->handshakeStep(), Error::Ok);
  }

  void send(const std::string& bytes) {
    ASSERT_TRUE(server_->write(bytes.data(), bytes.size()).isOk());  // one record
  }

  static test::TempDir* dir_;
  static qutls_ctx* serverCtx_;
  static qutls_ctx* clientCtx_;
  testing::PipeEndStream* serverEnd_ = nullptr;
  std::unique_ptr<TlsStream> server_;
  std::unique_ptr<WsStream> ws_;
};
test::TempDir* WsEndTest::dir_ = nullptr;
qutls_ctx* WsEndTest::serverCtx_ = nullptr;
qutls_ctx* WsEndTest::clientCtx_ = nullptr;

TEST_F(WsEndTest, OnlyACloseFrameEndsTheStream) {
  struct Case {
    const char* name;
    bool small;          // 1,000 frames of 16 bytes, a record each, instead of one frame of 16,000
    bool closeFrame;     // the server's close frame comes last
    Error end;
  } cases[] = {
      {"one record, close frame", false, true, Error::Eof},
      {"one record, no close frame", false, false, Error::Proto},
      {"1000 records, close frame", true, true, Error::Eof},
      {"1000 records, no close frame", true, false, Error::Proto},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    open();
    test::LogCapture log;
    std::string want;
    for (int i = 0; i < (c.small ? 1000 : 1); ++i) {
      std::string piece(c.small ? 16 : 16000, char('a' + i % 26));
      send(closingServerFrame(ws::Binary, piece));
      want += piece;
    }
    if (c.closeFrame) send(closingServerFrame(ws::Close, "\x03\xe8"));
    ASSERT_EQ(server_->shutdownWrite(), Error::Ok);  // close_notify, then the end
    std::string got;
    std::vector<char> buf(65536);
    IoResult r;
    for (int i = 0; i < 5000 && (r = ws_->read(buf.data(), buf.size())).isOk(); ++i) got.append(buf.data(), r.bytes);
    EXPECT_EQ(got.size(), want.size());
    EXPECT_TRUE(got == want);
    EXPECT_EQ(r.error, c.end);
    const char* line = "[ws 'p'] the server ended the connection without a WebSocket close frame";
    EXPECT_EQ(log.count(line), c.end == Error::Proto ? 1u : 0u);
  }
}

// The frames of several records already received go out in one read of a
// large buffer, not one inner read's worth (16 KiB) at a time: each read
// is a write to the local client.
TEST_F(WsEndTest, AReadForALargeBufferTakesTheFramesOfSeveralRecords) {
  open();
  std::string want;
  for (int i = 0; i < 4; ++i) {
    std::string piece(16000, char('k' + i));
    send(closingServerFrame(ws::Binary, piece));
    want += piece;
  }
  std::vector<char> buf(65536);
  IoResult r = ws_->read(buf.data(), buf.size());
  ASSERT_TRUE(r.isOk());
  EXPECT_EQ(r.bytes, want.size());
  EXPECT_TRUE(std::string(buf.data(), r.bytes) == want);
  EXPECT_EQ(ws_->read(buf.data(), buf.size()).error, Error::Again);
}

}  // namespace
}  // namespace quor
