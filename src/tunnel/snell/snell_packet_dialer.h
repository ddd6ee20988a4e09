// UDP through a Snell server: one SnellDatagram per UDP session opens a
// server connection on its first send, asks for a UDP tunnel (command 6) and
// then carries one packet per record, each naming its remote address.
#pragma once

#include <deque>
#include <memory>
#include <vector>

#include "core/dialer.h"
#include "core/event_loop.h"
#include "tunnel/snell/snell_config.h"

namespace quor {

class SnellPacketDialer final : public PacketDialer {
 public:
  SnellPacketDialer(EventLoop& loop, Dialer* dialer, Endpoint server, SnellConfig cfg)
      : loop_(loop), dialer_(dialer), server_(std::move(server)), cfg_(std::move(cfg)) {}

  void dial(const Endpoint& target, Completion done) override;
  bool suitsQuic() const override { return false; }

 private:
  EventLoop& loop_;
  Dialer* dialer_;
  Endpoint server_;
  SnellConfig cfg_;
};

class SnellDatagram final : public Datagram {
 public:
  static constexpr uint64_t kQueueBytes = 262144;
  static constexpr uint64_t kPacketOverhead = 259;
  static constexpr size_t kRecvQueue = 256;
  static constexpr size_t kMaxDatagram = 65535;

  SnellDatagram(EventLoop& loop, Dialer* dialer, Endpoint server, SnellConfig cfg);
  ~SnellDatagram() override;

  IoResult recvFrom(void* buf, size_t len, Endpoint& sender) override;
  IoResult sendTo(const void* data, size_t len, const Endpoint& target) override;
  Socket socket() const override { return kInvalidSocket; }
  bool isVirtual() const override { return true; }
  void setReadyCallback(ReadyCallback cb) override { ready_ = std::move(cb); }

  bool closed() const { return closed_; }
  bool isReady() const { return ready_flag_; }

 private:
  void onDialed(StreamPtr stream);
  void onReady(uint32_t events);
  bool drainRecords(bool& received);
  bool encodeAndQueue(const Endpoint& target, snell::ByteSpan data);
  Error flushOut();
  void fail();
  void stopWatching();
  void updateInterest();

  EventLoop& loop_;
  Dialer* dialer_;
  Endpoint server_;
  SnellConfig cfg_;
  std::unique_ptr<snell::RecordWriter> writer_;
  std::unique_ptr<snell::RecordReader> reader_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  StreamPtr stream_;
  Socket socket_ = kInvalidSocket;
  bool virtual_ = false;
  bool watching_ = false;
  bool dialStarted_ = false;
  bool ready_flag_ = false;
  bool closed_ = false;
  std::deque<std::pair<Endpoint, std::vector<uint8_t>>> pendingQueue_;
  uint64_t pendingBytes_ = 0;
  std::vector<uint8_t> out_;
  uint64_t outSent_ = 0;
  std::vector<uint8_t> in_;
  uint64_t inUsed_ = 0;
  std::deque<std::pair<Endpoint, std::vector<uint8_t>>> received_;
  ReadyCallback ready_;
};

}  // namespace quor
