// The parsed [Script] section: one Rule per line with its loaded source,
// the remote scripts to keep cached, and the look-ups by URL and by name.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/regex.h"
#include "script/cron_expression.h"

namespace quor::script {

enum RuleType : int32_t { HttpRequest = 0, HttpResponse = 1, Cron = 2 };

constexpr uint64_t kDefaultMaxSize = 10485760;
constexpr uint32_t kDefaultTimeoutMs = 5000;
constexpr uint32_t kDefaultCronTimeoutMs = 60000;
constexpr uint64_t kMaxScriptFileBytes = 4194304;
constexpr const char* kNotDownloadedYet = "remote script not downloaded yet (fetching in background)";

struct Rule {
  std::string name;
  int32_t type = HttpRequest;
  std::string pattern;
  std::optional<Regex> regex;
  std::string scriptPath;
  mutable int64_t lastRunMs = 0;  // written by the runner on a shared list
  std::string source;
  std::string argument;
  uint32_t timeoutMs = kDefaultTimeoutMs;
  bool requiresBody = false;
  bool binaryBodyMode = false;
  uint64_t maxSize = kDefaultMaxSize;
  bool debug = false;
  std::string cronexp;
  std::optional<CronSpec> cron;
  std::string remoteUrl;
  uint32_t updateInterval = 86400;  // seconds; the line allows up to 4294967295
  std::string sha256;  // optional pin of a remote script, lower-case hex
};

struct Remote {
  std::string name;
  std::string url;
  std::string cacheFile;
  uint32_t updateInterval = 86400;  // seconds; the line allows up to 4294967295
  bool cached = false;
  std::string sha256;  // empty: not pinned
};

class Rules {
 public:
  // Parses one [Script] line; relative script paths are joined to `baseDir`.
  bool add(std::string_view line, const std::string& baseDir, std::string& error);
  const Rule* findByName(std::string_view name) const;
  const Rule* match(std::string_view url, int32_t type) const;

  std::vector<Rule> rules;
  std::vector<Remote> remotes;
  std::vector<std::pair<std::string, std::string>> pending;  // (name, URL) not cached yet
  std::string cacheDir;
  uint64_t requestCount = 0;
  uint64_t responseCount = 0;
  uint64_t cronCount = 0;
};

const char* ruleTypeName(int32_t type);
std::string remoteCacheFile(const std::string& cacheDir, std::string_view url);
bool readScriptFile(const std::string& path, std::string& source, std::string& error);

}  // namespace quor::script
