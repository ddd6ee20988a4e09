#include "mitm/request_history.h"

#include <algorithm>

namespace quor::mitm {

namespace {

// Keeps the headers that fit the shared budget, in order; true when cut.
bool cutHeaders(h1::HeaderList& list, uint64_t& budget) {
  h1::HeaderList kept;
  bool cut = false;
  for (const auto& [name, value] : list) {
    uint64_t cost = name.size() + value.size();
    if (cut || cost > budget) {
      cut = true;
      budget = 0;
      continue;
    }
    budget -= cost;
    kept.add(name, value);
  }
  if (cut) list = std::move(kept);
  return cut;
}

}  // namespace

uint64_t RequestHistory::add(RequestLog log, std::string process, std::string inbound, uint64_t connId) {
  Record r;
  r.id = nextId_++;
  uint64_t budget = kHeaderBudget;
  bool a = cutHeaders(log.requestHeaders, budget);
  bool b = cutHeaders(log.responseHeaders, budget);
  r.truncated = a || b;
  log.bodies.reset();
  r.log = std::move(log);
  r.process = std::move(process);
  r.inbound = std::move(inbound);
  r.connId = connId;
  if (records_.size() >= kCapacity) records_.pop_front();
  records_.push_back(std::move(r));
  return records_.back().id;
}

std::vector<RequestHistory::Record> RequestHistory::since(uint64_t afterId, size_t limit) const {
  std::vector<Record> out;
  auto it = std::upper_bound(records_.begin(), records_.end(), afterId,
                             [](uint64_t id, const Record& r) { return id < r.id; });
  for (; it != records_.end() && out.size() < limit; ++it) out.push_back(*it);
  return out;
}

}  // namespace quor::mitm
