// The ring of the last DNS queries (DnsRecentLog) and the recorder of raw DNS
// packets seen by the packet paths (DnsQueryLog), for the recent-DNS views.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/endpoint.h"
#include "dns/dns_message.h"
#include "dns/fake_ip_pool.h"

namespace quor {

// One step of a resolver's trace of a query.
struct DnsNote {
  uint32_t elapsedMs = 0;
  std::string kind;
  std::string who;
  std::string text;
};

struct DnsQueryRecord {
  int64_t timeMs = 0;
  std::string domain;
  std::string qtype;
  std::vector<std::string> answers;
  bool fakeIp = false;
  bool cached = false;
  std::string upstream;
  uint64_t durationMs = 0;
  std::string rcode;
  std::string client;
  std::vector<DnsNote> path;
};

class DnsRecentLog {
 public:
  explicit DnsRecentLog(uint64_t capacity) : capacity_(capacity) {}
  uint64_t append(DnsQueryRecord record);
  std::vector<std::pair<uint64_t, DnsQueryRecord>> since(uint64_t afterSeq, size_t limit) const;
  uint64_t latestSeq() const { return nextSeq_ - 1; }
  size_t size() const { return records_.size(); }

 private:
  uint64_t capacity_;
  uint64_t nextSeq_ = 1;
  std::deque<std::pair<uint64_t, DnsQueryRecord>> records_;
};

class DnsQueryLog {
 public:
  explicit DnsQueryLog(DnsRecentLog& recent) : recent_(&recent) {}
  void addAnswer(const Endpoint& client, ByteSpan query, ByteSpan reply, std::string_view answeredBy);
  // A fake-IP answer, from what the pool told the client: the same record
  // as addAnswer's, without parsing quor's own reply again.
  void addFakeIpAnswer(const Endpoint& client, FakeIpAnswer told);
  void addQuery(const Endpoint& client, ByteSpan query, std::string_view upstreamLabel);
  void addReply(const Endpoint& client, ByteSpan reply);
  size_t pendingCount() const { return pending_.size(); }
  DnsRecentLog& recent() { return *recent_; }

 private:
  struct PendingQuery {
    uint64_t startMs = 0;
    DnsQueryRecord record;
  };
  void expire(uint64_t now, bool force);
  void commit(DnsQueryRecord record) { recent_->append(std::move(record)); }

  DnsRecentLog* recent_;
  std::unordered_map<std::string, PendingQuery> pending_;
  std::deque<std::pair<std::string, uint64_t>> order_;
};

// Label of an upstream DNS server: the address alone on port 53 (or 0),
// host:port otherwise.
std::string dnsServerText(const Endpoint& server);

uint64_t dnsMonotonicMs();

}  // namespace quor
