// The resolver file while the TUN sets the system DNS: a file or backup that
// cannot be read is never replaced, and the backup stays until a restore
// worked.
#include "inbound/tun/system_dns.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace quor {
namespace {

namespace fs = std::filesystem;

std::string slurp(const fs::path& p) {
  std::ifstream f(p);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

class SystemDnsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("quor-sysdns-" + std::to_string(getpid()));
    fs::create_directories(dir_);
    setenv("QUOR_DATA_DIR", dir_.c_str(), 1);
    resolv_ = dir_ / "resolv.conf";
    setenv("QUOR_RESOLV_CONF", resolv_.c_str(), 1);
  }
  void TearDown() override {
    unsetenv("QUOR_RESOLV_CONF");
    unsetenv("QUOR_DATA_DIR");
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  fs::path dir_, resolv_;
};

TEST_F(SystemDnsTest, SetAndRestoreGiveBackTheSameBytes) {
  std::ofstream(resolv_) << "nameserver 10.9.9.9\noptions edns0\n";
  ASSERT_TRUE(applySystemDns("172.19.0.2", "fd19::2"));
  EXPECT_NE(slurp(resolv_).find("nameserver 172.19.0.2\nnameserver fd19::2\n"), std::string::npos);
  restoreSystemDns();
  EXPECT_EQ(slurp(resolv_), "nameserver 10.9.9.9\noptions edns0\n");
  EXPECT_FALSE(fs::exists(resolverBackupPath()));
}

TEST_F(SystemDnsTest, AnUnreadableBackupNeverReplacesTheFile) {
  std::ofstream(resolv_) << "nameserver 172.19.0.2\n";
  // A backup that cannot be read to its end (here: a folder in its place).
  fs::create_directories(resolverBackupPath());
  restoreSystemDns();
  EXPECT_EQ(slurp(resolv_), "nameserver 172.19.0.2\n");
  EXPECT_TRUE(fs::exists(resolverBackupPath()));
}

TEST_F(SystemDnsTest, AFileThatCannotBeReadIsNotTakenOver) {
  fs::create_directories(resolv_);  // exists, but holds nothing readable
  EXPECT_FALSE(applySystemDns("172.19.0.2", ""));
  EXPECT_FALSE(fs::exists(resolverBackupPath())) << "an empty backup would later be written over the file";
}

TEST_F(SystemDnsTest, AFailedRestoreKeepsTheBackupForTheNextRun) {
  std::ofstream(resolv_) << "nameserver 10.9.9.9\n";
  ASSERT_TRUE(applySystemDns("172.19.0.2", ""));
  fs::remove(resolv_);
  fs::create_directories(resolv_);  // writing the file now fails
  restoreSystemDns();
  ASSERT_TRUE(fs::exists(resolverBackupPath()));
  fs::remove(resolv_);
  restoreSystemDns();
  EXPECT_EQ(slurp(resolv_), "nameserver 10.9.9.9\n");
  EXPECT_FALSE(fs::exists(resolverBackupPath()));
}

}  // namespace
}  // namespace quor
