#include "core/descriptor_reserve.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <memory>
#include <vector>

#include "core/socket_setup.h"
#include "core/tcp_stream.h"

namespace quor {
namespace {

// An accepted-looking stream: one end of a socket pair.
std::unique_ptr<TcpStream> stream(std::vector<int>& others) {
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return nullptr;
  others.push_back(fds[1]);
  return std::make_unique<TcpStream>(fds[0]);
}

struct Peers {
  std::vector<int> fds;
  ~Peers() {
    for (int fd : fds) closeSocket(fd);
  }
};

TEST(AcceptTally, CountsEachListenersStreamsUntilTheyClose) {
  Peers peers;
  const uint32_t base = AcceptTally::heldByAll();
  AcceptTally a, b;
  ASSERT_NE(a.id(), b.id());
  auto s1 = stream(peers.fds), s2 = stream(peers.fds), s3 = stream(peers.fds);
  ASSERT_TRUE(s1 && s2 && s3);
  s1->countAgainst(a);
  s2->countAgainst(a);
  s3->countAgainst(b);
  EXPECT_EQ(a.held(), 2u);
  EXPECT_EQ(b.held(), 1u);
  EXPECT_EQ(AcceptTally::heldByAll(), base + 3);
  s1.reset();
  EXPECT_EQ(a.held(), 1u);
  EXPECT_EQ(AcceptTally::heldByAll(), base + 2);
  // A stream never counted leaves no count behind.
  auto plain = stream(peers.fds);
  plain.reset();
  EXPECT_EQ(AcceptTally::heldByAll(), base + 2);
}

// A listener closed by a reload while its connections live on: its slot is
// not handed to the next listener until they have closed, so the newcomer
// starts at 0 and their closes never reach its count.
TEST(AcceptTally, StreamsOutlivingTheirListenerKeepItsSlotTillTheyClose) {
  Peers peers;
  const uint32_t base = AcceptTally::heldByAll();
  std::vector<std::unique_ptr<TcpStream>> left;
  AcceptTally::Id oldId;
  {
    AcceptTally old;
    oldId = old.id();
    for (int i = 0; i < 3; ++i) {
      left.push_back(stream(peers.fds));
      ASSERT_TRUE(left.back());
      left.back()->countAgainst(old);
    }
  }
  EXPECT_EQ(AcceptTally::heldByAll(), base + 3);
  // Enough new listeners to come round to the old slot, were it free.
  std::vector<std::unique_ptr<AcceptTally>> fresh;
  for (int i = 0; i < 70000; ++i) {
    auto t = std::make_unique<AcceptTally>();
    EXPECT_NE(t->id(), oldId);
    EXPECT_EQ(t->held(), 0u);
    if (t->id() == 0) break;  // every slot but the old one is taken
    fresh.push_back(std::move(t));
  }
  auto s = stream(peers.fds);
  ASSERT_TRUE(s);
  s->countAgainst(*fresh.front());
  left.clear();
  EXPECT_EQ(fresh.front()->held(), 1u);
  EXPECT_EQ(AcceptTally::heldByAll(), base + 1);
  s.reset();
  fresh.clear();
  // Once the last has closed, the slot is free again.
  bool found = false;
  for (int i = 0; i < 70000 && !found; ++i) {
    auto t = std::make_unique<AcceptTally>();
    EXPECT_EQ(t->held(), 0u);
    found = t->id() == oldId;
    if (t->id() == 0) break;
    fresh.push_back(std::move(t));
  }
  EXPECT_TRUE(found);
  EXPECT_EQ(AcceptTally::heldByAll(), base);
}

}  // namespace
}  // namespace quor
