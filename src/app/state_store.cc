#include "app/state_store.h"

#include <fcntl.h>
#include <openssl/sha.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>

#include "core/config_diagnostics.h"
#include "core/data_dir.h"
#include "core/log.h"

namespace quor::app {

namespace {

std::string tablePath(const std::string& folder, std::string_view table) {
  std::string p = folder;
  if (!p.empty() && p.back() != '/') p += '/';
  p.append(table);
  p += ".json";
  return p;
}

bool writeAll(int fd, std::string_view text) {
  const char* p = text.data();
  size_t left = text.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  return true;
}

// A rename is only durable once the folder entry itself is on disk.
void syncFolder(const std::string& folder) {
  int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
}

}  // namespace

FileStateStore::FileStateStore(std::string folder)
    : folder_(folder.empty() ? dataDir("state") : std::move(folder)) {}

bool isValidTableName(std::string_view name) {
  if (name.empty() || name.size() > 64) return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

std::optional<std::string> FileStateStore::load(std::string_view table) {
  if (!isValidTableName(table)) {
    logWarn("[state] invalid key '{}', ignored", table);
    return std::nullopt;
  }
  std::string path = tablePath(folder_, table);
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string out;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      logWarn("[state] read {} failed", path);
      return std::nullopt;
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

bool FileStateStore::save(std::string_view table, std::string_view text) {
  if (!isValidTableName(table)) {
    logWarn("[state] invalid key '{}', write rejected", table);
    return false;
  }
  std::string target = tablePath(folder_, table);
  std::string tmp = target + ".tmp";
  // Tables hold looked-up names and traffic per host and program: owner only.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    logWarn("[state] cannot open {} (state will not be persisted)", tmp);
    return false;
  }
  ::fchmod(fd, 0600);  // a leftover temporary file keeps its old mode otherwise
  // fsync before the rename: after a crash the table is the old or the new text.
  if (!writeAll(fd, text) || ::fsync(fd) != 0) {
    logWarn("[state] write to {} failed", tmp);
    ::close(fd);
    ::unlink(tmp.c_str());
    return false;
  }
  if (::close(fd) != 0) {
    logWarn("[state] write to {} failed", tmp);
    ::unlink(tmp.c_str());
    return false;
  }
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    int err = errno;
    logWarn("[state] rename {} failed: {}", target, std::strerror(err));
    ::unlink(tmp.c_str());
    return false;
  }
  syncFolder(folder_);
  return true;
}

const StateTables::Table* StateTables::find(const std::string& name) const {
  auto it = tables_.find(name);
  return it == tables_.end() ? nullptr : &it->second;
}

std::vector<std::string> StateTables::names() const {
  std::vector<std::string> out;
  out.reserve(tables_.size());
  for (const auto& [name, _] : tables_) out.push_back(name);
  return out;
}

std::string stateCacheId(std::string_view profilePath) {
  if (profilePath.empty()) return "default";
  uint8_t digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const uint8_t*>(profilePath.data()), profilePath.size(), digest);
  static const char kHex[] = "0123456789abcdef";
  std::string id;
  for (int i = 0; i < 4; ++i) {
    id += kHex[digest[i] >> 4];
    id += kHex[digest[i] & 15];
  }
  return id;
}

bool parseStateFile(std::string_view text, const std::string& cacheId, StateTables& out) {
  out.clear();
  nlohmann::json root = nlohmann::json::parse(text, nullptr, false);
  if (root.is_discarded() || !root.is_object()) {
    logWarn("[state] state file is not valid JSON, discarding all and reverting to defaults");
    return false;
  }
  auto version = root.find("version");
  if (version == root.end() || !version->is_number_integer() || version->get<int64_t>() != 1) {
    logWarn("[state] state file version unrecognized (expected {}), discarding all and reverting to defaults", 1);
    return false;
  }
  if (!cacheId.empty()) {
    auto id = root.find("cacheId");
    if (id == root.end() || !id->is_string() || id->get<std::string>() != cacheId) {
      logInfo("[state] state belongs to a different config, ignored");
      return false;
    }
  }
  for (auto it = root.begin(); it != root.end(); ++it) {
    const std::string& name = it.key();
    if (name == "version" || name == "cacheId") continue;
    if (!it->is_object()) {
      logWarn("[state] table '{}' is not an object, skipping", name);
      continue;
    }
    StateTables::Table table;
    for (auto e = it->begin(); e != it->end(); ++e) {
      if (!e->is_string()) {
        logWarn("[state] {}.{} is not a string, skipping entry", name, e.key());
        continue;
      }
      table.emplace(e.key(), e->get<std::string>());
    }
    out.set(name, std::move(table));
  }
  return true;
}

std::string buildStateFile(const StateTables& tables, const std::string& cacheId) {
  nlohmann::json root = nlohmann::json::object();
  root["version"] = 1;
  root["cacheId"] = cacheId;
  for (const auto& [name, table] : tables.all()) {
    nlohmann::json t = nlohmann::json::object();
    for (const auto& [k, v] : table) t[k] = v;
    root[name] = std::move(t);
  }
  // Names that are not valid UTF-8 are written with U+FFFD instead of throwing.
  return root.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace quor::app
