#include "script/script_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>

#include "core/digest.h"
#include "core/encoding.h"

namespace quor::script {

namespace {

// Longest file name most file systems take.
constexpr size_t kNameMax = 255;

bool keptByte(unsigned char c) { return c == '-' || c == '_' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z'); }

bool writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

std::string Store::pathOf(std::string_view key) const {
  static const char* hex = "0123456789ABCDEF";
  std::string name;
  for (unsigned char c : key) {
    if (keptByte(c)) {
      name.push_back(static_cast<char>(c));
    } else {
      name.push_back('%');
      name.push_back(hex[c >> 4]);
      name.push_back(hex[c & 15]);
    }
  }
  name += ".v";
  // A key whose encoded name is too long for the file system goes under its
  // digest; '=' never appears in an encoded name, so the two cannot meet.
  if (name.size() > kNameMax) name = "=" + toHex(sha256(asBytes(key))) + ".v";
  return (std::filesystem::path(dir_) / name).string();
}

std::optional<std::string> Store::read(std::string_view key) const {
  if (!validKey(key)) return std::nullopt;
  FILE* f = std::fopen(pathOf(key).c_str(), "rb");
  if (!f) return std::nullopt;
  std::string out;
  char buf[65536];
  size_t n;
  bool tooLarge = false;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) {
    out.append(buf, n);
    if (out.size() > kMaxStoreValueBytes) {
      tooLarge = true;
      break;
    }
  }
  bool failed = std::ferror(f) != 0;
  std::fclose(f);
  if (tooLarge || failed) return std::nullopt;
  return out;
}

bool Store::write(std::string_view key, std::string_view value) {
  if (!validKey(key) || value.size() > kMaxStoreValueBytes) return false;
  std::error_code ec;
  std::filesystem::create_directories(dir_, ec);
  ::chmod(dir_.c_str(), 0700);  // script data stays private to this user
  const std::string path = pathOf(key);
  const std::string tmp = path + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  bool ok = ::fchmod(fd, 0600) == 0 && writeAll(fd, value);
  ok = (::close(fd) == 0) && ok;
  if (ok && std::rename(tmp.c_str(), path.c_str()) == 0) return true;
  ::unlink(tmp.c_str());
  return false;
}

bool Store::remove(std::string_view key) {
  if (!validKey(key)) return false;
  return ::unlink(pathOf(key).c_str()) == 0 || errno == ENOENT;
}

}  // namespace quor::script
