// UDP through a CONNECT-IP tunnel: names are resolved before sending, and
// replies from the resolved address come back under the name.
#include "quicproxy/masque/masque_ip_datagram.h"

#include <cstring>
#include <deque>
#include <map>
#include <vector>

#include <gtest/gtest.h>

namespace quor {
namespace {

struct Sent {
  std::string to;
  std::string payload;
};

class RecordingDatagram final : public Datagram {
 public:
  explicit RecordingDatagram(std::vector<Sent>& sent, std::deque<std::pair<Endpoint, std::string>>& replies)
      : sent_(sent), replies_(replies) {}
  IoResult recvFrom(void* buf, size_t len, Endpoint& sender) override {
    if (replies_.empty()) return IoResult::fail(Error::Again);
    auto [from, data] = replies_.front();
    replies_.pop_front();
    size_t n = std::min(len, data.size());
    std::memcpy(buf, data.data(), n);
    sender = from;
    return IoResult::ok(n);
  }
  IoResult sendTo(const void* data, size_t len, const Endpoint& target) override {
    sent_.push_back({target.toString(), std::string(static_cast<const char*>(data), len)});
    return IoResult::ok(len);
  }

 private:
  std::vector<Sent>& sent_;
  std::deque<std::pair<Endpoint, std::string>>& replies_;
};

// Answers from a table; held answers wait until release().
class TableResolver final : public Resolver {
 public:
  std::map<std::string, std::vector<Endpoint>> table;
  bool hold = false;
  std::vector<std::function<void()>> held;
  void resolve(std::string_view host, uint16_t port, Completion done) override {
    auto it = table.find(std::string(host));
    auto answer = [it, end = table.end(), done = std::move(done)] {
      if (it == end) return done(Error::Route);
      done(it->second);
    };
    if (hold)
      held.push_back(answer);
    else
      answer();
  }
};

Endpoint named(const std::string& host, uint16_t port) {
  Endpoint e;
  e.host = host;
  e.port = port;
  return e;
}

struct Fixture {
  std::vector<Sent> sent;
  std::deque<std::pair<Endpoint, std::string>> replies;
  std::shared_ptr<TableResolver> resolver = std::make_shared<TableResolver>();
  std::unique_ptr<MasqueIpDatagram> dgram =
      std::make_unique<MasqueIpDatagram>(std::make_unique<RecordingDatagram>(sent, replies), resolver);
};

TEST(MasqueIpDatagram, NamesGoToTheirFirstIpv4AndRepliesCarryTheName) {
  Fixture f;
  f.resolver->table["dns.test"] = {Endpoint::fromIp("2001:db8::1", 0, true), Endpoint::fromIp("10.0.0.53", 0, false)};
  f.resolver->table["v6only.test"] = {Endpoint::fromIp("2001:db8::1", 0, true)};
  EXPECT_EQ(f.dgram->sendTo("q", 1, named("dns.test", 53)).bytes, 1u);
  EXPECT_EQ(f.dgram->sendTo("x", 1, named("v6only.test", 53)).bytes, 1u);
  EXPECT_EQ(f.dgram->sendTo("y", 1, Endpoint::fromIp("2001:db8::2", 53, true)).bytes, 1u);
  EXPECT_EQ(f.dgram->sendTo("z", 1, Endpoint::fromIp("10.0.0.9", 9, false)).bytes, 1u);
  ASSERT_EQ(f.sent.size(), 2u);
  EXPECT_EQ(f.sent[0].to, "10.0.0.53:53");
  EXPECT_EQ(f.sent[1].to, "10.0.0.9:9");

  f.replies.push_back({Endpoint::fromIp("10.0.0.53", 53, false), "answer"});
  f.replies.push_back({Endpoint::fromIp("10.0.0.9", 9, false), "other"});
  char buf[16];
  Endpoint from;
  ASSERT_EQ(f.dgram->recvFrom(buf, sizeof buf, from).error, Error::Ok);
  EXPECT_EQ(from.host, "dns.test");
  EXPECT_EQ(from.port, 53);
  ASSERT_EQ(f.dgram->recvFrom(buf, sizeof buf, from).error, Error::Ok);
  EXPECT_EQ(from.toString(), "10.0.0.9:9");
}

TEST(MasqueIpDatagram, LimitsOfTheNameTableAndOfPendingLookups) {
  Fixture f;
  for (int i = 0; i < 65; ++i)
    f.resolver->table["n" + std::to_string(i) + ".test"] = {Endpoint::fromIp("10.0.1." + std::to_string(i), 0, false)};
  for (int i = 0; i < 65; ++i) f.dgram->sendTo("q", 1, named("n" + std::to_string(i) + ".test", 53));
  ASSERT_EQ(f.sent.size(), 65u);
  // The 65th answer found 64 entries and cleared them: the first name is gone.
  char buf[4];
  Endpoint from;
  f.replies.push_back({Endpoint::fromIp("10.0.1.0", 53, false), "a"});
  f.replies.push_back({Endpoint::fromIp("10.0.1.64", 53, false), "b"});
  f.dgram->recvFrom(buf, sizeof buf, from);
  EXPECT_TRUE(from.host.empty());
  f.dgram->recvFrom(buf, sizeof buf, from);
  EXPECT_EQ(from.host, "n64.test");

  // At most 32 lookups wait at once; more are dropped and still reported as sent.
  f.resolver->hold = true;
  for (int i = 0; i < 40; ++i) EXPECT_EQ(f.dgram->sendTo("q", 1, named("n1.test", 53)).bytes, 1u);
  EXPECT_EQ(f.resolver->held.size(), 32u);
  auto held = std::move(f.resolver->held);
  f.dgram.reset();  // answers for a gone datagram are ignored
  for (auto& h : held) h();
  EXPECT_EQ(f.sent.size(), 65u);
}

}  // namespace
}  // namespace quor
