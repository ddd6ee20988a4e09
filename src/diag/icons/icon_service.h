// Site icons for the front end: answers what is known about each name's
// site (its registrable domain), hands out cached images, and fetches
// missing ones in the background over HTTPS (home page, its icon link,
// then /favicon.ico; the same again on "www."), two at a time, 10 s each.
// Finished fetches go to the disk cache and are announced through onReady.
// Loop thread only.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "core/dialer.h"
#include "core/event_loop.h"
#include "diag/icons/icon.h"
#include "diag/icons/icon_disk_cache.h"
#include "transport/http/http_client.h"

namespace quor::icons {

class Service {
 public:
  using DialerProvider = std::function<Dialer*()>;

  static constexpr size_t kMaxRunning = 2;
  static constexpr size_t kMaxPending = 200;
  static constexpr int64_t kJobMs = 10000;
  static constexpr int64_t kDataBudget = 1048576;
  static constexpr uint64_t kMaxPageBytes = 262144;
  static constexpr uint32_t kMaxRedirects = 5;
  // How long a "none" from no dialer, a time-out or an unopenable download
  // file is kept, instead of the 7 days of a real negative answer.
  static constexpr int64_t kTransientLifetimeMs = 300000;

  Service(EventLoop& loop, std::filesystem::path cacheDir, DialerProvider dialerProvider);
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  struct GetResult {
    std::vector<Icon> icons;
    bool accepted = false;
  };
  // One entry per name in order; known maps site to the etag the caller holds.
  GetResult get(const std::vector<std::string>& names, const std::map<std::string, std::string>& known);
  bool clear();
  void cancelAll();
  void setActive(bool enabled, bool asleep);
  // Drops the requests in flight and issues them again (new routes).
  void restart();

  std::function<void(const Icon&)> onReady;

  size_t pendingCount() const { return pending_.size(); }
  size_t runningCount() const { return running_.size(); }

 private:
  struct Job {
    ~Job();
    void closeFile();
    int step = 0;
    std::string site, origin, url, page;
    std::filesystem::path partPath;
    int fd = -1;
    bool writeFailed = false;
    int64_t deadline = 0;
    uint32_t redirects = 0;
    bool wwwTried = false;
    bool needsRequest = true;
  };
  using JobPtr = std::shared_ptr<Job>;

  void schedule();
  void pump();
  void request(const JobPtr& job);
  void onResponse(const JobPtr& job, Result<HttpClient::Response> result);
  // transient: the failure was ours, not the site's (see kTransientLifetimeMs).
  void finishJob(const JobPtr& job, const std::string& mime, bool transient = false);
  void cancelInflight();
  bool isRunning(const JobPtr& job) const;

  EventLoop& loop_;
  DiskCache cache_;
  DialerProvider dialerProvider_;
  bool enabled_ = true;
  bool asleep_ = false;
  uint64_t scheduleTimer_ = 0;
  int64_t sleepStart_ = 0;
  std::deque<std::string> queue_;
  std::set<std::string> pending_;
  std::map<std::string, JobPtr> running_;
  std::unique_ptr<HttpClient> http_;
};

}  // namespace quor::icons
