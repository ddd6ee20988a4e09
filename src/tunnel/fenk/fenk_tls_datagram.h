// Token mode's UDP: each datagram session is one CONNECT stream to the
// pseudo-host "udp.fenk.invalid" on a token-mode connection, carrying
// length-prefixed frames that name their own peer. The stream is opened when
// the datagram is made and reopened on the next send after it ended.
#pragma once

#include <deque>
#include <memory>
#include <string>

#include "core/dialer.h"
#include "tunnel/fenk/fenk_token_outbound.h"

namespace quor {

class FenkTlsPacketDialer final : public PacketDialer {
 public:
  explicit FenkTlsPacketDialer(FenkTokenOutbound* outbound) : outbound_(outbound) {}
  void dial(const Endpoint& target, Completion done) override;
  bool suitsQuic() const override { return false; }

 private:
  FenkTokenOutbound* outbound_;
};

class FenkTlsDatagram final : public Datagram {
 public:
  static constexpr size_t kMaxQueued = 32;
  static constexpr size_t kMaxReceived = 256;
  static constexpr size_t kMaxUnsent = 262144;

  explicit FenkTlsDatagram(FenkTokenOutbound* outbound);
  ~FenkTlsDatagram() override;

  IoResult recvFrom(void* buf, size_t len, Endpoint& sender) override;
  IoResult sendTo(const void* data, size_t len, const Endpoint& target) override;
  bool isVirtual() const override { return true; }
  void setReadyCallback(ReadyCallback cb) override { ready_ = std::move(cb); }

 private:
  using Item = std::pair<Endpoint, fenk::Bytes>;

  void reopen();
  void attach(Result<StreamPtr> r);
  void appendFrame(const Endpoint& target, fenk::ByteSpan payload);
  Error flushWrites();
  void onStreamEvent(uint32_t events);
  bool parseFrames();
  void resetStream();
  void updateInterest();

  FenkTokenOutbound* outbound_;
  std::shared_ptr<bool> outboundAlive_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  fenk::ShapeParams shape_;
  std::string name_;
  StreamPtr stream_;
  bool opening_ = false;
  bool refused_ = false;
  int32_t paddedFrames_ = 0;
  fenk::Bytes wbuf_;
  size_t wOff_ = 0;
  fenk::Bytes rbuf_;
  size_t rOff_ = 0;
  std::deque<Item> queued_;
  std::deque<Item> received_;
  ReadyCallback ready_;
};

}  // namespace quor
