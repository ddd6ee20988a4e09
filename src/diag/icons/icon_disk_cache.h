// The site-icon cache on disk: per site (named by the SHA-256 of the site) a
// one-line ".meta" and, for an image, the ".bin"; downloads land in ".part".
// Scanned lazily once, bounded to 200 sites (least recently touched go
// first), files 0600 in a 0700 folder. Loop thread only.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>

#include "diag/icons/icon.h"

namespace quor::icons {

bool isHexKey(std::string_view text);

class DiskCache {
 public:
  static constexpr int64_t kReadyLifetimeMs = 2592000000;  // 30 days
  static constexpr int64_t kNoneLifetimeMs = 604800000;    // 7 days
  static constexpr size_t kMaxEntries = 200;
  static constexpr uint64_t kMaxImageBytes = 131072;
  static constexpr uint64_t kMaxMetaBytes = 512;

  explicit DiskCache(std::filesystem::path dir) : dir_(std::move(dir)) {}

  void load();
  std::filesystem::path pathFor(const std::string& site, std::string_view extension) const;
  std::filesystem::path partPath(const std::string& site);
  // The cached state of site (empty state: not cached); nowMs is wall-clock
  // milliseconds since 1970. Image data is added while budget allows.
  Icon lookup(const std::string& site, const std::string& knownEtag, int64_t& budget, int64_t nowMs);
  // Stores the ".part" download as the site's image (non-empty mime), or a
  // negative entry kept for negativeLifetimeMs; answers site, state and etag.
  Icon store(const std::string& site, const std::string& mime, int64_t nowMs,
             int64_t negativeLifetimeMs = kNoneLifetimeMs);
  void remove(const std::string& site);
  void evictOverflow();
  bool wipe();

  size_t size() const { return index_.size(); }
  const std::filesystem::path& dir() const { return dir_; }

 private:
  struct Entry {
    std::string mime, etag;
    int64_t expiry = 0;
    uint64_t size = 0;
    int64_t touched = 0;
  };
  bool validMeta(const std::filesystem::path& meta, std::string& site, Entry& e) const;

  std::filesystem::path dir_;
  std::map<std::string, Entry> index_;
  bool loaded_ = false;
};

}  // namespace quor::icons
