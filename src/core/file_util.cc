#include "core/file_util.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <vector>

namespace quor {

namespace fs = std::filesystem;

bool existsButNotRegular(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode);
}

FileRead checkRegularFile(const std::string& path, uint64_t maxBytes, uint64_t* size) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return FileRead::Unreadable;
  if (!S_ISREG(st.st_mode)) return FileRead::NotRegular;
  if (st.st_size < 0 || static_cast<uint64_t>(st.st_size) > maxBytes) return FileRead::TooLarge;
  if (size) *size = static_cast<uint64_t>(st.st_size);
  return FileRead::Ok;
}

FileRead readRegularFile(const std::string& path, std::string& out, uint64_t maxBytes) {
  if (existsButNotRegular(path)) return FileRead::NotRegular;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return FileRead::Unreadable;
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    ::close(fd);
    return FileRead::Unreadable;
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return FileRead::NotRegular;
  }
  if (st.st_size < 0 || static_cast<uint64_t>(st.st_size) > maxBytes) {
    ::close(fd);
    return FileRead::TooLarge;
  }
  std::string data;
  // The size is known and within the limit: one allocation, no doubling that
  // would keep twice the file for as long as the caller holds it.
  data.reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      return FileRead::Unreadable;
    }
    if (n == 0) break;
    if (static_cast<uint64_t>(n) > maxBytes - data.size()) {
      ::close(fd);
      return FileRead::TooLarge;
    }
    data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  out = std::move(data);
  return FileRead::Ok;
}

std::string fileReadReason(FileRead outcome, uint64_t maxBytes) {
  switch (outcome) {
    case FileRead::Ok: return "read";
    case FileRead::NotRegular: return "not a regular file";
    case FileRead::TooLarge: return "larger than " + std::to_string(maxBytes) + " bytes";
    default: return "cannot be read";
  }
}

bool readWholeFile(const std::string& path, std::string& out) {
  return readRegularFile(path, out, UINT64_MAX) == FileRead::Ok;
}

bool readFile(const std::string& path, std::string& out) {
  std::string data;
  if (!readWholeFile(path, data) || data.empty()) return false;
  out = std::move(data);
  return true;
}

namespace {

bool writeAll(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::write(fd, s.data(), s.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    s.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

void syncFolder(const fs::path& dir) {
  int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

}  // namespace

bool writeFileAtomic(const std::string& path, std::string_view content, FileAccess access) {
  fs::path target(path);
  std::error_code ec;
  if (target.has_parent_path()) fs::create_directories(target.parent_path(), ec);
  std::string tmp = path + ".tmp";
  mode_t mode = access == FileAccess::Private ? 0600 : 0644;
  // A stale temporary may belong to another user or be a link: start afresh.
  ::unlink(tmp.c_str());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd < 0) return false;
  if (access == FileAccess::Private) ::fchmod(fd, 0600);  // regardless of the umask
  // The data must be on disk before the rename makes it the target, or a
  // power loss can leave an empty file under the real name.
  bool ok = writeAll(fd, content) && ::fsync(fd) == 0;
  ok = (::close(fd) == 0) && ok;
  if (!ok || ::rename(tmp.c_str(), path.c_str()) != 0) {
    ::unlink(tmp.c_str());
    return false;
  }
  syncFolder(target.parent_path());
  return true;
}

std::string executableDir() {
  std::vector<char> buf(512);
  for (;;) {
    ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) return {};
    if (static_cast<size_t>(n) < buf.size()) {
      std::string p(buf.data(), static_cast<size_t>(n));
      size_t slash = p.find_last_of('/');
      if (slash == std::string::npos) return {};
      size_t end = slash;
      while (end > 0 && p[end - 1] == '/') --end;
      return end == 0 ? std::string("/") : p.substr(0, end);
    }
    if (buf.size() >= 65536) return {};
    buf.resize(buf.size() * 2);
  }
}

}  // namespace quor
