#include "support/netns.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <thread>

namespace quor::test {

namespace {
bool sh(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0; }
}  // namespace

bool canUseNetNs() { return geteuid() == 0 && sh("command -v ip"); }

NetNs::NetNs() {
  static std::atomic<int> counter{0};
  name_ = "quor-t" + std::to_string(getpid()) + "-" + std::to_string(counter++);
  ok_ = sh("ip netns add " + name_) && ip("link set lo up");
}

NetNs::~NetNs() { sh("ip netns del " + name_); }

bool NetNs::ip(const std::string& args) const { return sh("ip -n " + name_ + " " + args); }

bool NetNs::addBlackHole() const {
  return ip("link add bh0 type veth peer name bh1") && ip("link set bh0 up") && ip("link set bh1 up") &&
         ip("addr add 10.254.0.1/24 dev bh0") && ip("route add 192.0.2.0/24 via 10.254.0.2 dev bh0") &&
         // A fixed neighbour entry: no ARP failure ever reports the address unreachable.
         ip("neigh add 10.254.0.2 lladdr 02:00:00:00:00:02 dev bh0 nud permanent");
}

void NetNs::run(const std::function<void()>& fn) const {
  std::thread t([&] {
    int fd = open(("/var/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || setns(fd, CLONE_NEWNET) != 0) std::abort();
    close(fd);
    fn();
  });
  t.join();
}

}  // namespace quor::test
