// One diagnostics run: a test of one proxy ("tcp", "udp", "nat",
// "download", "upload") that reports timestamped lines through its context
// and ends exactly once (success, failure, deadline or cancel) with one
// final record. Loop thread only; every callback holds a weak reference.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/datagram.h"
#include "core/dialer.h"
#include "core/endpoint.h"
#include "core/event_loop.h"
#include "core/resolver.h"
#include "diag/diag_context.h"
#include "diag/diag_types.h"
#include "transport/http/http_client.h"

namespace quor {
class Outbound;
}

namespace quor::diag {

struct NatState;
struct XferState;

class Runner : public std::enable_shared_from_this<Runner> {
 public:
  struct Options {
    EventLoop* loop = nullptr;
    Resolver* resolver = nullptr;
    std::function<std::unique_ptr<Dialer>(Dialer&)> wrapTls;  // empty: no https
    std::optional<Endpoint> dnsServer;   // UDP test; empty: the built-in resolver
    std::optional<Endpoint> stunServer;  // NAT test; empty: the built-in list
    std::string defaultTestUrl;          // TCP test; empty: the built-in URL
    std::string speedHost;               // transfer tests; empty: the built-in host
    uint32_t stallMs = 0;                // 0: 10000
  };
  using Numbers = std::vector<std::pair<std::string, int64_t>>;
  using Texts = std::vector<std::pair<std::string, std::string>>;
  using Arrays = std::vector<std::pair<std::string, std::vector<int64_t>>>;

  static std::shared_ptr<Runner> create(Options options, std::shared_ptr<Context> context, Outbound* outbound,
                                        PacketDialer* packetDialer, Request request, std::string target,
                                        DoneSink done);
  ~Runner();
  Runner(const Runner&) = delete;
  Runner& operator=(const Runner&) = delete;

  void start();
  void cancel();
  void finish(bool ok, std::string error, Numbers numbers = {}, Texts texts = {}, Arrays arrays = {});
  bool finished() const { return finished_; }
  uint32_t deadlineMs() const;
  Context& context() { return *context_; }

 private:
  Runner() = default;
  void stopAll();
  void onDeadline();
  void subscribeDatagram(std::function<void()> handler);
  void unsubscribeDatagram();
  // A callback that does nothing once the run is gone or has finished.
  template <typename F>
  auto weakCall(F f) {
    return [weak = weak_from_this(), f = std::move(f)](auto&&... args) mutable {
      auto self = weak.lock();
      if (!self || self->finished_) return;
      f(*self, std::forward<decltype(args)>(args)...);
    };
  }

  // "tcp"
  void startTcp();
  void tcpOnResponse(Result<HttpClient::Response> r, const std::string& url, uint64_t t0Ms);
  // "udp"
  void startUdp();
  void udpOpen();
  void udpOnOpened(Result<DatagramPtr> r);
  void udpSend();
  void udpOnReadable();
  // "nat"
  void startNat();
  void natStop();
  void natTryServer(uint64_t index);
  void natOnResolved(const Endpoint& server, const std::string& hostName);
  void natBegin(int test);
  void natSend();
  void natOnReadable();
  void natOnOutcome(bool answered);
  void natReport(const std::string& verdict);
  // "download", "upload"
  void startXfer(bool upload);
  void laneStart(size_t i);
  void laneOnDialed(size_t i, Result<StreamPtr> r);
  void laneOnStream(size_t i, StreamPtr stream);
  void laneOnEvent(size_t i);
  bool laneOnData(size_t i, const uint8_t* data, size_t len);  // false: stop reading
  void laneDone(size_t i);
  void laneUnwatch(size_t i);
  void laneUpdateInterest(size_t i);
  void xferNoteBytes(uint64_t count);
  uint64_t xferAverage() const;  // bytes per second since the first byte
  void xferArmProgress();
  void xferOnProgress();
  void xferArmSecond();
  void xferSecondTick();
  void xferFinish();
  void xferUnsubscribe();

  Options options_;
  std::shared_ptr<Context> context_;
  Outbound* outbound_ = nullptr;
  PacketDialer* packetDialer_ = nullptr;
  Request request_;
  std::string target_;
  DoneSink done_;
  bool finished_ = false;
  uint64_t deadlineTimer_ = 0;
  std::unique_ptr<Dialer> dialer_;
  std::unique_ptr<Dialer> tlsDialer_;
  std::unique_ptr<HttpClient> httpClient_;
  DatagramPtr datagram_;
  bool datagramWatched_ = false;
  Endpoint udpTarget_;
  uint64_t udpRetryTimer_ = 0;
  uint64_t udpSentAtUs_ = 0;
  uint32_t udpAttempts_ = 0;
  std::unique_ptr<NatState> nat_;
  std::unique_ptr<XferState> xfer_;
};

// A DNS query for the fixed probe name, type A, recursion desired.
std::vector<uint8_t> buildDnsProbeQuery(uint16_t id);

struct HttpUrl {
  bool tls = false;
  std::string host;
  uint16_t port = 0;
  std::string path;  // with the query; "/" when the URL has none
};
// "http://" or "https://" URLs with a host and a port other than 0.
std::optional<HttpUrl> parseHttpUrl(std::string_view url);
// "{:.1f} MB" of bytes / 2^20; "{:.1f} Mbps" of bytes per second.
std::string formatMB(uint64_t bytes);
std::string formatMbps(uint64_t bytesPerSecond);

}  // namespace quor::diag
