// The policy of one HTTP/2 CONNECT proxy: each TCP connection is one CONNECT
// stream, and up to max-streams of them share one HTTP/2 connection (TLS
// with ALPN h2). Connections are opened as needed and end on their own
// (idle close, GOAWAY, PING failure); this outbound only picks one.
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "outbound/outbound.h"
#include "proxy/httpconnect/http_connect_codec.h"
#include "transport/http/h2_session.h"
#include "transport/http/h2_stream.h"

namespace quor {

class H2ConnectOutbound final : public Outbound {
 public:
  static constexpr uint64_t kMaxStreamsLimit = 100;
  static constexpr uint32_t kResponseTimeoutMs = 10000;
  using SessionDone = std::function<void(Result<std::shared_ptr<H2Session>>)>;
  using StreamDone = std::function<void(Result<std::unique_ptr<H2Stream>>)>;

  H2ConnectOutbound(EventLoop& loop, Dialer* dialer, Endpoint server, HttpProxyOptions options, uint64_t maxStreams,
                    std::string name);
  ~H2ConnectOutbound() override;

  void dial(const Endpoint& target, Completion done) override;
  std::string_view name() const override { return name_; }
  PacketDialer* packetDialer() override { return packetDialer_; }
  void setPacketDialer(PacketDialer* pd) { packetDialer_ = pd; }

  // A connection with room for one more stream, found or opened.
  void acquire(SessionDone done, bool needsExtendedConnect);
  void openRequest(const std::shared_ptr<H2Session>& session, const HttpRequest& req, std::string targetText,
                   StreamDone done);
  h1::HeaderList h2Headers(const Endpoint& target) const;
  static H2Settings sessionSettings(const std::string& name);
  size_t slotCount() const { return slots_.size(); }
  uint64_t maxStreams() const { return maxStreams_; }
  const Endpoint& server() const { return server_; }
  // True while the outbound exists; packet dialers and datagrams may outlive it.
  std::weak_ptr<bool> aliveToken() const { return alive_; }

 private:
  struct Waiter {
    SessionDone done;
    bool needsExtendedConnect = false;
  };
  struct Slot {
    std::shared_ptr<H2Session> session;
    std::vector<Waiter> waiters;
    uint64_t id = 0;
  };
  struct Pending;

  void prune();
  void onConnected(uint64_t slotId, Result<StreamPtr> r);
  void onPeerSettings(const std::weak_ptr<H2Session>& weak);
  void onSessionClosed(const std::weak_ptr<H2Session>& weak, Error e);
  void deliver(Slot& slot, Waiter w);
  void openTunnel(const std::shared_ptr<H2Session>& session, const Endpoint& target, Completion done);
  void finishRequest(const std::shared_ptr<Pending>& p, Error e);

  EventLoop& loop_;
  Dialer* dialer_;
  Endpoint server_;
  HttpProxyOptions options_;
  uint64_t maxStreams_;
  std::string name_;
  PacketDialer* packetDialer_ = nullptr;
  std::list<std::unique_ptr<Slot>> slots_;
  uint64_t nextSlotId_ = 1;
  std::vector<std::weak_ptr<Pending>> pendings_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace quor
