// Loads the remote rule sets of one routing table: from the disk cache when a
// file is there, else by downloading the URL. A download replaces the cached
// set only when its body is non-empty, within the size cap and loads as a
// rule set; until then the old set stays in force.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/dialer.h"
#include "core/event_loop.h"

namespace quor {

class HttpClient;
class RuleRouter;
class RuleSet;

struct RuleProviderInfo {
  std::string name;
  std::string url;
  std::string path;
  uint64_t bytes = 0;
  uint64_t rules = 0;
  int64_t updatedAtMs = 0;
  bool loaded = false;
  bool updating = false;
};

class RuleSetDownloader {
 public:
  static constexpr uint64_t kDefaultMaxBytes = 64ull << 20;

  RuleSetDownloader(EventLoop& loop, RuleRouter& router, Dialer* httpDialer, Dialer* httpsDialer,
                    std::string cacheDir);
  ~RuleSetDownloader();

  void start(std::function<void()> onAllReady);
  // True when a download started; done then runs once with the outcome.
  bool update(const std::string& name, std::function<void(bool)> done);
  std::vector<RuleProviderInfo> providerInfo() const;
  std::string cachePath(const std::string& name) const;

  uint64_t maxBytes = kDefaultMaxBytes;

 private:
  struct Job;

  bool loadCached(uint64_t index);
  void fetchOne(uint64_t index, std::function<void(bool)> done);
  void onDownloadDone(const std::shared_ptr<Job>& job, bool good, const std::string& why);
  void failJob(const std::function<void(bool)>& done);
  void maybeFinish();
  // A good answer is read and indexed on a thread of its own (a list of
  // millions of lines takes a second or more) and checked on the loop before
  // it replaces the set in force.
  struct ParseGate;
  void parseDownload(const std::shared_ptr<Job>& job);
  void onDownloadParsed(const std::shared_ptr<Job>& job, const std::string& parsePath, std::unique_ptr<RuleSet> rs);
  static std::string downloadProblem(const RuleSet* rs);

  RuleRouter& router_;
  Dialer* httpDialer_;
  Dialer* httpsDialer_;
  std::string cacheDir_;
  std::unique_ptr<HttpClient> client_;
  uint64_t inFlight_ = 0;
  uint64_t total_ = 0;
  uint64_t cached_ = 0;
  uint64_t downloaded_ = 0;
  uint64_t failed_ = 0;
  bool started_ = false;
  std::function<void()> onAllReady_;
  std::vector<std::string> inFlightNames_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  std::shared_ptr<ParseGate> parseGate_;
  uint64_t nextParseId_ = 0;
  std::unordered_map<uint64_t, std::pair<std::shared_ptr<Job>, std::string>> parsing_;
};

}  // namespace quor
