// Loads the remote rule sets of one routing table: from the disk cache when a
// file is there, else by downloading the URL. A download replaces the cached
// set only when its body is non-empty, within the size cap and loads as a
// rule set; until then the old set stays in force. Files are read and
// indexed on threads of their own, never on the loop; a set the previous
// downloader already holds for an unchanged cache file is taken over as it
// is. One downloader works on a cache folder at a time: it removes the
// temporary files it leaves, and at start those an earlier run left.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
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

  // The sets this downloader holds, with the cache file each came from,
  // for the next downloader of a reload (before start).
  struct LoadedSet {
    std::string url;
    std::string path;
    std::shared_ptr<RuleSet> set;
    uint64_t size = 0;
    int64_t mtimeNs = 0;
  };
  std::vector<LoadedSet> loadedSets() const;
  void takeOver(std::vector<LoadedSet> sets) { previous_ = std::move(sets); }

  void start(std::function<void()> onAllReady);
  // True when a download started; done then runs once with the outcome.
  bool update(const std::string& name, std::function<void(bool)> done);
  std::vector<RuleProviderInfo> providerInfo() const;
  std::string cachePath(const std::string& name) const;

  uint64_t maxBytes = kDefaultMaxBytes;

 private:
  struct Job;

  struct Stamp {
    uint64_t size = 0;
    int64_t mtimeNs = 0;  // 0: unknown
    bool operator==(const Stamp& o) const { return mtimeNs != 0 && size == o.size && mtimeNs == o.mtimeNs; }
  };
  static Stamp stampOf(const std::string& path);

  bool takeOverPrevious(uint64_t index);
  void loadCached(uint64_t index);
  void onCacheLoaded(uint64_t index, std::unique_ptr<RuleSet> rs, Stamp stamp);
  void fetchOne(uint64_t index, std::function<void(bool)> done);
  void onDownloadDone(const std::shared_ptr<Job>& job, bool good, const std::string& why);
  void failJob(const std::function<void(bool)>& done);
  void maybeFinish();
  // Reads and indexes a file on a thread of its own (a list of millions of
  // lines takes a second or more); `then` runs on the loop while this
  // downloader lives. A file marked `temporary` is removed when the
  // downloader goes first.
  struct ParseGate;
  using Loaded = std::function<void(std::unique_ptr<RuleSet>, Stamp)>;
  void loadOffLoop(const std::string& path, bool temporary, Loaded then);
  void parseDownload(const std::shared_ptr<Job>& job);
  void onDownloadParsed(const std::shared_ptr<Job>& job, const std::string& parsePath, std::unique_ptr<RuleSet> rs);
  static std::string downloadProblem(const RuleSet* rs);
  void removeStaleTemporaries();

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
  std::vector<std::string> loadingNames_;  // read from the cache right now
  std::vector<LoadedSet> previous_;
  std::vector<Stamp> stamps_;  // per remote set: the cache file its set came from
  std::unordered_set<std::string> downloading_;  // temporary files being written
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  std::shared_ptr<ParseGate> parseGate_;
  uint64_t nextLoadId_ = 0;
  struct Loading {
    std::string path;
    bool temporary = false;
    Loaded then;
  };
  std::unordered_map<uint64_t, Loading> loading_;
};

}  // namespace quor
