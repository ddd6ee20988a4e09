#include "dns/dns_query_log.h"

#include <chrono>

#include "core/wall_clock.h"

namespace quor {
namespace {

std::string pendingKey(const Endpoint& client, ByteSpan msg) {
  return client.ip + "|" + std::to_string(client.port) + "|" + std::to_string(dnsMessageId(msg));
}

void fillFromQuery(DnsQueryRecord& r, ByteSpan query) {
  std::string name;
  uint16_t qtype = 0, qclass = 0;
  if (parseDnsQuestion(query, name, qtype, qclass)) {
    r.domain = std::move(name);
    r.qtype = rrTypeName(qtype);
  } else {
    r.domain.clear();
  }
}

void fillFromReply(DnsQueryRecord& r, ByteSpan reply) {
  DnsResponse resp;
  if (!parseDnsResponse(reply, resp)) {
    r.rcode = "SERVFAIL";
    return;
  }
  if (r.domain.empty()) r.domain = resp.questionName;
  if (r.qtype.empty() && resp.questionType != 0) r.qtype = rrTypeName(resp.questionType);
  r.rcode = rcodeName(resp.rcode);
  for (auto& a : resp.addresses) r.answers.push_back(a.address);
}

}  // namespace

uint64_t dnsMonotonicMs() {
  return uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now().time_since_epoch())
                      .count());
}

uint64_t DnsRecentLog::append(DnsQueryRecord record) {
  if (capacity_ == 0) return 0;
  while (records_.size() >= capacity_) records_.pop_front();
  uint64_t seq = nextSeq_++;
  records_.emplace_back(seq, std::move(record));
  return seq;
}

std::vector<std::pair<uint64_t, DnsQueryRecord>> DnsRecentLog::since(uint64_t afterSeq, size_t limit) const {
  std::vector<std::pair<uint64_t, DnsQueryRecord>> out;
  if (records_.empty() || limit == 0) return out;
  uint64_t first = records_.front().first;
  size_t pos = afterSeq < first ? 0 : size_t(afterSeq - first + 1);
  for (; pos < records_.size() && out.size() < limit; ++pos) out.push_back(records_[pos]);
  return out;
}

void DnsQueryLog::addAnswer(const Endpoint& client, ByteSpan query, ByteSpan reply,
                            std::string_view answeredBy) {
  DnsQueryRecord r;
  r.timeMs = wallClockMs();
  fillFromQuery(r, query);
  fillFromReply(r, reply);
  if (r.domain.empty() && r.qtype.empty()) return;
  r.fakeIp = answeredBy == "fake-ip";
  r.upstream = std::string(answeredBy);
  r.client = client.ip;
  r.durationMs = 0;
  commit(std::move(r));
}

void DnsQueryLog::addFakeIpAnswer(const Endpoint& client, FakeIpAnswer told) {
  DnsQueryRecord r;
  r.timeMs = wallClockMs();
  r.domain = std::move(told.name);
  r.qtype = rrTypeName(told.qtype);
  r.rcode = rcodeName(0);
  if (told.qtype == 1) {
    char text[16];
    char* e = text;
    for (int shift = 24; shift >= 0; shift -= 8) {
      unsigned v = (told.address >> shift) & 0xFF;
      if (v >= 100) *e++ = char('0' + v / 100);
      if (v >= 10) *e++ = char('0' + v / 10 % 10);
      *e++ = char('0' + v % 10);
      if (shift) *e++ = '.';
    }
    r.answers.emplace_back(text, e);
  }
  r.fakeIp = true;
  r.upstream = "fake-ip";
  r.client = client.ip;
  commit(std::move(r));
}

void DnsQueryLog::addQuery(const Endpoint& client, ByteSpan query, std::string_view upstreamLabel) {
  uint64_t now = dnsMonotonicMs();
  expire(now, false);
  if (pending_.size() >= 512) expire(now, true);
  DnsQueryRecord r;
  r.timeMs = wallClockMs();
  fillFromQuery(r, query);
  r.upstream = std::string(upstreamLabel);
  r.client = client.ip;
  std::string key = pendingKey(client, query);
  if (auto it = pending_.find(key); it != pending_.end()) {
    it->second.record.rcode = "TIMEOUT";
    it->second.record.durationMs = now - it->second.startMs;
    commit(std::move(it->second.record));
    pending_.erase(it);
  }
  order_.emplace_back(key, now);
  pending_[key] = PendingQuery{now, std::move(r)};
}

void DnsQueryLog::addReply(const Endpoint& client, ByteSpan reply) {
  uint64_t now = dnsMonotonicMs();
  std::string key = pendingKey(client, reply);
  if (auto it = pending_.find(key); it != pending_.end()) {
    DnsQueryRecord r = std::move(it->second.record);
    r.durationMs = now - it->second.startMs;
    pending_.erase(it);
    fillFromReply(r, reply);
    commit(std::move(r));
  }
  expire(now, false);
}

void DnsQueryLog::expire(uint64_t now, bool force) {
  while (!order_.empty()) {
    auto& [key, time] = order_.front();
    auto it = pending_.find(key);
    if (it == pending_.end() || it->second.startMs != time) {
      order_.pop_front();
      continue;
    }
    if (!force && now - time < 8000) return;
    it->second.record.rcode = "TIMEOUT";
    it->second.record.durationMs = now - time;
    commit(std::move(it->second.record));
    pending_.erase(it);
    order_.pop_front();
    if (force) return;
  }
}

std::string dnsServerText(const Endpoint& server) {
  if (server.port != 0 && server.port != 53) return server.toString();
  return server.ip.empty() ? server.host : server.ip;
}

}  // namespace quor
