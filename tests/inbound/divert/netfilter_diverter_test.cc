#include "inbound/divert/linux/netfilter_diverter.h"

#include <gtest/gtest.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <deque>
#include <mutex>

#include "core/config_diagnostics.h"
#include "core/event_loop.h"
#include "core/monotonic_clock.h"
#include "core/socket_setup.h"
#include "inbound/divert/divert_packets.h"
#include "support/log_capture.h"

namespace quor {
namespace {

const uint8_t kAppAddr[] = {10, 0, 0, 2}, kServerAddr[] = {10, 9, 0, 1};

// A packet queue fed by the test; it records verdicts and what was installed.
struct FakeKernel : DivertKernel {
  struct Shared {
    std::mutex mu;
    std::deque<std::vector<uint8_t>> packets;
    std::vector<DivertVerdict> verdicts;
    bool failNext = false;
    uint64_t missedNext = 0;  // packets the next receive reports let through undecided
    std::vector<std::string> forgotten;
    std::vector<EndedUdpSocket> ends;  // told once endsFd is readable
    int opens = 0, installs = 0, removes = 0, closes = 0;
    int fd = eventfd(0, EFD_NONBLOCK), endsFd = eventfd(0, EFD_NONBLOCK);
    ~Shared() {
      ::close(fd);
      ::close(endsFd);
    }
  };
  std::shared_ptr<Shared> s;
  bool installed = false;
  explicit FakeKernel(std::shared_ptr<Shared> sh) : s(std::move(sh)) {}
  bool openQueue(std::string&) override {
    std::lock_guard l(s->mu);
    ++s->opens;
    return true;
  }
  bool installRules(const DivertConfig&, std::string&) override {
    std::lock_guard l(s->mu);
    ++s->installs;
    installed = true;
    return true;
  }
  void removeRules() override {
    std::lock_guard l(s->mu);
    if (installed) ++s->removes;
    installed = false;
  }
  int queueFd() const override { return s->fd; }
  bool receive(const Decide& decide, const Batch& batch, uint64_t& drops, std::string& why) override {
    uint64_t v;
    (void)!::read(s->fd, &v, sizeof v);
    std::unique_lock l(s->mu);
    if (s->failNext) {
      why = "queue read failed: test";
      return false;
    }
    drops += s->missedNext;
    s->missedNext = 0;
    std::vector<std::vector<uint8_t>> taken(std::make_move_iterator(s->packets.begin()),
                                            std::make_move_iterator(s->packets.end()));
    s->packets.clear();
    l.unlock();
    std::vector<DivertDecider::Packet> packets;
    for (const auto& p : taken) packets.push_back({p.data(), p.size()});
    if (batch.begin) batch.begin(packets);
    for (const auto& p : taken) {
      DivertVerdict verdict = decide(p.data(), p.size(), PacketSender{});
      std::lock_guard g(s->mu);
      s->verdicts.push_back(verdict);
    }
    if (batch.end) batch.end();
    return true;
  }
  void closeQueue() override {
    std::lock_guard l(s->mu);
    ++s->closes;
  }
  uint32_t selfMark() const override { return 0x02000000; }
  void forgetUdpFlow(const Endpoint& source, const Endpoint& destination) override {
    std::lock_guard l(s->mu);
    s->forgotten.push_back(source.toString() + ">" + destination.toString());
  }
  int socketEndsFd() const override { return s->endsFd; }
  bool readSocketEnds(std::vector<EndedUdpSocket>& out) override {
    uint64_t v;
    (void)!::read(s->endsFd, &v, sizeof v);
    std::lock_guard l(s->mu);
    out.insert(out.end(), s->ends.begin(), s->ends.end());
    s->ends.clear();
    return true;
  }
  static void end(Shared& s, EndedUdpSocket e) {
    {
      std::lock_guard l(s.mu);
      s.ends.push_back(e);
    }
    uint64_t one = 1;
    (void)!::write(s.endsFd, &one, sizeof one);
  }
  static void push(Shared& s, std::vector<uint8_t> p) {
    {
      std::lock_guard l(s.mu);
      s.packets.push_back(std::move(p));
    }
    uint64_t one = 1;
    (void)!::write(s.fd, &one, sizeof one);
  }
};

struct DiverterFixture {
  std::unique_ptr<EventLoop> loop = createEventLoop();
  std::shared_ptr<FakeKernel::Shared> k = std::make_shared<FakeKernel::Shared>();
  std::unique_ptr<NetfilterDiverter> d = std::make_unique<NetfilterDiverter>(*loop, std::make_unique<FakeKernel>(k));
  ConfigDiagnostics quiet;
  DivertConfig cfg;
  DiverterFixture() {
    cfg.tcpPort = 7000;
    cfg.udpPort = 7001;
    cfg.selfPid = 99;
    d->setLookup([](const Endpoint& local, const Endpoint&, bool) -> std::optional<ProcessInfo> {
      if (local.port == 1001) return ProcessInfo{10, "curl", "/usr/bin/curl"};
      return ProcessInfo{11, "wget", "/usr/bin/wget"};
    });
    d->processRules().update({{ProcessMatchKind::Name, "curl"}}, {}, true);
  }
  // Runs the loop until `done` or 2 s passed.
  template <class F>
  bool runUntil(F done) {
    uint64_t end = monotonicMs() + 2000;
    while (!done() && monotonicMs() < end) {
      loop->addTimer(5, [this] { loop->stop(); });
      loop->run();
    }
    return done();
  }
  size_t verdictCount() {
    std::lock_guard l(k->mu);
    return k->verdicts.size();
  }
};

TEST(NetfilterDiverter, StartRefusalsLeaveNothingOpen) {
  DiverterFixture f;
  DivertConfig noPort = f.cfg;
  noPort.tcpPort = 0;
  ConfigDiagnostics diag;
  EXPECT_EQ(f.d->start(noPort), Error::Config);
  EXPECT_EQ(f.k->opens, 0);
  ASSERT_FALSE(diag.entries.empty());
  EXPECT_EQ(diag.entries[0].message,
            "[Divert] local redirect port not provided (should be passed in after DivertInbound binds)");
  ASSERT_EQ(f.d->start(f.cfg), Error::Ok);
  EXPECT_EQ(socketMark.load(), 0x02000000u);  // our own sockets are marked while diverting
  EXPECT_EQ(f.d->start(f.cfg), Error::Closed);
  EXPECT_EQ(f.k->installs, 1);
  f.d->stop();
  f.d->stop();
  EXPECT_EQ(f.k->removes, 1);
  EXPECT_EQ(socketMark.load(), 0u);
  EXPECT_FALSE(f.d->running());
}

TEST(NetfilterDiverter, DecidesQueuedPacketsAndHandsFlowsOver) {
  DiverterFixture f;
  ASSERT_EQ(f.d->start(f.cfg), Error::Ok);
  FakeKernel::push(*f.k, divert_test::v4(false, kAppAddr, 1001, kServerAddr, 443));
  FakeKernel::push(*f.k, divert_test::v4(false, kAppAddr, 1002, kServerAddr, 443));
  FakeKernel::push(*f.k, divert_test::v4(true, kAppAddr, 1001, kServerAddr, 53));
  ASSERT_TRUE(f.runUntil([&] { return f.verdictCount() == 3; }));
  EXPECT_EQ(f.k->verdicts[0], DivertVerdict::Divert);
  EXPECT_EQ(f.k->verdicts[1], DivertVerdict::Skip);
  EXPECT_EQ(f.k->verdicts[2], DivertVerdict::Divert);
  EXPECT_EQ(f.d->stats().flows, 2u);

  // Keys that are no dotted quad find nothing.
  for (const char* ip : {"::1", "example.com", "10.9.0.256", ""})
    EXPECT_FALSE(f.d->lookupTcpFlow(Endpoint::fromIp(ip, 1001, false))) << ip;
  auto tcp = f.d->lookupTcpFlow(Endpoint::fromIp("10.9.0.1", 1001, false));
  ASSERT_TRUE(tcp);
  EXPECT_EQ(tcp->process.name, "curl");
  EXPECT_EQ(tcp->originalDestination.port, 443);
  // The accepted connection took its entry; the kernel keeps the diversion.
  EXPECT_FALSE(f.d->lookupTcpFlow(Endpoint::fromIp("10.9.0.1", 1001, false)));
  auto udp = f.d->lookupUdpFlow(Endpoint::fromIp("10.9.0.1", 1001, false));
  ASSERT_TRUE(udp);
  EXPECT_EQ(udp->originalDestination.port, 53);
  EXPECT_TRUE(f.d->lookupUdpFlow(Endpoint::fromIp("10.9.0.1", 1001, false)));  // UDP entries stay

  // An idle UDP flow leaves the table after 60 s; one looked up lately stays.
  uint64_t now = monotonicMs();
  EXPECT_EQ(f.d->reclaimIdleFlows(now + 59000), 0u);
  EXPECT_EQ(f.d->udpFlowCount(), 1u);
  EXPECT_EQ(f.d->reclaimIdleFlows(now + 61000), 1u);
  EXPECT_EQ(f.d->udpFlowCount(), 0u);
  f.d->stop();
  EXPECT_EQ(f.d->stats().flows, 2u);
}

// A burst of flows dropped for an owner not found is said as it begins,
// and what followed is told at the next reclaim, so the count a reader sees
// does not stop at the first.
TEST(NetfilterDiverter, DropsForAnOwnerNotFoundAreCountedInTheLog) {
  DiverterFixture f;
  f.d->setLookup([](const Endpoint&, const Endpoint&, bool) -> std::optional<ProcessInfo> { return std::nullopt; });
  ConfigDiagnostics diag;
  ASSERT_EQ(f.d->start(f.cfg), Error::Ok);
  for (uint16_t port = 2000; port < 2050; ++port)
    FakeKernel::push(*f.k, divert_test::v4(true, kAppAddr, port, kServerAddr, 53));
  ASSERT_TRUE(f.runUntil([&] { return f.verdictCount() == 50; }));
  f.d->reclaimIdleFlows(monotonicMs());
  f.d->reclaimIdleFlows(monotonicMs());
  // (The decision thread's own line, "(1 such flow(s) so far)", is not
  // captured here: it is written on that thread.)
  size_t rest = 0;
  for (const auto& e : diag.entries)
    rest += e.message == "[Divert] 49 more new flow(s) dropped because their owner could not be found (50 so far)";
  EXPECT_EQ(rest, 1u) << "the rest of the burst told once";
  EXPECT_EQ(f.d->stats().flows, 0u);
  f.d->stop();
}

TEST(NetfilterDiverter, DecisionThreadFailureStopsDiversionAndRemovesRules) {
  DiverterFixture f;
  bool reported = false;
  f.d->onFailure = [&] { reported = true; };
  ASSERT_EQ(f.d->start(f.cfg), Error::Ok);
  {
    std::lock_guard l(f.k->mu);
    f.k->failNext = true;
  }
  FakeKernel::push(*f.k, divert_test::v4(false, kAppAddr, 1001, kServerAddr, 443));
  ASSERT_TRUE(f.runUntil([&] { return reported; }));
  EXPECT_FALSE(f.d->running());
  EXPECT_EQ(f.k->removes, 1);
  EXPECT_GE(f.k->closes, 1);
  EXPECT_EQ(socketMark.load(), 0u);
  // A restart after the failure works.
  {
    std::lock_guard l(f.k->mu);
    f.k->failNext = false;
  }
  EXPECT_EQ(f.d->start(f.cfg), Error::Ok);
  f.d.reset();  // the destructor stops it
  EXPECT_EQ(f.k->removes, 2);
}

// The kernel keeps diverting a UDP flow by its connection mark after the
// table let it go (idle, or a restart): its next datagram is decided again.
TEST(NetfilterDiverter, UdpFlowTheTableLostIsDecidedAgain) {
  DiverterFixture f;
  ASSERT_EQ(f.d->start(f.cfg), Error::Ok);
  Endpoint curl = Endpoint::fromIp("10.0.0.2", 1001, false), wget = Endpoint::fromIp("10.0.0.2", 1002, false);
  Endpoint server = Endpoint::fromIp("10.9.0.1", 53, false);
  Endpoint key = Endpoint::fromIp("10.9.0.1", 1001, false);
  EXPECT_FALSE(f.d->lookupUdpFlow(key));
  std::vector<std::optional<DivertFlow>> got;
  auto keep = [&got](std::optional<DivertFlow> flow) { got.push_back(std::move(flow)); };
  ASSERT_TRUE(f.d->redecideUdpFlow(curl, server, keep));
  ASSERT_EQ(got.size(), 1u);
  ASSERT_TRUE(got[0]);
  EXPECT_EQ(got[0]->process.name, "curl");
  EXPECT_EQ(got[0]->originalDestination, server);
  EXPECT_EQ(got[0]->originalSource, curl);
  // Back in the table: replies find it.
  EXPECT_TRUE(f.d->lookupUdpFlow(key));
  EXPECT_TRUE(f.k->forgotten.empty());

  // A program no longer chosen: the kernel forgets the flow, so its next
  // datagram is new and goes direct; asking again soon looks nothing up.
  ASSERT_TRUE(f.d->redecideUdpFlow(wget, server, keep));
  ASSERT_EQ(got.size(), 2u);
  EXPECT_FALSE(got[1]);
  EXPECT_EQ(f.k->forgotten, std::vector<std::string>{"10.0.0.2:1002>10.9.0.1:53"});
  EXPECT_FALSE(f.d->redecideUdpFlow(wget, server, keep));
  EXPECT_EQ(f.k->forgotten.size(), 1u);
  EXPECT_FALSE(f.d->redecideUdpFlow(Endpoint::fromIp("::1", 1, true), server, keep));
  f.d->stop();
  EXPECT_FALSE(f.d->redecideUdpFlow(curl, server, keep)) << "nothing is decided while stopped";
  EXPECT_EQ(got.size(), 2u);
}

// An answered flow's datagrams are diverted by the kernel unasked: once its
// program's socket ends, the flow leaves the kernel's record and is marked,
// so a later socket on the same port (another program's) is decided anew,
// while what the ended socket sent still finds its flow.
TEST(NetfilterDiverter, FlowWhoseSocketEndedIsDecidedAgainByTheNextSocket) {
  DiverterFixture f;
  std::atomic<bool> portTakenOver{false};
  // A real socket on every address: its flow's socket still holds the port.
  struct Live {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    uint16_t port = 0;
    uint64_t inode = 0;
  } live;
  {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ASSERT_EQ(::bind(live.fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    ::getsockname(live.fd, reinterpret_cast<sockaddr*>(&a), &len);
    live.port = ntohs(a.sin_port);
    struct stat st;
    ASSERT_EQ(::fstat(live.fd, &st), 0);
    live.inode = st.st_ino;
  }
  f.d->setLookup([&](const Endpoint& local, const Endpoint&, bool) -> std::optional<ProcessInfo> {
    if (local.port == 1001 && portTakenOver) return ProcessInfo{11, "wget", "/usr/bin/wget"};
    if (local.port == live.port) return ProcessInfo{10, "curl", "/usr/bin/curl", live.inode};
    return ProcessInfo{10, "curl", "/usr/bin/curl", uint64_t(7000) + local.port};
  });
  ASSERT_EQ(f.d->start(f.cfg), Error::Ok);
  for (uint16_t port : {1001, 1002, 1003}) FakeKernel::push(*f.k, divert_test::v4(true, kAppAddr, port, kServerAddr, 53));
  ASSERT_TRUE(f.runUntil([&] { return f.verdictCount() == 3; }));
  auto flowOn = [&](uint16_t port) { return f.d->lookupUdpFlow(Endpoint::fromIp("10.9.0.1", port, false)).has_value(); };
  ASSERT_TRUE(flowOn(1001) && flowOn(1002) && flowOn(1003));
  auto forgottenCount = [&] {
    std::lock_guard l(f.k->mu);
    return f.k->forgotten.size();
  };
  // Ends that name another port or another address leave the flows alone.
  FakeKernel::end(*f.k, {1004, 0});
  FakeKernel::end(*f.k, {1002, 0x0A000007});
  FakeKernel::end(*f.k, {1001, 0});            // any address
  FakeKernel::end(*f.k, {1003, 0x0A000002});  // the program's own
  ASSERT_TRUE(f.runUntil([&] { return forgottenCount() == 2; }));
  EXPECT_TRUE(flowOn(1001) && flowOn(1002) && flowOn(1003));
  FakeKernel::end(*f.k, {1001, 0});  // told twice: forgotten once
  ASSERT_TRUE(f.runUntil([&] {
    std::lock_guard l(f.k->mu);
    return f.k->ends.empty();
  }));
  {
    std::lock_guard l(f.k->mu);
    EXPECT_EQ(f.k->forgotten,
              (std::vector<std::string>{"10.0.0.2:1001>10.9.0.1:53", "10.0.0.2:1003>10.9.0.1:53"}));
  }
  // The port's next socket belongs to a program that is not chosen: passed.
  portTakenOver = true;
  FakeKernel::push(*f.k, divert_test::v4(true, kAppAddr, 1001, kServerAddr, 53));
  ASSERT_TRUE(f.runUntil([&] { return f.verdictCount() == 4; }));
  EXPECT_EQ(f.k->verdicts[3], DivertVerdict::Pass);
  EXPECT_FALSE(flowOn(1001));
  // A socket that has not ended keeps its flow.
  FakeKernel::push(*f.k, divert_test::v4(true, kAppAddr, 1002, kServerAddr, 53));
  ASSERT_TRUE(f.runUntil([&] { return f.verdictCount() == 5; }));
  EXPECT_EQ(f.k->verdicts[4], DivertVerdict::Divert);
  EXPECT_EQ(forgottenCount(), 2u);
  // The end of an earlier socket on a port, told after a later socket's
  // flow began there: that flow's socket still holds the port, and it stays.
  // (1005's end, told after it, shows when it has been taken.)
  FakeKernel::push(*f.k, divert_test::v4(true, kAppAddr, live.port, kServerAddr, 53));
  FakeKernel::push(*f.k, divert_test::v4(true, kAppAddr, 1005, kServerAddr, 53));
  ASSERT_TRUE(f.runUntil([&] { return f.verdictCount() == 7; }));
  FakeKernel::end(*f.k, {live.port, 0});
  FakeKernel::end(*f.k, {1005, 0});
  ASSERT_TRUE(f.runUntil([&] { return forgottenCount() == 3; }));
  EXPECT_TRUE(flowOn(live.port)) << "the flow of a socket that still holds its port was ended";
  // Its own end does end it.
  ::close(live.fd);
  FakeKernel::end(*f.k, {live.port, 0});
  EXPECT_TRUE(f.runUntil([&] { return forgottenCount() == 4; }));
  f.d->stop();
}

// With the process-lookup worker the loop never looks an owner up itself;
// what waits for it is bounded, and an answer from before a restart is
// dropped unapplied.
TEST(NetfilterDiverter, DecisionsMadeAgainWaitForTheLookupWorker) {
  DiverterFixture f;
  int blocking = 0;
  f.d->setLookup([&blocking](const Endpoint&, const Endpoint&, bool) -> std::optional<ProcessInfo> {
    ++blocking;
    return ProcessInfo{10, "curl", "/usr/bin/curl"};
  });
  std::vector<std::function<void(std::optional<ProcessInfo>)>> asked;
  f.d->udpOwnerLookup = [&asked](const Endpoint&, std::function<void(std::optional<ProcessInfo>)> done) {
    asked.push_back(std::move(done));
  };
  ASSERT_EQ(f.d->start(f.cfg), Error::Ok);
  Endpoint server = Endpoint::fromIp("10.9.0.1", 53, false);
  std::vector<std::optional<DivertFlow>> got;
  auto keep = [&got](std::optional<DivertFlow> flow) { got.push_back(std::move(flow)); };
  size_t n = 0;
  while (n < 1000 && f.d->redecideUdpFlow(Endpoint::fromIp("10.0.0.2", uint16_t(3000 + n), false), server, keep)) ++n;
  EXPECT_EQ(n, NetfilterDiverter::kMaxRedeciding);
  EXPECT_FALSE(f.d->redecideUdpFlow(Endpoint::fromIp("10.0.0.2", 3000, false), server, keep)) << "asked already";
  EXPECT_EQ(blocking, 0);
  EXPECT_TRUE(got.empty());
  asked[0](ProcessInfo{10, "curl", "/usr/bin/curl"});
  ASSERT_EQ(got.size(), 1u);
  ASSERT_TRUE(got[0]);
  EXPECT_TRUE(f.d->lookupUdpFlow(Endpoint::fromIp("10.9.0.1", 3000, false)));
  EXPECT_TRUE(f.d->redecideUdpFlow(Endpoint::fromIp("10.0.0.2", 4000, false), server, keep)) << "room again";
  f.d->stop();
  ASSERT_EQ(f.d->start(f.cfg), Error::Ok);
  // The same flow asked again after the restart, then the answer from before
  // it arrives: ignored, so the fresh wait goes on to its own answer.
  std::vector<std::optional<DivertFlow>> fresh;
  ASSERT_TRUE(f.d->redecideUdpFlow(Endpoint::fromIp("10.0.0.2", 3001, false), server,
                                   [&fresh](std::optional<DivertFlow> flow) { fresh.push_back(std::move(flow)); }));
  asked[1](ProcessInfo{10, "curl", "/usr/bin/curl"});
  EXPECT_EQ(got.size(), 1u);
  EXPECT_TRUE(fresh.empty()) << "the late answer ended the fresh wait";
  EXPECT_FALSE(f.d->lookupUdpFlow(Endpoint::fromIp("10.9.0.1", 3001, false)));
  asked.back()(ProcessInfo{10, "curl", "/usr/bin/curl"});
  ASSERT_EQ(fresh.size(), 1u);
  EXPECT_TRUE(fresh[0]);
  EXPECT_TRUE(f.d->lookupUdpFlow(Endpoint::fromIp("10.9.0.1", 3001, false)));
  f.d.reset();
  asked[2](ProcessInfo{10, "curl", "/usr/bin/curl"});  // the diverter is gone: nothing runs
  EXPECT_EQ(got.size(), 1u);
}

TEST(NetfilterDiverter, QueueOverflowIsLoggedOncePerBurst) {
  DiverterFixture f;
  test::LogCapture logs;
  ASSERT_EQ(f.d->start(f.cfg), Error::Ok);
  const char* line = "[Divert] packet queue overflowed";
  for (int i = 0; i < 3; ++i) {
    {
      std::lock_guard l(f.k->mu);
      f.k->missedNext = 5;
    }
    FakeKernel::push(*f.k, divert_test::v4(false, kAppAddr, uint16_t(2000 + i), kServerAddr, 443));
    ASSERT_TRUE(f.runUntil([&] { return f.verdictCount() == size_t(i + 1); }));
  }
  EXPECT_EQ(f.d->stats().drops, 15u);
  f.d->stop();
  EXPECT_EQ(logs.count(line), 1u);
  // A burst after a restart is reported again.
  ASSERT_EQ(f.d->start(f.cfg), Error::Ok);
  {
    std::lock_guard l(f.k->mu);
    f.k->missedNext = 2;
  }
  FakeKernel::push(*f.k, divert_test::v4(false, kAppAddr, 2100, kServerAddr, 443));
  ASSERT_TRUE(f.runUntil([&] { return f.verdictCount() == 4; }));
  f.d->stop();
  EXPECT_EQ(logs.count(line), 2u);
}

}  // namespace
}  // namespace quor
