#include "dns/dns_server.h"

#include <gtest/gtest.h>

#include "dns/dns_query_log.h"
#include "dns/dns_test_peers.h"
#include "dns/fake_ip_pool.h"

namespace quor {
namespace {

using test::Bytes;

// A non-blocking UDP client on loopback.
struct Client {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
  ~Client() { ::close(fd); }
  void send(uint16_t port, const Bytes& b) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sendto(fd, b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  std::optional<Bytes> recv() {
    uint8_t buf[2048];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return std::nullopt;
    return Bytes(buf, buf + n);
  }
};

std::optional<Bytes> ask(EventLoop& loop, Client& c, uint16_t port, const Bytes& q, uint32_t waitMs = 1000) {
  c.send(port, q);
  std::optional<Bytes> got;
  test::runUntil(loop, [&] { return (got = c.recv()).has_value(); }, waitMs);
  return got;
}

class DnsServerTest : public ::testing::Test {
 protected:
  std::unique_ptr<EventLoop> loop = createEventLoop();
  DnsRecentLog ring{100};
  DnsQueryLog log{ring};
  FakeIpPool pool{"198.18.0.0/15", 65536};
};

TEST_F(DnsServerTest, FakeIpLocalPtrForwardAndServfail) {
  DnsServer server(*loop, &pool);
  std::vector<std::pair<Endpoint, Bytes>> forwarded;
  bool acceptForward = true;
  server.setForwarder([&](const Endpoint& client, ByteSpan q) {
    forwarded.emplace_back(client, Bytes(q.begin(), q.end()));
    return acceptForward;
  });
  server.setQueryLog(&log, "10.0.0.53");
  ASSERT_EQ(server.start("127.0.0.1", 0), Error::Ok);
  ASSERT_NE(server.boundPort(), 0);
  EXPECT_TRUE(server.hasTcp());
  Client c;

  auto a = ask(*loop, c, server.boundPort(), test::query(1, "app.test", 1));
  ASSERT_TRUE(a);
  DnsResponse r;
  ASSERT_TRUE(parseDnsResponse(*a, r));
  ASSERT_EQ(r.addresses.size(), 1u);
  EXPECT_TRUE(pool.contains(r.addresses[0].address));
  EXPECT_EQ(ring.since(0, 10).back().second.upstream, "fake-ip");

  auto ptr = ask(*loop, c, server.boundPort(), test::query(2, "1.0.0.10.in-addr.arpa", 12));
  ASSERT_TRUE(ptr);
  EXPECT_EQ((*ptr)[3] & 0x0F, 3);
  EXPECT_EQ(ring.since(0, 10).back().second.upstream, "local");

  // A response datagram gets nothing and leaves no record.
  test::ReplyBuilder stray(3, "x.test", 1);
  size_t records = ring.size();
  EXPECT_FALSE(ask(*loop, c, server.boundPort(), stray.bytes(), 100));
  EXPECT_EQ(ring.size(), records);

  // MX goes to the forwarder; its reply comes back through deliverDnsReply.
  auto mx = test::query(4, "mail.test", 15);
  EXPECT_FALSE(ask(*loop, c, server.boundPort(), mx, 100));
  ASSERT_EQ(forwarded.size(), 1u);
  EXPECT_EQ(forwarded[0].second, mx);
  EXPECT_EQ(forwarded[0].first.ip, "127.0.0.1");
  test::ReplyBuilder mxReply(4, "mail.test", 15);
  server.deliverDnsReply(forwarded[0].first, mxReply.bytes());
  std::optional<Bytes> got;
  ASSERT_TRUE(test::runUntil(*loop, [&] { return (got = c.recv()).has_value(); }, 1000));
  EXPECT_EQ(*got, mxReply.bytes());
  EXPECT_EQ(ring.since(0, 10).back().second.upstream, "10.0.0.53");

  // A refusing forwarder: SERVFAIL with an empty answered-by.
  acceptForward = false;
  auto sf = ask(*loop, c, server.boundPort(), test::query(5, "mail.test", 15));
  ASSERT_TRUE(sf);
  EXPECT_EQ((*sf)[3], 0x82);
  EXPECT_EQ(ring.since(0, 100).back().second.upstream, "");
  EXPECT_EQ(ring.since(0, 100).back().second.rcode, "SERVFAIL");
}

TEST_F(DnsServerTest, NamesOutsideTheHostNameSetAreRefused) {
  DnsServer server(*loop, &pool);
  int forwarded = 0;
  server.setForwarder([&](const Endpoint&, ByteSpan) { return ++forwarded, true; });
  ASSERT_EQ(server.start("127.0.0.1", 0), Error::Ok);
  Client c;
  uint16_t id = 7;
  for (std::string name : {std::string("caf\xe9.test"), std::string("a\r\nforged.test"), std::string("nul\0.test", 9)}) {
    for (uint16_t type : {1, 15}) {
      auto r = ask(*loop, c, server.boundPort(), test::query(id++, name, type));
      ASSERT_TRUE(r);
      EXPECT_EQ((*r)[3] & 0x0F, 5) << "REFUSED expected";
    }
  }
  EXPECT_EQ(forwarded, 0);
  EXPECT_EQ(pool.size(), 0u);
}

TEST_F(DnsServerTest, WithoutPoolForwardsAAndHasNoTcp) {
  DnsServer server(*loop, nullptr);
  int forwarded = 0;
  server.setForwarder([&](const Endpoint&, ByteSpan) { return ++forwarded, true; });
  ASSERT_EQ(server.start("127.0.0.1", 0), Error::Ok);
  EXPECT_FALSE(server.hasTcp());
  Client c;
  EXPECT_FALSE(ask(*loop, c, server.boundPort(), test::query(1, "app.test", 1), 100));
  EXPECT_EQ(forwarded, 1);
  auto ptr = ask(*loop, c, server.boundPort(), test::query(2, "1.0.0.10.in-addr.arpa", 12));
  ASSERT_TRUE(ptr);
  EXPECT_EQ((*ptr)[3] & 0x0F, 3);
}

TEST_F(DnsServerTest, PortInUseFailsWithIo) {
  DnsServer first(*loop, nullptr);
  ASSERT_EQ(first.start("127.0.0.1", 0), Error::Ok);
  DnsServer second(*loop, nullptr);
  EXPECT_EQ(second.start("127.0.0.1", first.boundPort()), Error::Io);
}

// DNS over TCP through the server's listener: only local answers.
struct TcpClient {
  int fd = -1;
  explicit TcpClient(uint16_t port) {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    fcntl(fd, F_SETFL, O_NONBLOCK);
  }
  ~TcpClient() { ::close(fd); }
  void send(const Bytes& b) { (void)!::write(fd, b.data(), b.size()); }
  // Writes what fits of `b` from `off` on; false once the server has closed
  // or reset the connection.
  bool sendFrom(const Bytes& b, size_t& off) {
    while (off < b.size()) {
      ssize_t n = ::send(fd, b.data() + off, b.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
      off += size_t(n);
    }
    return true;
  }
  // Everything until the server closes; none when still open.
  std::optional<Bytes> tryReadAll(Bytes& acc) {
    uint8_t buf[4096];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n > 0) acc.insert(acc.end(), buf, buf + n);
      else if (n == 0) return acc;
      else return std::nullopt;
    }
  }
};

Bytes framed(const Bytes& q) {
  Bytes f{uint8_t(q.size() >> 8), uint8_t(q.size())};
  f.insert(f.end(), q.begin(), q.end());
  return f;
}

TEST_F(DnsServerTest, TcpHijackAnswersLocallyOrCloses) {
  DnsServer server(*loop, &pool);
  server.setQueryLog(&log, "");
  ASSERT_EQ(server.start("127.0.0.1", 0), Error::Ok);

  {  // A query in two segments: length first, payload later.
    TcpClient c(server.boundPort());
    Bytes f = framed(test::query(7, "tcp.test", 1));
    c.send(Bytes(f.begin(), f.begin() + 2));
    Bytes acc;
    EXPECT_FALSE(test::runUntil(*loop, [&] { return c.tryReadAll(acc).has_value(); }, 100));
    c.send(Bytes(f.begin() + 2, f.end()));
    std::optional<Bytes> all;
    ASSERT_TRUE(test::runUntil(*loop, [&] { return (all = c.tryReadAll(acc)).has_value(); }));
    ASSERT_GT(all->size(), 2u);
    size_t len = (size_t((*all)[0]) << 8) | (*all)[1];
    ASSERT_EQ(all->size(), len + 2);
    DnsResponse r;
    ASSERT_TRUE(parseDnsResponse(ByteSpan(all->data() + 2, len), r));
    ASSERT_EQ(r.addresses.size(), 1u);
    EXPECT_EQ(pool.domainOf(r.addresses[0].address).value_or(""), "tcp.test");
    EXPECT_EQ(ring.since(0, 10).back().second.client, "127.0.0.1");
  }
  {  // TXT cannot be answered here: closed without reply bytes.
    TcpClient c(server.boundPort());
    c.send(framed(test::query(8, "tcp.test", 16)));
    Bytes acc;
    std::optional<Bytes> all;
    ASSERT_TRUE(test::runUntil(*loop, [&] { return (all = c.tryReadAll(acc)).has_value(); }));
    EXPECT_TRUE(all->empty());
  }
  {  // An oversized frame is cut off before it is answered. The socket
     // takes it in parts when its buffers are small (a loaded machine).
    TcpClient c(server.boundPort());
    Bytes big(2 + 65535 + 100, 0);
    big[0] = 0xFF;
    big[1] = 0xFF;
    size_t sent = 0;
    Bytes acc;
    std::optional<Bytes> all;
    bool gone = false;
    ASSERT_TRUE(test::runUntil(*loop, [&] {
      if (!c.sendFrom(big, sent)) return gone = true;
      if ((all = c.tryReadAll(acc)).has_value() || errno == ECONNRESET) gone = true;
      return gone;
    }));
    EXPECT_TRUE(!all || all->empty());
  }
  ASSERT_TRUE(test::runUntil(*loop, [&] { return server.tcpClientCount() == 0; }));
}

}  // namespace
}  // namespace quor
