#include "dispatch/traffic_stats.h"

#include <algorithm>
#include <ctime>
#include <nlohmann/json.hpp>

namespace quor {

TrafficStats::TrafficStats(uint64_t maxKeys) : maxKeys_(maxKeys) {}

uint32_t TrafficStats::dayKey(uint64_t ms) {
  std::time_t secs = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  if (!localtime_r(&secs, &tm)) return 0;
  return static_cast<uint32_t>((tm.tm_year + 1900) * 10000 + (tm.tm_mon + 1) * 100 + tm.tm_mday);
}

void TrafficStats::prune(Entry& e, uint32_t minute, uint32_t day) {
  while (!e.minutes.empty() && static_cast<uint64_t>(minute) >= static_cast<uint64_t>(e.minutes.front().minute) + 1440) {
    e.windowBytes -= e.minutes.front().up + e.minutes.front().down;
    e.minutes.pop_front();
  }
  if (day == 0) return;
  uint32_t year = day / 10000, month = (day / 100) % 100;
  uint32_t keep = month == 1 ? (year - 1) * 100 + 12 : year * 100 + month - 1;
  while (!e.days.empty() && e.days.begin()->first / 100 < keep) e.days.erase(e.days.begin());
}

void TrafficStats::addConnection(const ConnTable::Meta& m, uint64_t up, uint64_t down, uint64_t nowMs) {
  if (up == 0 && down == 0) return;
  const std::string* keys[kDims] = {&m.policy, &m.process, &m.sourceIp,
                                    m.targetHost.empty() ? &m.targetIp : &m.targetHost, &m.iface};
  for (size_t d = 0; d < kDims; ++d)
    if (!keys[d]->empty()) record(d, *keys[d], up, down, nowMs);
}

void TrafficStats::record(size_t d, std::string_view key, uint64_t up, uint64_t down, uint64_t nowMs) {
  if (d >= kDims || key.empty() || (up == 0 && down == 0)) return;
  uint32_t day = dayKey(nowMs);
  uint32_t minute = static_cast<uint32_t>(nowMs / 60000);
  auto& map = dims_[d];
  auto it = map.find(std::string(key));
  if (it == map.end()) {
    if (maxKeys_ == 0) return;
    if (map.size() >= maxKeys_) {
      auto victim = map.end();
      for (auto i = map.begin(); i != map.end(); ++i) {
        prune(i->second, minute, day);
        if (victim == map.end() || i->second.windowBytes < victim->second.windowBytes) victim = i;
      }
      if (victim != map.end()) map.erase(victim);
    }
    it = map.emplace(std::string(key), Entry{}).first;
  }
  Entry& e = it->second;
  prune(e, minute, day);
  if (e.minutes.empty() || e.minutes.back().minute < minute) e.minutes.push_back({minute, 0, 0});
  e.minutes.back().up += up;
  e.minutes.back().down += down;
  e.windowBytes += up + down;
  if (day != 0) {
    auto& t = e.days[day];
    t.up += up;
    t.down += down;
  }
  dirty_ = true;
}

std::vector<TrafficStats::Row> TrafficStats::top(size_t d, uint64_t nowMs, uint64_t limit) {
  std::vector<Row> rows;
  if (d >= kDims) return rows;
  uint32_t nowMinute = static_cast<uint32_t>(nowMs / 60000);
  uint32_t today = dayKey(nowMs);
  uint32_t thisMonth = today / 100;
  for (auto& [key, e] : dims_[d]) {
    prune(e, nowMinute, today);
    Row r;
    r.key = key;
    for (const auto& b : e.minutes) {
      uint32_t age = nowMinute >= b.minute ? nowMinute - b.minute : 0;
      auto add = [&](Pair& p) { p.up += b.up; p.down += b.down; };
      if (age < 5) add(r.m5);
      if (age < 15) add(r.m15);
      if (age < 60) add(r.m60);
      if (age < 360) add(r.h6);
      if (age < 720) add(r.h12);
      add(r.h24);
    }
    for (const auto& [dayNo, t] : e.days) {
      if (dayNo == today) r.today = {t.up, t.down};
      if (dayNo / 100 == thisMonth) {
        r.month.up += t.up;
        r.month.down += t.down;
      }
    }
    if (r.month.total() != 0 || r.h24.total() != 0) rows.push_back(std::move(r));
  }
  std::sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) {
    if (a.today.total() != b.today.total()) return a.today.total() > b.today.total();
    if (a.h24.total() != b.h24.total()) return a.h24.total() > b.h24.total();
    if (a.month.total() != b.month.total()) return a.month.total() > b.month.total();
    return a.key < b.key;
  });
  if (rows.size() > limit) rows.resize(limit);
  return rows;
}

std::optional<size_t> TrafficStats::parseDimension(std::string_view name) {
  for (size_t i = 0; i < kDims; ++i)
    if (kDimNames[i] == name) return i;
  return std::nullopt;
}

std::string TrafficStats::save() const {
  using nlohmann::json;
  json dims = json::object();
  for (size_t d = 0; d < kDims; ++d) {
    json keys = json::object();
    for (const auto& [key, e] : dims_[d]) {
      json m = json::array(), dd = json::array();
      for (const auto& b : e.minutes) m.push_back(json::array({b.minute, b.up, b.down}));
      for (const auto& [day, t] : e.days) dd.push_back(json::array({day, t.up, t.down}));
      keys[key] = json{{"d", std::move(dd)}, {"m", std::move(m)}};
    }
    dims[std::string(kDimNames[d])] = std::move(keys);
  }
  json doc{{"dims", std::move(dims)}, {"version", 1}};
  return doc.dump(-1, ' ', false, json::error_handler_t::replace);
}

namespace {

// [a, b, c] of counts, a within 32 bits. A negative count, or a fraction
// outside what 64 bits hold, is a damaged file, not a number to wrap.
bool readTriple(const nlohmann::json& el, uint64_t out[3]) {
  if (!el.is_array() || el.size() != 3) return false;
  for (int i = 0; i < 3; ++i) {
    const auto& v = el[i];
    if (v.is_number_unsigned()) {
      out[i] = v.get<uint64_t>();
    } else if (v.is_number_integer()) {
      int64_t n = v.get<int64_t>();
      if (n < 0) return false;
      out[i] = static_cast<uint64_t>(n);
    } else if (v.is_number_float()) {
      double d = v.get<double>();
      if (!(d >= 0.0 && d < 18446744073709551616.0)) return false;  // NaN fails too
      out[i] = static_cast<uint64_t>(d);
    } else {
      return false;
    }
  }
  return out[0] <= 0xFFFFFFFFull;
}

}  // namespace

bool TrafficStats::load(std::string_view text) {
  using nlohmann::json;
  json doc = json::parse(text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return false;
  auto v = doc.find("version");
  if (v == doc.end() || !(v->is_number_integer() || v->is_number_unsigned()) || v->get<int64_t>() != 1)
    return false;
  auto dimsIt = doc.find("dims");
  if (dimsIt == doc.end() || !dimsIt->is_object()) return false;
  std::array<std::unordered_map<std::string, Entry>, kDims> fresh;
  for (auto di = dimsIt->begin(); di != dimsIt->end(); ++di) {
    auto d = parseDimension(di.key());
    if (!d || !di->is_object()) continue;
    auto& map = fresh[*d];
    for (auto ki = di->begin(); ki != di->end(); ++ki) {
      if (ki.key().empty() || !ki->is_object() || map.size() >= maxKeys_) continue;
      Entry e;
      if (auto m = ki->find("m"); m != ki->end() && m->is_array()) {
        for (const auto& el : *m) {
          uint64_t t[3];
          if (!readTriple(el, t)) return false;
          if (!e.minutes.empty() && e.minutes.back().minute >= t[0]) return false;
          e.minutes.push_back({static_cast<uint32_t>(t[0]), t[1], t[2]});
          e.windowBytes += t[1] + t[2];
        }
      }
      if (auto dd = ki->find("d"); dd != ki->end() && dd->is_array()) {
        for (const auto& el : *dd) {
          uint64_t t[3];
          if (!readTriple(el, t)) return false;
          auto& tot = e.days[static_cast<uint32_t>(t[0])];
          tot.up += t[1];
          tot.down += t[2];
        }
      }
      map.emplace(ki.key(), std::move(e));
    }
  }
  dims_ = std::move(fresh);
  dirty_ = false;
  return true;
}

}  // namespace quor
