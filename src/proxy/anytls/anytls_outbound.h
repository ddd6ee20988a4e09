// The policy of one AnyTLS server: a pool of sessions, each a TLS
// connection carrying up to maxStreams connections. A dial takes a pooled
// session with room, or opens a new one; dials arriving meanwhile wait for
// it. UDP goes through AnyTlsPacketDialer as UDP-over-TCP streams.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "outbound/outbound.h"
#include "proxy/anytls/anytls_padding.h"
#include "proxy/anytls/anytls_session.h"

namespace quor {

class AnyTlsOutbound final : public Outbound {
 public:
  static constexpr uint64_t kDefaultStreams = 16;
  static constexpr uint64_t kDefaultPoolLimit = 8;
  static constexpr uint64_t kIdleMs = 30000;

  AnyTlsOutbound(EventLoop& loop, Dialer* dialer, Endpoint server, std::string password,
                 anytls::PaddingScheme scheme, std::string name, uint64_t maxStreams = 0, uint64_t poolLimit = 0);
  ~AnyTlsOutbound() override;

  void dial(const Endpoint& target, Completion done) override;
  std::string_view name() const override { return name_; }
  PacketDialer* packetDialer() override { return packetDialer_; }
  void dropSessions() override { sessions_.clear(); }

  void setPacketDialer(PacketDialer* pd) { packetDialer_ = pd; }
  size_t sessions() const { return sessions_.size(); }
  uint64_t maxStreams() const { return maxStreams_; }

 private:
  struct Waiter {
    Endpoint target;
    Completion done;
  };
  using Waiters = std::vector<Waiter>;

  void newSession(const Endpoint& target, Completion done);
  void onSessionConnected(Result<StreamPtr> r, const Endpoint& target, Completion done, Waiters waiters);
  static void resumeWaiters(Waiters& waiters, Error e);
  StreamPtr guard(const Endpoint& target, StreamPtr s);
  void pruneSessions();

  PacketDialer* packetDialer_ = nullptr;
  EventLoop& loop_;
  Dialer* dialer_;
  Endpoint server_;
  std::string password_;
  anytls::PaddingScheme scheme_;
  std::string name_;
  uint64_t maxStreams_;
  uint64_t poolLimit_;
  std::vector<std::shared_ptr<AnyTlsSession>> sessions_;
  bool connecting_ = false;
  // Shared with the session dial in progress, which fails them when this
  // outbound is gone by the time it completes.
  std::shared_ptr<Waiters> waiters_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

class AnyTlsPacketDialer final : public PacketDialer {
 public:
  // The name UDP-over-TCP version 2 servers take as "UDP follows".
  static constexpr std::string_view kUotHost = "sp.v2.udp-over-tcp.arpa";

  AnyTlsPacketDialer(EventLoop& loop, std::weak_ptr<AnyTlsOutbound> outbound)
      : loop_(loop), outbound_(std::move(outbound)) {}

  void dial(const Endpoint& target, Completion done) override;
  bool suitsQuic() const override { return false; }

 private:
  EventLoop& loop_;
  std::weak_ptr<AnyTlsOutbound> outbound_;
};

}  // namespace quor
