#include "app/periodic_saves.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/app_test_util.h"
#include "dispatch/conn_table.h"
#include "dispatch/traffic_stats.h"

namespace quor::app {
namespace {

using quor::test::messages;
using quor::test::TempDir;
using ::testing::ElementsAre;

TEST(PeriodicSaves, SelectionsAndProfilesRoundTripForTheSameProfileOnly) {
  TempDir dir;
  FileStateStore store(dir.path());
  GroupStateSnapshot snap;
  snap.selections = {{"Proxy", "hk"}, {"Auto", ""}, {"Proxy", "jp"}};
  snap.smartProfiles = {{"Smart", {{"hk", "line-hk"}}}, {"Idle", {}}};
  ASSERT_TRUE(saveSelections(snap, store, stateCacheId("a.conf")));

  StateTables mine = loadStateTables(store, stateCacheId("a.conf"));
  EXPECT_EQ(mine.names(), (std::vector<std::string>{"select", "smart:Smart"}));
  EXPECT_EQ(*mine.find("select"), (StateTables::Table{{"Proxy", "hk"}}));  // first entry of a name wins
  auto profiles = smartProfilesOf(mine);
  ASSERT_EQ(profiles.size(), 1u);
  EXPECT_EQ(profiles["Smart"].at("hk"), "line-hk");

  EXPECT_TRUE(loadStateTables(store, stateCacheId("b.conf")).names().empty());
}

TEST(PeriodicSaves, NothingToSaveStillWritesAnEmptySelectTable) {
  TempDir dir;
  FileStateStore store(dir.path());
  ASSERT_TRUE(saveSelections({}, store, "id"));
  StateTables t = loadStateTables(store, "id");
  ASSERT_NE(t.find("select"), nullptr);
  EXPECT_TRUE(t.find("select")->empty());
}

TEST(PeriodicSaves, FailedSelectionSaveWarns) {
  TempDir dir;
  FileStateStore store(dir.path() + "/missing");
  ConfigDiagnostics diag;
  EXPECT_FALSE(saveSelections({}, store, "id"));
  EXPECT_EQ(messages(diag).back(),
            "[state] selection / smart profile could not be saved to disk (will revert to defaults on next start)");
}

TEST(PeriodicSaves, FailedTrafficSaveKeepsTheChangedFlagForTheNextRun) {
  TempDir dir;
  FileStateStore store(dir.path());
  TrafficStats stats(300);
  ConnTable conns(10);
  stats.record(0, "DIRECT", 100, 200, 1'700'000'000'000);
  ASSERT_TRUE(stats.dirty());

  std::filesystem::create_directory(dir.file("traffic.json.tmp"));  // the write cannot start
  {
    ConfigDiagnostics diag;
    EXPECT_FALSE(saveTrafficStats(&conns, stats, store));
    EXPECT_EQ(messages(diag).back(), "traffic stats failed to save to disk");
  }
  EXPECT_TRUE(stats.dirty());
  std::filesystem::remove(dir.file("traffic.json.tmp"));

  ASSERT_TRUE(saveTrafficStats(&conns, stats, store));
  EXPECT_FALSE(stats.dirty());
  TrafficStats back(300);
  restoreTrafficStats(back, store);
  EXPECT_EQ(back.save(), stats.save());
}

TEST(PeriodicSaves, UnchangedTrafficIsNotRewritten) {
  TempDir dir;
  FileStateStore store(dir.path());
  TrafficStats stats(300);
  ASSERT_TRUE(saveTrafficStats(nullptr, stats, store));
  EXPECT_FALSE(std::filesystem::exists(dir.file("traffic.json")));
}

TEST(PeriodicSaves, UnrecognisedTrafficFileStartsFromZero) {
  TempDir dir;
  FileStateStore store(dir.path());
  quor::test::writeAll(dir.file("traffic.json"), "not json");
  TrafficStats stats(300);
  ConfigDiagnostics diag;
  restoreTrafficStats(stats, store);
  EXPECT_THAT(messages(diag), ElementsAre("traffic stats file format not recognized, discarding (starting from zero)"));
}

}  // namespace
}  // namespace quor::app
