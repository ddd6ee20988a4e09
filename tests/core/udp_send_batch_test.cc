#include "core/udp_send_batch.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <string>
#include <vector>

#include "core/udp_socket.h"

namespace quor {
namespace {

struct Receiver {
  uint16_t port = 0;
  std::unique_ptr<UdpSocket> sock = UdpSocket::bind("127.0.0.1", 0, port);
  Endpoint at() const { return Endpoint::fromIp("127.0.0.1", port, false); }
  // Every datagram queued now, in order.
  std::vector<std::string> drain() {
    std::vector<std::string> got;
    std::vector<char> buf(65536);
    Endpoint from;
    for (IoResult r; (r = sock->recvFrom(buf.data(), buf.size(), from)).error == Error::Ok;)
      got.emplace_back(buf.data(), r.bytes);
    return got;
  }
};

std::unique_ptr<UdpSocket> batchingSocket() {
  auto s = UdpSocket::open(false, 0, false);
  if (s) s->setBatching(true);
  return s;
}

TEST(UdpSendBatch, SendsWaitForTheScopeAndARefusedOneDoesNotStopTheRest) {
  Receiver rx;
  auto batched = batchingSocket();
  auto plain = UdpSocket::open(false, 0, false);
  ASSERT_TRUE(rx.sock && batched && plain);
  std::string tooLong(65520, 'x');  // over the IPv4 datagram limit: the kernel refuses it
  UdpSendBatch batch;
  {
    UdpSendBatch::Scope scope(batch);
    EXPECT_EQ(UdpSendBatch::current(), &batch);
    EXPECT_EQ(batched->sendTo("one", 3, rx.at()).bytes, 3u);
    EXPECT_EQ(batched->sendTo(tooLong.data(), tooLong.size(), rx.at()).error, Error::Ok);
    EXPECT_EQ(batched->sendTo("", 0, rx.at()).error, Error::Ok);
    EXPECT_EQ(batched->sendTo("three", 5, rx.at()).bytes, 5u);
    EXPECT_EQ(plain->sendTo("plain", 5, rx.at()).bytes, 5u);  // not batching: goes at once
    EXPECT_EQ(rx.drain(), std::vector<std::string>{"plain"});
    EXPECT_EQ(batch.size(), 4u);
  }
  EXPECT_EQ(UdpSendBatch::current(), nullptr);
  EXPECT_EQ(rx.drain(), (std::vector<std::string>{"one", "", "three"}));
  EXPECT_EQ(batched->sendTo("after", 5, rx.at()).bytes, 5u);  // no batch open: sent at once
  EXPECT_EQ(rx.drain(), std::vector<std::string>{"after"});
}

TEST(UdpSendBatch, MoreThanItHoldsAllArriveInOrder) {
  Receiver rx;
  int big = 8 << 20;
  ASSERT_TRUE(rx.sock);
  setsockopt(rx.sock->socket(), SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big);
  auto tx = batchingSocket();
  ASSERT_TRUE(tx);
  std::vector<std::string> sent;
  for (int i = 0; i < 150; ++i) sent.push_back(std::to_string(i));  // more than the datagram slots
  for (char c : std::string("abcde")) sent.push_back(std::string(60000, c));  // more than the bytes
  UdpSendBatch batch;
  {
    UdpSendBatch::Scope scope(batch);
    UdpSendBatch inner;
    UdpSendBatch::Scope nested(inner);  // joins the outer batch
    EXPECT_EQ(UdpSendBatch::current(), &batch);
    for (const auto& d : sent) ASSERT_EQ(tx->sendTo(d.data(), d.size(), rx.at()).bytes, d.size());
  }
  EXPECT_EQ(rx.drain(), sent);
}

// Runs of equal datagrams to one destination leave as one offloaded send;
// what arrives is still each datagram as sent, in order: equal ones, a
// shorter one ending a run, longer ones, ones to a second receiver between.
TEST(UdpSendBatch, EqualDatagramsToOneDestinationArriveAsSent) {
  Receiver rx, other;
  int big = 8 << 20;
  ASSERT_TRUE(rx.sock && other.sock);
  setsockopt(rx.sock->socket(), SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big);
  auto tx = batchingSocket();
  ASSERT_TRUE(tx);
  std::vector<std::string> toRx, toOther;
  UdpSendBatch batch;
  {
    UdpSendBatch::Scope scope(batch);
    auto send = [&](const std::string& d, Receiver& r, std::vector<std::string>& log) {
      ASSERT_EQ(tx->sendTo(d.data(), d.size(), r.at()).bytes, d.size());
      log.push_back(d);
    };
    for (int i = 0; i < 50; ++i) send(std::string(1400, char('a' + i % 26)), rx, toRx);  // more than one send takes
    send(std::string(700, 'z'), rx, toRx);
    send(std::string(1400, 'y'), rx, toRx);
    send(std::string(1400, 'o'), other, toOther);
    send(std::string(1400, 'x'), rx, toRx);
    send(std::string(2000, 'w'), rx, toRx);
  }
  EXPECT_EQ(rx.drain(), toRx);
  EXPECT_EQ(other.drain(), toOther);
}

TEST(UdpSendBatch, ASocketClosedWhileItsSendsWaitSendsThemFirst) {
  Receiver rx;
  auto tx = batchingSocket();
  ASSERT_TRUE(rx.sock && tx);
  UdpSendBatch batch;
  UdpSendBatch::Scope scope(batch);
  tx->sendTo("last words", 10, rx.at());
  tx.reset();
  // The descriptor may be reused at once; what waited went out on the old one.
  auto next = batchingSocket();
  ASSERT_TRUE(next);
  next->sendTo("next", 4, rx.at());
  EXPECT_EQ(rx.drain(), std::vector<std::string>{"last words"});
  EXPECT_EQ(batch.size(), 1u);
}

}  // namespace
}  // namespace quor
