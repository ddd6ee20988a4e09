#include "diag/icons/icon_service.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "core/monotonic_clock.h"
#include "core/wall_clock.h"
#include "diag/icons/icon_discovery.h"
#include "diag/icons/registrable_domain.h"

namespace quor::icons {

namespace {

const char* const kUserAgent =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/"
    "155"
    ".0.0.0 Safari/537.36";

std::string lowerAscii(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return s;
}

std::string header(const HttpClient::Response& r, const char* name) {
  auto it = r.headers.find(name);
  return it == r.headers.end() ? std::string() : it->second;
}

}  // namespace

Service::Job::~Job() {
  closeFile();
  std::error_code ec;
  if (!partPath.empty()) std::filesystem::remove(partPath, ec);
}

void Service::Job::closeFile() {
  if (fd >= 0) {
    if (::close(fd) != 0) writeFailed = true;
    fd = -1;
  }
}

Service::Service(EventLoop& loop, std::filesystem::path cacheDir, DialerProvider dialerProvider)
    : loop_(loop), cache_(std::move(cacheDir)), dialerProvider_(std::move(dialerProvider)) {}

Service::~Service() { cancelAll(); }

Service::GetResult Service::get(const std::vector<std::string>& names,
                                const std::map<std::string, std::string>& known) {
  int64_t budget = kDataBudget;
  int64_t now = wallClockMs();
  GetResult out;
  std::vector<std::string> collected;
  for (const auto& name : names) {
    Icon entry;
    entry.site = registrableDomain(name);
    if (!enabled_) {
      entry.state = "disabled";
    } else if (entry.site.empty()) {
      entry.state = "none";
    } else {
      auto k = known.find(entry.site);
      entry = cache_.lookup(entry.site, k == known.end() ? std::string() : k->second, budget, now);
      if (entry.state.empty()) {
        entry.state = "pending";
        if (!pending_.count(entry.site) &&
            std::find(collected.begin(), collected.end(), entry.site) == collected.end())
          collected.push_back(entry.site);
      }
    }
    out.icons.push_back(std::move(entry));
  }
  if (collected.size() + pending_.size() > kMaxPending) return {};
  for (const auto& site : collected) {
    pending_.insert(site);
    queue_.push_back(site);
  }
  if (!collected.empty()) schedule();
  out.accepted = true;
  return out;
}

void Service::schedule() {
  if (scheduleTimer_ != 0 || !enabled_ || asleep_ || pending_.empty()) return;
  scheduleTimer_ = loop_.addTimer(0, [this] {
    scheduleTimer_ = 0;
    pump();
  });
}

void Service::pump() {
  while (!queue_.empty() && running_.size() < kMaxRunning) {
    auto job = std::make_shared<Job>();
    job->site = queue_.front();
    queue_.pop_front();
    job->origin = "https://" + job->site;
    job->url = job->origin + "/";
    job->deadline = int64_t(monotonicMs()) + kJobMs;
    job->partPath = cache_.partPath(job->site);
    running_[job->site] = job;
  }
  // request() may finish a job at once, which changes running_.
  std::vector<JobPtr> due;
  for (auto& [site, job] : running_)
    if (job->needsRequest) due.push_back(job);
  for (auto& job : due)
    if (isRunning(job)) request(job);
}

bool Service::isRunning(const JobPtr& job) const {
  auto it = running_.find(job->site);
  return it != running_.end() && it->second == job;
}

void Service::request(const JobPtr& job) {
  job->needsRequest = false;
  Dialer* dialer = dialerProvider_ ? dialerProvider_() : nullptr;
  int64_t now = int64_t(monotonicMs());
  if (!dialer || now >= job->deadline) return finishJob(job, "", true);
  if (job->step == 1 || job->step == 2) {
    job->closeFile();
    job->writeFailed = false;
    job->fd = ::open(job->partPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (job->fd < 0) return finishJob(job, "", true);
    ::fchmod(job->fd, 0600);
  }
  if (!http_) http_ = std::make_unique<HttpClient>(loop_);
  HttpClient::Options o;
  o.userAgent = kUserAgent;
  o.captureHeaders = {"location", "content-type"};
  o.timeoutMs = uint32_t(job->deadline - now);
  o.keepAlive = false;
  o.followRedirects = false;
  o.skipBodyUnlessSuccess = true;
  if (job->step == 0) {
    o.maxBodyBytes = kMaxPageBytes;
    o.truncateAtLimit = true;
  } else {
    o.maxBodyBytes = DiskCache::kMaxImageBytes;
    o.truncateAtLimit = false;
  }
  auto onData = [this, job](std::span<const uint8_t> chunk) {
    if (!isRunning(job)) return;
    if (job->step == 0) {
      job->page.append(reinterpret_cast<const char*>(chunk.data()), chunk.size());
      return;
    }
    for (size_t off = 0; job->fd >= 0 && !job->writeFailed && off < chunk.size();) {
      ssize_t n = ::write(job->fd, chunk.data() + off, chunk.size() - off);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) job->writeFailed = true;
      else off += size_t(n);
    }
  };
  auto onDone = [this, job](Result<HttpClient::Response> r) {
    if (isRunning(job)) onResponse(job, std::move(r));
  };
  http_->get(*dialer, job->url, std::move(onData), std::move(onDone), std::move(o));
}

void Service::onResponse(const JobPtr& job, Result<HttpClient::Response> result) {
  bool written = false;
  if (job->fd >= 0) {
    job->closeFile();
    written = !job->writeFailed;
  }
  if (int64_t(monotonicMs()) >= job->deadline || (!result && result.error() == Error::Timeout))
    return finishJob(job, "", true);
  job->needsRequest = true;
  if (result) {
    const HttpClient::Response& resp = *result;
    int s = resp.status;
    if ((s == 301 || s == 302 || s == 303 || s == 307 || s == 308) && job->redirects < kMaxRedirects) {
      std::string next = resolveUrl(job->url, header(resp, "location"));
      if (!next.empty()) {
        ++job->redirects;
        job->url = next;
        return schedule();
      }
    }
    job->redirects = 0;
    if (s == 200) {
      std::string type = header(resp, "content-type");
      if (job->step == 0) {
        std::string mime = lowerAscii(type.substr(0, type.find(';')));
        std::string link;
        if (mime.empty() || mime == "text/html" || mime == "application/xhtml+xml") link = findIconLink(job->page, job->url);
        job->page.clear();
        if (!link.empty()) {
          job->step = 1;
          job->url = link;
          return schedule();
        }
      } else if (written) {
        uint8_t head[4096];
        size_t got = 0;
        int fd = ::open(job->partPath.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
        if (fd >= 0) {
          while (got < sizeof head) {
            ssize_t n = ::read(fd, head + got, sizeof head - got);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            got += size_t(n);
          }
          ::close(fd);
        }
        std::string mime = sniffImageType(std::span<const uint8_t>(head, got), type);
        if (!mime.empty()) return finishJob(job, mime);
      }
    }
  } else {
    job->redirects = 0;
  }
  job->page.clear();
  if (job->step == 2 && job->wwwTried) return finishJob(job, "");
  if (job->step == 2) {
    job->wwwTried = true;
    job->origin = "https://www." + job->site;
    job->step = 0;
    job->url = job->origin + "/";
  } else {
    job->step = 2;
    job->url = job->origin + "/favicon.ico";
  }
  schedule();
}

void Service::finishJob(const JobPtr& job, const std::string& mime, bool transient) {
  job->closeFile();
  // A failure of our own side (no route yet, out of time, no download file)
  // says nothing about the site: remember it only briefly.
  Icon icon = cache_.store(job->site, mime, wallClockMs(), transient ? kTransientLifetimeMs : DiskCache::kNoneLifetimeMs);
  running_.erase(job->site);
  pending_.erase(job->site);
  if (onReady) onReady(icon);
  schedule();
}

void Service::cancelInflight() {
  if (scheduleTimer_ != 0) loop_.cancelTimer(scheduleTimer_);
  scheduleTimer_ = 0;
  http_.reset();
}

void Service::restart() {
  cancelInflight();
  for (auto& [site, job] : running_) {
    job->closeFile();
    job->page.clear();
    job->needsRequest = true;
  }
  schedule();
}

void Service::cancelAll() {
  cancelInflight();
  running_.clear();
  queue_.clear();
  pending_.clear();
}

bool Service::clear() {
  cancelAll();
  return cache_.wipe();
}

void Service::setActive(bool enabled, bool asleep) {
  enabled_ = enabled;
  int64_t now = int64_t(monotonicMs());
  if (asleep && !asleep_) {
    sleepStart_ = now;
  } else if (!asleep && asleep_) {
    for (auto& [site, job] : running_) job->deadline += now - sleepStart_;
  }
  asleep_ = asleep;
  if (!enabled_)
    cancelAll();
  else if (asleep_)
    restart();
  else
    schedule();
}

}  // namespace quor::icons
