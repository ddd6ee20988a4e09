// Where each client of a capturing inbound (TUN, diversion) sent datagrams,
// so that a reply from the real host behind a fake IP goes back from the fake
// address the client used, never from an address it did not send to. Idle
// entries leave after two minutes. Loop thread only.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/endpoint.h"
#include "core/event_loop.h"

namespace quor::app {

class ReplySourceMap {
 public:
  static constexpr size_t kPerClient = 16;
  static constexpr size_t kClients = 4096;
  static constexpr uint64_t kIdleMs = 120000;

  ~ReplySourceMap() { clear(); }
  void setLoop(EventLoop* loop) { loop_ = loop; }

  // `original` is where the client sent to; `target` is it mapped back from
  // a fake address (the same endpoint when it was none).
  void remember(const Endpoint& client, const Endpoint& original, const Endpoint& target);
  // What a fake address's name resolved to.
  void rememberResolved(const Endpoint& client, const Endpoint& resolved);
  // The address a reply from `sender` to `client` is written from.
  Endpoint replySource(const Endpoint& client, const Endpoint& sender) const;
  void clear();

 private:
  struct SentTo {
    Endpoint original;
    bool fake = false;
    uint64_t lastMs = 0;
    std::string host;    // the name behind a fake address
    std::string realIp;  // what that name resolved to, once known
  };
  void armSweep();

  EventLoop* loop_ = nullptr;
  std::unordered_map<std::string, std::vector<SentTo>> sentTo_;
  uint64_t timer_ = 0;
};

}  // namespace quor::app
