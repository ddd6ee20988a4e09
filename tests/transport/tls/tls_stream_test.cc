#include "transport/tls/tls_stream.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/command_output.h"
#include "support/log_capture.h"
#include "support/memory_pipe.h"
#include "qutls/qutls.h"
#include "transport/tls/tls_test_util.h"

namespace quor {
namespace {

using testing::PipeEndStream;

class TlsStreamTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new test::TempDir;
    tlstest::Pki pki(*dir_);
    ASSERT_TRUE(pki.ca("ca"));
    ASSERT_TRUE(pki.leaf("server", "ca", "DNS:localhost"));
    caText_ = new std::string(pki.text("ca"));
    serverCtx_ = tlstest::serverCtx(pki.pem("server"), pki.key("server"));
    qutls_config cfg{};
    cfg.ca = caText_->c_str();
    clientCtx_ = qutls_ctx_new(&cfg);
  }
  static void TearDownTestSuite() {
    qutls_ctx_free(clientCtx_);
    qutls_ctx_free(serverCtx_);
    delete caText_;
    delete dir_;
  }

  void SetUp() override {
    auto [a, b] = testing::memoryPipe();
    clientEnd_ = a.get();
    serverEnd_ = b.get();
    client_ = std::make_unique<TlsStream>(std::move(a), clientCtx_, "localhost", "");
    server_ = std::make_unique<TlsStream>(std::move(b), serverCtx_, "", "");
  }

  bool handshakeBoth() {
    for (int i = 0; i < 50; ++i) {
      Error c = client_->handshake();
      Error s = server_->handshake();
      if (c == Error::Ok && s == Error::Ok) return true;
      if ((c != Error::Ok && c != Error::Again) || (s != Error::Ok && s != Error::Again)) return false;
    }
    return false;
  }

  static std::string readAllFrom(Stream& s) {
    std::string out;
    char buf[4096];
    while (true) {
      IoResult r = s.read(buf, sizeof(buf));
      if (!r.isOk()) break;
      out.append(buf, r.bytes);
    }
    return out;
  }

  static test::TempDir* dir_;
  static std::string* caText_;
  static qutls_ctx* serverCtx_;
  static qutls_ctx* clientCtx_;
  PipeEndStream* clientEnd_ = nullptr;
  PipeEndStream* serverEnd_ = nullptr;
  std::unique_ptr<TlsStream> client_, server_;
};
test::TempDir* TlsStreamTest::dir_ = nullptr;
std::string* TlsStreamTest::caText_ = nullptr;
qutls_ctx* TlsStreamTest::serverCtx_ = nullptr;
qutls_ctx* TlsStreamTest::clientCtx_ = nullptr;

TEST_F(TlsStreamTest, WithoutAConnectionEverythingIsClosed) {
  auto [a, b] = testing::memoryPipe();
  PipeEndStream* inner = a.get();
  TlsStream s(std::move(a), nullptr, "localhost", "");
  char buf[8];
  EXPECT_EQ(s.read(buf, sizeof(buf)).error, Error::Closed);
  EXPECT_EQ(s.write("x", 1).error, Error::Closed);
  EXPECT_EQ(s.handshake(), Error::Closed);
  EXPECT_EQ(s.flush(), Error::Closed);
  EXPECT_EQ(inner->reads, 0);
  EXPECT_FALSE(s.injectInput(reinterpret_cast<const uint8_t*>("x"), 1));
  EXPECT_EQ(s.echStatus(), 0);
}

TEST_F(TlsStreamTest, DataBothWaysAndExporterAgree) {
  ASSERT_TRUE(handshakeBoth());
  EXPECT_EQ(client_->version(), "TLSv1.3");
  EXPECT_EQ(client_->exportKeyingMaterial("EXPORTER-x", 32), server_->exportKeyingMaterial("EXPORTER-x", 32));
  EXPECT_EQ(client_->exportKeyingMaterial("EXPORTER-x", 32).size(), 32u);
  std::string big(100000, 'z');
  size_t off = 0;
  std::string got;
  while (off < big.size() || got.size() < big.size()) {
    if (off < big.size()) {
      IoResult w = client_->write(big.data() + off, big.size() - off);
      if (w.isOk()) off += w.bytes;
    }
    got += readAllFrom(*server_);
  }
  EXPECT_EQ(got, big);
  ASSERT_TRUE(server_->write("pong", 4).isOk());
  EXPECT_EQ(readAllFrom(*client_), "pong");
  EXPECT_EQ(client_->shutdownWrite(), Error::Ok);
  char buf[8];
  EXPECT_EQ(server_->read(buf, sizeof(buf)).error, Error::Eof);
}

TEST_F(TlsStreamTest, LastFlightOnlyPartlyTakenMeansNotDoneYet) {
  ASSERT_EQ(client_->handshake(), Error::Again);  // ClientHello out
  ASSERT_EQ(server_->handshake(), Error::Again);  // server flight out, waiting for Finished
  clientEnd_->writeLimit = 10;                     // the client's Finished only partly goes out
  EXPECT_EQ(client_->handshake(), Error::Again);
  EXPECT_TRUE(client_->pending() & Event::Writable);
  EXPECT_EQ(client_->write("x", 1).error, Error::Again);  // nothing accepted while ciphertext waits
  clientEnd_->writeLimit = std::numeric_limits<size_t>::max();
  EXPECT_EQ(client_->handshake(), Error::Ok);
  EXPECT_FALSE(client_->pending() & Event::Writable);
  EXPECT_EQ(server_->handshake(), Error::Ok);
}

TEST_F(TlsStreamTest, WriteWaitsWhileOlderCiphertextIsQueued) {
  ASSERT_TRUE(handshakeBoth());
  clientEnd_->writeLimit = 100;
  std::string chunk(5000, 'a');
  IoResult w = client_->write(chunk.data(), chunk.size());
  EXPECT_TRUE(w.isOk());  // accepted; its ciphertext is partly queued
  EXPECT_TRUE(client_->pending() & Event::Writable);
  IoResult again = client_->write(chunk.data(), chunk.size());
  EXPECT_EQ(again.error, Error::Again);
  EXPECT_EQ(again.bytes, 0u);
  clientEnd_->writeLimit = std::numeric_limits<size_t>::max();
  EXPECT_EQ(client_->flush(), Error::Ok);
  EXPECT_EQ(readAllFrom(*server_), std::string(w.bytes, 'a'));
}

TEST_F(TlsStreamTest, SpliceReadDeliversEngineBytesThenUnreadCiphertextThenRaw) {
  ASSERT_TRUE(handshakeBoth());
  ASSERT_TRUE(server_->write("0123456789", 10).isOk());
  char buf[5];
  ASSERT_EQ(client_->read(buf, 5).bytes, 5u);  // 5 decrypted bytes stay in the engine
  std::string undecrypted(100, 'u');
  ASSERT_TRUE(client_->injectInput(reinterpret_cast<const uint8_t*>(undecrypted.data()), undecrypted.size()));
  auto splice = std::make_shared<SpliceControl>();
  client_->setSpliceControl(splice);
  splice->rawRead = true;
  serverEnd_->write("RAW", 3);  // arrives on the inner stream after both
  EXPECT_EQ(readAllFrom(*client_), "56789" + undecrypted + "RAW");
  EXPECT_FALSE(client_->pending() & Event::Readable);
}

TEST_F(TlsStreamTest, SpliceWriteWaitsForQueuedTlsOutput) {
  ASSERT_TRUE(handshakeBoth());
  clientEnd_->writeLimit = 10;
  std::string tlsData(1000, 't');
  ASSERT_TRUE(client_->write(tlsData.data(), tlsData.size()).isOk());
  auto splice = std::make_shared<SpliceControl>();
  splice->rawWrite = true;
  client_->setSpliceControl(splice);
  EXPECT_EQ(client_->write("raw", 3).error, Error::Again);  // TLS output still queued
  clientEnd_->writeLimit = std::numeric_limits<size_t>::max();
  EXPECT_TRUE(client_->write("raw", 3).isOk());
  EXPECT_FALSE(client_->pending() & Event::Writable);
  EXPECT_EQ(readAllFrom(*server_), tlsData);  // the raw bytes follow the last record
}

TEST_F(TlsStreamTest, AServerSendsItsSessionTicketsWhenTheHandshakeEnds) {
  ASSERT_TRUE(handshakeBoth());
  // Nothing written by the server since: the tickets are on their way
  // already, not held back for its first response.
  char raw[64];
  EXPECT_TRUE(clientEnd_->read(raw, sizeof(raw)).isOk());
}

// The server writes each piece as its own record.
void writeRecords(TlsStream& s, const std::vector<std::string>& pieces) {
  for (const auto& p : pieces) ASSERT_EQ(s.write(p.data(), p.size()).bytes, p.size());
}

TEST_F(TlsStreamTest, OneReadTakesEveryRecordAlreadyReceived) {
  ASSERT_TRUE(handshakeBoth());
  std::vector<std::string> pieces;
  std::string all;
  for (char c = 'a'; c < 'i'; ++c) {
    pieces.emplace_back(2000, c);
    all += pieces.back();
  }
  writeRecords(*server_, pieces);
  std::vector<char> buf(65536);
  IoResult r = client_->read(buf.data(), buf.size());
  ASSERT_TRUE(r.isOk());
  EXPECT_EQ(std::string(buf.data(), r.bytes), all) << "one record per read";
  EXPECT_EQ(client_->read(buf.data(), buf.size()).error, Error::Again);

  // A smaller buffer cuts records anywhere; the rest comes next, in order.
  writeRecords(*server_, {std::string(2000, 'x'), std::string(2000, 'y')});
  r = client_->read(buf.data(), 3000);
  ASSERT_EQ(r.bytes, 3000u);
  EXPECT_EQ(std::string(buf.data(), r.bytes), std::string(2000, 'x') + std::string(1000, 'y'));
  EXPECT_EQ(readAllFrom(*client_), std::string(1000, 'y'));
}

TEST_F(TlsStreamTest, BatchedReadsStopAtAPartRecordTheEndAndABadRecord) {
  ASSERT_TRUE(handshakeBoth());
  std::vector<char> buf(65536);
  // Two whole records and the start of a third.
  serverEnd_->writeLimit = 2 * (1000 + 22) + 10;
  writeRecords(*server_, {std::string(1000, '1'), std::string(1000, '2')});
  EXPECT_TRUE(server_->write(std::string(1000, '3').data(), 1000).isOk());
  IoResult r = client_->read(buf.data(), buf.size());
  EXPECT_EQ(std::string(buf.data(), r.bytes), std::string(1000, '1') + std::string(1000, '2'));
  EXPECT_EQ(client_->read(buf.data(), buf.size()).error, Error::Again);
  serverEnd_->writeLimit = std::numeric_limits<size_t>::max();
  ASSERT_EQ(server_->flush(), Error::Ok);
  EXPECT_EQ(readAllFrom(*client_), std::string(1000, '3'));

  // Data then close_notify: the data first, the end on the next read.
  writeRecords(*server_, {"tail-1", "tail-2"});
  ASSERT_EQ(server_->shutdownWrite(), Error::Ok);
  r = client_->read(buf.data(), buf.size());
  EXPECT_EQ(std::string(buf.data(), r.bytes), "tail-1tail-2");
  EXPECT_EQ(client_->read(buf.data(), buf.size()).error, Error::Eof);
  EXPECT_EQ(client_->read(buf.data(), buf.size()).error, Error::Eof);
}

TEST_F(TlsStreamTest, ABadRecordAfterGoodOnesFailsTheReadAfterTheirData) {
  ASSERT_TRUE(handshakeBoth());
  writeRecords(*server_, {"good-1", "good-2"});
  serverEnd_->write("\x17\x03\x03\x00\x20garbage-garbage-garbage-garbage!", 37);
  std::vector<char> buf(65536);
  IoResult r = client_->read(buf.data(), buf.size());
  EXPECT_EQ(std::string(buf.data(), r.bytes), "good-1good-2");
  EXPECT_EQ(client_->read(buf.data(), buf.size()).error, Error::Proto);
  EXPECT_EQ(client_->read(buf.data(), buf.size()).error, Error::Proto);
}

// A reset after the records a read gathered must not read as their end.
TEST_F(TlsStreamTest, AnInnerFailureAfterGatheredRecordsIsTheNextRead) {
  ASSERT_TRUE(handshakeBoth());
  writeRecords(*server_, {"rec-1", "rec-2"});
  clientEnd_->failNext = Error::Io;
  std::vector<char> buf(65536);
  IoResult r = client_->read(buf.data(), buf.size());
  ASSERT_TRUE(r.isOk());
  EXPECT_EQ(std::string(buf.data(), r.bytes), "rec-1rec-2");
  EXPECT_TRUE(client_->pending() & Event::Readable);
  EXPECT_EQ(client_->read(buf.data(), buf.size()).error, Error::Io);
}

// An end inside a record lost the rest of it: after the whole records, the
// read fails (a reset for the client, not an end) and one line says what
// was missing. An end between records without close_notify is an end,
// unless the protocol's servers always send close_notify: then it is a cut
// too. close_notify itself is an end either way.
TEST_F(TlsStreamTest, EndsOfTheConnectionAfterData) {
  struct Case {
    const char* what;
    size_t sent;        // bytes of the 1022-byte third record that go out
    bool closeNotify;   // the server ends with close_notify instead
    bool strict;        // setTruncationIsError
    Error end;
    const char* line;
  } cases[] = {
      {"inside the body", 511, false, false, Error::Proto,
       "[tls 'p'] the connection ended inside a TLS record: 511 of its 1022 bytes"},
      {"inside the header", 3, false, false, Error::Proto, "ended inside a TLS record header: 2 of its 5 bytes missing"},
      {"between records", 0, false, false, Error::Eof, nullptr},
      {"close_notify", 0, true, false, Error::Eof, nullptr},
      {"strict, inside the body", 511, false, true, Error::Proto,
       "[tls 'p'] the connection ended inside a TLS record: 511 of its 1022 bytes"},
      {"strict, between records", 0, false, true, Error::Proto,
       "[tls 'p'] the server ended the connection without a TLS close_notify: the data may be cut short"},
      {"strict, close_notify", 0, true, true, Error::Eof, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();
    ASSERT_TRUE(handshakeBoth());
    client_->setTag("[tls 'p']");
    client_->setTruncationIsError(c.strict);
    test::LogCapture log;
    writeRecords(*server_, {"good-1", "good-2"});
    if (c.closeNotify) {
      ASSERT_EQ(server_->shutdownWrite(), Error::Ok);
    } else {
      serverEnd_->writeLimit = c.sent;
      ASSERT_TRUE(server_->write(std::string(1000, '3').data(), 1000).isOk());
      serverEnd_->shutdownWrite();
    }
    std::vector<char> buf(65536);
    IoResult r = client_->read(buf.data(), buf.size());
    EXPECT_EQ(std::string(buf.data(), r.bytes), "good-1good-2");
    EXPECT_EQ(client_->read(buf.data(), buf.size()).error, c.end);
    EXPECT_EQ(client_->read(buf.data(), buf.size()).error, c.end);
    if (c.line) {
      EXPECT_EQ(log.count("[tls 'p'] "), 1u);
      EXPECT_TRUE(log.has(c.line));
    } else {
      EXPECT_FALSE(log.has("[tls 'p'] "));
    }
  }
}

TEST_F(TlsStreamTest, ASpliceCapableStreamReadsOneRecordAtATime) {
  ASSERT_TRUE(handshakeBoth());
  client_->setSpliceControl(std::make_shared<SpliceControl>());
  writeRecords(*server_, {"first", "second"});
  char buf[64];
  IoResult r = client_->read(buf, sizeof(buf));
  EXPECT_EQ(std::string(buf, r.bytes), "first");  // raw bytes may follow any record
  r = client_->read(buf, sizeof(buf));
  EXPECT_EQ(std::string(buf, r.bytes), "second");
}

TEST_F(TlsStreamTest, PendingStopsReportingReadableAfterTheInnerEnd) {
  EXPECT_TRUE(client_->pending() & Event::Readable);
  serverEnd_->shutdownWrite();
  EXPECT_EQ(client_->handshake(), Error::Closed);  // the peer left mid-handshake
  EXPECT_FALSE(client_->pending() & Event::Readable);
}

}  // namespace
}  // namespace quor
