// UDP carried as frames over one stream to a server: the stream opens on the
// first datagram (which names the session's first destination) and carries
// every datagram of the session, whatever its target. A protocol supplies the
// stream and its frame format.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "core/datagram.h"
#include "core/datagram_queue.h"
#include "core/dialer.h"
#include "core/event_loop.h"

namespace quor {

class StreamCarriedDatagram : public Datagram {
 public:
  static constexpr size_t kRecvQueue = 256;
  static constexpr size_t kSendLimit = 262144;

  ~StreamCarriedDatagram() override;

  IoResult recvFrom(void* buf, size_t len, Endpoint& sender) override;
  IoResult sendTo(const void* data, size_t len, const Endpoint& target) override;
  bool isVirtual() const override { return true; }
  void setReadyCallback(ReadyCallback cb) override { ready_ = std::move(cb); }

  bool failed() const { return failed_; }

 protected:
  // tag names the protocol in log lines; frameAllowance bounds one frame's
  // bytes beyond its payload.
  StreamCarriedDatagram(EventLoop& loop, Dialer* dialer, Endpoint server, const char* tag, size_t frameAllowance);

  // True (after logging why) when the datagram is dropped unsent.
  virtual bool refuses(size_t len, const Endpoint& target) = 0;
  // The protocol's stream over a new connection to the server.
  virtual StreamPtr openTunnel(StreamPtr conn, const Endpoint& first) = 0;
  virtual void writeFrame(const Endpoint& target, std::span<const uint8_t> payload, std::vector<uint8_t>& out) = 0;
  // Bytes of one whole frame, 0 while incomplete, negative when malformed.
  virtual int64_t readFrame(std::span<const uint8_t> in, Endpoint& from, std::span<const uint8_t>& payload) = 0;

  EventLoop& loop_;

 private:
  void onTunnelDialed(Result<StreamPtr> r, const Endpoint& first);
  Error flushSend();
  void onEvent(uint32_t events);
  void parseFrames();
  // Final: later sends are dropped, never written to a half-dead tunnel. The
  // tunnel goes after the current callback returns.
  void fail();
  void unwatch();

  Dialer* dialer_;
  Endpoint server_;
  const char* tag_;
  size_t frameAllowance_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  StreamPtr tunnel_;
  Socket tunnelFd_ = kInvalidSocket;
  bool tunnelVirtual_ = false;
  bool watching_ = false;
  bool dialing_ = false;
  bool started_ = false;
  bool failed_ = false;
  std::vector<uint8_t> sendBuf_;
  size_t sendSent_ = 0;
  std::vector<uint8_t> recvBuf_;
  DatagramQueue recvQueue_{kRecvQueue};
  uint64_t received_ = 0;
  ReadyCallback ready_;
};

}  // namespace quor
