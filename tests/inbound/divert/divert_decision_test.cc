#include "inbound/divert/divert_decision.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "core/config_diagnostics.h"
#include "inbound/divert/divert_packets.h"

namespace quor {
namespace {

using divert_test::v4;
using divert_test::v6;
using V = DivertVerdict;

const uint8_t kApp[] = {10, 0, 0, 2}, kServer[] = {10, 9, 0, 1}, kLoop[] = {127, 0, 0, 1};

// Owners by source port, and how often each port was looked up.
struct Owners {
  std::map<uint16_t, ProcessInfo> byPort;
  std::map<uint16_t, int> lookups;
  DivertDecider::Lookup fn() {
    return [this](const Endpoint& local, const Endpoint&, bool) -> std::optional<ProcessInfo> {
      ++lookups[local.port];
      auto it = byPort.find(local.port);
      if (it == byPort.end()) return std::nullopt;
      return it->second;
    };
  }
};

struct Fixture {
  DivertConfig cfg;
  ProcessRuleStore rules;
  FlowTable tcp, udp;
  DivertCounters counters;
  Owners owners;
  std::unique_ptr<DivertDecider> d;
  ConfigDiagnostics quiet;
  explicit Fixture(size_t capacity = FlowTable::kFlowTableCapacity) : tcp(capacity), udp(capacity) {
    cfg.selfPid = 99;
    owners.byPort[1001] = {10, "curl", "/usr/bin/curl"};
    owners.byPort[1002] = {11, "wget", "/usr/bin/wget"};
    owners.byPort[1003] = {12, "python3", "/usr/bin/python3.11"};
    owners.byPort[1004] = {99, "quor_cli", "/opt/quor_cli"};
    owners.byPort[1005] = {13, "curl", "/opt/other/curl"};
    rules.update({{ProcessMatchKind::Name, "curl"}, {ProcessMatchKind::Name, "quor_cli"},
                  {ProcessMatchKind::Path, "/usr/bin/python3.11"}},
                 {{ProcessMatchKind::PathWildcard, "/opt/other/*"}}, true);
    d = std::make_unique<DivertDecider>(cfg, rules, tcp, udp, counters, owners.fn());
  }
  V tcpSyn(uint16_t port, uint8_t flags = 0x02) {
    auto p = v4(false, kApp, port, kServer, 80, flags);
    return d->decide(p.data(), p.size(), now);
  }
  V udpOut(uint16_t port) {
    auto p = v4(true, kApp, port, kServer, 53);
    return d->decide(p.data(), p.size(), now);
  }
  uint64_t now = 1000;
};

// A datagram whose socket closed before its owner was looked up (a sender
// that closes at once, as logger and bash's /dev/udp do): the queue still
// names the socket's user, and only where a chosen program runs, or ran a
// moment ago, as that user may it be that program's and is dropped.
TEST(DivertDecision, OwnerNotFoundPassesUnlessAChosenProgramRunsAsItsUser) {
  Fixture f;
  std::map<uint32_t, std::vector<ProcessInfo>> running = {
      {1000, {{20, "bash", "/usr/bin/bash"}, {21, "logger", "/usr/bin/logger"}}},
      {1001, {{22, "bash", "/usr/bin/bash"}, {23, "curl", "/usr/bin/curl"}}},
  };
  int walks = 0;
  f.d->setProgramsOfUser([&](uint32_t uid) {
    ++walks;
    return running[uid];
  });
  auto gone = v4(true, kApp, 1999, kServer, 53);
  auto gone6 = v6(true, 0x20, 1999);
  auto decideAs = [&](const std::vector<uint8_t>& p, uint32_t uid, uint64_t at) {
    return f.d->decide(p.data(), p.size(), at, PacketSender{true, true, uid});
  };
  struct Case {
    uint32_t uid;
    V want;
    const char* why;
  } cases[] = {
      {1000, V::Pass, "no chosen program runs as the user"},
      {1001, V::Drop, "curl (chosen) runs as the user"},
      {1002, V::Pass, "nothing runs as the user"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decideAs(gone, c.uid, f.now), c.want) << c.why;
    EXPECT_EQ(decideAs(gone6, c.uid, f.now), c.want) << c.why << " (IPv6)";
  }
  EXPECT_EQ(f.counters.ownerUnknown.load(), 2u) << "only drops are counted";
  // One walk per user for a whole batch of such packets.
  f.d->prepare({}, f.now);
  walks = 0;
  for (int i = 0; i < 50; ++i) EXPECT_EQ(decideAs(gone, 1000, f.now), V::Pass);
  EXPECT_EQ(walks, 1);
  f.d->endBatch();

  // A chosen program that diverted a flow as user 1000, ran on for almost
  // the whole window and has ended since. Its user's closed sockets are
  // dropped without a walk for a moment; once a walk finds it gone, those
  // queued before that walk still are, however late they are decided (the
  // decisions lag behind its end), and those queued after it pass.
  auto chosen = v4(true, kApp, 1001, kServer, 53);
  const uint64_t window = DivertDecider::kChosenUserMs, t = f.now, found = t + window + 50;
  auto queuedAs = [&](uint32_t uid, uint64_t after, uint64_t at) {
    return f.d->decide(gone.data(), gone.size(), at, PacketSender{true, true, uid, true, after});
  };
  EXPECT_EQ(decideAs(chosen, 1000, t), V::Divert);
  walks = 0;
  EXPECT_EQ(queuedAs(1000, t, t + 1), V::Drop);
  EXPECT_EQ(walks, 0) << "no walk within the window";
  struct Late {
    uint64_t after, at;
    V want;
    const char* why;
  } late[] = {
      {t + window - 1, found, V::Drop, "decided by the walk that found it gone, queued while it ran"},
      {t + window, t + 5 * window, V::Drop, "queued before that walk, decided long after"},
      {found, t + 5 * window, V::Drop, "queued in the walk's own millisecond"},
      {found + 1, t + 5 * window, V::Pass, "queued after the walk: no chosen program ran then"},
  };
  for (const auto& c : late) EXPECT_EQ(queuedAs(1000, c.after, c.at), c.want) << c.why;
  // A packet without a stamp: dropped while decided within a window of the
  // walk that found it gone.
  EXPECT_EQ(decideAs(gone, 1000, found + window - 1), V::Drop);
  EXPECT_EQ(decideAs(gone, 1000, found + window), V::Pass);
  // The socket on the port is another user's (a chosen program's new one
  // took the port since): the packet's own socket is gone, and it passes.
  f.owners.byPort[1001].socket = 77;
  f.owners.byPort[1001].uid = 0;
  f.udp.clear();
  EXPECT_EQ(decideAs(chosen, 65534, found + window + 1), V::Pass);
  EXPECT_EQ(decideAs(chosen, 0, found + window + 2), V::Divert);
  // A user the queue does not name: every such packet is dropped.
  EXPECT_EQ(f.d->decide(gone.data(), gone.size(), f.now), V::Drop);
}

// A holder that is ending (its image can no longer be read while it still
// closes its sockets, as a program with thousands of them does) is no
// program that no rule names: its packet is judged by its user, like one
// whose socket is gone.
TEST(DivertDecision, AnEndingHolderIsJudgedByItsUser) {
  Fixture f;
  f.owners.byPort[1006] = {30, "", "", 555, 1001};
  f.owners.byPort[1007] = {31, "", "", 556, 1000};
  f.d->setProgramsOfUser([](uint32_t uid) {
    return uid == 1001 ? std::vector<ProcessInfo>{{23, "curl", "/usr/bin/curl"}} : std::vector<ProcessInfo>{};
  });
  auto mine = v4(true, kApp, 1006, kServer, 53), other = v4(true, kApp, 1007, kServer, 53);
  EXPECT_EQ(f.d->decide(mine.data(), mine.size(), f.now, PacketSender{true, true, 1001}), V::Drop)
      << "a chosen program runs as its user";
  EXPECT_EQ(f.d->decide(other.data(), other.size(), f.now, PacketSender{true, true, 1000}), V::Pass);
}

TEST(DivertDecision, ChoosesByIncludeExcludeNamePathAndSelf) {
  Fixture f;
  struct Case {
    uint16_t port;
    V want;
    const char* why;
  } cases[] = {
      {1001, V::Divert, "included by name"},
      {1002, V::Skip, "not included"},
      {1003, V::Divert, "included by path"},
      {1004, V::Skip, "our own process"},
      {1005, V::Skip, "exclude beats include"},
      {1999, V::Drop, "owner unknown: its socket may have been a chosen program's"},
  };
  for (const auto& c : cases) EXPECT_EQ(f.tcpSyn(c.port), c.want) << c.why;
  auto flow = f.tcp.find(0x0A090001, 1001, f.now);
  ASSERT_TRUE(flow);
  EXPECT_EQ(flow->process.name, "curl");
  EXPECT_EQ(flow->originalDestination, Endpoint::fromIp("10.9.0.1", 80, false));
  EXPECT_EQ(flow->originalSource, Endpoint::fromIp("10.0.0.2", 1001, false));
  EXPECT_EQ(f.counters.flows.load(), 2u);
  EXPECT_EQ(f.counters.ownerUnknown.load(), 1u);
}

// A program's datagram whose socket closed before its owner was looked up
// may be a chosen program's: dropped and counted, never let out. The
// kernel's own packets, and any packet while no program can be chosen, pass.
TEST(DivertDecision, OwnerNotFoundIsDroppedOnlyForAProgramsPacket) {
  Fixture f;
  ConfigDiagnostics diag;
  auto udp = v4(true, kApp, 1999, kServer, 53);
  auto udp6 = v6(true, 0x20, 1999);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(f.d->decide(udp.data(), udp.size(), f.now + i), V::Drop);
  EXPECT_EQ(f.d->decide(udp6.data(), udp6.size(), f.now), V::Drop);
  EXPECT_EQ(f.counters.ownerUnknown.load(), 21u);
  EXPECT_EQ(f.udp.size(), 0u);
  EXPECT_EQ(f.d->decide(udp.data(), udp.size(), f.now, PacketSender{false}), V::Pass);
  EXPECT_EQ(f.d->decide(udp6.data(), udp6.size(), f.now, PacketSender{false}), V::Pass);
  size_t lines = 0;
  for (const auto& e : diag.entries)
    lines += e.message.find("[Divert] new UDP flow 10.0.0.2:1999 → 10.9.0.1:53 dropped: its owner could not be "
                            "found") == 0;
  EXPECT_EQ(lines, 1u) << "one line for a burst, not one per flow";
  // A live socket whose holder cannot be seen (another container's): no
  // rule names it, and it is not dropped.
  f.owners.byPort[1006] = {0, "", ""};
  f.rules.update({{ProcessMatchKind::NameRegex, ".*"}}, {}, false);
  EXPECT_EQ(f.udpOut(1006), V::Pass);
  EXPECT_EQ(f.tcpSyn(1006), V::Skip);
  EXPECT_EQ(f.counters.ownerUnknown.load(), 21u);
  f.rules.clear();
  EXPECT_EQ(f.d->decide(udp.data(), udp.size(), f.now), V::Pass);
  EXPECT_EQ(f.tcpSyn(1999), V::Skip);
  EXPECT_EQ(f.counters.ownerUnknown.load(), 21u);
}

TEST(DivertDecision, OnlyNewFlowsAndNeverLoopback) {
  Fixture f;
  EXPECT_EQ(f.tcpSyn(1001, 0x12), V::Pass);  // SYN+ACK
  EXPECT_EQ(f.tcpSyn(1001, 0x10), V::Pass);  // a flow that began before diversion
  auto lo = v4(false, kApp, 1001, kLoop, 80);
  EXPECT_EQ(f.d->decide(lo.data(), lo.size(), f.now), V::Pass);
  auto fromLo = v4(true, kLoop, 1001, kServer, 53);
  EXPECT_EQ(f.d->decide(fromLo.data(), fromLo.size(), f.now), V::Pass);
  uint8_t junk[10] = {0x45};
  EXPECT_EQ(f.d->decide(junk, sizeof junk, f.now), V::Pass);
  EXPECT_TRUE(f.owners.lookups.empty());
  // A repeated SYN of a taken flow stays taken without a second look-up.
  EXPECT_EQ(f.tcpSyn(1001), V::Divert);
  EXPECT_EQ(f.tcpSyn(1001), V::Divert);
  EXPECT_EQ(f.owners.lookups[1001], 1);
}

// A new UDP flow is decided by its own socket's owner every time, so a port
// that a program that is not chosen used and let go carries no decision to
// the chosen program whose socket takes it next.
TEST(DivertDecision, UdpFlowsAreDecidedByTheirOwnOwnerAndRuleSwitch) {
  Fixture f;
  EXPECT_EQ(f.udpOut(1002), V::Pass);  // wget: not chosen
  f.owners.byPort[1002] = {10, "curl", "/usr/bin/curl"};
  f.now += 1;
  EXPECT_EQ(f.udpOut(1002), V::Divert);
  EXPECT_EQ(f.owners.lookups[1002], 2);
  f.udp.clear();
  f.owners.byPort[1002] = {11, "wget", "/usr/bin/wget"};
  EXPECT_EQ(f.udpOut(1002), V::Pass);
  // A rules change applies to the next flow.
  f.rules.update({{ProcessMatchKind::Name, "wget"}}, {}, false);
  EXPECT_EQ(f.udpOut(1002), V::Divert);
  EXPECT_EQ(f.owners.lookups[1002], 4);
  // Known flow: further datagrams need no look-up.
  EXPECT_EQ(f.udpOut(1002), V::Divert);
  EXPECT_EQ(f.owners.lookups[1002], 4);
  // An existing diverted flow stays diverted after its program is dropped from the rules.
  f.rules.remove({{ProcessMatchKind::Name, "wget"}}, {});
  EXPECT_EQ(f.udpOut(1002), V::Divert);
  // UDP off: never asked.
  Fixture g;
  g.cfg.udp = false;
  g.d = std::make_unique<DivertDecider>(g.cfg, g.rules, g.tcp, g.udp, g.counters, g.owners.fn());
  EXPECT_EQ(g.udpOut(1001), V::Pass);
  EXPECT_TRUE(g.owners.lookups.empty());
}

// A chosen program's new flow at a full table is still diverted: the least
// recently used flow makes room, and a program that keeps opening flows is
// told of once, not once per flow.
TEST(DivertDecision, FullTableForgetsTheLeastRecentlyUsedFlow) {
  Fixture f(2);
  ConfigDiagnostics diag;
  EXPECT_EQ(f.udpOut(1001), V::Divert);
  EXPECT_EQ(f.udpOut(1003), V::Divert);
  f.now += 1;
  EXPECT_EQ(f.udpOut(1001), V::Divert);  // 1003 is now the least recently used
  for (uint16_t port = 2000; port < 2050; ++port) {
    f.owners.byPort[port] = {10, "curl", "/usr/bin/curl"};
    EXPECT_EQ(f.tcpSyn(port), V::Divert);
  }
  EXPECT_EQ(f.udpOut(2000), V::Divert);
  EXPECT_TRUE(f.udp.touch(0x0A090001, 1001, f.now));
  EXPECT_FALSE(f.udp.touch(0x0A090001, 1003, f.now));
  EXPECT_EQ(f.tcp.size(), 2u);
  EXPECT_TRUE(f.tcp.touch(0x0A090001, 2049, f.now));
  EXPECT_EQ(f.counters.evicted.load(), 49u);
  size_t full = 0;
  std::string last;
  for (const auto& e : diag.entries) {
    if (e.message.find("flow table full") == std::string::npos) continue;
    ++full;
    last = e.message;
  }
  EXPECT_EQ(full, 2u);  // one for TCP, one for UDP
  EXPECT_EQ(last.rfind("[Divert] flow table full (4096): made room for a new UDP flow by forgetting the least "
                       "recently used one",
                       0),
            0u)
      << last;
}

// A batch asks for the owners of its new flows once, each flow once, and
// not for packets whose flows are known or never diverted;
// the verdicts then use those answers and look nothing up one by one.
TEST(DivertDecision, ABatchLooksItsNewFlowsUpTogether) {
  Fixture f;
  std::vector<std::vector<DivertDecider::OwnerQuery>> calls;
  f.d->setLookupMany([&](const std::vector<DivertDecider::OwnerQuery>& queries) {
    calls.push_back(queries);
    std::vector<std::optional<ProcessInfo>> out;
    for (const auto& q : queries) {
      auto it = f.owners.byPort.find(q.local.port);
      out.push_back(it == f.owners.byPort.end() ? std::nullopt : std::optional<ProcessInfo>(it->second));
    }
    return out;
  });
  ASSERT_EQ(f.udpOut(1001), V::Divert);  // known before the batch
  f.owners.lookups.clear();
  std::vector<std::vector<uint8_t>> bytes = {
      v4(true, kApp, 1001, kServer, 53),           // known flow
      v4(false, kApp, 1003, kServer, 80, 0x02),    // new TCP, chosen
      v4(true, kApp, 1002, kServer, 53),           // new UDP, not chosen
      v4(true, kApp, 1002, kServer, 53),           // the same flow again
      v4(false, kApp, 1003, kServer, 80, 0x12),    // SYN-ACK: no decision
      v4(true, kLoop, 1005, kLoop, 53),            // loopback
      v4(true, kApp, 1005, kServer, 53),           // new UDP, excluded
  };
  std::vector<DivertDecider::Packet> packets;
  for (const auto& b : bytes) packets.push_back({b.data(), b.size()});
  f.d->prepare(packets, f.now);
  ASSERT_EQ(calls.size(), 1u);
  std::vector<std::pair<uint16_t, bool>> asked;
  for (const auto& q : calls[0]) asked.emplace_back(q.local.port, q.udp);
  EXPECT_EQ(asked, (std::vector<std::pair<uint16_t, bool>>{{1003, false}, {1002, true}, {1005, true}}));
  std::vector<V> verdicts;
  for (const auto& p : packets) verdicts.push_back(f.d->decide(p.bytes, p.length, f.now));
  f.d->endBatch();
  EXPECT_EQ(verdicts, (std::vector<V>{V::Divert, V::Divert, V::Pass, V::Pass, V::Pass, V::Pass, V::Pass}));
  EXPECT_TRUE(f.owners.lookups.empty()) << "a verdict in the batch looked its owner up alone";
  // After the batch, a new flow is looked up on its own again.
  EXPECT_EQ(f.tcpSyn(1001), V::Divert);
  EXPECT_EQ(f.owners.lookups[1001], 1);
}

TEST(DivertDecision, Ipv6OfChosenProgramsIsRefused) {
  Fixture f;
  auto syn = v6(false, 0x20, 1001);
  EXPECT_EQ(f.d->decide(syn.data(), syn.size(), f.now), V::Reset);
  EXPECT_EQ(f.d->decide(syn.data(), syn.size(), f.now + 100), V::Reset);  // retransmit
  auto other = v6(false, 0x20, 1002);
  EXPECT_EQ(f.d->decide(other.data(), other.size(), f.now), V::Pass);
  auto ula = v6(false, 0xfd, 1001);  // outside 2000::/3
  EXPECT_EQ(f.d->decide(ula.data(), ula.size(), f.now), V::Pass);
  auto synAck = v6(false, 0x20, 1001, 0x12);
  EXPECT_EQ(f.d->decide(synAck.data(), synAck.size(), f.now), V::Pass);
  auto udp = v6(true, 0x20, 1001);
  EXPECT_EQ(f.d->decide(udp.data(), udp.size(), f.now), V::Drop);
  EXPECT_EQ(f.d->decide(udp.data(), udp.size(), f.now + 1), V::Drop);
  EXPECT_EQ(f.owners.lookups[1001], 3);  // two SYNs, one UDP decision cached
  EXPECT_EQ(f.counters.ipv6Refused.load(), 4u);
  // A pass is not kept: the port's next socket, a chosen program's, is refused.
  auto wgetUdp = v6(true, 0x20, 1002);
  EXPECT_EQ(f.d->decide(wgetUdp.data(), wgetUdp.size(), f.now), V::Pass);
  f.owners.byPort[1002] = {10, "curl", "/usr/bin/curl"};
  EXPECT_EQ(f.d->decide(wgetUdp.data(), wgetUdp.size(), f.now + 1), V::Drop);

  Fixture off;
  off.cfg.ipv6Block = false;
  off.d = std::make_unique<DivertDecider>(off.cfg, off.rules, off.tcp, off.udp, off.counters, off.owners.fn());
  EXPECT_EQ(off.d->decide(syn.data(), syn.size(), off.now), V::Pass);
}

}  // namespace
}  // namespace quor
