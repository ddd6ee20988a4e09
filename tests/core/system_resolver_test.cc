#include "core/system_resolver.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "core/error.h"

namespace quor {
namespace {

std::string describe(const Result<std::vector<Endpoint>>& r) {
  if (!r.hasValue()) return std::string("error ") + std::string(errorName(r.error()));
  std::vector<std::string> lines;
  for (auto& e : r.value()) {
    lines.push_back(e.host + " " + e.ip + " " + std::to_string(e.port) + (e.ipv6 ? " v6" : " v4"));
  }
  std::sort(lines.begin(), lines.end());
  std::string out;
  for (auto& l : lines) out += l + "\n";
  return out;
}

// Resolves in a child process that has its own /etc/hosts and an empty
// network namespace, so no query leaves the machine.
std::string resolveIsolated(const std::string& hosts, const std::string& name, uint16_t port) {
  int fds[2];
  if (pipe(fds) != 0) return "pipe failed";
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    std::string out;
    char path[] = "/tmp/quor-hosts-XXXXXX";
    int f = mkstemp(path);
    if (f < 0 || write(f, hosts.data(), hosts.size()) != static_cast<ssize_t>(hosts.size()) ||
        unshare(CLONE_NEWNS | CLONE_NEWNET) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount(path, "/etc/hosts", nullptr, MS_BIND, nullptr) != 0) {
      out = "isolation failed";
    } else {
      SystemResolver r;
      bool answered = false;
      r.resolve(name, port, [&](Result<std::vector<Endpoint>> res) {
        answered = true;
        out = describe(res);
      });
      if (!answered) out = "no answer before resolve returned";
    }
    unlink(path);
    (void)!write(fds[1], out.data(), out.size());
    _exit(0);
  }
  close(fds[1]);
  std::string got;
  char buf[512];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  waitpid(pid, nullptr, 0);
  return got;
}

class SystemResolverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for a private /etc/hosts";
  }
  const std::string hosts = "127.0.0.1 localhost\n192.0.2.10 dual.test\n2001:db8::10 dual.test\n";
};

TEST_F(SystemResolverTest, ANameWithBothFamiliesAnswersBoth) {
  EXPECT_EQ(resolveIsolated(hosts, "dual.test", 443),
            "dual.test 192.0.2.10 443 v4\n"
            "dual.test 2001:db8::10 443 v6\n");
}

TEST_F(SystemResolverTest, AnIpLiteralAnswersItselfWithTheLiteralAsHost) {
  EXPECT_EQ(resolveIsolated(hosts, "198.51.100.7", 53), "198.51.100.7 198.51.100.7 53 v4\n");
  EXPECT_EQ(resolveIsolated(hosts, "2001:db8::7", 53), "2001:db8::7 2001:db8::7 53 v6\n");
}

TEST_F(SystemResolverTest, AMissingNameAnswersIoBeforeReturning) {
  EXPECT_EQ(resolveIsolated(hosts, "missing.invalid", 80), "error Io");
}

}  // namespace
}  // namespace quor
