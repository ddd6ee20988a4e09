// /etc/resolv.conf is rewritten in place: it may be a bind mount (network
// namespaces) that a rename cannot replace. The backup lives in the state
// folder, so a run after a crash finds and restores it.
#include "inbound/tun/system_dns.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "core/data_dir.h"
#include "core/file_util.h"
#include "core/log.h"

namespace quor {
namespace {

bool writeInPlace(const std::string& path, const std::string& content) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  size_t off = 0;
  while (off < content.size()) {
    ssize_t n = ::write(fd, content.data() + off, content.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ::close(fd);
      return false;
    }
    off += static_cast<size_t>(n);
  }
  fsync(fd);
  return ::close(fd) == 0;
}

// The whole file, also when it is empty; a missing file reads as empty
// when `missingIsEmpty`. False when it cannot be read to its end.
bool readWhole(const std::string& path, std::string& out, bool missingIsEmpty) {
  out.clear();
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return missingIsEmpty && errno == ENOENT;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      errno = err;
      return false;
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return true;
}

}  // namespace

std::string resolverFilePath() {
  const char* p = std::getenv("QUOR_RESOLV_CONF");
  return p && *p ? p : "/etc/resolv.conf";
}

std::string resolverBackupPath() { return dataDir("state") + "/tun-resolv.conf.bak"; }

bool applySystemDns(const std::string& dns, const std::string& dns6) {
  std::string path = resolverFilePath(), backup = resolverBackupPath();
  std::string old;
  if (access(backup.c_str(), F_OK) != 0) {
    // A missing or empty file is backed up as empty; one we cannot read is
    // left alone, since we could not put it back.
    if (!readWhole(path, old, true)) {
      logError("[Tun] cannot read {}: {}, system DNS not set", path, std::strerror(errno));
      return false;
    }
    if (!writeFileAtomic(backup, old)) {
      logError("[Tun] cannot back up {} to {}, system DNS not set", path, backup);
      return false;
    }
  }
  std::string content = "# written by quor while TUN runs; restored at stop\nnameserver " + dns + "\n";
  if (!dns6.empty()) content += "nameserver " + dns6 + "\n";
  if (!writeInPlace(path, content)) {
    logError("[Tun] cannot write {}: {}, system DNS not set", path, std::strerror(errno));
    restoreSystemDns();
    return false;
  }
  logInfo("[Tun] system DNS set to {} ({})", dns, path);
  return true;
}

void restoreSystemDns() {
  std::string path = resolverFilePath(), backup = resolverBackupPath();
  if (access(backup.c_str(), F_OK) != 0) return;
  std::string old;
  // Only a backup read to its end may replace the file; otherwise both stay
  // as they are and the next start tries again.
  if (!readWhole(backup, old, false)) {
    logError("[Tun] cannot read the backup {}: {}; {} left as it is", backup, std::strerror(errno), path);
    return;
  }
  if (!writeInPlace(path, old)) {
    logError("[Tun] cannot restore {} from {}: {}", path, backup, std::strerror(errno));
    return;
  }
  ::unlink(backup.c_str());
  logInfo("[Tun] system DNS restored ({})", path);
}

}  // namespace quor
