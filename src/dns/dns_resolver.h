// The system's own DNS client: static hosts, an answer cache, plain UDP and
// TCP upstreams asked in rounds under a send-rate limit, DNS over HTTPS
// (which, once usable, replaces the plain upstreams), and the operating
// system's resolver as fallback where the server list allows it. Runs on the event-loop thread; only the
// system lookups run on short-lived threads.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "config/dns_upstream.h"
#include "core/datagram.h"
#include "core/dialer.h"
#include "core/endpoint.h"
#include "core/event_loop.h"
#include "core/log_throttle.h"
#include "core/resolver.h"
#include "dns/dns_cache.h"
#include "dns/dns_message.h"
#include "dns/dns_query_log.h"

namespace quor {

class HttpClient;
struct HttpClientResponse;

// The construction record is the configuration's DnsUpstreams.
using DnsResolverOptions = DnsUpstreams;

// The blocking name lookup the fallback runs on its worker threads; the
// default is the operating system's resolver.
using BlockingLookup = std::function<Result<std::vector<Endpoint>>(const std::string& host, uint16_t port)>;

class DnsResolver : public Resolver {
 public:
  using Options = DnsResolverOptions;
  using Answer = DnsAnswer;
  using Note = DnsNote;

  // Bytes one readiness call takes from a TCP upstream; each message
  // counts kTcpFrameCost more.
  static constexpr size_t kTcpReadBudget = 65536;
  static constexpr size_t kTcpFrameCost = 64;

  DnsResolver(EventLoop& loop, Options&& options);
  ~DnsResolver() override;
  DnsResolver(const DnsResolver&) = delete;
  DnsResolver& operator=(const DnsResolver&) = delete;

  void resolve(std::string_view host, uint16_t port, Completion done) override;
  void onNetworkChange() override;
  void setNoSystemFallback(bool on) override { noSystemFallback_ = on; }
  size_t clearCache() override { return size_t(cache_.clear()); }
  void prewarm() override;

  void addHost(std::string name, std::string address, bool ipv6);
  void clearHosts() { hosts_.clear(); }
  // Closes the idle pooled DoH connections.
  void dropIdle();
  void stop();

  // Set by the owner before the first resolve.
  void setTcpDialer(Dialer* d) { tcpDialer_ = d; }
  void setQueryLog(DnsRecentLog* log) { queryLog_ = log; }
  // Replaces the operating-system lookup (tests, embedded owners).
  void setBlockingLookup(BlockingLookup fn) { blockingLookup_ = std::move(fn); }
  // The send-rate bucket's clock in milliseconds (monotonicMs by default),
  // so that a test can hold time still or step it.
  void setBucketClockForTest(std::function<uint64_t()> now) { bucketClock_ = std::move(now); }

  const Options& options() const { return opts_; }
  size_t pendingCount() const { return pending_.size(); }
  size_t waitingCount() const { return waiting_.size(); }
  bool usesDoh() const { return dohClient_ != nullptr; }
  // Sends one raw query (any type) over DoH and answers the first reply
  // with the query's own id; empty when no URL answered. Only with usesDoh().
  using RawReply = std::function<void(std::vector<uint8_t> reply)>;
  void forwardQuery(ByteSpan query, RawReply done);

  struct SystemLookupGate {
    std::mutex mutex;
    EventLoop* loop = nullptr;
  };

 private:
  struct Waiter {
    uint16_t port;
    Completion done;
  };
  struct TcpAttempt {
    uint64_t index = 0;
    StreamPtr stream;
    std::vector<uint8_t> buffer;
    bool resumeArmed = false;  // a later turn reads on; one at a time
  };
  struct Query {
    std::string name;
    uint64_t serial = 0;
    std::vector<Waiter> callbacks;
    uint16_t idA = 0, idAAAA = 0;
    bool pendingA = false, pendingAAAA = false;
    std::vector<Answer> answers;
    uint32_t ttl = 3600;
    uint32_t round = 0;
    uint64_t doneA = 0, doneAAAA = 0;
    uint64_t timer = 0;
    uint64_t startMs = 0;
    int64_t startWallMs = 0;
    std::string label;
    int32_t rcode = -1;
    bool queued = false;
    bool viaSystem = false;
    std::vector<TcpAttempt> tcp;
    std::vector<Note> notes;
  };

  Query* findQuery(const std::string& name);
  void finish(const std::string& name, Error error);
  void endDecision(Query& q);
  std::vector<Endpoint> toEndpoints(const std::vector<Answer>& answers, const std::string& name, uint16_t port) const;

  // Rounds, ids and the send-rate bucket.
  void sendOrQueue(Query& q);
  void armDrain();
  void drain();
  void sendRound(Query& q);
  void armTimeout(Query& q);
  void onTimeout(const std::string& name);
  void refillTokens();
  bool takeTokens(uint64_t n);
  uint16_t newQueryId();
  void retireIds(Query& q);
  bool handleReply(Query& q, uint64_t upstream, const DnsResponse& resp, bool viaTcp);
  void sendUdpQuery(const uint8_t* msg, size_t len, const Endpoint& to, bool sendError[2]);
  uint64_t allUpstreamsMask() const;

  // Sockets and TCP connections.
  Datagram* socketFor(bool ipv6);
  void onUdpReadable(bool ipv6);
  void dialTcp(Query& q, uint64_t index);
  void onTcpConnected(const std::string& name, uint64_t index, Result<StreamPtr> result);
  bool writeTcpQuery(Stream& s, uint16_t id, const std::string& name, uint16_t type);
  void onTcpReadable(const std::string& name, uint64_t index);
  void watchTcp(Stream& s, const std::string& name, uint64_t index);
  void dropTcp(Query& q, uint64_t index);
  void closeTcp(Query& q);
  void closeSocket(bool ipv6);
  void rebuildSockets(std::string_view reason);
  std::string upstreamLabel(uint64_t index) const;

  // DNS over HTTPS.
  void sendDoh(Query& q);
  void postDoh(const std::string& name, uint64_t serial, uint64_t urlIndex, uint16_t type);
  void onDohDone(const std::string& name, uint64_t serial, uint64_t urlIndex, uint16_t type,
                 const std::vector<uint8_t>& body, const Result<HttpClientResponse>& result);
  void onDohReply(const std::string& name, uint64_t serial, uint64_t urlIndex, uint16_t type, bool ok,
                  const std::vector<uint8_t>& body, const std::string& label);
  void onPrewarmDone(const std::string& url, uint64_t startMs, const Result<HttpClientResponse>& result);

  // Operating-system fallback.
  void fallbackToSystem(const std::string& name);
  void onSystemResult(const std::string& name, Result<std::vector<Endpoint>> result);

  // Trace and query-log entries.
  void addNote(Query& q, std::string kind, std::string who, std::string text);
  void recordResolution(const std::string& name, const std::vector<std::string>& addresses, bool fromCache,
                        std::string answeredBy, uint64_t latencyMs, std::string rcodeText, int64_t timeMs,
                        std::vector<Note> notes);
  std::string replySummary(const DnsResponse& resp, uint16_t qtype) const;

  EventLoop& loop_;
  Options opts_;
  DatagramPtr udpSocket_[2];  // [0] IPv4, [1] IPv6
  Dialer* tcpDialer_ = nullptr;
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);
  bool stopped_ = false;
  DnsRecentLog* queryLog_ = nullptr;
  std::unordered_map<std::string, Answer> hosts_;
  std::unordered_map<std::string, std::unique_ptr<Query>> pending_;
  std::unordered_map<uint16_t, std::string> ids_;
  uint64_t nextSerial_ = 1;
  std::deque<std::string> waiting_;
  uint64_t tokens_ = 40000;
  uint64_t lastRefillMs_ = 0;
  std::function<uint64_t()> bucketClock_;
  uint64_t drainTimer_ = 0;
  uint32_t unanswered_ = 0;
  uint64_t lastRebuildMs_ = 0;
  DnsCache cache_;
  std::vector<uint8_t> recvBuffer_;
  std::shared_ptr<SystemLookupGate> gate_ = std::make_shared<SystemLookupGate>();
  uint64_t systemLookups_ = 0;
  bool noSystemFallback_ = false;
  BlockingLookup blockingLookup_;
  size_t forwardsInFlight_ = 0;
  // Any lookup can repeat these warnings (a UDP flow to a name asks per
  // datagram, and failures are not cached): said once in a while.
  LogThrottle warnings_{10000};
  // Last: destroyed first, so no DoH completion outlives what it touches.
  std::unique_ptr<HttpClient> dohClient_;
};

// Upper bound of names in flight per resolver.
constexpr size_t kDnsMaxPending = 512;

}  // namespace quor
