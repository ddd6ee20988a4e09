// The Linux TUN device's network settings inside a private namespace: what
// configure adds, what teardown and the next run after a crash take away.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "inbound/tun/system_dns.h"
#include "inbound/tun/tun_device.h"
#include "support/log_capture.h"
#include "support/netns.h"

namespace quor {
namespace {

std::string slurp(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

std::string shell(const char* command) {
  std::string out;
  FILE* f = popen(command, "r");
  char buf[512];
  while (f && fgets(buf, sizeof buf, f)) out += buf;
  if (f) pclose(f);
  return out;
}

std::string routes() { return shell("ip route show table main 2>&1"); }

class TunDeviceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test::canUseNetNs() || access("/dev/net/tun", R_OK | W_OK) != 0) GTEST_SKIP() << "needs root and /dev/net/tun";
    dir_ = std::filesystem::temp_directory_path() / ("quor-tundev-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir_);
    setenv("QUOR_DATA_DIR", dir_.c_str(), 1);
    resolv_ = (dir_ / "resolv.conf").string();
    setenv("QUOR_RESOLV_CONF", resolv_.c_str(), 1);
    std::ofstream(resolv_) << "nameserver 10.9.9.9\n";
    ns_ = std::make_unique<test::NetNs>();
    ASSERT_TRUE(ns_->ok());
    // An egress with a gateway: the original route excludes must keep.
    ASSERT_TRUE(ns_->addBlackHole());
    ASSERT_TRUE(ns_->ip("route add default via 10.254.0.2 dev bh0"));
  }
  void TearDown() override {
    ns_.reset();
    unsetenv("QUOR_RESOLV_CONF");
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  std::filesystem::path dir_;
  std::string resolv_;
  std::unique_ptr<test::NetNs> ns_;
};

TEST_F(TunDeviceTest, BadAddressTextsAreConfigErrors) {
  ns_->run([&] {
    for (const char* bad : {"10.0.0.1/33", "10.0.0.1/2a", "fd00::1/64"}) {
      auto dev = createTunDevice();
      ASSERT_TRUE(dev.hasValue());
      TunNetConfig cfg;
      cfg.address = bad;
      EXPECT_EQ(dev.value()->configure(cfg), Error::Config) << bad;
    }
    auto dev = createTunDevice();
    TunNetConfig cfg;
    cfg.address = "172.19.0.1/24";
    cfg.exclude = {"not-a-prefix"};
    EXPECT_EQ(dev.value()->configure(cfg), Error::Config);
  });
}

TEST_F(TunDeviceTest, AnMtuSettingOtherThanTheDevicesIsSaidNotApplied) {
  ns_->run([&] {
    auto dev = createTunDevice();
    ASSERT_TRUE(dev.hasValue());
    TunNetConfig cfg;
    cfg.address = "172.19.0.1/24";
    for (int32_t mtu : {1500, 9000}) {
      test::LogCapture logs;
      cfg.mtu = mtu;
      ASSERT_EQ(dev.value()->configure(cfg), Error::Ok);
      EXPECT_EQ(logs.has("tun: [Tun] mtu = 9000 is not applied: the device runs at MTU 1500"), mtu == 9000);
    }
    std::string link = shell("ip link show Quor 2>&1");
    EXPECT_NE(link.find("mtu 1500 "), std::string::npos) << link;
  });
}

TEST_F(TunDeviceTest, AutoRouteExcludesAndSystemDnsAreUndoneAtTeardown) {
  ns_->run([&] {
    auto dev = createTunDevice();
    ASSERT_TRUE(dev.hasValue());
    TunNetConfig cfg;
    cfg.address = "172.19.0.1/24";
    cfg.dns = "172.19.0.2";
    cfg.autoRoute = true;
    cfg.exclude = {"10.99.0.0/16"};
    cfg.setSystemDns = true;
    ASSERT_EQ(dev.value()->configure(cfg), Error::Ok);
    ASSERT_EQ(dev.value()->configure(cfg), Error::Ok);  // a second run adds nothing twice
    std::string r = routes();
    EXPECT_NE(r.find("0.0.0.0/1 dev Quor"), std::string::npos) << r;
    EXPECT_NE(r.find("128.0.0.0/1 dev Quor"), std::string::npos) << r;
    EXPECT_NE(r.find("10.99.0.0/16 via 10.254.0.2 dev bh0"), std::string::npos) << r;
    EXPECT_EQ(slurp(resolv_).find("nameserver 10.9.9.9"), std::string::npos);
    EXPECT_NE(slurp(resolv_).find("nameserver 172.19.0.2"), std::string::npos);
    dev = Error::Io;  // destroys the device
    r = routes();
    EXPECT_EQ(r.find("Quor"), std::string::npos) << r;
    EXPECT_EQ(r.find("10.99.0.0/16"), std::string::npos) << r;
    EXPECT_EQ(slurp(resolv_), "nameserver 10.9.9.9\n");
  });
}

TEST_F(TunDeviceTest, NextDeviceUndoesWhatACrashedRunLeft) {
  ns_->run([&] {
    // The crashed run is a child that configures the device and dies at
    // once: no destructor runs, the kernel closes the descriptor.
    pid_t child = fork();
    if (child == 0) {
      auto dev = createTunDevice();
      TunNetConfig cfg;
      cfg.address = "172.19.0.1/24";
      cfg.dns = "172.19.0.2";
      cfg.exclude = {"10.98.0.0/16"};
      cfg.setSystemDns = true;
      _exit(dev.hasValue() && dev.value()->configure(cfg) == Error::Ok ? 0 : 1);
    }
    int status = -1;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the crashed run could not configure its device";
    EXPECT_NE(routes().find("10.98.0.0/16"), std::string::npos);
    EXPECT_NE(slurp(resolv_).find("172.19.0.2"), std::string::npos);
    auto next = createTunDevice();
    ASSERT_TRUE(next.hasValue());
    EXPECT_EQ(routes().find("10.98.0.0/16"), std::string::npos);
    EXPECT_EQ(slurp(resolv_), "nameserver 10.9.9.9\n");
  });
}

TEST_F(TunDeviceTest, ExcludeWithoutAGatewayFailsBeforeAnyDefaultRoute) {
  ASSERT_TRUE(ns_->ip("route del default"));
  ns_->run([&] {
    auto dev = createTunDevice();
    TunNetConfig cfg;
    cfg.address = "172.19.0.1/24";
    cfg.autoRoute = true;
    cfg.exclude = {"10.97.0.0/16"};
    EXPECT_EQ(dev.value()->configure(cfg), Error::Io);
    EXPECT_EQ(routes().find("0.0.0.0/1"), std::string::npos);
  });
}

}  // namespace
}  // namespace quor
