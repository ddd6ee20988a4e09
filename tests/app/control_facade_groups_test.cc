#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "app/control_facade_impl.h"
#include "core/event_loop.h"
#include "outbound/groups/smart_outbound.h"
#include "outbound/groups/subnet_outbound.h"
#include "outbound/outbound_index.h"

namespace quor::app {
namespace {

// A member whose latency probe waits until the test answers it, so the
// tests can count how many member tests run at once.
struct Probes {
  std::deque<std::function<void(int)>> waiting;
  size_t maxWaiting = 0;
};

class ProbedOutbound final : public Outbound {
 public:
  ProbedOutbound(std::string name, Probes& probes) : name_(std::move(name)), probes_(probes) {}
  void dial(const Endpoint&, Completion done) override { done(Result<StreamPtr>(Error::Io)); }
  std::string_view name() const override { return name_; }
  bool probe(uint32_t, bool, std::function<void(int)> done) override {
    probes_.waiting.push_back(std::move(done));
    probes_.maxWaiting = std::max(probes_.maxWaiting, probes_.waiting.size());
    return true;
  }

 private:
  std::string name_;
  Probes& probes_;
};

struct Rig {
  explicit Rig(size_t members) : loop(createEventLoop()) {
    facade.loop = loop.get();
    for (size_t i = 0; i < members; ++i) {
      names.push_back("m" + std::to_string(i));
      outs.push_back(std::make_unique<ProbedOutbound>(names.back(), probes));
      index[names.back()] = outs.back().get();
      facade.addOutbound(outs.back().get());
    }
  }
  // Answers the oldest waiting probe: member i fails when fail(i).
  void answerAll(const std::function<int(size_t)>& delayOf) {
    size_t n = 0;
    while (!probes.waiting.empty()) {
      auto cb = std::move(probes.waiting.front());
      probes.waiting.pop_front();
      cb(delayOf(n++));
    }
  }
  std::unique_ptr<EventLoop> loop;
  AppControlFacade facade;
  Probes probes;
  std::vector<std::string> names;
  std::vector<std::unique_ptr<ProbedOutbound>> outs;
  OutboundIndex index;
};

struct Outcome {
  int doneCalls = 0;
  AppControlFacade::GroupDelays list;
  bool cancelled = false;
  std::vector<std::string> progress;
};

TEST(ControlFacadeGroups, SmartAndSubnetGroupTestsAreBoundedInFlightAndEndOnceInMemberOrder) {
  for (bool smartKind : {true, false}) {
    SCOPED_TRACE(smartKind ? "smart" : "subnet");
    Rig rig(40);
    std::unique_ptr<Outbound> group;
    if (smartKind) {
      auto s = std::make_unique<SmartOutbound>("G", rig.names);
      s->buildMembers(rig.index);
      group = std::move(s);
    } else {
      std::vector<SubnetOutbound::Branch> branches;
      for (size_t i = 1; i < rig.names.size(); ++i) branches.push_back({NetCondition{}, rig.names[i]});
      auto s = std::make_unique<SubnetOutbound>("G", rig.names[0], std::move(branches), nullptr);
      s->resolveBranches(rig.index);
      group = std::move(s);
    }
    rig.facade.addOutbound(group.get());
    Outcome out;
    ASSERT_TRUE(rig.facade.testGroupDelays(
        "G", "", 0,
        [&out](AppControlFacade::GroupDelays list, bool cancelled) {
          ++out.doneCalls;
          out.list = std::move(list);
          out.cancelled = cancelled;
        },
        [&out](const std::string& m, int32_t) { out.progress.push_back(m); }));
    EXPECT_EQ(rig.probes.waiting.size(), AppControlFacade::kMaxGroupTestsInFlight);
    // Members 0..39 answer in start order; every seventh fails.
    rig.answerAll([](size_t n) { return n % 7 == 3 ? -1 : static_cast<int>(10 + n); });
    EXPECT_LE(rig.probes.maxWaiting, AppControlFacade::kMaxGroupTestsInFlight);
    ASSERT_EQ(out.doneCalls, 1);
    EXPECT_FALSE(out.cancelled);
    EXPECT_EQ(out.progress.size(), 40u);
    ASSERT_EQ(out.list.size(), 40u);
    for (size_t i = 0; i < 40; ++i) {
      EXPECT_EQ(out.list[i].first, rig.names[i]);
      EXPECT_EQ(out.list[i].second, i % 7 == 3 ? -1 : static_cast<int>(10 + i));
    }
    // A failed member is remembered as 0, never as a negative delay.
    EXPECT_EQ(rig.facade.delayCache.at("m3").delayMs, 0);
    EXPECT_EQ(rig.facade.delayCache.at("m4").delayMs, 14);
    EXPECT_TRUE(rig.facade.groupDelayJobs.empty());
  }
}

// A reload replaces members (and the reclaim frees the old ones) while their
// tests still wait in the queue: the queued tests find the new members.
TEST(ControlFacadeGroups, QueuedSmartMemberTestsReachTheMembersAReloadPutInPlace) {
  const size_t n = AppControlFacade::kMaxGroupTestsInFlight + 4;
  Rig rig(n);
  SmartOutbound smart("G", rig.names);
  smart.buildMembers(rig.index);
  rig.facade.addOutbound(&smart);
  Outcome out;
  ASSERT_TRUE(rig.facade.testGroupDelays(
      "G", "", 0,
      [&out](AppControlFacade::GroupDelays list, bool) {
        ++out.doneCalls;
        out.list = std::move(list);
      },
      nullptr));
  ASSERT_EQ(rig.probes.waiting.size(), AppControlFacade::kMaxGroupTestsInFlight);

  Probes fresh;
  rig.facade.clearOutbounds();
  for (size_t i = 0; i < n; ++i) {
    if (i >= AppControlFacade::kMaxGroupTestsInFlight) {
      rig.outs[i] = std::make_unique<ProbedOutbound>(rig.names[i], fresh);  // the old one is freed here
      rig.index[rig.names[i]] = rig.outs[i].get();
    }
    rig.facade.addOutbound(rig.outs[i].get());
  }
  rig.facade.addOutbound(&smart);
  smart.rebuildMembers(rig.index);

  rig.answerAll([](size_t) { return 10; });
  EXPECT_EQ(fresh.waiting.size(), 4u);
  while (!fresh.waiting.empty()) {
    auto cb = std::move(fresh.waiting.front());
    fresh.waiting.pop_front();
    cb(30);
  }
  ASSERT_EQ(out.doneCalls, 1);
  ASSERT_EQ(out.list.size(), n);
  EXPECT_EQ(out.list.back(), (std::pair<std::string, int32_t>{rig.names.back(), 30}));
  EXPECT_EQ(out.list.front(), (std::pair<std::string, int32_t>{"m0", 10}));
}

TEST(ControlFacadeGroups, CancelEndsWithTheResultsSoFarAndLaterAnswersChangeNothing) {
  Rig rig(5);
  SmartOutbound smart("S", rig.names);
  smart.buildMembers(rig.index);
  rig.facade.addOutbound(&smart);
  Outcome out;
  ASSERT_TRUE(rig.facade.testGroupDelays(
      "S", "", 0,
      [&out](AppControlFacade::GroupDelays list, bool cancelled) {
        ++out.doneCalls;
        out.list = std::move(list);
        out.cancelled = cancelled;
      },
      [&out](const std::string& m, int32_t) { out.progress.push_back(m); }));
  for (int i = 0; i < 2; ++i) {
    auto cb = std::move(rig.probes.waiting.front());
    rig.probes.waiting.pop_front();
    cb(20 + i);
  }
  EXPECT_TRUE(rig.facade.cancelGroupDelay("S"));
  EXPECT_FALSE(rig.facade.cancelGroupDelay("S"));
  ASSERT_EQ(out.doneCalls, 1);
  EXPECT_TRUE(out.cancelled);
  EXPECT_EQ(out.list, (AppControlFacade::GroupDelays{{"m0", 20}, {"m1", 21}}));
  rig.answerAll([](size_t) { return 50; });
  EXPECT_EQ(out.doneCalls, 1);
  EXPECT_EQ(out.progress.size(), 2u);
  // The late answers still land in the cache.
  EXPECT_EQ(rig.facade.delayCache.at("m4").delayMs, 50);
}

TEST(ControlFacadeGroups, PlainProxiesAndUnknownNamesAreNoGroupAndEmptyGroupsEndAtOnce) {
  Rig rig(1);
  int calls = 0;
  auto done = [&calls](AppControlFacade::GroupDelays, bool) { ++calls; };
  EXPECT_FALSE(rig.facade.testGroupDelays("m0", "", 0, done, nullptr));
  EXPECT_FALSE(rig.facade.testGroupDelays("nope", "", 0, done, nullptr));
  EXPECT_EQ(calls, 0);
  SubnetOutbound empty("E", "missing", {}, nullptr);
  empty.resolveBranches(rig.index);
  rig.facade.addOutbound(&empty);
  AppControlFacade::GroupDelays got{{"x", 1}};
  EXPECT_TRUE(rig.facade.testGroupDelays(
      "E", "", 0,
      [&](AppControlFacade::GroupDelays list, bool) {
        ++calls;
        got = std::move(list);
      },
      nullptr));
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(got.empty());
  // Groups show as groups with their members.
  for (const auto& p : rig.facade.listProxies()) {
    if (p.name == "E") {
      EXPECT_TRUE(p.isGroup);
      EXPECT_EQ(p.type, "Subnet");
    }
  }
}

TEST(ControlFacadeGroups, SmartStatisticsAreSortedByScoreWithAges) {
  Rig rig(3);
  SmartOutbound smart("S", rig.names);
  smart.buildMembers(rig.index);
  rig.facade.addOutbound(&smart);
  smart.mutableStates()[0] = {.ewma = 300, .lastSuccess = 1, .attempts = 1};
  smart.mutableStates()[2] = {.ewma = 50, .lastSuccess = 1, .attempts = 1};
  std::vector<AppControlFacade::SmartMemberStat> stats;
  uint64_t sticky = 99;
  ASSERT_TRUE(rig.facade.smartGroupStats("S", stats, sticky));
  EXPECT_EQ(sticky, 0u);
  ASSERT_EQ(stats.size(), 3u);
  for (size_t i = 1; i < stats.size(); ++i) EXPECT_LE(stats[i - 1].score, stats[i].score);
  for (const auto& s : stats) {
    if (s.name == "m1") {
      EXPECT_EQ(s.lastOkAgoMs, -1);
    } else {
      EXPECT_GT(s.lastOkAgoMs, 0);
    }
    EXPECT_EQ(s.lastFailAgoMs, -1);
  }
  EXPECT_FALSE(rig.facade.smartGroupStats("m0", stats, sticky));
}

}  // namespace
}  // namespace quor::app
