// Salamander: every packet of the wrapped datagram goes out as 8 fresh salt
// bytes followed by the packet XORed with BLAKE2b-256(password || salt),
// so the QUIC packets do not look like QUIC on the wire.
#pragma once

#include <memory>
#include <string>

#include "core/datagram.h"

namespace quor::hy2 {

class SalamanderDatagram final : public Datagram {
 public:
  static constexpr size_t kSaltLen = 8;
  static constexpr size_t kBufferLen = kSaltLen + 65536;

  SalamanderDatagram(DatagramPtr inner, std::string password);

  IoResult recvFrom(void* buf, size_t len, Endpoint& sender) override;
  IoResult sendTo(const void* data, size_t len, const Endpoint& target) override;
  int pending() const override { return inner_->pending(); }
  Socket socket() const override { return inner_->socket(); }
  bool isVirtual() const override { return inner_->isVirtual(); }
  void setReadyCallback(ReadyCallback cb) override { inner_->setReadyCallback(std::move(cb)); }
  bool connectPeer(const Endpoint& peer) override { return inner_->connectPeer(peer); }

 private:
  void key(const uint8_t* salt, uint8_t out[32]);

  DatagramPtr inner_;
  std::string password_;
  std::string hashInput_;
  std::unique_ptr<uint8_t[]> buffer_;
};

}  // namespace quor::hy2
