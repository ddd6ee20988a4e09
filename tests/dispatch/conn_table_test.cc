#include "dispatch/conn_table.h"

#include <gtest/gtest.h>

namespace quor {
namespace {

ConnTable::Meta meta(std::string policy = "DIRECT") {
  ConnTable::Meta m;
  m.network = "tcp";
  m.policy = std::move(policy);
  m.log = std::make_shared<ConnLog>();
  return m;
}

TEST(ConnTable, IdsCountersAndTotals) {
  ConnTable t(2000);
  EXPECT_EQ(t.latestSeq(), 0u);
  uint64_t a = t.add(meta("DIRECT"), {});
  uint64_t b = t.add(meta("direct"), {});
  EXPECT_EQ(a, 1u);
  t.addUpload(a, 10);
  t.addDownload(b, 7);
  t.addUpload(99, 5);  // unknown id: process totals only
  EXPECT_EQ(t.upTotal(), 15u);
  EXPECT_EQ(t.downTotal(), 7u);
  EXPECT_EQ(t.directTotal(), 10u);
  EXPECT_EQ(t.proxyTotal(), 7u);  // lower-case "direct" is proxied
  t.finish(a);
  EXPECT_EQ(t.latestSeq(), 1u);
  auto rec = t.recent(0, 10);
  ASSERT_EQ(rec.size(), 1u);
  EXPECT_EQ(rec[0].seq, 1u);
  EXPECT_TRUE(rec[0].wentLive);
  EXPECT_EQ(rec[0].entry.upBytes, 10u);
}

TEST(ConnTable, SettersKeepFirstValue) {
  ConnTable t(10);
  uint64_t id = t.add(meta(), {});
  t.setCloseReason(id, "");
  t.setCloseReason(id, "first");
  t.setCloseReason(id, "second");
  t.setRouteInfo(id, "", "1.2.3.4:5", "");
  t.setRouteInfo(id, "9.9.9.9:1", "x", "eth0");
  t.setFirstByteMs(id, 0);
  t.setFirstByteMs(id, 5);
  t.setFirstPayload(id, "tls");
  t.setFirstPayload(id, "http");
  const auto* e = t.find(id);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->meta.remote, "9.9.9.9:1");
  EXPECT_EQ(e->meta.local, "1.2.3.4:5");
  EXPECT_EQ(e->meta.iface, "eth0");
  EXPECT_EQ(e->meta.firstByteMs, 0);
  EXPECT_EQ(e->meta.proto, "tls");
  t.finish(id);
  EXPECT_EQ(t.recent(0, 1)[0].closeReason, "first");
}

TEST(ConnTable, TickFloorsElapsedAtOneSecond) {
  ConnTable t(10);
  uint64_t id = t.add(meta(), {});
  uint64_t base = t.find(id)->lastTickMs;
  t.addUpload(id, 500);
  t.tick(base + 200);
  EXPECT_EQ(t.find(id)->peakUpBps, 500u);
  t.addUpload(id, 3000);
  t.tick(base);  // clock not above lastTickMs still divides by 1000
  EXPECT_EQ(t.find(id)->peakUpBps, 3000u);
}

TEST(ConnTable, FlushDeltasReachSinkExactlyOnce) {
  ConnTable t(10);
  uint64_t upSum = 0, calls = 0;
  t.flushDeltas();  // no sink: nothing
  t.trafficSink = [&](const ConnTable::Meta&, uint64_t up, uint64_t down) {
    upSum += up + down;
    ++calls;
  };
  uint64_t id = t.add(meta(), {});
  t.addUpload(id, 100);
  t.flushDeltas();
  t.flushDeltas();
  EXPECT_EQ(calls, 1u);
  t.addDownload(id, 20);
  t.finish(id);
  EXPECT_EQ(upSum, 120u);
  EXPECT_EQ(calls, 2u);
}

TEST(ConnTable, HistoryRingAndRecentWindow) {
  ConnTable t(2000);
  uint64_t first = t.add(meta(), {});
  t.finish(first);
  for (int i = 0; i < 2000; ++i) t.finish(t.add(meta(), {}));
  EXPECT_FALSE(t.detail(first, 0).has_value());
  auto r = t.recent(0, 50);
  ASSERT_EQ(r.size(), 50u);
  EXPECT_EQ(r[0].seq, 2u);
  EXPECT_EQ(r[49].seq, 51u);
  EXPECT_TRUE(t.recent(3000, 10).empty());
  EXPECT_EQ(t.recent(2000, 10).size(), 1u);
}

TEST(ConnTable, FailedEntriesAndDetail) {
  ConnTable t(10);
  ConnTable::Meta m = meta();
  m.startMs = 1000;
  m.dialMs = 5;
  uint64_t id = t.addFailed(std::move(m), "reject");
  auto d = t.detail(id, 5000);
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->activeMs, -1);
  EXPECT_EQ(d->connectMs, 5);
  EXPECT_EQ(t.recent(0, 1)[0].closeReason, "reject");
  EXPECT_FALSE(t.recent(0, 1)[0].wentLive);
  ConnTable::Meta live = meta();
  live.startMs = 1000;
  live.dialMs = 10;
  uint64_t lid = t.add(std::move(live), {});
  EXPECT_EQ(t.detail(lid, 1500)->activeMs, 490);
}

TEST(ConnTable, CloseHooksAndCloseAll) {
  ConnTable t(10);
  int closed = 0;
  uint64_t a = 0;
  a = t.add(meta(), [&] { ++closed; t.finish(a); });
  uint64_t b = 0;
  b = t.add(meta(), [&] { ++closed; t.finish(b); });
  t.add(meta(), {});  // no hook: cannot be closed by id
  int hook = t.addCloseAllHook([&] { return uint64_t{3}; });
  EXPECT_TRUE(t.closeById(a));
  EXPECT_FALSE(t.closeById(a));
  EXPECT_EQ(t.closeAll(), 1u + 3u);
  EXPECT_EQ(closed, 2);
  t.removeCloseAllHook(hook);
  EXPECT_EQ(t.closeAll(), 0u);
  t.finish(12345);  // unknown id: nothing
}

TEST(ConnLog, CutsLongNotesOnUtf8BoundaryAndKeepsSetupNotes) {
  ConnLog log;
  log.add("Connection", std::string(300, 'a'));
  EXPECT_EQ(log.notes()[0].msg, std::string(240, 'a') + "...");
  std::string s(239, 'b');
  s += "\xE4\xB8\xAD";  // three-byte character spanning byte 240
  s += "tail";
  log.add("Connection", s);
  EXPECT_EQ(log.notes()[1].msg, std::string(239, 'b') + "...");
  ConnLog l2;
  for (int i = 1; i <= 33; ++i) l2.add("Connection", std::to_string(i));
  ASSERT_EQ(l2.notes().size(), 32u);
  EXPECT_EQ(l2.omitted(), 1u);
  EXPECT_EQ(l2.notes()[15].msg, "16");
  EXPECT_EQ(l2.notes()[16].msg, "18");
  EXPECT_EQ(l2.notes()[31].msg, "33");
}

TEST(ConnLog, InboundProtocolLabelIsTakenOnce) {
  setInboundProtocol("SOCKS5");
  EXPECT_EQ(takeInboundProtocol(), "SOCKS5");
  EXPECT_EQ(takeInboundProtocol(), "");
}

}  // namespace
}  // namespace quor
