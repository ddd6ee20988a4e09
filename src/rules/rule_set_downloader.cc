#include "rules/rule_set_downloader.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string_view>
#include <system_error>
#include <thread>

#include "core/error.h"
#include "core/log.h"
#include "core/printable_text.h"
#include "core/url_util.h"
#include "rules/rule_router.h"
#include "rules/rule_set.h"
#include "transport/http/http_client.h"

namespace quor {

namespace {

// A private list's URL may carry a token: logs get it redacted, and quoted
// by its start as any rule value.
std::string shownUrl(std::string_view url) { return shownValue(redactUrl(url)); }

}  // namespace

namespace fs = std::filesystem;

struct RuleSetDownloader::Job {
  uint64_t index = 0;
  std::string url;
  std::string name;
  std::string tmpPath;
  std::string path;
  std::shared_ptr<std::ofstream> file;
  uint64_t bytes = 0;
  std::function<void(bool)> done;
};

// Lets a loading thread post its result only while the downloader lives.
struct RuleSetDownloader::ParseGate {
  std::mutex mu;
  EventLoop* loop = nullptr;
};

namespace {

// Unique over every downloader of the process, so that one never writes or
// removes a temporary file of another.
std::atomic<uint64_t> nextTemporaryId{0};

constexpr std::string_view kTemporaryMark = ".list.tmp.";

}  // namespace

RuleSetDownloader::RuleSetDownloader(EventLoop& loop, RuleRouter& router, Dialer* httpDialer, Dialer* httpsDialer,
                                     std::string cacheDir)
    : router_(router), httpDialer_(httpDialer), httpsDialer_(httpsDialer), cacheDir_(std::move(cacheDir)),
      client_(std::make_unique<HttpClient>(loop)), parseGate_(std::make_shared<ParseGate>()) {
  parseGate_->loop = &loop;
}

RuleSetDownloader::~RuleSetDownloader() {
  *alive_ = false;
  {
    std::lock_guard<std::mutex> g(parseGate_->mu);
    parseGate_->loop = nullptr;
  }
  // What a reload interrupts: partial downloads, and good ones still being
  // read (their thread finds the gate closed and drops what it read).
  std::error_code ec;
  for (const auto& path : downloading_) fs::remove(path, ec);
  for (const auto& [id, l] : loading_)
    if (l.temporary) fs::remove(l.path, ec);
}

std::string RuleSetDownloader::cachePath(const std::string& name) const {
  return (fs::path(cacheDir_) / (name + ".list")).string();
}

RuleSetDownloader::Stamp RuleSetDownloader::stampOf(const std::string& path) {
  std::error_code ec;
  Stamp s;
  s.size = fs::file_size(path, ec);
  if (ec) return {};
  auto t = fs::last_write_time(path, ec);
  if (ec) return {};
  s.mtimeNs = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  if (s.mtimeNs == 0) s.mtimeNs = 1;
  return s;
}

std::vector<RuleSetDownloader::LoadedSet> RuleSetDownloader::loadedSets() const {
  std::vector<LoadedSet> out;
  const auto& sets = router_.remoteSets();
  for (uint64_t i = 0; i < sets.size() && i < stamps_.size(); ++i) {
    std::shared_ptr<RuleSet> set = router_.sharedRuleSetAt(sets[i].index);
    if (!set || stamps_[i].mtimeNs == 0) continue;
    out.push_back({sets[i].url, cachePath(sets[i].name), std::move(set), stamps_[i].size, stamps_[i].mtimeNs});
  }
  return out;
}

void RuleSetDownloader::removeStaleTemporaries() {
  std::error_code ec;
  for (fs::directory_iterator it(cacheDir_, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (name.find(kTemporaryMark) == std::string::npos) continue;
    std::error_code rc;
    if (it->is_regular_file(rc)) fs::remove(it->path(), rc);
  }
}

void RuleSetDownloader::start(std::function<void()> onAllReady) {
  onAllReady_ = std::move(onAllReady);
  const auto& sets = router_.remoteSets();
  stamps_.assign(sets.size(), Stamp{});
  if (!sets.empty()) {
    std::error_code ec;
    fs::create_directories(cacheDir_, ec);
    removeStaleTemporaries();
    total_ = sets.size();
    cached_ = downloaded_ = failed_ = 0;
    for (uint64_t i = 0; i < sets.size(); ++i) {
      if (!takeOverPrevious(i)) loadCached(i);
    }
  }
  previous_.clear();
  // Only now: a download that fails inside fetchOne must not finish the
  // start while later sets have not been looked at.
  started_ = true;
  maybeFinish();
}

// A reload keeps the set in force when its cache file is the one it came
// from: nothing to read again.
bool RuleSetDownloader::takeOverPrevious(uint64_t index) {
  const auto& set = router_.remoteSets()[index];
  const std::string path = cachePath(set.name);
  for (auto& p : previous_) {
    if (p.url != set.url || p.path != path || !p.set) continue;
    Stamp now = stampOf(path);
    if (!(now == Stamp{p.size, p.mtimeNs})) return false;
    if (!router_.shareRemoteSet(set.index, p.set)) return false;
    stamps_[index] = now;
    ++cached_;
    return true;
  }
  return false;
}

void RuleSetDownloader::loadCached(uint64_t index) {
  const auto& set = router_.remoteSets()[index];
  const std::string path = cachePath(set.name);
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(path, ec))) {
    fetchOne(index, nullptr);
    return;
  }
  ++inFlight_;
  loadingNames_.push_back(set.name);
  loadOffLoop(path, false, [this, index](std::unique_ptr<RuleSet> rs, Stamp stamp) {
    onCacheLoaded(index, std::move(rs), stamp);
  });
}

void RuleSetDownloader::onCacheLoaded(uint64_t index, std::unique_ptr<RuleSet> rs, Stamp stamp) {
  if (inFlight_ > 0) --inFlight_;
  const auto& set = router_.remoteSets()[index];
  if (auto it = std::find(loadingNames_.begin(), loadingNames_.end(), set.name); it != loadingNames_.end()) {
    loadingNames_.erase(it);
  }
  const std::string path = cachePath(set.name);
  if (rs && !rs->empty()) {
    rs->reportLoaded(path);
    if (router_.installRemoteSet(set.index, std::move(rs))) {
      stamps_[index] = stamp;
      ++cached_;
      maybeFinish();
      return;
    }
  }
  logWarn("[ruleset] cache '{}' mmap failed, will re-download", path);
  fetchOne(index, nullptr);
  maybeFinish();
}

void RuleSetDownloader::loadOffLoop(const std::string& path, bool temporary, Loaded then) {
  const uint64_t id = ++nextLoadId_;
  loading_[id] = Loading{path, temporary, std::move(then)};
  // The thread holds nothing of the loop's: what to do next stays here and
  // is found again by its id.
  auto work = [gate = parseGate_, alive = std::weak_ptr<bool>(alive_), this, id, path, temporary] {
    auto rs = std::make_shared<std::unique_ptr<RuleSet>>();
    Stamp stamp;
    {
      std::lock_guard<std::mutex> g(gate->mu);
      if (!gate->loop) return;  // gone already: its files are removed
    }
    stamp = stampOf(path);
    *rs = std::make_unique<RuleSet>();
    if (!(*rs)->load(path)) rs->reset();
    std::lock_guard<std::mutex> g(gate->mu);
    if (!gate->loop) {
      std::error_code ec;
      if (temporary) fs::remove(path, ec);
      return;
    }
    gate->loop->post([alive, this, id, rs, stamp] {
      auto a = alive.lock();
      if (!a || !*a) return;
      auto it = loading_.find(id);
      if (it == loading_.end()) return;
      Loaded next = std::move(it->second.then);
      loading_.erase(it);
      next(std::move(*rs), stamp);
    });
  };
  try {
    std::thread(std::move(work)).detach();
  } catch (const std::system_error&) {
    Loaded next = std::move(loading_[id].then);
    loading_.erase(id);
    Stamp stamp = stampOf(path);
    auto rs = std::make_unique<RuleSet>();
    if (!rs->load(path)) rs.reset();
    next(std::move(rs), stamp);
  }
}

void RuleSetDownloader::failJob(const std::function<void(bool)>& done) {
  if (done) {
    done(false);
  } else {
    ++failed_;
  }
}

void RuleSetDownloader::fetchOne(uint64_t index, std::function<void(bool)> done) {
  const auto& set = router_.remoteSets()[index];
  const bool https = set.url.rfind("https://", 0) == 0;
  Dialer* dialer = https ? httpsDialer_ : httpDialer_;
  if (!dialer) {
    logWarn("[ruleset] no {} dialer, skipping remote rule set '{}'", https ? "https" : "http", set.name);
    failJob(done);
    return;
  }
  auto job = std::make_shared<Job>();
  job->index = index;
  job->url = set.url;
  job->name = set.name;
  job->path = cachePath(set.name);
  job->tmpPath = job->path + ".tmp." + std::to_string(++nextTemporaryId);
  job->done = std::move(done);
  job->file = std::make_shared<std::ofstream>(job->tmpPath, std::ios::binary | std::ios::trunc);
  if (!*job->file) {
    logWarn("[ruleset] cannot open temp file '{}', skipping '{}'", job->tmpPath, job->name);
    failJob(job->done);
    return;
  }
  ++inFlight_;
  inFlightNames_.push_back(job->name);
  downloading_.insert(job->tmpPath);
  logDebug("[ruleset] downloading remote rule set '{}' from {}", job->name, shownUrl(job->url));
  HttpClient::Options opts;
  opts.maxBodyBytes = maxBytes;
  std::weak_ptr<bool> alive = alive_;
  client_->get(
      *dialer, job->url,
      [job](std::span<const uint8_t> chunk) {
        job->file->write(reinterpret_cast<const char*>(chunk.data()), std::streamsize(chunk.size()));
        job->bytes += chunk.size();
      },
      [this, alive, job](Result<HttpClient::Response> r) {
        auto a = alive.lock();
        if (!a || !*a) return;
        if (!r) {
          onDownloadDone(job, false, fmt::format("{}", errorName(r.error())));
        } else if (r.value().status < 200 || r.value().status > 299) {
          onDownloadDone(job, false, fmt::format("HTTP {}", r.value().status));
        } else {
          onDownloadDone(job, true, {});
        }
      },
      opts);
}

void RuleSetDownloader::onDownloadDone(const std::shared_ptr<Job>& job, bool good, const std::string& why) {
  job->file->close();
  downloading_.erase(job->tmpPath);
  if (inFlight_ > 0) --inFlight_;
  if (auto it = std::find(inFlightNames_.begin(), inFlightNames_.end(), job->name); it != inFlightNames_.end()) {
    inFlightNames_.erase(it);
  }
  auto fail = [&] {
    std::error_code ec;
    fs::remove(job->tmpPath, ec);
    failJob(job->done);
    maybeFinish();
  };
  if (!good) {
    logWarn("[ruleset] '{}' download failed: {} ({}), rule not applied", job->name, why, shownUrl(job->url));
    fail();
    return;
  }
  // Checked before the cache is touched: an empty or broken answer keeps the
  // set that is in force.
  if (job->bytes == 0 || !job->file->good()) {
    logWarn("[ruleset] '{}' download gave no usable rule set ({} bytes from {}), keeping the previous one", job->name,
            job->bytes, shownUrl(job->url));
    fail();
    return;
  }
  parseDownload(job);
}

std::string RuleSetDownloader::downloadProblem(const RuleSet* rs) {
  if (!rs || rs->empty()) return "it cannot be read";
  if (rs->notText()) return "the body is not text";
  if (rs->validLines() == 0) return "no line of it is a valid rule";
  return {};
}

void RuleSetDownloader::parseDownload(const std::shared_ptr<Job>& job) {
  // The set counts as downloading until it is checked and in force.
  ++inFlight_;
  inFlightNames_.push_back(job->name);
  // A name of its own, so that a later download of the same set never
  // writes the file this parse reads.
  std::string parsePath = job->tmpPath + ".parse";
  std::error_code ec;
  fs::rename(job->tmpPath, parsePath, ec);
  if (ec) parsePath = job->tmpPath;
  loadOffLoop(parsePath, true, [this, job, parsePath](std::unique_ptr<RuleSet> rs, Stamp) {
    onDownloadParsed(job, parsePath, std::move(rs));
  });
}

void RuleSetDownloader::onDownloadParsed(const std::shared_ptr<Job>& job, const std::string& parsePath,
                                         std::unique_ptr<RuleSet> rs) {
  if (inFlight_ > 0) --inFlight_;
  if (auto it = std::find(inFlightNames_.begin(), inFlightNames_.end(), job->name); it != inFlightNames_.end()) {
    inFlightNames_.erase(it);
  }
  std::error_code ec;
  if (std::string problem = downloadProblem(rs.get()); !problem.empty()) {
    logWarn("[ruleset] '{}' download gave no usable rule set: {} ({} bytes from {}), keeping the previous one",
            job->name, problem, job->bytes, shownUrl(job->url));
    fs::remove(parsePath, ec);
    failJob(job->done);
    maybeFinish();
    return;
  }
  fs::rename(parsePath, job->path, ec);
  if (ec) {
    logWarn("[ruleset] '{}' rename '{}' failed: {}, rule not applied", job->name, job->path, ec.message());
    fs::remove(parsePath, ec);
    failJob(job->done);
    maybeFinish();
    return;
  }
  rs->reportLoaded("'" + job->name + "'");
  // The loaded contents survive the rename: they belong to the file, not its name.
  if (router_.installRemoteSet(router_.remoteSets()[job->index].index, std::move(rs)) && job->index < stamps_.size())
    stamps_[job->index] = stampOf(job->path);
  if (job->done) {
    job->done(true);
  } else {
    ++downloaded_;
  }
  maybeFinish();
}

void RuleSetDownloader::maybeFinish() {
  if (!started_ || inFlight_ != 0 || !onAllReady_) return;
  if (cached_ > 0) {
    logDebug("[ruleset] {} rule set(s) loaded from local cache ({}); to update use the dashboard update button or "
             "delete and restart",
             cached_, cacheDir_);
  }
  if (total_ > 0) {
    logInfo("[ruleset] {} rule set(s) ready ({} cached, {} downloaded, {} failed)", cached_ + downloaded_, cached_,
            downloaded_, failed_);
  }
  auto cb = std::move(onAllReady_);
  onAllReady_ = nullptr;
  cb();
}

bool RuleSetDownloader::update(const std::string& name, std::function<void(bool)> done) {
  if (std::find(inFlightNames_.begin(), inFlightNames_.end(), name) != inFlightNames_.end()) return false;
  if (std::find(loadingNames_.begin(), loadingNames_.end(), name) != loadingNames_.end()) return false;
  const auto& sets = router_.remoteSets();
  for (uint64_t i = 0; i < sets.size(); ++i) {
    if (sets[i].name != name) continue;
    Dialer* dialer = sets[i].url.rfind("https://", 0) == 0 ? httpsDialer_ : httpDialer_;
    if (!dialer) return false;
    fetchOne(i, std::move(done));
    return true;
  }
  return false;
}

std::vector<RuleProviderInfo> RuleSetDownloader::providerInfo() const {
  std::vector<RuleProviderInfo> out;
  const auto& sets = router_.remoteSets();
  for (uint64_t i = 0; i < sets.size(); ++i) {
    RuleProviderInfo info;
    info.name = sets[i].name;
    info.url = sets[i].url;
    info.path = cachePath(sets[i].name);
    if (const RuleSet* rs = router_.ruleSetAt(sets[i].index)) {
      info.bytes = rs->size();
      info.rules = rs->lineCount();
      info.loaded = true;
    }
    std::error_code ec;
    auto t = fs::last_write_time(info.path, ec);
    if (!ec) {
      auto sys = std::chrono::file_clock::to_sys(t);
      info.updatedAtMs = std::chrono::duration_cast<std::chrono::milliseconds>(sys.time_since_epoch()).count();
    }
    info.updating = std::find(inFlightNames_.begin(), inFlightNames_.end(), info.name) != inFlightNames_.end();
    out.push_back(std::move(info));
  }
  return out;
}

}  // namespace quor
