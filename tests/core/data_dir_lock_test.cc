// One holder per data folder: a second taker is refused with the holder
// named, the lock goes with its holder, and a planted link is not followed.
#include "core/data_dir_lock.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace quor {
namespace {

namespace fs = std::filesystem;

struct DataDirLockTest : ::testing::Test {
  fs::path dir = fs::temp_directory_path() / ("quor-lock-" + std::to_string(getpid()));
  void SetUp() override { fs::create_directories(dir); }
  void TearDown() override { fs::remove_all(dir); }
};

TEST_F(DataDirLockTest, SecondTakerIsRefusedNamingFolderAndHolder) {
  DataDirLock first;
  std::string why;
  ASSERT_TRUE(first.acquire(dir.string() + "/", why)) << why;
  // Another process (the lock belongs to open files, not to threads).
  int pipefd[2];
  ASSERT_EQ(pipe(pipefd), 0);
  pid_t child = fork();
  if (child == 0) {
    DataDirLock second;
    std::string w;
    bool got = second.acquire(dir.string(), w);
    std::string out = (got ? "taken" : w);
    ssize_t n = write(pipefd[1], out.data(), out.size());
    _exit(n > 0 ? 0 : 1);
  }
  close(pipefd[1]);
  char buf[512] = {};
  ssize_t n = read(pipefd[0], buf, sizeof buf - 1);
  close(pipefd[0]);
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_GT(n, 0);
  std::string comm;
  std::ifstream("/proc/self/comm") >> comm;
  EXPECT_EQ(std::string(buf), "data folder " + dir.string() + " is in use by another quor (process " +
                                  std::to_string(getpid()) + " (" + comm +
                                  ")); stop it first, or give this one its own folder with QUOR_DATA_DIR");
}

TEST_F(DataDirLockTest, TheLockGoesWithItsHolder) {
  std::string why;
  {
    DataDirLock a;
    ASSERT_TRUE(a.acquire(dir.string(), why));
    DataDirLock b;
    EXPECT_FALSE(b.acquire(dir.string(), why)) << "a second open file of one process conflicts too";
    DataDirLock moved = std::move(a);
    EXPECT_TRUE(moved.held());
    EXPECT_FALSE(a.held());
  }
  DataDirLock again;
  EXPECT_TRUE(again.acquire(dir.string(), why)) << why;
}

TEST_F(DataDirLockTest, APlantedLinkIsNotFollowed) {
  fs::path target = dir / "elsewhere";
  std::ofstream(target) << "keep";
  fs::create_symlink(target, dir / "quor.lock");
  DataDirLock l;
  std::string why;
  EXPECT_FALSE(l.acquire(dir.string(), why));
  EXPECT_NE(why.find("cannot open the lock file " + (dir / "quor.lock").string()), std::string::npos) << why;
  std::ifstream in(target);
  std::string content;
  in >> content;
  EXPECT_EQ(content, "keep");
}

}  // namespace
}  // namespace quor
