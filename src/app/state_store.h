// Small persistent state: one JSON file per named table in the state folder,
// replaced atomically, and the versioned container tied to one profile.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quor::app {

class StateStore {
 public:
  virtual ~StateStore() = default;
  // The whole file of the table, or none (missing file, invalid name, read error).
  virtual std::optional<std::string> load(std::string_view table) = 0;
  // True when the table's file now holds exactly `text`.
  virtual bool save(std::string_view table, std::string_view text) = 0;
};

// "<folder>/<table>.json", written through "<table>.json.tmp".
class FileStateStore final : public StateStore {
 public:
  explicit FileStateStore(std::string folder = {});  // empty: dataDir("state")

  std::optional<std::string> load(std::string_view table) override;
  bool save(std::string_view table, std::string_view text) override;
  const std::string& folder() const { return folder_; }

 private:
  std::string folder_;
};

// 1 to 64 characters of a-z, 0-9, '-' and '_': nothing that can leave the folder.
bool isValidTableName(std::string_view name);

// The in-memory form of one container file: table name -> (key -> value).
class StateTables {
 public:
  using Table = std::map<std::string, std::string>;

  void set(const std::string& name, Table table) { tables_[name] = std::move(table); }
  const Table* find(const std::string& name) const;
  std::vector<std::string> names() const;
  const std::map<std::string, Table>& all() const { return tables_; }
  void clear() { tables_.clear(); }

 private:
  std::map<std::string, Table> tables_;
};

// First 8 hex digits of SHA-256 of the profile path as given; "default" for "".
std::string stateCacheId(std::string_view profilePath);

// True when `text` is a version-1 container for `cacheId`; `out` then holds its tables.
bool parseStateFile(std::string_view text, const std::string& cacheId, StateTables& out);
std::string buildStateFile(const StateTables& tables, const std::string& cacheId);

}  // namespace quor::app
