#include "dispatch/relay.h"

#include <netinet/in.h>
#include <netinet/tcp.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <span>
#include <thread>

#include <gtest/gtest.h>

#include "core/socket_setup.h"
#include "core/wrapped_stream.h"
#include "dispatch/conn_table.h"
#include "dispatch/relay_buffer_pool.h"
#include "support/live_net.h"
#include "support/memory_stream.h"

namespace quor {
namespace {

using testing::recvAll;
using testing::runUntil;
using testing::sendAll;
using testing::tcpPair;

// Holds written bytes and hands them to the socket in small steps on flush,
// like a stream that frames or encrypts its output.
class QueueingStream final : public Stream {
 public:
  explicit QueueingStream(StreamPtr inner) : inner_(std::move(inner)) {}
  IoResult read(void* buf, size_t len) override { return inner_->read(buf, len); }
  IoResult write(const void* data, size_t len) override {
    auto* p = static_cast<const uint8_t*>(data);
    queue_.insert(queue_.end(), p, p + len);
    step();
    return IoResult::ok(len);
  }
  Error shutdownWrite() override {
    shutdownWanted_ = true;
    return queue_.empty() ? inner_->shutdownWrite() : Error::Ok;
  }
  Error flush() override {
    step();
    if (queue_.empty() && shutdownWanted_) inner_->shutdownWrite();
    return queue_.empty() ? Error::Ok : Error::Again;
  }
  uint32_t pending() const override { return queue_.empty() ? 0 : Event::Writable; }
  Socket socket() const override { return inner_->socket(); }

 private:
  void step() {
    if (queue_.empty()) return;
    IoResult r = inner_->write(queue_.data(), std::min<size_t>(queue_.size(), 4096));
    if (r.error == Error::Ok) queue_.erase(queue_.begin(), queue_.begin() + static_cast<long>(r.bytes));
  }
  StreamPtr inner_;
  std::vector<uint8_t> queue_;
  bool shutdownWanted_ = false;
};

// Lends memory of its own for the relay to read into, takes at most 3,000
// bytes per write and refuses every third, like lwIP's send queue; counts
// the writes that came from the loan's start and any that broke the loan.
// What it takes goes on through a QueueingStream.
class LendingStream final : public WrappedStream {
 public:
  explicit LendingStream(StreamPtr inner) : WrappedStream(std::make_unique<QueueingStream>(std::move(inner))) {}
  IoResult write(const void* data, size_t len) override {
    if (++calls_ % 3 == 0) return {0, Error::Again};
    auto* p = static_cast<const uint8_t*>(data);
    const bool inStore = p >= store_.data() && p < store_.data() + store_.size();
    if (inStore && (!loaned_ || p != store_.data() + taken_ || taken_ + len > store_.size())) ++broken;
    if (inStore) ++lentWrites;
    IoResult r = inner_->write(p, std::min<size_t>(len, 3000));
    if (inStore && r.error == Error::Ok) taken_ += r.bytes;
    return r;
  }
  std::span<uint8_t> borrowWriteBuffer() override {
    if (loansLeft == 0) return {};  // as a full send buffer: the old loan stays out until given back
    --loansLeft;
    loaned_ = true;
    taken_ = 0;
    return {store_.data(), store_.size()};
  }
  void returnWriteBuffer() override { loaned_ = false; }

  size_t lentWrites = 0, broken = 0;
  size_t loansLeft = SIZE_MAX;  // borrows that lend; the later ones find no room
  bool loaned() const { return loaned_; }

 private:
  std::vector<uint8_t> store_ = std::vector<uint8_t>(10000);
  size_t taken_ = 0, calls_ = 0;
  bool loaned_ = false;
};

// Keeps what it reads from its socket in chunks of its own, of uneven
// sizes as segments come, and offers them in place; counts the bytes taken
// in place and any read that was copied.
class InPlaceStream final : public WrappedStream {
 public:
  using WrappedStream::WrappedStream;
  IoResult read(void* buf, size_t len) override {
    fill();
    if (chunks_.empty()) return last_;  // Again, Eof or the failure
    ++copiedReads;
    size_t n = std::min(len, chunks_.front().size());
    std::memcpy(buf, chunks_.front().data(), n);
    take(n);
    return IoResult::ok(n);
  }
  size_t peekRead(std::span<std::span<const uint8_t>> out, size_t max) override {
    fill();
    size_t count = 0, total = 0;
    for (auto& c : chunks_) {
      if (count == out.size() || total == max) break;
      size_t n = std::min(c.size(), max - total);
      out[count++] = {c.data(), n};
      total += n;
    }
    return count;
  }
  void consumeRead(size_t n) override {
    inPlace += n;
    take(n);
  }
  size_t inPlace = 0, copiedReads = 0;

 private:
  void fill() {
    static const size_t sizes[] = {1460, 7, 9000, 300, 65000};
    for (;;) {
      std::vector<uint8_t> c(sizes[next_++ % std::size(sizes)]);
      IoResult r = inner_->read(c.data(), c.size());
      last_ = r;
      if (r.error != Error::Ok) return;
      c.resize(r.bytes);
      chunks_.push_back(std::move(c));
      if (chunks_.size() > 200) return;
    }
  }
  void take(size_t n) {
    while (n > 0 && !chunks_.empty()) {
      auto& c = chunks_.front();
      size_t k = std::min(n, c.size());
      c.erase(c.begin(), c.begin() + long(k));
      n -= k;
      if (c.empty()) chunks_.pop_front();
    }
  }
  std::deque<std::vector<uint8_t>> chunks_;
  IoResult last_ = IoResult::fail(Error::Again);
  size_t next_ = 0;
};

// Sends a request header before its first payload, in the same write, or
// alone on a flush before any write, as a Shadowsocks stream does; it asks
// for no writability of its own while the header waits.
class HeaderFirstStream final : public WrappedStream {
 public:
  using WrappedStream::WrappedStream;
  IoResult write(const void* data, size_t len) override {
    if (sent_) return inner_->write(data, len);
    std::string first = "HDR" + std::string(static_cast<const char*>(data), len);
    IoResult r = inner_->write(first.data(), first.size());  // a few bytes: the socket takes them whole
    if (r.error != Error::Ok) return r;
    sent_ = true;
    return IoResult::ok(len);
  }
  Error flush() override {
    if (!sent_) {
      IoResult r = inner_->write("HDR", 3);
      if (r.error != Error::Ok) return r.error;
      sent_ = true;
      flushedAlone = true;
    }
    return inner_->flush();
  }
  bool flushedAlone = false;

 private:
  bool sent_ = false;
};

// Appends what the socket holds now to `into` and returns it.
const std::string& takeAvailable(int fd, std::string& into) {
  char buf[65536];
  ssize_t n;
  while ((n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT)) > 0) into.append(buf, static_cast<size_t>(n));
  return into;
}

struct RelayFixture : ::testing::Test {
  std::unique_ptr<EventLoop> loop = createEventLoop();
  std::unique_ptr<RelayBufferPool> pool = std::make_unique<RelayBufferPool>(64, 16384, 8);
  ConnTable table{100};
  std::unique_ptr<Relay> relay;
  int clientFd = -1, remoteFd = -1;
  uint64_t id = 0;
  bool destroyed = false;

  uint32_t idleMs = Relay::kHalfClosedIdleMs;
  bool queueingClient = false;
  InPlaceStream* inPlace = nullptr;  // the client side offers its bytes in place
  bool inPlaceClient = false;
  bool smallRemote = false;  // the relay's remote socket takes a few KiB per write
  LendingStream* lending = nullptr;  // the client side lends its memory
  bool lendingClient = false;
  // Small buffers towards the client and a large one from the remote (as
  // after a fast start): up to a whole 1 MiB splice fill waits in the relay.
  bool heldForClient = false;
  HeaderFirstStream* headerFirst = nullptr;  // the remote side sends a header first
  bool wrappedClient = false;  // the client side is no plain socket: nothing is spliced
  bool headerFirstRemote = false;
  void make(std::vector<uint8_t> preface = {}) {
    auto [c, cs] = tcpPair();
    if (queueingClient) cs = std::make_unique<QueueingStream>(std::move(cs));
    if (wrappedClient) cs = std::make_unique<WrappedStream>(std::move(cs));
    if (inPlaceClient) {
      auto l = std::make_unique<InPlaceStream>(std::move(cs));
      inPlace = l.get();
      cs = std::move(l);
    }
    if (lendingClient) {
      auto l = std::make_unique<LendingStream>(std::move(cs));
      lending = l.get();
      cs = std::move(l);
    }
    auto [r, rs] = tcpPair();
    if (heldForClient) {
      int small = 16384, large = 1 << 20;
      ::setsockopt(cs->socket(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
      ::setsockopt(c, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
      ::setsockopt(rs->socket(), SOL_SOCKET, SO_RCVBUF, &large, sizeof large);
    }
    if (smallRemote) {
      int small = 16384;
      ::setsockopt(rs->socket(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    }
    if (headerFirstRemote) {
      auto h = std::make_unique<HeaderFirstStream>(std::move(rs));
      headerFirst = h.get();
      rs = std::move(h);
    }
    clientFd = c;
    remoteFd = r;
    ConnTable::Meta m;
    m.policy = "DIRECT";
    m.log = std::make_shared<ConnLog>();
    id = table.add(std::move(m), [this] {
      relay->setReason("Disconnect: closed by controller");
      relay->close();
    });
    relay = std::make_unique<Relay>(*loop, std::move(cs), std::move(rs), pool.get(), [this](Relay*) {
      table.finish(id);
      relay.reset();
      destroyed = true;
    });
    relay->setConnTable(&table, id);
    relay->setHalfClosedIdleMs(idleMs);
    if (!preface.empty()) relay->setPreface(std::move(preface));
    ASSERT_EQ(relay->start(), Error::Ok);
  }
  ~RelayFixture() override {
    if (clientFd >= 0) ::close(clientFd);
    if (remoteFd >= 0) ::close(remoteFd);
  }
  std::vector<std::string> notes() {
    auto d = table.detail(id, 0);
    std::vector<std::string> out;
    for (auto& n : d->log->notes()) out.push_back(n.msg);
    return out;
  }
};

TEST_F(RelayFixture, HalfClosedClientStillGetsWholeResponse) {
  make({'P', 'R', 'E'});
  std::string response(300000, 'r');
  for (size_t i = 0; i < response.size(); i += 997) response[i] = static_cast<char>('a' + i % 26);
  sendAll(clientFd, "request");
  ::shutdown(clientFd, SHUT_WR);
  std::string atRemote;
  std::thread server([&] {
    atRemote = recvAll(remoteFd);  // ends when the half-close is passed on
    sendAll(remoteFd, response);
    ::shutdown(remoteFd, SHUT_WR);
  });
  std::string atClient;
  std::thread client([&] { atClient = recvAll(clientFd); });
  ASSERT_TRUE(runUntil(*loop, [&] { return destroyed; }));
  server.join();
  client.join();
  EXPECT_EQ(atRemote, "PRErequest");  // preface first
  EXPECT_EQ(atClient, response);
  auto rec = table.recent(0, 1);
  ASSERT_EQ(rec.size(), 1u);
  EXPECT_EQ(rec[0].entry.upBytes, 10u);
  EXPECT_EQ(rec[0].entry.downBytes, response.size());
  EXPECT_EQ(rec[0].entry.meta.proto, "");  // classified by the creator when a preface is given
  auto n = table.detail(id, 0)->log->notes();
  ASSERT_FALSE(n.empty());
  EXPECT_EQ(n.back().msg, "Client closed connection");
}

TEST_F(RelayFixture, BothEndsDoneStillDeliversOutputQueuedInsideTheClientStream) {
  queueingClient = true;
  make();
  std::string response(200000, 'q');
  for (size_t i = 0; i < response.size(); i += 991) response[i] = static_cast<char>('a' + i % 26);
  sendAll(clientFd, "get");
  ::shutdown(clientFd, SHUT_WR);
  std::thread server([&] {
    recvAll(remoteFd);
    sendAll(remoteFd, response);
    ::shutdown(remoteFd, SHUT_WR);
  });
  std::string atClient;
  std::thread client([&] { atClient = recvAll(clientFd); });
  ASSERT_TRUE(runUntil(*loop, [&] { return destroyed; }));
  server.join();
  client.join();
  EXPECT_EQ(atClient.size(), response.size());
  EXPECT_EQ(atClient, response);
}

// A bulk download is read into the client stream's own memory and written
// from there, a part at a time through refusals, every byte in order; the
// loan is given back when the download ends.
// An upload whose bytes lie in the client stream's memory is written to the
// remote straight from there, in the order it came, through a remote socket
// that takes only part of each write; only the first read, which is looked
// at, is copied, and the client's end still ends the relay in order.
TEST_F(RelayFixture, UploadHeldInPlaceIsWrittenFromThereAndArrivesWhole) {
  inPlaceClient = true;
  smallRemote = true;
  make();
  std::string body(1 << 20, 'u');
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>((i * 2654435761u) >> 24);
  body.replace(0, 4, "GET ");
  std::thread client([&] {
    sendAll(clientFd, body);
    ::shutdown(clientFd, SHUT_WR);
  });
  std::string atRemote;
  std::atomic<bool> got{false};
  std::thread server([&] {
    atRemote = recvAll(remoteFd);  // ends when the client's end is passed on
    got = true;
  });
  ASSERT_TRUE(runUntil(*loop, [&] { return got.load() || destroyed; }));
  client.join();
  server.join();
  EXPECT_EQ(atRemote.size(), body.size());
  EXPECT_TRUE(atRemote == body);
  ASSERT_FALSE(destroyed);
  EXPECT_EQ(inPlace->copiedReads, 1u);
  EXPECT_EQ(inPlace->inPlace + 1460, body.size()) << "bytes went through a copy";
  EXPECT_EQ(table.find(id)->upBytes, body.size());
  sendAll(remoteFd, "done");
  ::shutdown(remoteFd, SHUT_WR);
  std::string reply;
  std::thread reader([&] { reply = recvAll(clientFd); });
  ASSERT_TRUE(runUntil(*loop, [&] { return destroyed; }));
  reader.join();
  EXPECT_EQ(reply, "done");
  EXPECT_EQ(notes(), std::vector<std::string>{"Client closed connection"});
}

TEST_F(RelayFixture, BulkDownloadIsReadIntoTheClientsLoanAndArrivesWhole) {
  lendingClient = true;
  make();
  std::string response(4 << 20, 'x');
  for (size_t i = 0; i < response.size(); ++i) response[i] = static_cast<char>((i * 2654435761u) >> 24);
  sendAll(clientFd, "get");
  std::thread server([&] {
    sendAll(remoteFd, response);
    ::shutdown(remoteFd, SHUT_WR);
  });
  std::string atClient;
  std::atomic<bool> got{false};
  std::thread client([&] {
    atClient = recvAll(clientFd);  // ends when the remote's end is passed on
    got = true;
  });
  ASSERT_TRUE(runUntil(*loop, [&] { return got.load() || destroyed; }));
  server.join();
  client.join();
  EXPECT_EQ(atClient.size(), response.size());
  EXPECT_TRUE(atClient == response);
  ASSERT_FALSE(destroyed);
  EXPECT_GT(lending->lentWrites, 100u);
  EXPECT_EQ(lending->broken, 0u) << "a write did not start where the loan did";
  EXPECT_FALSE(lending->loaned()) << "the loan was kept after the download ended";
  ::shutdown(clientFd, SHUT_WR);
  ASSERT_TRUE(runUntil(*loop, [&] { return destroyed; }));
}

// A borrow that finds no room while the last loan is still out: the relay
// gives that loan back before it reads on into its own buffer, so a
// download that then goes idle leaves the client stream no loan to keep.
TEST_F(RelayFixture, ALoanIsGivenBackWhenTheNextBorrowFindsNoRoom) {
  lendingClient = true;
  heldForClient = true;  // the remote's whole response fits its socket's buffer
  make();
  lending->loansLeft = 10;
  // One read into a pool buffer (which makes the relay borrow), then ten
  // whole 10,000-byte loans.
  std::string response(16384 + 10 * 10000, 'x');
  for (size_t i = 0; i < response.size(); ++i) response[i] = static_cast<char>((i * 2654435761u) >> 24);
  ASSERT_TRUE(sendAll(remoteFd, response));
  std::string atClient;
  std::atomic<bool> got{false};
  std::thread client([&] {
    atClient = testing::recvN(clientFd, response.size());
    got = true;
  });
  ASSERT_TRUE(runUntil(*loop, [&] { return got.load(); }));
  client.join();
  EXPECT_TRUE(atClient == response);
  EXPECT_EQ(lending->loansLeft, 0u) << "the relay did not borrow as often as planned";
  EXPECT_FALSE(lending->loaned()) << "the idle relay kept the client's loan";
  ASSERT_FALSE(destroyed);
}

TEST_F(RelayFixture, HalfClosedRelayEndsOnlyWhenIdle) {
  idleMs = 400;
  make();
  sendAll(clientFd, "req");
  ::shutdown(clientFd, SHUT_WR);
  // The remote keeps answering slowly past the idle limit: still open.
  std::thread server([&] {
    testing::recvN(remoteFd, 3);
    for (int i = 0; i < 8; ++i) {
      sendAll(remoteFd, "chunk");
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });
  runUntil(*loop, [&] { return destroyed; }, 450);
  EXPECT_FALSE(destroyed);
  server.join();
  // Then it goes quiet without ending its side: closed after the idle limit.
  ASSERT_TRUE(runUntil(*loop, [&] { return destroyed; }, 2000));
  std::string want;
  for (int i = 0; i < 8; ++i) want += "chunk";
  EXPECT_EQ(testing::recvAll(clientFd), want);
  EXPECT_EQ(table.recent(0, 1)[0].entry.downBytes, want.size());
  EXPECT_EQ(table.detail(id, 0)->log->notes().back().msg, "Client closed connection");
}

// What the relay holds for a reader takes it longer than the idle limit to
// drain: the relay is still active while the reader takes bytes.
TEST_F(RelayFixture, SlowReaderAfterAHalfCloseGetsTheWholeResponse) {
  // The transfer outlasts the idle limit several times over, and the limit
  // is wide enough that a reader thread descheduled under load still counts
  // as reading.
  idleMs = 2500;
  heldForClient = true;
  make();
  sendAll(clientFd, "req");
  ::shutdown(clientFd, SHUT_WR);
  std::string response(3 << 20, 'r');
  for (size_t i = 0; i < response.size(); i += 1009) response[i] = static_cast<char>('a' + i % 26);
  std::thread server([&] {
    testing::recvN(remoteFd, 3);
    sendAll(remoteFd, response);
    ::shutdown(remoteFd, SHUT_WR);
  });
  std::string atClient;
  ssize_t last = 0;
  std::thread client([&] {
    char buf[4096];
    while ((last = ::recv(clientFd, buf, sizeof buf, 0)) > 0) {
      atClient.append(buf, static_cast<size_t>(last));
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  ASSERT_TRUE(runUntil(*loop, [&] { return destroyed; }, 60000));
  server.join();
  client.join();
  EXPECT_EQ(last, 0) << "errno " << errno;
  EXPECT_EQ(atClient.size(), response.size());
  EXPECT_TRUE(atClient == response);
}

// A reader that takes nothing for the idle limit is cut off, and told so.
TEST_F(RelayFixture, ReaderThatStopsTakingBytesIsResetAtTheIdleLimit) {
  idleMs = 300;
  heldForClient = true;
  make();
  sendAll(clientFd, "req");
  ::shutdown(clientFd, SHUT_WR);
  const std::string response(1 << 20, 'r');
  std::thread server([&] {
    testing::recvN(remoteFd, 3);
    sendAll(remoteFd, response);  // fails once the relay is gone
  });
  ASSERT_TRUE(runUntil(*loop, [&] { return destroyed; }, 10000));
  ::shutdown(remoteFd, SHUT_RDWR);
  server.join();
  size_t got = 0;
  char buf[65536];
  ssize_t n;
  while ((n = ::recv(clientFd, buf, sizeof buf, 0)) > 0) got += static_cast<size_t>(n);
  EXPECT_LT(got, response.size());
  EXPECT_EQ(n, -1) << "a clean end after " << got << " bytes";
  EXPECT_EQ(errno, ECONNRESET);
}

// A virtual remote holding `data`, then failing with `end`. Its first read
// reports readiness from inside itself, as a stream whose read found its
// connection broken once did.
class ReenteringStream final : public Stream {
 public:
  ReenteringStream(EventLoop& loop, std::string data, Error end) : loop_(loop), data_(std::move(data)), end_(end) {}
  IoResult read(void* buf, size_t len) override {
    if (pos_ == data_.size()) return IoResult::fail(end_);
    size_t n = std::min(len, data_.size() - pos_);
    std::memcpy(buf, data_.data() + pos_, n);
    pos_ += n;
    if (!reentered_ && ready_) {
      reentered_ = true;
      auto cb = ready_;
      cb(Event::Readable);
    }
    return IoResult::ok(n);
  }
  IoResult write(const void*, size_t len) override { return IoResult::ok(len); }
  Error shutdownWrite() override { return Error::Ok; }
  Error flush() override { return Error::Ok; }
  bool isVirtual() const override { return true; }
  void setReadyCallback(ReadyCallback cb) override { ready_ = std::move(cb); }
  void setInterest(uint32_t events) override {
    if (!(events & Event::Readable) || told_) return;
    told_ = true;
    loop_.post([this] {
      if (ready_) ready_(Event::Readable);
    });
  }

 private:
  EventLoop& loop_;
  std::string data_;
  size_t pos_ = 0;
  Error end_;
  bool reentered_ = false, told_ = false;
  ReadyCallback ready_;
};

// A thread reading `fd` until it ends; `reset` says whether it ended in a reset.
std::thread readUntilEnd(int fd, std::string& got, bool& reset) {
  return std::thread([fd, &got, &reset] {
    char buf[65536];
    while (true) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n < 0) reset = errno == ECONNRESET;
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
  });
}

// The readiness comes once the read is over: nothing the read handed over
// is read over, and the failure after the data reaches the client as a
// reset.
TEST_F(RelayFixture, ReadinessReportedFromInsideAReadLosesNoBytes) {
  auto [c, cs] = tcpPair();
  clientFd = c;
  // As quor's listeners accept them: nothing written waits for an ACK, and
  // the data fits the client's first window, so the reset comes after all
  // of it.
  int on = 1;
  ::setsockopt(cs->socket(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  std::string data;
  for (int i = 0; i < 40000; ++i) data += char('a' + i % 26);
  relay = std::make_unique<Relay>(*loop, std::move(cs), std::make_unique<ReenteringStream>(*loop, data, Error::Io),
                                  pool.get(), [this](Relay*) {
                                    relay.reset();
                                    destroyed = true;
                                  });
  ASSERT_EQ(relay->start(), Error::Ok);
  std::string got;
  bool reset = false;
  std::thread reader = readUntilEnd(clientFd, got, reset);
  ASSERT_TRUE(runUntil(*loop, [&] { return destroyed; }));
  reader.join();
  EXPECT_EQ(got.size(), data.size());
  EXPECT_TRUE(got == data);
  EXPECT_TRUE(reset);
}

// The remote's reset reaches the client as a reset only after every byte
// already written towards it: a reset at once would drop what the client's
// socket still holds.
TEST_F(RelayFixture, RemoteResetReachesTheClientAfterItsBytes) {
  auto [c, cs] = tcpPair();
  auto [r, rs] = tcpPair();
  clientFd = c;
  remoteFd = r;
  // More than the client's window: the rest waits in its socket.
  int large = 1 << 20;
  ::setsockopt(cs->socket(), SOL_SOCKET, SO_SNDBUF, &large, sizeof large);
  ::setsockopt(rs->socket(), SOL_SOCKET, SO_RCVBUF, &large, sizeof large);
  ConnTable::Meta m;
  m.policy = "DIRECT";
  m.log = std::make_shared<ConnLog>();
  id = table.add(std::move(m), [] {});
  relay = std::make_unique<Relay>(*loop, std::move(cs), std::move(rs), pool.get(), [this](Relay*) {
    table.finish(id);
    relay.reset();
    destroyed = true;
  });
  relay->setConnTable(&table, id);
  ASSERT_EQ(relay->start(), Error::Ok);
  std::string data;
  for (int i = 0; i < 400000; ++i) data += char('a' + i % 26);
  std::thread server([&] {
    sendAll(r, data);
    // Only once all of it has been taken: a reset drops what is unsent.
    for (int i = 0; i < 500 && unsentBytes(r) > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    linger lg{1, 0};
    ::setsockopt(r, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    ::close(r);
  });
  auto noted = [&] {
    for (auto& n : notes())
      if (n == "Disconnect: remote error: Io") return true;
    return false;
  };
  ASSERT_TRUE(runUntil(*loop, noted));
  server.join();
  remoteFd = -1;
  std::string got;
  bool reset = false;
  std::thread reader = readUntilEnd(clientFd, got, reset);  // the client reads only now
  ASSERT_TRUE(runUntil(*loop, [&] { return destroyed; }));
  reader.join();
  EXPECT_EQ(got.size(), data.size());
  EXPECT_TRUE(got == data);
  EXPECT_TRUE(reset);
}

// The remote fails while the client is uploading: the write finds the
// failure before the relay has read what the remote sent just before it
// (the client is slow to read, and nothing is spliced into a pipe large
// enough for all of it). Those bytes still reach the client, and only then
// the reset.
TEST_F(RelayFixture, AWriteThatFindsTheRemoteFailedStillDeliversWhatItSentThenResets) {
  heldForClient = true;
  wrappedClient = true;
  make();
  std::string data;
  for (int i = 0; i < 400000; ++i) data += char('a' + i % 26);
  std::atomic<bool> stop{false};
  std::thread uploader([&] {
    char buf[4096] = {};
    while (!stop) {
      ssize_t n = ::send(clientFd, buf, sizeof buf, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) break;
      if (n < 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  std::thread server([&] {
    sendAll(remoteFd, data);
    for (int i = 0; i < 500 && unsentBytes(remoteFd) > 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    linger lg{1, 0};
    ::setsockopt(remoteFd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    ::close(remoteFd);
  });
  auto noted = [&] {
    for (auto& n : notes())
      if (n.rfind("Disconnect: write to remote failed", 0) == 0) return true;
    return false;
  };
  bool noticed = runUntil(*loop, noted, 20000);
  server.join();
  remoteFd = -1;
  stop = true;
  uploader.join();
  ASSERT_TRUE(noticed);
  std::string got;
  bool reset = false;
  std::thread reader = readUntilEnd(clientFd, got, reset);  // the client reads only now
  ASSERT_TRUE(runUntil(*loop, [&] { return destroyed; }, 20000));
  reader.join();
  EXPECT_EQ(got.size(), data.size());
  EXPECT_TRUE(got == data);
  EXPECT_TRUE(reset);
}

// A client that waits for the server to speak first (SMTP, FTP, MySQL):
// after a short silence the remote is flushed, which sends its request
// alone, and the origin's greeting comes back.
TEST_F(RelayFixture, SilentClientHasTheRequestSentAndGetsTheGreeting) {
  headerFirstRemote = true;
  make();
  std::string atRemote, atClient;
  ASSERT_TRUE(runUntil(*loop, [&] { return takeAvailable(remoteFd, atRemote) == "HDR"; }))
      << "the request was never sent";
  EXPECT_TRUE(headerFirst->flushedAlone);
  sendAll(remoteFd, "220 ready\r\n");
  ASSERT_TRUE(runUntil(*loop, [&] { return takeAvailable(clientFd, atClient) == "220 ready\r\n"; }));
  EXPECT_FALSE(relay->closed());
}

// A client that speaks at once has its first bytes ride with the request.
TEST_F(RelayFixture, ClientThatSpeaksAtOnceHasItsPayloadWithTheRequest) {
  headerFirstRemote = true;
  make();
  sendAll(clientFd, "EHLO x\r\n");
  std::string atRemote;
  ASSERT_TRUE(runUntil(*loop, [&] { return takeAvailable(remoteFd, atRemote).size() >= 11; }));
  EXPECT_EQ(atRemote, "HDREHLO x\r\n");
  EXPECT_FALSE(headerFirst->flushedAlone);
}

// A remote that is a plain socket holds no request: an idle connection to
// it is never flushed, so it takes no relay buffer while nobody speaks
// (10,000 idle TUN connections would each cost a turn and the pool a slab).
TEST_F(RelayFixture, IdleConnectionToAPlainSocketTakesNoBuffer) {
  make();
  bool waited = false;
  loop->addTimer(Relay::kSilentClientFlushMs * 4, [&] { waited = true; });
  ASSERT_TRUE(runUntil(*loop, [&] { return waited; }));
  EXPECT_EQ(pool->allocated(), 0u);
  sendAll(clientFd, "ping");
  std::string atRemote;
  ASSERT_TRUE(runUntil(*loop, [&] { return takeAvailable(remoteFd, atRemote) == "ping"; }));
  EXPECT_FALSE(relay->closed());
}

TEST_F(RelayFixture, RemoteEndingWithoutDataIsNoResponse) {
  make();
  ::close(remoteFd);
  remoteFd = -1;
  ASSERT_TRUE(runUntil(*loop, [&] { return destroyed; }));
  auto rec = table.recent(0, 1);
  EXPECT_EQ(rec[0].closeReason, "no response: Eof");
  auto n = table.detail(id, 0)->log->notes();
  ASSERT_EQ(n.size(), 1u);
  EXPECT_EQ(n[0].msg, "Disconnect: remote ended before sending any data");
}

TEST_F(RelayFixture, ControllerCloseFinishesOnce) {
  make();
  sendAll(clientFd, "GET / HTTP/1.1\r\n\r\n");
  ASSERT_TRUE(runUntil(*loop, [&] { return table.find(id) && table.find(id)->upBytes == 18; }));
  EXPECT_EQ(table.find(id)->meta.proto, "http");
  EXPECT_TRUE(table.closeById(id));
  table.closeById(id);  // a second close changes nothing
  ASSERT_TRUE(runUntil(*loop, [&] { return destroyed; }));
  EXPECT_EQ(table.recent(0, 10).size(), 1u);
  EXPECT_EQ(table.detail(id, 0)->log->notes().back().msg, "Disconnect: closed by controller");
  EXPECT_EQ(pool->freeCount(), pool->allocated());  // every buffer back
}

TEST_F(RelayFixture, NoBufferClosesWithOutOfBuffersNote) {
  pool = std::make_unique<RelayBufferPool>(0, 16384, 8);
  make();
  sendAll(clientFd, "x");
  ASSERT_TRUE(runUntil(*loop, [&] { return destroyed; }));
  EXPECT_EQ(table.detail(id, 0)->log->notes().back().msg,
            "Disconnect: out of relay buffers (too many connections)");
}

// Hands out at most a few bytes per read, like a stream of tiny records.
class SmallReads final : public WrappedStream {
 public:
  using WrappedStream::WrappedStream;
  IoResult read(void* buf, size_t len) override { return WrappedStream::read(buf, std::min<size_t>(len, 100)); }
};

// A source that always has more (a fast download already decoded inside
// its stream) is read up to the budget per readiness call, in bytes or, for
// tiny reads, in reads; the relay asks for the next turn itself, since no
// new readiness will come, and every byte arrives in order.
TEST(RelayTurns, ReadBudgetYieldsToTheLoopAndResumesWithoutASignal) {
  for (bool small : {false, true}) {
    SCOPED_TRACE(small ? "tiny reads" : "large reads");
    auto loop = createEventLoop();
    RelayBufferPool pool(64, 16384, 8);
    auto [cw, client] = testing::memoryStream();
    auto [rw, remoteInner] = testing::memoryStream();
    std::string body(small ? 1 << 20 : 8 << 20, 'b');
    for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>((i * 2654435761u) >> 24);
    rw->toRead = body;
    testing::MemoryStream* src = remoteInner.get();
    StreamPtr remote = std::move(remoteInner);
    if (small) remote = std::make_unique<SmallReads>(std::move(remote));
    Relay relay(*loop, std::move(client), std::move(remote), &pool, [](Relay*) {});
    ASSERT_EQ(relay.start(), Error::Ok);
    src->ready(Event::Readable);
    EXPECT_GT(cw->written.size(), 0u);
    EXPECT_LE(cw->written.size(), Relay::kReadTurnBudget + RelayBufferPool::kLargeSize);
    EXPECT_LE(rw->reads, 65u);
    // The budget's turns, not the clock, are under test: a slow build gets time.
    ASSERT_TRUE(testing::runUntil(*loop, [&] { return cw->written.size() == body.size(); }, 120000));
    EXPECT_TRUE(cw->written == body);
    EXPECT_FALSE(relay.closed());
  }
}

// A destination that says it has no room: the relay reads nothing for it
// (no bytes pile up in a buffer of the relay's) and waits for it to be
// writable instead of for the source to be readable; once it has room the
// bytes flow.
class RoomStream final : public WrappedStream {
 public:
  using WrappedStream::WrappedStream;
  bool roomToWrite() const override { return room; }
  bool room = false;
};

TEST(RelayTurns, NothingIsReadForADestinationWithoutRoom) {
  auto loop = createEventLoop();
  RelayBufferPool pool(64, 16384, 8);
  auto [cw, clientInner] = testing::memoryStream();
  auto [rw, remoteInner] = testing::memoryStream();
  testing::MemoryStream* clientMem = clientInner.get();
  testing::MemoryStream* remoteMem = remoteInner.get();
  auto roomy = std::make_unique<RoomStream>(std::move(clientInner));
  RoomStream* client = roomy.get();
  std::string body(100000, 'd');
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>((i * 2654435761u) >> 24);
  rw->toRead = body;
  Relay relay(*loop, std::move(roomy), std::move(remoteInner), &pool, [](Relay*) {});
  ASSERT_EQ(relay.start(), Error::Ok);
  remoteMem->ready(Event::Readable);
  EXPECT_EQ(rw->reads, 0u);
  EXPECT_EQ(rw->toRead.size(), body.size());
  EXPECT_FALSE(remoteMem->interest & Event::Readable) << "the source is watched while nothing may be read";
  EXPECT_TRUE(clientMem->interest & Event::Writable) << "the destination's room is not waited for";
  client->room = true;
  clientMem->ready(Event::Writable);
  ASSERT_TRUE(testing::runUntil(*loop, [&] { return cw->written.size() == body.size(); }));
  EXPECT_TRUE(cw->written == body);
  EXPECT_TRUE(remoteMem->interest & Event::Readable);
  EXPECT_FALSE(relay.closed());
}

TEST(RelayBufferPool, GrowsInSlabsAndFallsBack) {
  RelayBufferPool p(3, 16384, 2);
  uint8_t* a = p.acquire();
  uint8_t* b = p.acquire();
  EXPECT_EQ(p.allocated(), 2u);
  uint8_t* c = p.acquire();
  EXPECT_EQ(p.allocated(), 3u);
  EXPECT_EQ(p.acquire(), nullptr);
  p.release(b);
  EXPECT_EQ(p.acquire(), b);
  std::vector<uint8_t*> large;
  for (int i = 0; i < 129; ++i) large.push_back(p.acquireLarge());
  EXPECT_NE(large[127], nullptr);
  EXPECT_EQ(large[128], nullptr);
  p.release(large[0]);
  EXPECT_EQ(p.large()->freeCount(), 1u);
  EXPECT_EQ(p.freeCount(), 0u);  // a large buffer goes back to the large pool
  p.release(nullptr);
  (void)a;
  (void)c;
}

}  // namespace
}  // namespace quor
