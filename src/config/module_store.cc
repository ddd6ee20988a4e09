#include "config/module_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <set>
#include <system_error>
#include <time.h>

#include "config/module_merge.h"
#include "config/profile_syntax.h"
#include "core/digest.h"
#include "core/encoding.h"
#include "core/file_util.h"

namespace quor {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kSourcePrefix = "#!quor-web-source=";
constexpr std::string_view kModuleSuffix = ".modules";
constexpr size_t kMaxSourceBytes = 8192;

std::string clockNumber() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  int64_t ns = int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
  return std::to_string(ns);
}

std::string errnoText(int err) { return std::strerror(err); }

std::string fileNameOf(const std::string& path) { return fs::path(path).filename().string(); }

std::string joinPath(const std::string& dir, std::string_view name) {
  return (fs::path(dir) / fs::path(std::string(name))).string();
}

// Missing paths, bad names and unreachable locations all mean "not there".
bool pathExists(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0;
}

bool isRegularNoFollow(const std::string& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool isDirNoFollow(const std::string& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

void removeTree(const std::string& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
}

// Writes the parts into a new file; false when any write or the close failed.
bool writeNewFile(const std::string& path, std::initializer_list<std::string_view> parts) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  bool ok = true;
  for (std::string_view part : parts) {
    const char* p = part.data();
    size_t left = part.size();
    while (ok && left > 0) {
      ssize_t n = ::write(fd, p, left);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        ok = false;
        break;
      }
      p += n;
      left -= size_t(n);
    }
  }
  if (ok && ::fsync(fd) != 0) ok = false;
  if (::close(fd) != 0) ok = false;
  return ok;
}

// Held across the check-and-replace of a module, so that two replacements
// that both saw the same file cannot both succeed. flock conflicts between
// separate opens, so this covers threads as well as processes.
class ModuleDirLock {
 public:
  explicit ModuleDirLock(const std::string& dir) {
    fd_ = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd_ >= 0) {
      while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
      }
    }
  }
  ~ModuleDirLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  ModuleDirLock(const ModuleDirLock&) = delete;
  ModuleDirLock& operator=(const ModuleDirLock&) = delete;

 private:
  int fd_ = -1;
};

std::string stemOf(const std::string& file) {
  auto dot = file.rfind('.');
  return dot == std::string::npos ? file : file.substr(0, dot);
}

}  // namespace

std::string modulesDirOf(std::string_view profilePath) {
  fs::path parent = fs::path(std::string(profilePath)).parent_path();
  return (parent / "modules").string();
}

std::string moduleListPathOf(std::string_view profilePath) {
  return std::string(profilePath) + ".module-list";
}

bool isValidModuleName(std::string_view name) {
  if (name.size() <= kModuleSuffix.size() || !name.ends_with(kModuleSuffix)) return false;
  for (char c : name) {
    if (c == '/' || c == '\\' || c == ':' || c == '\r' || c == '\n' || c == '\0') return false;
  }
  return trimSpace(name) == name;
}

std::string moduleWebSource(std::string_view bytes) {
  if (bytes.size() <= 17 || !bytes.starts_with(kSourcePrefix)) return {};
  std::string_view rest = bytes.substr(kSourcePrefix.size());
  size_t end = rest.find_first_of("\r\n");
  if (end != std::string_view::npos) rest = rest.substr(0, end);
  return trimSpace(rest);
}

std::string moduleSha256Hex(std::string_view bytes) {
  auto digest = sha256(asBytes(bytes));
  return toHex(std::span<const uint8_t>(digest.data(), digest.size()));
}

bool moduleFileNameLess(const std::string& a, const std::string& b) {
  return fileNameOf(a) < fileNameOf(b);  // std::string compares bytes as unsigned char
}

std::string listModuleFiles(std::string_view profilePath, std::vector<std::string>& paths) {
  std::string dir = modulesDirOf(profilePath);
  if (!pathExists(dir)) return {};
  DIR* d = ::opendir(dir.c_str());
  if (!d) return "cannot list modules: " + dir + " (" + errnoText(errno) + ")";
  std::vector<std::string> found;
  for (;;) {
    errno = 0;
    dirent* e = ::readdir(d);
    if (!e) {
      int err = errno;
      ::closedir(d);
      if (err != 0) return "cannot list modules: " + dir + " (" + errnoText(err) + ")";
      break;
    }
    std::string name = e->d_name;
    if (!isValidModuleName(name)) continue;
    std::string full = joinPath(dir, name);
    if (isRegularNoFollow(full)) found.push_back(std::move(full));
  }
  std::sort(found.begin(), found.end(), moduleFileNameLess);
  paths.insert(paths.end(), found.begin(), found.end());
  return {};
}

std::string readModuleList(std::string_view profilePath, std::vector<std::string>& names) {
  std::string listPath = moduleListPathOf(profilePath);
  if (!pathExists(listPath)) return {};
  std::string bytes;
  switch (readRegularFile(listPath, bytes, kMaxModuleListBytes)) {
    case FileRead::Ok: break;
    case FileRead::NotRegular: return "module list is not a regular file, not read: " + listPath;
    case FileRead::TooLarge:
      return "module list is larger than " + std::to_string(kMaxModuleListBytes) + " bytes, not read: " + listPath;
    default: return "cannot read module list: " + listPath;
  }
  std::string_view text = bytes;
  if (text.size() > 2 && text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  std::set<std::string, std::less<>> seen;
  size_t lineNo = 0;
  while (!text.empty()) {
    ++lineNo;
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    std::string name = trimSpace(line);
    if (name.empty()) continue;
    if (!isValidModuleName(name) || seen.count(name)) {
      return listPath + ":" + std::to_string(lineNo) +
             " invalid or duplicate module filename: " + std::string(name);
    }
    seen.emplace(name);
    names.emplace_back(name);
  }
  return {};
}

std::string saveModuleList(std::string_view profilePath, const std::vector<std::string>& names) {
  std::string listPath = moduleListPathOf(profilePath);
  std::string staging = listPath + ".tmp-" + clockNumber();
  if (::mkdir(staging.c_str(), 0755) != 0) return "cannot stage module list: " + staging;
  std::string body;
  for (const auto& n : names) {
    body += n;
    body += '\n';
  }
  std::string stagedList = joinPath(staging, "list");
  if (!writeNewFile(stagedList, {body})) {
    removeTree(staging);
    return "cannot write module list: " + stagedList;
  }
  std::string message;
  if (::rename(stagedList.c_str(), listPath.c_str()) != 0) {
    message = "cannot replace module list: " + listPath + " (" + errnoText(errno) + ")";
  }
  removeTree(staging);
  return message;
}

std::string listModules(std::string_view profilePath, std::vector<ModuleFileInfo>& infos,
                        std::vector<std::string>& enabled) {
  std::vector<std::string> paths;
  std::string message = listModuleFiles(profilePath, paths);
  if (!message.empty()) return message;
  for (const auto& path : paths) {
    ModuleFileInfo info;
    info.file = fileNameOf(path);
    std::string bytes;
    if (readRegularFile(path, bytes, kMaxModuleBytes) == FileRead::Ok) {
      info.source = moduleWebSource(bytes);
      if (!info.source.empty()) info.sha256 = moduleSha256Hex(bytes);
      for (const auto& line : splitProfileLines(bytes)) {
        std::string t = trimSpace(line.text);
        if (t.starts_with('[')) break;
        if (t.starts_with("#!name=")) {
          info.name = trimSpace(std::string_view(t).substr(7));
        } else if (t.starts_with("#!desc=")) {
          info.desc = trimSpace(std::string_view(t).substr(7));
        }
      }
    }
    if (info.name.empty()) info.name = stemOf(info.file);
    infos.push_back(std::move(info));
  }
  return readModuleList(profilePath, enabled);
}

namespace {

// The file an install writes: the source line, then the content.
uint64_t storedModuleBytes(std::string_view content, std::string_view source) {
  return content.size() + (source.empty() ? 0 : kSourcePrefix.size() + source.size() + 1);
}

}  // namespace

std::string installModule(std::string_view profilePath, std::string_view name,
                          std::string_view content, std::string_view source,
                          std::string_view expectedSha256,
                          const std::function<std::string()>& afterReplace) {
  if (profilePath.empty() || !isValidModuleName(name) || name.starts_with('.') ||
      content.empty()) {
    return "Invalid module filename or empty content";
  }
  if (content.size() >= kSourcePrefix.size() && content.starts_with(kSourcePrefix)) {
    return "Reserved module metadata";
  }
  if (!source.empty()) {
    bool schemeOk = source.starts_with("http://") || source.starts_with("https://");
    if (!schemeOk || source.size() > kMaxSourceBytes ||
        source.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) {
      return "Invalid module source";
    }
  }
  // What is written must also load: the loader reads at most this much.
  if (storedModuleBytes(content, source) > kMaxModuleBytes) return "Module exceeds the download size limit";
  std::string dir = modulesDirOf(profilePath);
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return "Cannot open module directory";
  if (!isDirNoFollow(dir)) return "Cannot open module directory";

  std::string target = joinPath(dir, name);
  {
    ModuleProfile scratch;
    std::string err = applyModule(scratch, target, content);
    if (!err.empty()) return err;
  }

  bool replacing = !expectedSha256.empty();
  // Only replacements need the lock: a new module is created by a hard link,
  // which fails by itself when the name was taken meanwhile.
  std::optional<ModuleDirLock> lock;
  if (replacing) {
    lock.emplace(dir);
    std::string current;
    if (source.empty() || !isRegularNoFollow(target) ||
        readRegularFile(target, current, kMaxModuleBytes) != FileRead::Ok ||
        moduleWebSource(current) != source || moduleSha256Hex(current) != expectedSha256) {
      return "Module changed; refresh and retry";
    }
    size_t nl = current.find('\n');
    if (nl != std::string::npos && std::string_view(current).substr(nl + 1) == content) return {};
  }

  std::string staging = joinPath(dir, ".import-" + clockNumber());
  if (::mkdir(staging.c_str(), 0755) != 0) return "Cannot stage module";
  std::string staged = joinPath(staging, "content");
  std::string message;
  bool keepStaging = false;
  bool written = source.empty()
                     ? writeNewFile(staged, {content})
                     : writeNewFile(staged, {kSourcePrefix, source, "\n", content});
  if (!written) {
    message = "Cannot write module";
  } else if (!replacing) {
    if (::link(staged.c_str(), target.c_str()) != 0) {
      message = "Cannot install module: " + errnoText(errno);
    }
  } else {
    std::string original = joinPath(staging, "original");
    if (::link(target.c_str(), original.c_str()) != 0 ||
        ::rename(staged.c_str(), target.c_str()) != 0) {
      message = "Cannot replace module: " + errnoText(errno);
    } else if (afterReplace) {
      std::string refusal = afterReplace();
      if (!refusal.empty()) {
        message = refusal;
        if (::rename(original.c_str(), target.c_str()) != 0) {
          message += "; original retained in " + original;
          keepStaging = true;
        }
      }
    }
  }
  if (!keepStaging) removeTree(staging);
  return message;
}

std::string previewModule(std::string_view text, std::string_view source) {
  if (storedModuleBytes(text, source) > kMaxModuleBytes) return "Module exceeds the download size limit";
  ModuleProfile scratch;
  std::string err = applyModule(scratch, "download.modules", text);
  if (!err.empty()) return err;
  if (scratch.entries.empty()) return "No supported module entries";
  return {};
}

}  // namespace quor
