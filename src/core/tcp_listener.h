// The Listener over one listening TCP socket, registered with the loop once
// started. Accepted streams come with TCP_NODELAY and keep-alive set, taken
// over from the listening socket.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/descriptor_reserve.h"
#include "core/listener.h"
#include "core/log_throttle.h"
#include "core/result.h"

namespace quor {

class TcpListener final : public Listener {
 public:
  // host is an IP literal ("[v6]" too) or localhost; port 0 lets the system
  // choose. Config for any other text, Io for socket failures. The reason,
  // in words, goes to `why` when given, else to the log. A transparent
  // listener also accepts connections redirected to it that were addressed
  // elsewhere.
  static Result<ListenerPtr> open(EventLoop& loop, std::string_view host, uint16_t port,
                                  std::string* why = nullptr, bool transparent = false);

  // Words for a bind() errno.
  static std::string bindFailureReason(std::string_view host, uint16_t port, int err);

  ~TcpListener() override;
  void start(Handler handler) override;
  uint16_t port() const override { return port_; }
  void holdOff(uint32_t ms) override;

  // A refused accept (e.g. out of descriptors) pauses accepting this long.
  static constexpr uint32_t kAcceptPauseMs = 200;
  // Connections taken per readiness report; the watch is level-triggered, so
  // the rest come next turn and a flood on one port cannot hold the loop.
  static constexpr int kAcceptsPerTurn = 16;
  // Refusals for want of descriptors are said once per this many ms.
  static constexpr uint64_t kRefusalLogMs = 10000;

  // Accepted connections this listener holds now.
  uint32_t held() const { return tally_.held(); }

 private:
  TcpListener(EventLoop& loop, Socket s, uint16_t port, std::string host)
      : loop_(loop), sock_(s), port_(port), host_(std::move(host)) {}
  void acceptAll();
  void resume();
  void pause(int err);
  // Out of descriptors: takes the next client in a spare's place. Answers
  // it to be kept, or kInvalidSocket when it was refused (or none waited).
  Socket acceptFromReserve(sockaddr_storage& peer, socklen_t& plen, bool& stop);
  // Holds more than half of all accepted connections: the one flooding.
  bool floods() const;
  // Closes a client just taken, for want of descriptors; a throttled line.
  void refuse(Socket c);

  EventLoop& loop_;
  Socket sock_;
  uint16_t port_;
  Handler handler_;
  bool started_ = false;
  std::string host_;
  std::string boundIp_;
  // Every accepted socket's own address: the bound one, unless that is a
  // wildcard or the listener is transparent.
  sockaddr_storage local_{};
  bool localKnown_ = false;
  uint64_t pauseTimer_ = 0;
  bool failureLogged_ = false;
  AcceptTally tally_;
  LogThrottle refusals_{kRefusalLogMs};
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);  // a handler may destroy us
};

}  // namespace quor
