#include "script/script_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

namespace quor::script {
namespace {

namespace fs = std::filesystem;

TEST(ScriptStore, FileNamesPermissionsAndLimits) {
  fs::path dir = fs::temp_directory_path() / ("quor-store-" + std::to_string(::getpid())) / "script-store";
  fs::remove_all(dir.parent_path());
  Store store(dir.string());
  EXPECT_FALSE(store.read("A"));  // never written: no folder yet either
  ASSERT_TRUE(store.write("A", "upper"));
  ASSERT_TRUE(store.write("a", "lower"));
  EXPECT_EQ(store.pathOf("A"), (dir / "%41.v").string());
  EXPECT_EQ(store.pathOf("a-_9.Z"), (dir / "a-_9%2E%5A.v").string());
  EXPECT_EQ(store.read("A"), "upper");
  EXPECT_EQ(store.read("a"), "lower");

  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(store.pathOf("A").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // 128 bytes that all need escaping would make a 386-byte name: hashed.
  const std::string longKey(128, '/');
  ASSERT_TRUE(store.write(longKey, "long"));
  EXPECT_EQ(store.read(longKey), "long");
  EXPECT_EQ(fs::path(store.pathOf(longKey)).filename().string().size(), 1 + 64 + 2u);
  EXPECT_LE(fs::path(store.pathOf(std::string(85, '/'))).filename().string().size(), 255u);
  std::string escaped84;
  for (int i = 0; i < 84; ++i) escaped84 += "%2F";
  EXPECT_EQ(fs::path(store.pathOf(std::string(84, '/'))).filename().string(), escaped84 + ".v");  // 254 bytes: kept

  const std::string tooLong(129, 'k');
  EXPECT_FALSE(store.write(tooLong, "x"));
  EXPECT_FALSE(store.read(tooLong));
  EXPECT_FALSE(store.remove(tooLong));
  EXPECT_FALSE(store.write("", "x"));

  const std::string big(kMaxStoreValueBytes, 'v');
  ASSERT_TRUE(store.write("big", big));
  EXPECT_EQ(store.read("big")->size(), kMaxStoreValueBytes);
  EXPECT_FALSE(store.write("big2", big + "v"));

  EXPECT_TRUE(store.remove("A"));
  EXPECT_FALSE(store.read("A"));
  EXPECT_TRUE(store.remove("A"));  // a missing file is no error
  EXPECT_EQ(store.read("a"), "lower");
  fs::remove_all(dir.parent_path());
}

}  // namespace
}  // namespace quor::script
