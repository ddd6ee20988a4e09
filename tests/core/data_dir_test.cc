#include "core/data_dir.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>

#include "core/file_util.h"
#include "support/command_output.h"

namespace quor {
namespace {

namespace fs = std::filesystem;

// Sets or clears an environment variable for one test.
class EnvVar {
 public:
  EnvVar(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* v = getenv(name)) old_ = v;
    if (value) setenv(name, value->c_str(), 1);
    else unsetenv(name);
  }
  ~EnvVar() {
    if (old_) setenv(name_, old_->c_str(), 1);
    else unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

bool isPrivateDirOfOurs(const std::string& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) == 0;
}

TEST(DataDir, RootFromEnvironmentOrExecutable) {
  test::TempDir dir;
  {
    EnvVar env("QUOR_DATA_DIR", dir.path() + "/data");
    EXPECT_EQ(dataDir("state"), dir.path() + "/data/state");
    EXPECT_TRUE(fs::is_directory(dir.path() + "/data/state"));
  }
  std::string exe = executableDir();
  for (std::optional<std::string> v : {std::optional<std::string>(), std::optional<std::string>("")}) {
    EnvVar env("QUOR_DATA_DIR", v);
    EXPECT_EQ(dataDir("rulesets"), exe + "/rulesets");
  }
  // A link that leads to a folder is used as it is.
  fs::create_directories(dir.path() + "/real");
  fs::create_directories(dir.path() + "/root");
  fs::create_directory_symlink(dir.path() + "/real", dir.path() + "/root/capture");
  EnvVar env("QUOR_DATA_DIR", dir.path() + "/root");
  EXPECT_EQ(dataDir("capture"), dir.path() + "/root/capture");
}

TEST(DataDir, FoldersAreTheOwnersOnly) {
  test::TempDir dir;
  mode_t old = ::umask(022);
  EnvVar env("QUOR_DATA_DIR", dir.path() + "/new");
  std::string state = dataDir("state");
  struct stat st;
  ASSERT_EQ(::stat((dir.path() + "/new").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);  // a root made here
  ASSERT_EQ(::stat(state.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // A folder left readable by an older run is tightened.
  ::chmod(state.c_str(), 0755);
  EXPECT_EQ(dataDir("state"), state);
  ASSERT_EQ(::stat(state.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // A root that already exists is the user's and keeps its mode.
  fs::create_directories(dir.path() + "/given");
  ::chmod((dir.path() + "/given").c_str(), 0755);
  EnvVar given("QUOR_DATA_DIR", dir.path() + "/given");
  EXPECT_TRUE(isPrivateDirOfOurs(dataDir("subs")));
  ASSERT_EQ(::stat((dir.path() + "/given").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  ::umask(old);
}

TEST(DataDir, FallbackIsPrivatePerUserFolder) {
  test::TempDir dir;
  std::ofstream(dir.file("file")) << "x";
  fs::create_directories(dir.path() + "/r");
  fs::create_symlink(dir.path() + "/nowhere", dir.path() + "/r/subs");
  struct Case {
    std::string root;
    const char* sub;
  } cases[] = {
      {dir.file("file"), "subs"},  // the root is a file
      {dir.path() + "/r", "subs"},  // the sub-folder is a dangling link
  };
  for (std::optional<std::string> xdg : {std::optional<std::string>(), std::optional<std::string>(dir.path() + "/xdg")}) {
    if (xdg) ::mkdir(xdg->c_str(), 0700);
    EnvVar runtime("XDG_RUNTIME_DIR", xdg);
    EnvVar tmp("TMPDIR", dir.path() + "/tmp");
    ::mkdir((dir.path() + "/tmp").c_str(), 01777);
    for (const auto& c : cases) {
      EnvVar env("QUOR_DATA_DIR", c.root);
      std::string got = dataDir(c.sub);
      std::string parent = fs::path(got).parent_path().string();
      if (xdg) EXPECT_EQ(parent, *xdg + "/quor") << c.root;
      else EXPECT_EQ(parent.rfind(dir.path() + "/tmp/quor-" + std::to_string(::geteuid()) + "-", 0), 0u) << got;
      EXPECT_EQ(fs::path(got).filename(), std::string("quor_") + c.sub);
      EXPECT_TRUE(isPrivateDirOfOurs(parent)) << parent;
      EXPECT_TRUE(isPrivateDirOfOurs(got)) << got;
    }
  }
}

TEST(DataDir, PlantedFallbackIsNotUsed) {
  test::TempDir dir;
  std::ofstream(dir.file("file")) << "x";
  std::string tmp = dir.path() + "/tmp";
  ::mkdir(tmp.c_str(), 01777);
  EnvVar runtime("XDG_RUNTIME_DIR", std::nullopt);
  EnvVar tmpdir("TMPDIR", tmp);
  EnvVar user("USER", "tester");
  EnvVar env("QUOR_DATA_DIR", dir.file("file"));
  // Another user's folder, or a link to one, at the predictable name.
  std::string name = tmp + "/quor-" + std::to_string(::geteuid()) + "-tester";
  std::string elsewhere = dir.path() + "/elsewhere";
  fs::create_directories(elsewhere);
  fs::create_directory_symlink(elsewhere, name);
  std::string got = dataDir("state");
  EXPECT_EQ(got.find(elsewhere), std::string::npos) << got;
  EXPECT_FALSE(fs::exists(elsewhere + "/quor_state"));
  EXPECT_TRUE(isPrivateDirOfOurs(fs::path(got).parent_path().string())) << got;
  EXPECT_TRUE(isPrivateDirOfOurs(got)) << got;
  // A world-readable folder of ours is tightened before use.
  fs::remove(name);
  ::mkdir(name.c_str(), 0777);
  ::chmod(name.c_str(), 0777);
  got = dataDir("state");
  EXPECT_EQ(got, name + "/quor_state");
  EXPECT_TRUE(isPrivateDirOfOurs(name));
}

}  // namespace
}  // namespace quor
