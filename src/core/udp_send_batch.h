// Datagrams that batching UDP sockets send while a batch is open on this
// thread wait in it and go to the kernel together when it closes: one
// system call per run of datagrams on one socket instead of one each.
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace quor {

class UdpSendBatch {
 public:
  // At most this many datagrams, or this many bytes, wait at once.
  static constexpr size_t kMaxDatagrams = 64;
  static constexpr size_t kMaxBytes = 256 * 1024;

  UdpSendBatch();
  ~UdpSendBatch();
  UdpSendBatch(const UdpSendBatch&) = delete;
  UdpSendBatch& operator=(const UdpSendBatch&) = delete;

  // The batch open on this thread, or null.
  static UdpSendBatch* current();

  // Opens the batch for its lifetime and sends what waits when it ends. A
  // scope inside another joins the outer one.
  class Scope {
   public:
    explicit Scope(UdpSendBatch& batch);
    ~Scope();
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    UdpSendBatch* opened_ = nullptr;
  };

  // Copies the datagram in; false when it is larger than the batch holds
  // (the caller sends it itself).
  bool add(int fd, const void* data, size_t len, const sockaddr* to, socklen_t toLen);
  // Sends every waiting datagram. One the kernel refuses (too large, no
  // route) is dropped and the rest still go; a full socket drops the rest
  // of its run, as separate sends would.
  void flush();
  size_t size() const { return count_; }

 private:
  struct Slot {
    int fd;
    size_t offset, len;
    sockaddr_storage to;
    socklen_t toLen;
  };
  void sendRun(size_t first, size_t end);

  std::vector<uint8_t> bytes_;
  size_t used_ = 0;
  Slot slots_[kMaxDatagrams];
  size_t count_ = 0;
};

}  // namespace quor
