// The control plane's view of the profile file: read, replace with a backup,
// list and restore backups, roll back a text the reload rejects.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "app/control_facade_impl.h"
#include "config/profile_loader.h"
#include "core/digest.h"
#include "core/encoding.h"
#include "core/file_util.h"
#include "core/log.h"
#include "core/log_throttle.h"
#include "core/wall_clock.h"

namespace quor::app {
namespace {

namespace fs = std::filesystem;

constexpr const char* kNoPath = "内核不知道配置文件在哪（装配处没注入路径）";

std::string configEtag(std::string_view text) { return toHex(ByteView(sha256(asBytes(text)))); }

// The file that is really written: a profile reached through a symlink is
// replaced next to its target, so the link stays a link.
std::string realTarget(const std::string& path) {
  std::error_code ec;
  fs::path t = fs::canonical(path, ec);
  return ec ? path : t.string();
}

std::string folderOf(const std::string& path) {
  fs::path p(path);
  return p.has_parent_path() ? p.parent_path().string() : std::string(".");
}

std::string fileNameOf(const std::string& path) { return fs::path(path).filename().string(); }

bool isBackupName(std::string_view name, std::string_view prefix) {
  return name.size() > prefix.size() && name.substr(0, prefix.size()) == prefix;
}

std::string backupStamp() {
  std::string s = formatIsoUtc(static_cast<uint64_t>(wallClockMs()));
  s.erase(std::remove_if(s.begin(), s.end(), [](char c) { return c == '-' || c == ':'; }), s.end());
  return s;
}

// The existing file's permission bits, 0600 when there is none: a private
// profile never gets a world-readable copy.
mode_t modeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0600;
  return st.st_mode & 0777;
}

// Creates or truncates `path` with `mode` and writes every byte; errno text on failure.
bool writeWhole(const std::string& path, std::string_view data, mode_t mode, std::string& error) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd < 0) {
    error = std::strerror(errno);
    return false;
  }
  ::fchmod(fd, mode);
  size_t at = 0;
  while (at < data.size()) {
    ssize_t n = ::write(fd, data.data() + at, data.size() - at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      error = std::strerror(errno);
      ::close(fd);
      return false;
    }
    at += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    error = std::strerror(errno);
    return false;
  }
  return true;
}

// Backup names of this profile in its folder; never throws.
std::vector<std::string> backupNames(const std::string& folder, const std::string& prefix) {
  std::vector<std::string> names;
  std::error_code ec;
  fs::directory_iterator it(folder, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    std::string n = it->path().filename().string();
    if (isBackupName(n, prefix)) names.push_back(std::move(n));
  }
  std::sort(names.begin(), names.end());
  return names;
}

void pruneBackups(const std::string& folder, const std::string& prefix) {
  auto names = backupNames(folder, prefix);
  if (names.size() <= AppControlFacade::kKeptBackups) return;
  for (size_t i = 0; i + AppControlFacade::kKeptBackups < names.size(); ++i) {
    std::error_code ec;
    fs::remove(fs::path(folder) / names[i], ec);
  }
}

// A FIFO or a device would hold whoever reads it until a writer comes.
std::string notRegularText(const std::string& path) {
  static LogThrottle throttle(10000);  // loop thread
  uint64_t held = 0;
  if (throttle.allow("profile", held))
    logWarn("[config] profile {} is not a regular file (a FIFO or a device), not read{}", path,
            LogThrottle::heldText(held));
  return "配置文件不是普通文件（FIFO、设备之类），不读也不改：" + path;
}

bool sameFile(const std::string& a, const std::string& b) {
  std::error_code ec;
  bool same = fs::equivalent(a, b, ec);
  if (!ec) return same;
  return fs::path(a).lexically_normal() == fs::path(b).lexically_normal();
}

}  // namespace

AppControlFacade::ConfigFile AppControlFacade::readConfig() const {
  ConfigFile f;
  if (configPath.empty()) {
    f.error = kNoPath;
    return f;
  }
  f.path = configPath;
  struct stat st {};
  if (::stat(configPath.c_str(), &st) != 0) {
    f.error = "读不到配置文件：" + configPath;
    return f;
  }
  if (!S_ISREG(st.st_mode)) {
    f.error = notRegularText(configPath);
    return f;
  }
  if (static_cast<uint64_t>(st.st_size) > kProfileLimit) {
    f.error = "配置文件超过上限（" + std::to_string(kProfileLimit) + " 字节）";
    return f;
  }
  // Bounded again: the file may have grown since the size was read.
  if (FileRead got = readRegularFile(configPath, f.text, kProfileLimit); got != FileRead::Ok) {
    f.text.clear();
    f.error = got == FileRead::TooLarge ? "配置文件超过上限（" + std::to_string(kProfileLimit) + " 字节）"
                                        : "读不到配置文件：" + configPath;
    return f;
  }
  f.etag = configEtag(f.text);
  f.ok = true;
  return f;
}

AppControlFacade::ConfigWriteResult AppControlFacade::writeConfig(std::string_view text, std::string_view path,
                                                            std::string_view etag, bool reload) {
  ConfigWriteResult r;
  auto refuse = [&r](int32_t code, std::string message) {
    r.code = code;
    r.message = std::move(message);
    return r;
  };
  if (configPath.empty()) return refuse(1, kNoPath);
  if (!path.empty() && !sameFile(std::string(path), configPath))
    return refuse(2, "只能写当前这份配置文件（" + configPath + "）；换一份配置要重启内核");
  if (existsButNotRegular(configPath)) return refuse(7, notRegularText(configPath));
  if (!parseProfile(text)) return refuse(4, "配置解析失败（内核日志里有具体的行）");
  ConfigFile current = readConfig();
  if (!etag.empty() && etag != current.etag)
    return refuse(5, "配置文件已被别处改动（etag 不符），请重新拉取后再保存");
  std::string content(text);
  if (current.ok && current.text.find("\r\n") != std::string::npos && content.find("\r\n") == std::string::npos) {
    std::string crlf;
    crlf.reserve(content.size() + content.size() / 16);
    for (char c : content) {
      if (c == '\n') crlf += '\r';
      crlf += c;
    }
    content = std::move(crlf);
  }
  // The limit holds for what is written, so the file can always be read back.
  if (content.size() > kProfileLimit) return refuse(3, "配置正文超过上限（" + std::to_string(kProfileLimit) + " 字节）");

  const std::string target = realTarget(configPath);
  const std::string folder = folderOf(target);
  const std::string prefix = fileNameOf(target) + ".bak-";
  const mode_t mode = modeOf(target);
  std::string error;
  std::string backupPath;
  if (current.ok) {
    r.backup = prefix + backupStamp();
    backupPath = (fs::path(folder) / r.backup).string();
    if (!writeWhole(backupPath, current.text, mode, error)) {
      r.backup.clear();
      return refuse(7, "备份配置文件失败：" + error);
    }
    pruneBackups(folder, prefix);
  }
  const std::string tmp = (fs::path(folder) / (fileNameOf(target) + ".tmp")).string();
  if (!writeWhole(tmp, content, mode, error)) {
    ::unlink(tmp.c_str());
    return refuse(7, "写临时文件失败：" + tmp);
  }
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    error = std::strerror(errno);
    ::unlink(tmp.c_str());
    return refuse(7, "替换配置文件失败：" + error);
  }
  r.etag = configEtag(content);
  logInfo("[config] config file updated ({} bytes{})", content.size(),
          r.backup.empty() ? std::string() : ", backup " + r.backup);
  if (!reload) return r;
  r.report = reloadConfig(configPath);
  if (!r.report) return refuse(8, "本次运行不支持热更新，配置已保存，重启内核后生效");
  if (r.report->ok) return r;
  if (!backupPath.empty()) {
    // Put the previous text back through a temporary file, so a failure
    // half-way never leaves a truncated profile.
    bool restored = writeWhole(tmp, current.text, mode, error) && ::rename(tmp.c_str(), target.c_str()) == 0;
    if (!restored) ::unlink(tmp.c_str());
    logWarn("[config] hot-reload validation failed, backup restored: {}{}", r.backup,
            restored ? "" : ", restore failed!");
    if (restored) {
      ::unlink(backupPath.c_str());
      r.backup.clear();
      r.etag = current.etag;
    }
  }
  return refuse(4, r.report->error.empty() ? "配置校验没过" : r.report->error);
}

std::vector<AppControlFacade::BackupEntry> AppControlFacade::listBackups() const {
  std::vector<BackupEntry> out;
  if (configPath.empty()) return out;
  const std::string target = realTarget(configPath);
  const std::string folder = folderOf(target);
  auto names = backupNames(folder, fileNameOf(target) + ".bak-");
  for (auto it = names.rbegin(); it != names.rend(); ++it) {
    struct stat st {};
    std::string full = (fs::path(folder) / *it).string();
    out.push_back(BackupEntry{*it, ::stat(full.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : -1});
  }
  return out;
}

AppControlFacade::ConfigWriteResult AppControlFacade::restoreBackup(std::string_view name) {
  ConfigWriteResult r;
  if (configPath.empty()) {
    r.code = 1;
    r.message = kNoPath;
    return r;
  }
  const std::string target = realTarget(configPath);
  const std::string prefix = fileNameOf(target) + ".bak-";
  if (name.empty() || name.find('/') != std::string_view::npos || name.find('\\') != std::string_view::npos ||
      name.find("..") != std::string_view::npos || !isBackupName(name, prefix)) {
    r.code = 2;
    r.message = "备份名不合法";
    return r;
  }
  std::string text;
  // Bounded like a new text: a huge file named like a backup is refused by
  // its size, never read whole.
  switch (readRegularFile((fs::path(folderOf(target)) / std::string(name)).string(), text, kProfileLimit)) {
    case FileRead::Ok: break;
    case FileRead::TooLarge:
      r.code = 3;
      r.message = "配置正文超过上限（" + std::to_string(kProfileLimit) + " 字节）";
      return r;
    default:
      r.code = 6;
      r.message = "备份不存在：" + std::string(name);
      return r;
  }
  return writeConfig(text, {}, {}, true);
}

}  // namespace quor::app
