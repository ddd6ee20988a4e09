// The persistent key-value store behind $persistentStore: one small file
// per key in a private folder. Reads run on the script worker, writes on the
// loop; a write replaces the file by a rename, so no lock is needed.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quor::script {

constexpr size_t kMaxStoreKeyBytes = 128;
constexpr size_t kMaxStoreValueBytes = 33554432;

class Store {
 public:
  explicit Store(std::string dir) : dir_(std::move(dir)) {}

  static bool validKey(std::string_view key) { return !key.empty() && key.size() <= kMaxStoreKeyBytes; }
  std::optional<std::string> read(std::string_view key) const;
  bool write(std::string_view key, std::string_view value);
  bool remove(std::string_view key);

  // The file that holds `key` (no check of the key).
  std::string pathOf(std::string_view key) const;
  const std::string& dir() const { return dir_; }

 private:
  std::string dir_;
};

}  // namespace quor::script
