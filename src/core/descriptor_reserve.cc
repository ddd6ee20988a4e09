#include "core/descriptor_reserve.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <vector>

namespace quor {

namespace {

std::mutex& guard() {
  static std::mutex m;
  return m;
}

std::vector<int>& held() {
  static std::vector<int> fds;
  return fds;
}

}  // namespace

size_t DescriptorReserve::spares() {
  std::lock_guard lock(guard());
  return held().size();
}

void DescriptorReserve::refill() {
  std::lock_guard lock(guard());
  auto& fds = held();
  while (fds.size() < kSpares) {
    int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    fds.push_back(fd);
  }
}

bool DescriptorReserve::releaseOne() {
  std::lock_guard lock(guard());
  auto& fds = held();
  if (fds.empty()) return false;
  ::close(fds.back());
  fds.pop_back();
  return true;
}

bool DescriptorReserve::exhausted(int err) { return err == EMFILE || err == ENFILE; }

uint64_t DescriptorReserve::limit() {
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return 0;
  return static_cast<uint64_t>(rl.rlim_cur);
}

std::atomic<uint32_t>& AcceptTally::all() {
  static std::atomic<uint32_t> n{0};
  return n;
}

}  // namespace quor
