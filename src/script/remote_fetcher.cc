#include "script/remote_fetcher.h"

#include <filesystem>

#include "core/digest.h"
#include "core/encoding.h"
#include "core/file_util.h"
#include "core/log.h"
#include "core/monotonic_clock.h"
#include "core/url_util.h"

namespace quor::script {

namespace fs = std::filesystem;

RemoteFetcher::RemoteFetcher(EventLoop& loop, Services& services) : loop_(loop), services_(services) {}

RemoteFetcher::~RemoteFetcher() {
  *alive_ = false;
  if (hourlyTimer_) loop_.cancelTimer(hourlyTimer_);
}

void RemoteFetcher::sync(std::vector<Remote> remotes, std::function<void()> onChanged) {
  remotes_ = std::move(remotes);
  onChanged_ = std::move(onChanged);
  std::weak_ptr<bool> alive = alive_;
  loop_.post([this, alive] {
    auto a = alive.lock();
    if (a && *a) dueCheck();
  });
  if (hourlyTimer_) loop_.cancelTimer(hourlyTimer_);
  hourlyTimer_ = 0;
  if (remotes_.empty()) return;
  hourlyTimer_ = loop_.addTimer(static_cast<uint32_t>(kRemoteRecheckMs), [this, alive] {
    auto a = alive.lock();
    if (!a || !*a) return;
    hourlyTimer_ = 0;
    sync(remotes_, onChanged_);
  });
}

void RemoteFetcher::dueCheck() {
  const auto remotes = remotes_;  // a completion may call sync meanwhile
  for (const Remote& r : remotes) {
    if (inFlight_.count(r.url)) continue;
    if (r.cached && r.updateInterval != 0) {
      std::error_code ec;
      auto mtime = fs::last_write_time(r.cacheFile, ec);
      if (ec) {
        fetch(r);
        continue;
      }
      auto age = std::chrono::duration_cast<std::chrono::seconds>(fs::file_time_type::clock::now() - mtime).count();
      if (age < static_cast<int64_t>(r.updateInterval)) continue;
    }
    auto last = lastAttempt_.find(r.url);
    if (last == lastAttempt_.end() || monotonicMs() - last->second >= kRemoteRetryMs) fetch(r);
  }
}

void RemoteFetcher::fetch(const Remote& remote) {
  inFlight_.insert(remote.url);
  lastAttempt_[remote.url] = monotonicMs();
  HttpCall call;
  call.method = "GET";
  call.url = remote.url;
  call.timeoutMs = kRemoteFetchTimeoutMs;
  logInfo("[Script] fetching remote script {} ({})", remote.name, redactUrl(remote.url));
  std::weak_ptr<bool> alive = alive_;
  services_.http(std::move(call), [this, alive, remote](bool ok, HttpReply reply, std::string error) {
    auto a = alive.lock();
    if (!a || !*a) return;
    inFlight_.erase(remote.url);
    std::string reason;
    if (!ok) reason = error;
    else if (reply.status != 200) reason = "HTTP " + std::to_string(reply.status);
    else if (reply.body.empty()) reason = "empty body";
    else if (reply.body.size() > kMaxScriptFileBytes) reason = "too large";
    const std::string digest = ok ? toHex(sha256(asBytes(reply.body))) : std::string();
    if (reason.empty() && !remote.sha256.empty() && digest != remote.sha256)
      reason = "sha256 " + digest + " does not match the pinned script-sha256";
    if (!reason.empty()) {
      logWarn("[Script] remote script {} download failed: {}", remote.name, reason);
      doneOne();
      return;
    }
    std::string current;
    std::error_code ec;
    if (readFile(remote.cacheFile, current) && current == reply.body) {
      fs::last_write_time(remote.cacheFile, fs::file_time_type::clock::now(), ec);
      logDebug("[Script] remote script {} unchanged", remote.name);
      doneOne();
      return;
    }
    // Checked through the final sync and close: a full disk must leave the
    // old copy in place, never a truncated one.
    const bool written = writeFileAtomic(remote.cacheFile, reply.body);
    if (written) {
      logInfo("[Script] remote script {} updated ({} bytes)", remote.name, reply.body.size());
      logInfo("[Script] remote script {} sha256 {}", remote.name, digest);
      changed_ = true;
    } else {
      logWarn("[Script] remote script {}: cannot write cache {}", remote.name, remote.cacheFile);
    }
    doneOne();
  });
}

void RemoteFetcher::doneOne() {
  if (!inFlight_.empty() || !changed_) return;
  changed_ = false;
  if (!onChanged_) return;
  std::weak_ptr<bool> alive = alive_;
  auto cb = onChanged_;
  loop_.post([alive, cb] {
    auto a = alive.lock();
    if (a && *a) cb();
  });
}

}  // namespace quor::script
