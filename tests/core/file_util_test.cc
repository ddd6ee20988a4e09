#include "core/file_util.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "support/command_output.h"

namespace quor {
namespace {

namespace fs = std::filesystem;

TEST(ReadFile, MissingEmptyAndBinary) {
  test::TempDir dir;
  std::string out = "kept";
  EXPECT_FALSE(readFile(dir.file("missing"), out));
  EXPECT_EQ(out, "kept");
  std::ofstream(dir.file("empty")).close();
  EXPECT_FALSE(readFile(dir.file("empty"), out));
  std::string blob("a\0b\r\n", 5);
  std::ofstream(dir.file("blob"), std::ios::binary) << blob;
  ASSERT_TRUE(readFile(dir.file("blob"), out));
  EXPECT_EQ(out, blob);
}

// A file over the limit is refused by its size (a sparse one of 2 GiB is
// never read); a FIFO is refused without waiting for a writer.
TEST(ReadRegularFile, LimitsAndKinds) {
  test::TempDir dir;
  const std::string file = dir.file("f"), fifo = dir.file("p"), sparse = dir.file("s");
  std::ofstream(file, std::ios::binary) << "12345";
  std::ofstream(sparse, std::ios::binary) << "x";
  ASSERT_EQ(::truncate(sparse.c_str(), off_t(2) << 30), 0);
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    std::string path;
    uint64_t limit;
    FileRead want;
  } cases[] = {
      {file, 5, FileRead::Ok},           {file, 4, FileRead::TooLarge},
      {sparse, 1 << 20, FileRead::TooLarge}, {fifo, 100, FileRead::NotRegular},
      {dir.file(""), 100, FileRead::NotRegular}, {dir.file("none"), 100, FileRead::Unreadable},
  };
  for (const Case& tc : cases) {
    std::string out = "untouched";
    EXPECT_EQ(readRegularFile(tc.path, out, tc.limit), tc.want) << tc.path << " " << tc.limit;
    EXPECT_EQ(out, tc.want == FileRead::Ok ? "12345" : "untouched");
  }
  EXPECT_EQ(fileReadReason(FileRead::TooLarge, 4), "larger than 4 bytes");
  EXPECT_EQ(fileReadReason(FileRead::NotRegular, 4), "not a regular file");
}

TEST(WriteFileAtomic, CreatesReplacesAndProtects) {
  test::TempDir dir;
  std::string path = dir.file("a/b/c/state.json");
  ASSERT_TRUE(writeFileAtomic(path, "one"));
  std::string out;
  ASSERT_TRUE(readFile(path, out));
  EXPECT_EQ(out, "one");
  ASSERT_TRUE(writeFileAtomic(path, std::string(100000, 'x')));
  ASSERT_TRUE(readFile(path, out));
  EXPECT_EQ(out.size(), 100000u);
  EXPECT_FALSE(fs::exists(path + ".tmp"));

  // Key files are private whatever the umask says.
  mode_t old = ::umask(0);
  std::string key = dir.file("ca.key");
  EXPECT_TRUE(writeFileAtomic(key, "secret", FileAccess::Private));
  ::umask(old);
  struct stat st;
  ASSERT_EQ(::stat(key.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A link planted at the temporary name is not followed.
  std::string victim = dir.file("victim");
  std::ofstream(victim) << "victim";
  fs::create_symlink(victim, key + ".tmp");
  EXPECT_TRUE(writeFileAtomic(key, "new", FileAccess::Private));
  ASSERT_TRUE(readFile(victim, out));
  EXPECT_EQ(out, "victim");
  ASSERT_TRUE(readFile(key, out));
  EXPECT_EQ(out, "new");
}

TEST(WriteFileAtomic, FailedWriteKeepsOldContent) {
  test::TempDir dir;
  std::string path = dir.file("t");
  ASSERT_TRUE(writeFileAtomic(path, "old"));
  // A folder in the way of the temporary name: nothing can be written.
  fs::create_directory(path + ".tmp");
  fs::create_directory(path + ".tmp/x");
  EXPECT_FALSE(writeFileAtomic(path, "new"));
  std::string out;
  ASSERT_TRUE(readFile(path, out));
  EXPECT_EQ(out, "old");
  // The target itself is a folder: the rename fails and the temporary goes.
  fs::remove_all(path + ".tmp");
  std::string d = dir.file("d");
  fs::create_directories(d + "/inner");
  EXPECT_FALSE(writeFileAtomic(d, "x"));
  EXPECT_FALSE(fs::exists(d + ".tmp"));
}

TEST(ExecutableDir, IsTheTestBinaryFolder) {
  fs::path self = fs::read_symlink("/proc/self/exe");
  EXPECT_EQ(executableDir(), self.parent_path().string());
}

}  // namespace
}  // namespace quor
