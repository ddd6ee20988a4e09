#include "outbound/groups/smart_outbound.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <unordered_set>

#include "core/log.h"
#include "core/monotonic_clock.h"
#include "core/wall_clock.h"
#include "outbound/groups/group_members.h"
#include "transport/http/http_client.h"

namespace quor {

namespace {

// Six signed decimal integers separated by single commas, nothing else.
bool parseProfileLine(std::string_view line, int64_t (&v)[6]) {
  const char* p = line.data();
  const char* end = p + line.size();
  for (int i = 0; i < 6; ++i) {
    if (i > 0) {
      if (p == end || *p != ',') return false;
      ++p;
    }
    const char* digits = (p != end && *p == '-') ? p + 1 : p;
    if (digits == end || *digits < '0' || *digits > '9') return false;
    auto [next, ec] = std::from_chars(p, end, v[i]);
    if (ec != std::errc()) return false;
    p = next;
  }
  return p == end;
}

int64_t ageOf(uint64_t stamp, uint64_t now) {
  if (stamp == 0) return -1;
  if (stamp >= now) return 0;
  return static_cast<int64_t>(now - stamp);
}

// The clock starts far enough from 0 (kMonotonicStartMs) for any age a
// profile keeps; one it cannot reach back to is older than every limit.
uint64_t stampFromAge(int64_t value, int64_t age, uint64_t m) {
  static_assert(kMonotonicStartMs > uint64_t(SmartOutbound::kProfileMaxAgeMs) + SmartOutbound::kStaleMs);
  if (value < 0) return 0;
  const uint64_t back = static_cast<uint64_t>(age) + static_cast<uint64_t>(value);
  return m > back ? m - back : 1;
}

}  // namespace

SmartOutbound::SmartOutbound(std::string name, std::vector<std::string> configured)
    : name_(std::move(name)), configured_(std::move(configured)) {}

std::string SmartOutbound::stickyKey(const Endpoint& target) { return target.host.empty() ? target.ip : target.host; }

const std::string& SmartOutbound::memberName(uint64_t k) const {
  static const std::string empty;
  return k < memberNames_.size() ? memberNames_[k] : empty;
}

PacketDialer* SmartOutbound::packetDialer() {
  auto b = bestIndex();
  return b ? members_[*b]->packetDialer() : nullptr;
}

std::string_view SmartOutbound::bestMemberName() const {
  auto b = bestIndex();
  return b ? std::string_view(memberNames_[*b]) : std::string_view();
}

double SmartOutbound::penalty(uint64_t k, uint64_t now) const {
  if (k >= states_.size()) return 1.0;
  const MemberState& s = states_[k];
  if (s.fails == 0) return 1.0;
  const uint32_t n = std::min<uint32_t>(s.fails, 6);
  const double b = static_cast<double>(1u << n);
  const uint64_t dt = now > s.lastFail ? now - s.lastFail : 0;
  const double p = 1.0 + (b - 1.0) * std::pow(0.5, static_cast<double>(dt) / 60000.0);
  return std::max(1.0, p);
}

double SmartOutbound::staleness(const MemberState& s, uint64_t now) const {
  return (s.lastSuccess != 0 && now - s.lastSuccess <= kStaleMs) ? 1.0 : 1.2;
}

double SmartOutbound::score(uint64_t k, uint64_t now) const {
  if (k >= states_.size()) return 0.0;
  const MemberState& s = states_[k];
  if (s.ewma != 0) return penalty(k, now) * (static_cast<double>(s.ewma) * s.factor) * staleness(s, now);
  if (s.fails != 0) return penalty(k, now) * (s.factor * 10000.0);
  return 0.0;
}

std::optional<uint64_t> SmartOutbound::bestIndex() const {
  const uint64_t n = std::min(members_.size(), states_.size());
  if (n == 0) return std::nullopt;
  const uint64_t now = monotonicMs();
  uint64_t best = 0;
  double bestScore = score(0, now);
  for (uint64_t i = 1; i < n; ++i) {
    const double sc = score(i, now);
    if (sc < bestScore) {
      best = i;
      bestScore = sc;
    }
  }
  return best;
}

std::vector<uint64_t> SmartOutbound::rankMembers() const {
  const uint64_t n = std::min(members_.size(), states_.size());
  const uint64_t now = monotonicMs();
  std::vector<std::pair<double, uint64_t>> scored;
  scored.reserve(n);
  for (uint64_t i = 0; i < n; ++i) scored.emplace_back(score(i, now), i);
  std::stable_sort(scored.begin(), scored.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<uint64_t> out;
  out.reserve(n);
  for (const auto& [sc, i] : scored) out.push_back(i);
  return out;
}

void SmartOutbound::stickyErase(std::unordered_map<std::string, StickyEntry>::iterator it) {
  recency_.erase(it->second.pos);
  sticky_.erase(it);
}

std::optional<uint64_t> SmartOutbound::stickyLookup(const std::string& key) {
  auto it = sticky_.find(key);
  if (it == sticky_.end()) return std::nullopt;
  const uint64_t k = it->second.member;
  if (k >= members_.size()) {
    stickyErase(it);
    return std::nullopt;
  }
  const uint64_t now = monotonicMs();
  if (penalty(k, now) > 2.0) return std::nullopt;
  if (auto b = bestIndex()) {
    const double best = score(*b, now);
    if (best > 0.0 && score(k, now) > 2.0 * best) return std::nullopt;
  }
  recency_.splice(recency_.end(), recency_, it->second.pos);
  return k;
}

void SmartOutbound::stickyRemember(const std::string& key, uint64_t k) {
  if (key.empty()) return;
  if (auto it = sticky_.find(key); it != sticky_.end()) {
    it->second.member = k;
    it->second.failures = 0;
    recency_.splice(recency_.end(), recency_, it->second.pos);
    return;
  }
  if (sticky_.size() >= kMaxSticky && !recency_.empty()) stickyErase(sticky_.find(recency_.front()));
  recency_.push_back(key);
  sticky_.emplace(key, StickyEntry{k, 0, std::prev(recency_.end())});
}

void SmartOutbound::stickyFail(const std::string& key, uint64_t k) {
  auto it = sticky_.find(key);
  if (it == sticky_.end() || it->second.member != k) return;
  if (++it->second.failures >= 2) stickyErase(it);
}

void SmartOutbound::noteBest(uint64_t k) {
  if (k >= memberNames_.size() || memberNames_[k] == lastBest_) return;
  if (!lastBest_.empty())
    logInfo("[Proxy Group] '{}' best member '{}' -> '{}' (new best score={:.0f})", name_, lastBest_, memberNames_[k],
            score(k, monotonicMs()));
  lastBest_ = memberNames_[k];
}

void SmartOutbound::recordSuccess(uint64_t k, uint64_t ms, bool inside) {
  if (k >= states_.size()) return;
  MemberState& s = states_[k];
  if (inside) {
    ++s.attempts;
    if (s.ewma == 0 && s.fails == 0) s.ewma = 500;
    return;
  }
  const uint32_t sample = static_cast<uint32_t>(std::clamp<uint64_t>(ms, 1, 60000));
  if (s.ewma == 0) {
    s.ewma = sample;
  } else {
    s.ewma = smoothEwma(s.ewma, sample);
  }
  if (s.fails >= 2 && allowLog(k))
    logInfo("[Proxy Group] '{}' member '{}' recovered (previously {} consecutive fails, this dial {}ms)", name_,
            memberName(k), s.fails, ms);
  s.fails = 0;
  ++s.attempts;
  s.lastSuccess = monotonicMs();
}

void SmartOutbound::recordFailure(uint64_t k) {
  if (k >= states_.size()) return;
  MemberState& s = states_[k];
  ++s.fails;
  ++s.attempts;
  ++s.failures;
  s.lastFail = monotonicMs();
}

bool SmartOutbound::allowLog(uint64_t k) {
  if (k >= states_.size()) return false;
  const uint64_t now = monotonicMs();
  MemberState& s = states_[k];
  if (s.lastLog != 0 && now - s.lastLog < kLogIntervalMs) return false;
  s.lastLog = now;
  return true;
}

void SmartOutbound::computeFactors() {
  for (size_t i = 0; i < states_.size() && i < memberNames_.size(); ++i) {
    double f = 1.0;
    for (const PolicyPriorityEntry& p : priorities_) {
      if (!p.substring.empty() && p.substring.size() <= memberNames_[i].size() &&
          memberNames_[i].find(p.substring) != std::string::npos)
        f *= p.factor;
    }
    states_[i].factor = f;
  }
}

size_t SmartOutbound::buildMembers(const OutboundIndex& index) {
  resolveGroupMembers(name_, configured_, index, this, memberNames_, members_);
  states_.assign(members_.size(), MemberState{});
  computeFactors();
  if (members_.empty()) {
    logWarn("[Proxy Group] '{}' has no valid members, traffic routed here will fail", name_);
  } else {
    logInfo("[Proxy Group] '{}' (smart) ready, {} members", name_, members_.size());
  }
  return members_.size();
}

size_t SmartOutbound::rebuildMembers(const OutboundIndex& index) {
  std::unordered_map<std::string, MemberState> kept;
  for (size_t i = 0; i < memberNames_.size() && i < states_.size(); ++i) kept.emplace(memberNames_[i], states_[i]);
  resolveGroupMembers(name_, configured_, index, this, memberNames_, members_);
  states_.assign(members_.size(), MemberState{});
  for (size_t i = 0; i < memberNames_.size(); ++i)
    if (auto it = kept.find(memberNames_[i]); it != kept.end()) states_[i] = it->second;
  computeFactors();
  sticky_.clear();
  recency_.clear();
  probeQueue_.clear();
  reprobeCursor_ = 0;
  if (members_.empty()) logWarn("[Proxy Group] '{}' has no valid members, traffic routed here will fail", name_);
  return members_.size();
}

std::vector<SmartOutbound::MemberStatRow> SmartOutbound::memberStats() const {
  const uint64_t now = monotonicMs();
  std::vector<MemberStatRow> rows;
  for (size_t i = 0; i < memberNames_.size() && i < states_.size(); ++i) {
    const MemberState& s = states_[i];
    rows.push_back({memberNames_[i], s.ewma, penalty(i, now), s.factor, staleness(s, now), score(i, now), s.fails,
                    s.attempts, s.failures, s.lastSuccess, s.lastFail});
  }
  return rows;
}

SmartOutbound::Profile SmartOutbound::saveProfile() const {
  Profile out;
  const uint64_t now = monotonicMs();
  for (size_t i = 0; i < memberNames_.size() && i < states_.size(); ++i) {
    const MemberState& s = states_[i];
    if (s.attempts == 0) continue;
    out[memberNames_[i]] = fmt::format("{},{},{},{},{},{}", s.ewma, s.fails, s.attempts, s.failures,
                                       ageOf(s.lastSuccess, now), ageOf(s.lastFail, now));
  }
  if (!out.empty()) out["_savedAt"] = std::to_string(wallClockMs());
  return out;
}

size_t SmartOutbound::restoreProfile(const Profile& profile) {
  auto at = profile.find("_savedAt");
  if (at == profile.end()) return 0;
  const uint64_t saved = std::strtoull(at->second.c_str(), nullptr, 10);
  const int64_t wall = wallClockMs();
  if (saved == 0 || wall < 0 || saved > static_cast<uint64_t>(wall)) return 0;
  const int64_t age = wall - static_cast<int64_t>(saved);
  if (age > kProfileMaxAgeMs) {
    logInfo("[Proxy Group] '{}' profile is {} minutes old, exceeds limit, discarding entirely", name_, age / 60000);
    return 0;
  }
  const uint64_t m = monotonicMs();
  size_t count = 0;
  for (size_t i = 0; i < memberNames_.size() && i < states_.size(); ++i) {
    auto it = profile.find(memberNames_[i]);
    MemberState& s = states_[i];
    if (it == profile.end() || s.attempts != 0) continue;
    int64_t v[6];
    if (!parseProfileLine(it->second, v)) continue;
    if (v[0] < 0 || v[1] < 0 || v[2] < 0 || v[3] < 0) continue;
    if (v[0] == 0 && v[1] == 0 && v[2] > 0) continue;
    s.ewma = static_cast<uint32_t>(std::min<int64_t>(v[0], 60000));
    s.fails = static_cast<uint32_t>(std::min<int64_t>(v[1], 64));
    s.attempts = static_cast<uint64_t>(v[2]);
    s.failures = static_cast<uint64_t>(v[3]);
    s.lastSuccess = stampFromAge(v[4], age, m);
    s.lastFail = stampFromAge(v[5], age, m);
    ++count;
  }
  if (count > 0)
    logInfo("[Proxy Group] '{}' restored profile for {} members (saved {} s ago)", name_, count, age / 1000);
  return count;
}

}  // namespace quor
