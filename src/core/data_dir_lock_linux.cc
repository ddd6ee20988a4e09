// flock(2) on a file in the folder: the kernel drops the lock when the
// holder exits, however it ends, so a crash never leaves the folder locked.
#include "core/data_dir_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

#include <fmt/format.h>

namespace quor {
namespace {

// "1234 (quor_cli)" from the lock file's text, or the empty text.
std::string describeHolder(int fd) {
  char buf[32] = {};
  ssize_t n = pread(fd, buf, sizeof buf - 1, 0);
  if (n <= 0) return {};
  std::string_view text(buf, static_cast<size_t>(n));
  size_t end = text.find_first_not_of("0123456789");
  std::string pid(text.substr(0, end));
  if (pid.empty()) return {};
  std::string name;
  if (int c = ::open(("/proc/" + pid + "/comm").c_str(), O_RDONLY | O_CLOEXEC); c >= 0) {
    char comm[64] = {};
    ssize_t m = ::read(c, comm, sizeof comm - 1);
    ::close(c);
    if (m > 0) name.assign(comm, static_cast<size_t>(m));
    while (!name.empty() && (name.back() == '\n' || name.back() == '\r')) name.pop_back();
  }
  return name.empty() ? "process " + pid : "process " + pid + " (" + name + ")";
}

}  // namespace

DataDirLock::~DataDirLock() {
  if (fd_ >= 0) ::close(fd_);
}

DataDirLock& DataDirLock::operator=(DataDirLock&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

bool DataDirLock::acquire(const std::string& dir, std::string& why) {
  std::string folder = dir;
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  std::string path = folder + "/quor.lock";
  // Never through a planted link; the file holds only a process id.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    why = fmt::format("cannot open the lock file {}: {}", path, std::strerror(errno));
    return false;
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int err = errno;
    if (err == EWOULDBLOCK) {
      std::string holder = describeHolder(fd);
      why = fmt::format("data folder {} is in use by another quor ({}); stop it first, or give this one its own "
                        "folder with QUOR_DATA_DIR",
                        folder, holder.empty() ? "process unknown" : holder);
    } else {
      why = fmt::format("cannot lock {}: {}", path, std::strerror(err));
    }
    ::close(fd);
    return false;
  }
  // Should writing the id fail, the lock still holds; others just cannot
  // name us.
  std::string pid = std::to_string(::getpid()) + "\n";
  if (::ftruncate(fd, 0) == 0) [[maybe_unused]] ssize_t w = ::pwrite(fd, pid.data(), pid.size(), 0);
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
  return true;
}

}  // namespace quor
