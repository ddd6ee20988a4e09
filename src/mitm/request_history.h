// The most recent decrypted exchanges, kept in memory for the control plane
// to list and clear. Ids ascend for the whole run, also across a clear, so a
// client polling with its last seen id never sees one twice. Loop thread.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "mitm/hooks.h"

namespace quor::mitm {

class RequestHistory {
 public:
  static constexpr size_t kCapacity = 200;
  static constexpr uint64_t kHeaderBudget = 16384;

  struct Record {
    uint64_t id = 0;
    RequestLog log;  // bodies dropped, headers possibly cut
    bool truncated = false;
    std::string process;
    std::string inbound;
    uint64_t connId = 0;
  };

  uint64_t add(RequestLog log, std::string process, std::string inbound, uint64_t connId);
  std::vector<Record> since(uint64_t afterId, size_t limit) const;
  void clear() { records_.clear(); }
  uint64_t nextId() const { return nextId_; }
  size_t size() const { return records_.size(); }

 private:
  uint64_t nextId_ = 1;
  std::deque<Record> records_;
};

}  // namespace quor::mitm
