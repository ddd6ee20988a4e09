#include "app/state_store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "app/app_test_util.h"
#include "core/log.h"

namespace quor::app {
namespace {

using quor::test::messages;
using quor::test::readAll;
using quor::test::TempDir;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

TEST(FileStateStore, SaveReplacesAndLoadReadsBack) {
  TempDir dir;
  FileStateStore store(dir.path());
  ConfigDiagnostics diag;
  EXPECT_FALSE(store.load("state").has_value());  // first run: silent
  ASSERT_TRUE(store.save("state", "first"));
  ASSERT_TRUE(store.save("state", "second \xe4\xb8\xad"));
  EXPECT_EQ(store.load("state").value(), "second \xe4\xb8\xad");
  EXPECT_EQ(readAll(dir.file("state.json")), "second \xe4\xb8\xad");
  EXPECT_FALSE(std::filesystem::exists(dir.file("state.json.tmp")));
  ASSERT_TRUE(store.save("empty", ""));
  EXPECT_EQ(store.load("empty").value(), "");
  EXPECT_TRUE(diag.entries.empty());
  // Tables are the owner's only, whatever the umask or a leftover temporary file.
  std::ofstream(dir.file("traffic.json.tmp")) << "old";
  ::chmod(dir.file("traffic.json.tmp").c_str(), 0644);
  mode_t old = ::umask(0);
  ASSERT_TRUE(store.save("traffic", "{}"));
  ::umask(old);
  struct stat st;
  ASSERT_EQ(::stat(dir.file("traffic.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(FileStateStore, TableNamesThatCouldLeaveTheFolderAreRefused) {
  TempDir dir;
  FileStateStore store(dir.path());
  const std::string longest(64, 'a');
  ASSERT_TRUE(store.save(longest, "x"));
  EXPECT_EQ(store.load(longest).value(), "x");
  for (std::string bad : {std::string(65, 'a'), std::string("State"), std::string("a.b"),
                          std::string("../state"), std::string("smart:x"), std::string()}) {
    ConfigDiagnostics diag;
    EXPECT_FALSE(store.save(bad, "x")) << bad;
    EXPECT_FALSE(store.load(bad).has_value()) << bad;
    EXPECT_THAT(messages(diag), ElementsAre("[state] invalid key '" + bad + "', write rejected",
                                            "[state] invalid key '" + bad + "', ignored"));
  }
  EXPECT_FALSE(std::filesystem::exists(dir.path() + "/../state.json"));
}

TEST(FileStateStore, FailedSaveKeepsTheOldFile) {
  TempDir dir;
  FileStateStore store(dir.path());
  ASSERT_TRUE(store.save("state", "old"));
  {  // the temporary file cannot be opened
    std::filesystem::create_directory(dir.file("state.json.tmp"));
    ConfigDiagnostics diag;
    EXPECT_FALSE(store.save("state", "new"));
    EXPECT_THAT(messages(diag),
                ElementsAre("[state] cannot open " + dir.file("state.json.tmp") + " (state will not be persisted)"));
    EXPECT_EQ(readAll(dir.file("state.json")), "old");
    std::filesystem::remove(dir.file("state.json.tmp"));
  }
  {  // the target cannot be replaced
    std::filesystem::create_directories(dir.file("fakeip.json/keep"));
    ConfigDiagnostics diag;
    EXPECT_FALSE(store.save("fakeip", "new"));
    ASSERT_EQ(diag.entries.size(), 1u);
    EXPECT_THAT(diag.entries[0].message, HasSubstr("[state] rename " + dir.file("fakeip.json") + " failed: "));
    EXPECT_FALSE(std::filesystem::exists(dir.file("fakeip.json.tmp")));
  }
}

TEST(StateCacheId, FirstEightHexDigitsOfThePathDigest) {
  EXPECT_EQ(stateCacheId(""), "default");
  EXPECT_EQ(stateCacheId("a.conf"), "1c95593e");
  EXPECT_EQ(stateCacheId("/etc/quor/main.conf"), "db8aab75");
  EXPECT_NE(stateCacheId("./a.conf"), stateCacheId("a.conf"));  // another spelling, another profile
}

TEST(StateFile, BuildWritesSortedIndentedUtf8) {
  StateTables t;
  t.set("select", {});
  t.set("smart:\xe9\xa6\x99\xe6\xb8\xaf", {{"b", "2"}, {"a", "1"}});
  EXPECT_EQ(buildStateFile(t, "1c95593e"),
            "{\n"
            "  \"cacheId\": \"1c95593e\",\n"
            "  \"select\": {},\n"
            "  \"smart:\xe9\xa6\x99\xe6\xb8\xaf\": {\n"
            "    \"a\": \"1\",\n"
            "    \"b\": \"2\"\n"
            "  },\n"
            "  \"version\": 1\n"
            "}");
  StateTables back;
  ASSERT_TRUE(parseStateFile(buildStateFile(t, "id"), "id", back));
  EXPECT_EQ(back.names(), t.names());
  EXPECT_EQ(back.find("smart:\xe9\xa6\x99\xe6\xb8\xaf")->at("b"), "2");
  // Text that is not UTF-8 must not end the process.
  StateTables bad;
  bad.set("select", {{"g\xff", "m"}});
  EXPECT_FALSE(buildStateFile(bad, "id").empty());
}

TEST(StateFile, RefusedFilesAreDiscardedWhole) {
  const std::string invalid = "[state] state file is not valid JSON, discarding all and reverting to defaults";
  const std::string version =
      "[state] state file version unrecognized (expected 1), discarding all and reverting to defaults";
  struct Case {
    const char* text;
    std::string warning;
  } cases[] = {
      {"", invalid},
      {"[1]", invalid},
      {"{\"version\":1", invalid},
      {"{\"version\":2,\"cacheId\":\"id\"}", version},
      {"{\"version\":\"1\",\"cacheId\":\"id\"}", version},
      {"{\"version\":1.0,\"cacheId\":\"id\"}", version},
      {"{\"cacheId\":\"id\",\"select\":{}}", version},
  };
  for (const auto& c : cases) {
    StateTables out;
    out.set("stale", {});
    ConfigDiagnostics diag;
    EXPECT_FALSE(parseStateFile(c.text, "id", out)) << c.text;
    EXPECT_THAT(messages(diag), ElementsAre(c.warning)) << c.text;
    EXPECT_TRUE(out.names().empty()) << c.text;
  }
}

TEST(StateFile, AnotherProfilesFileIsIgnoredWithAnInfoLine) {
  initLogging(LogLevel::Info);
  std::vector<std::string> lines;
  setLogTap([&](LogLevel, std::string_view l) { lines.emplace_back(l); });
  StateTables out;
  EXPECT_FALSE(parseStateFile("{\"version\":1,\"cacheId\":\"other\",\"select\":{\"g\":\"m\"}}", "mine", out));
  EXPECT_FALSE(parseStateFile("{\"version\":1,\"select\":{\"g\":\"m\"}}", "mine", out));
  setLogTap(nullptr);
  EXPECT_TRUE(out.names().empty());
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(lines[0], HasSubstr("[state] state belongs to a different config, ignored"));
  // With a collector open the line is not reported at all.
  ConfigDiagnostics diag;
  EXPECT_FALSE(parseStateFile("{\"version\":1,\"cacheId\":\"other\"}", "mine", out));
  EXPECT_TRUE(diag.entries.empty());
}

TEST(StateFile, WrongTypesAreSkippedOneByOne) {
  ConfigDiagnostics diag;
  StateTables out;
  ASSERT_TRUE(parseStateFile(
      R"({"version":1,"cacheId":"id","select":{"g1":"m1","g2":7},"list":[1],"map":{}})", "id", out));
  EXPECT_THAT(messages(diag), ElementsAre("[state] table 'list' is not an object, skipping",
                                          "[state] select.g2 is not a string, skipping entry"));
  EXPECT_EQ(out.names(), (std::vector<std::string>{"map", "select"}));
  EXPECT_EQ(*out.find("select"), (StateTables::Table{{"g1", "m1"}}));
  EXPECT_TRUE(out.find("map")->empty());
  EXPECT_EQ(out.find("list"), nullptr);
}

}  // namespace
}  // namespace quor::app
