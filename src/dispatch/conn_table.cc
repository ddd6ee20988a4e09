#include "dispatch/conn_table.h"

#include <algorithm>

#include "core/monotonic_clock.h"
#include "core/wall_clock.h"

namespace quor {

ConnTable::ConnTable(uint64_t historyCapacity) : historyCapacity_(historyCapacity) {}

ConnTable::Entry ConnTable::makeEntry(Meta meta) {
  Entry e;
  e.id = nextId_++;
  e.startMs = meta.startMs != 0 ? meta.startMs : wallClockMs();
  e.meta = std::move(meta);
  e.lastTickMs = monotonicMs();
  return e;
}

uint64_t ConnTable::add(Meta meta, std::function<void()> closeHook) {
  Entry e = makeEntry(std::move(meta));
  uint64_t id = e.id;
  live_.emplace(id, std::move(e));
  if (closeHook) closeHooks_.emplace(id, std::move(closeHook));
  return id;
}

uint64_t ConnTable::pushHistory(HistoryRecord rec) {
  if (historyCapacity_ == 0) return 0;
  if (history_.size() >= historyCapacity_) history_.pop_front();
  rec.seq = nextSeq_++;
  history_.push_back(std::move(rec));
  return history_.back().seq;
}

uint64_t ConnTable::addFailed(Meta meta, std::string reason) {
  Entry e = makeEntry(std::move(meta));
  uint64_t id = e.id;
  HistoryRecord rec;
  rec.entry = std::move(e);
  rec.endMs = static_cast<int64_t>(wallClockMs());
  rec.closeReason = std::move(reason);
  rec.wentLive = false;
  pushHistory(std::move(rec));
  return id;
}

void ConnTable::addUpload(uint64_t id, uint64_t n) {
  upTotal_ += n;
  auto it = live_.find(id);
  if (it == live_.end()) return;
  it->second.upBytes += n;
  (it->second.meta.policy == "DIRECT" ? directTotal_ : proxyTotal_) += n;
}

void ConnTable::addDownload(uint64_t id, uint64_t n) {
  downTotal_ += n;
  auto it = live_.find(id);
  if (it == live_.end()) return;
  it->second.downBytes += n;
  (it->second.meta.policy == "DIRECT" ? directTotal_ : proxyTotal_) += n;
}

void ConnTable::setCloseReason(uint64_t id, std::string_view reason) {
  auto it = live_.find(id);
  if (it == live_.end() || reason.empty() || !it->second.closeReason.empty()) return;
  it->second.closeReason.assign(reason);
}

void ConnTable::setFirstPayload(uint64_t id, std::string_view label) {
  auto it = live_.find(id);
  if (it == live_.end() || label.empty() || !it->second.meta.proto.empty()) return;
  it->second.meta.proto.assign(label);
}

void ConnTable::setRouteInfo(uint64_t id, std::string_view remote, std::string_view local,
                             std::string_view iface) {
  auto it = live_.find(id);
  if (it == live_.end()) return;
  Meta& m = it->second.meta;
  if (m.remote.empty()) m.remote.assign(remote);
  if (m.local.empty()) m.local.assign(local);
  if (m.iface.empty()) m.iface.assign(iface);
}

void ConnTable::setProcess(uint64_t id, uint32_t pid, std::string_view name, std::string_view path) {
  auto it = live_.find(id);
  if (it == live_.end() || !it->second.meta.process.empty()) return;
  Meta& m = it->second.meta;
  m.pid = pid;
  m.process.assign(name);
  m.processPath.assign(path);
}

void ConnTable::setFirstByteMs(uint64_t id, int64_t ms) {
  auto it = live_.find(id);
  if (it == live_.end() || it->second.meta.firstByteMs >= 0) return;
  it->second.meta.firstByteMs = ms;
}

void ConnTable::addNote(uint64_t id, const char* title, std::string text) {
  auto it = live_.find(id);
  if (it == live_.end() || !it->second.meta.log) return;
  it->second.meta.log->add(title, std::move(text));
}

void ConnTable::rateUpdate(Entry& e, uint64_t now) {
  uint64_t elapsed = now > e.lastTickMs ? now - e.lastTickMs : 0;
  if (elapsed < 1000) elapsed = 1000;
  e.peakUpBps = std::max(e.peakUpBps, (e.upBytes - e.upAtTick) * 1000 / elapsed);
  e.peakDownBps = std::max(e.peakDownBps, (e.downBytes - e.downAtTick) * 1000 / elapsed);
  e.lastTickMs = now;
  e.upAtTick = e.upBytes;
  e.downAtTick = e.downBytes;
}

void ConnTable::flushEntry(Entry& e) {
  if (!trafficSink) return;
  uint64_t dUp = e.upBytes - e.flushedUp;
  uint64_t dDown = e.downBytes - e.flushedDown;
  if (dUp == 0 && dDown == 0) return;
  e.flushedUp = e.upBytes;
  e.flushedDown = e.downBytes;
  trafficSink(e.meta, dUp, dDown);
}

void ConnTable::finish(uint64_t id) {
  closeHooks_.erase(id);
  auto it = live_.find(id);
  if (it == live_.end()) return;
  Entry& e = it->second;
  rateUpdate(e, monotonicMs());
  flushEntry(e);
  HistoryRecord rec;
  rec.closeReason = std::move(e.closeReason);
  e.closeReason.clear();
  rec.entry = e;
  rec.endMs = static_cast<int64_t>(wallClockMs());
  rec.wentLive = true;
  live_.erase(it);
  pushHistory(std::move(rec));
}

bool ConnTable::closeById(uint64_t id) {
  auto it = closeHooks_.find(id);
  if (it == closeHooks_.end()) return false;
  auto hook = it->second;
  hook();
  return true;
}

uint64_t ConnTable::closeAll() {
  std::vector<std::function<void()>> hooks;
  hooks.reserve(closeHooks_.size());
  for (auto& [id, h] : closeHooks_) hooks.push_back(h);
  uint64_t count = 0;
  for (auto& h : hooks) {
    h();
    ++count;
  }
  std::vector<int> ids;
  for (auto& [id, h] : closeAllHooks_) ids.push_back(id);
  for (int id : ids) {
    auto it = closeAllHooks_.find(id);
    if (it == closeAllHooks_.end()) continue;
    auto hook = it->second;
    count += hook();
  }
  return count;
}

int ConnTable::addCloseAllHook(std::function<uint64_t()> hook) {
  int id = nextCloseAllHookId_++;
  closeAllHooks_.emplace(id, std::move(hook));
  return id;
}

void ConnTable::removeCloseAllHook(int id) { closeAllHooks_.erase(id); }

void ConnTable::tick(uint64_t now) {
  for (auto& [id, e] : live_) rateUpdate(e, now);
}

void ConnTable::flushDeltas() {
  if (!trafficSink) return;
  for (auto& [id, e] : live_) flushEntry(e);
}

std::vector<ConnTable::Entry> ConnTable::active() const {
  std::vector<Entry> out;
  out.reserve(live_.size());
  for (auto& [id, e] : live_) out.push_back(e);
  std::sort(out.begin(), out.end(), [](const Entry& a, const Entry& b) { return a.id < b.id; });
  return out;
}

const ConnTable::Entry* ConnTable::find(uint64_t id) const {
  auto it = live_.find(id);
  return it == live_.end() ? nullptr : &it->second;
}

std::optional<ConnTable::Detail> ConnTable::detail(uint64_t id, int64_t nowEpochMs) const {
  const Entry* e = nullptr;
  int64_t end = 0;
  bool isLive = false;
  if (auto it = live_.find(id); it != live_.end()) {
    e = &it->second;
    end = nowEpochMs;
    isLive = true;
  } else {
    for (auto it = history_.rbegin(); it != history_.rend(); ++it) {
      if (it->entry.id == id) {
        e = &it->entry;
        end = it->endMs;
        isLive = it->wentLive;
        break;
      }
    }
  }
  if (!e) return std::nullopt;
  const Meta& m = e->meta;
  Detail d;
  d.log = m.log;
  if (m.log && m.startMs != 0)
    d.ruleMs = std::max<int64_t>(0, static_cast<int64_t>(m.startMs) - m.log->createdUs() / 1000);
  d.connectMs = m.dialMs;
  if (isLive && m.startMs != 0 && m.dialMs >= 0)
    d.activeMs = std::max<int64_t>(0, end - (static_cast<int64_t>(m.startMs) + m.dialMs));
  return d;
}

std::vector<ConnTable::HistoryRecord> ConnTable::recent(uint64_t afterSeq, uint64_t limit) const {
  std::vector<HistoryRecord> out;
  if (history_.empty() || limit == 0) return out;
  uint64_t front = history_.front().seq;
  uint64_t first = afterSeq < front ? 0 : afterSeq - front + 1;
  if (first >= history_.size()) return out;
  uint64_t n = std::min<uint64_t>(history_.size() - first, limit);
  out.reserve(n);
  for (uint64_t i = first; i < first + n; ++i) out.push_back(history_[i]);
  return out;
}

}  // namespace quor
