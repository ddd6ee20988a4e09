// The xhttp Dialer: every dial gives an XhttpStream whose requests travel on
// pooled HTTP connections of one kind, chosen once per dialer (HTTP/3 through
// a connect function, HTTP/1.1 through an H1Client, else HTTP/2 sessions over
// the underlying dialer). With a separate download leg it owns a second
// dialer for it and every stream gets one connection from each pool. Loop
// thread only. See README.md.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/dialer.h"
#include "core/endpoint.h"
#include "core/event_loop.h"
#include "transport/http/http_transport.h"
#include "transport/xhttp/xhttp_options.h"

namespace quor {

class XhttpStream;

// One pooled connection and the limits drawn for it.
struct XhttpConn {
  std::shared_ptr<HttpTransport> transport;
  uint64_t maxRequests = 0;  // 0: no limit
  uint64_t expiresAtMs = 0;  // monotonic; 0: never
  int64_t usesLeft = -1;     // hand-outs left; -1: unlimited
  uint32_t activeStreams = 0;

  bool isUsable(uint64_t extraRequests, uint64_t nowMs) const;
};

using XhttpConnPtr = std::shared_ptr<XhttpConn>;

class XhttpDialer final : public Dialer {
 public:
  using ConnCallback = std::function<void(XhttpConnPtr)>;
  using TransportCallback = std::function<void(std::shared_ptr<HttpTransport>)>;
  using Http3Connect = std::function<void(const Endpoint&, TransportCallback)>;

  XhttpDialer(EventLoop& loop, Dialer& underlying, XhttpOptions options,
              std::optional<XhttpDownloadLeg> download = std::nullopt);
  ~XhttpDialer() override;
  XhttpDialer(const XhttpDialer&) = delete;
  XhttpDialer& operator=(const XhttpDialer&) = delete;

  void dial(const Endpoint& target, Completion done) override;

  // Another upload connection for a packet-up stream, other than `avoid`;
  // answered through XhttpStream::onUploadConn unless the stream withdrew
  // first.
  void acquireFor(XhttpStream& stream, const XhttpConn* avoid = nullptr);
  void dropWaiter(XhttpStream& stream);
  // Takes every connected slot out of the pool and drains it: open streams
  // finish, then the connection closes. Connecting slots stay.
  void discardPool();
  std::string authorityFor(const Endpoint& target) const;
  // Names the dialer (and its HTTP/2 sessions) and forms its log tag.
  void describe(const std::string& name);

  // Set by the factory for an HTTP/3 leg.
  Http3Connect http3Connect;

  const XhttpOptions& options() const { return options_; }
  uint32_t concurrencyLimit() const { return concurrencyLimit_; }
  uint32_t connectionTarget() const { return connectionTarget_; }
  size_t poolSize() const { return slots_.size(); }
  const std::string& tag() const { return tag_; }
  const std::string& name() const { return name_; }
  XhttpDialer* downloadDialer() const { return downloadDialer_.get(); }
  const std::shared_ptr<bool>& aliveFlag() const { return alive_; }

 private:
  struct Slot {
    XhttpConnPtr conn;
    std::vector<ConnCallback> waiters;
    bool connecting = false;
  };
  using SlotPtr = std::shared_ptr<Slot>;
  struct PendingDial {
    Completion completion;
    std::unique_ptr<XhttpStream> stream;
  };

  void withConn(ConnCallback cb, const XhttpConn* avoid = nullptr);
  void startConnect(const SlotPtr& slot);
  void onSlotConnected(const SlotPtr& slot, XhttpConnPtr conn);
  XhttpConnPtr makeConn(std::shared_ptr<HttpTransport> transport);
  void prune(uint64_t nowMs);
  void startStream(uint64_t id, const Endpoint& target, XhttpConnPtr conn, XhttpConnPtr downloadConn);
  void completeDial(uint64_t id, Error error);

  EventLoop& loop_;
  Dialer& underlying_;
  XhttpOptions options_;
  uint64_t rng_;
  uint32_t concurrencyLimit_ = 0;
  uint32_t connectionTarget_ = 0;
  Endpoint server_;
  std::string name_;
  std::string tag_ = "[xhttp]";
  bool serverPinned_ = false;
  std::vector<SlotPtr> slots_;
  uint64_t nextDialId_ = 1;
  std::unordered_map<uint64_t, std::unique_ptr<PendingDial>> pendingDials_;
  std::vector<XhttpStream*> uploadWaiters_;
  std::unique_ptr<XhttpDialer> downloadDialer_;
  XhttpOptions downloadOptions_;
  std::string downloadAuthority_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace quor
