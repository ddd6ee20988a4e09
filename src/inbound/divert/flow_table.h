// The bounded table of diverted flows shared by the decision thread and the
// loop thread, keyed by (IPv4 address, port) packed into 64 bits. Each
// operation holds the table's own mutex briefly and returns copies. A full
// table forgets its least recently used flow for a new one: refusing would
// let a chosen program's new flow leave undiverted.
#pragma once

#include <cstdint>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include "core/endpoint.h"
#include "dispatch/process_info.h"

namespace quor {

// One diverted flow: where the program sent to, from where, and who it is.
struct DivertFlow {
  Endpoint originalDestination;
  Endpoint originalSource;
  ProcessInfo process;
  // The program's socket has ended: datagrams it sent before still reach
  // the redirect port and go on, but the next one on its port is decided anew.
  bool socketEnded = false;
};

class FlowTable {
 public:
  static constexpr size_t kFlowTableCapacity = 4096;
  static constexpr uint64_t kClosedIdleMs = 10000;

  explicit FlowTable(size_t capacity = kFlowTableCapacity) : capacity_(capacity) {}

  // Live flows a full table forgot, kept in brief: their next datagram
  // reaches the redirect port without a flow, and takes it back without a
  // look-up once its socket is checked. At most this many (a few MB).
  static constexpr size_t kForgottenCapacity = 65536;
  struct Forgotten {
    uint64_t socket = 0;      // the program's socket (0: not known)
    uint64_t generation = 0;  // of the rules that chose it
    std::shared_ptr<const ProcessInfo> process;
    uint64_t lastSeen = 0;
  };

  // Always takes the flow; when full, the least recently used entry leaves
  // first (kept among the forgotten). Answers whether that entry was a live
  // flow (not one closed on both sides and idle for 10 s), whose next packet
  // is then decided anew. generation: the rules' that chose it.
  bool insert(uint32_t addr, uint16_t port, DivertFlow flow, uint64_t now, uint64_t generation = 0);
  // A forgotten flow, taken out of the forgotten ones.
  std::optional<Forgotten> recall(uint32_t addr, uint16_t port);
  size_t forgottenCount() const;
  std::optional<DivertFlow> find(uint32_t addr, uint16_t port, uint64_t now);
  bool touch(uint32_t addr, uint16_t port, uint64_t now);
  // side 0: the program sent FIN; side 1: the local end did.
  void noteFin(uint32_t addr, uint16_t port, int side);
  void erase(uint32_t addr, uint16_t port);
  // Copies of the flows not marked ended whose program's port is `port` and
  // whose program's address is `addr` (0: any). The forgotten are left out:
  // taking one back checks its socket.
  std::vector<DivertFlow> onProgramPort(uint16_t port, uint32_t addr = 0) const;
  // Marks one flow as one whose socket ended (only while its socket is
  // `socket`, when that is given); false when it is not in the table or was
  // marked.
  bool end(uint32_t addr, uint16_t port, uint64_t socket = 0);
  // Copies of every flow in the table.
  std::vector<DivertFlow> flows() const;
  // Entries idle for idleMs or more (closed ones for at most 10 s) leave.
  size_t reclaim(uint64_t now, uint64_t idleMs);
  void clear();
  size_t size() const;

  // A flow's key: its IPv4 address and port.
  static uint64_t key(uint32_t addr, uint16_t port) { return (uint64_t(addr) << 16) | port; }

 private:
  struct Entry {
    DivertFlow flow;
    uint64_t lastSeen = 0;
    uint32_t state = 0;
    std::list<uint64_t>::iterator pos;  // in order_
    uint64_t generation = 0;
  };
  void forget(uint64_t k, const Entry& e);
  static uint64_t age(const Entry& e, uint64_t now) { return now > e.lastSeen ? now - e.lastSeen : 0; }
  void used(Entry& e, uint64_t now);
  void remove(std::unordered_map<uint64_t, Entry>::iterator it);
  void unindex(uint64_t k);

  mutable std::mutex mu_;
  std::unordered_map<uint64_t, Entry> map_;
  std::list<uint64_t> order_;  // keys, most recently used first
  size_t capacity_;
  std::unordered_map<uint64_t, Forgotten> forgotten_;
  std::deque<uint64_t> forgottenOrder_;  // oldest first; may name keys taken back since
  std::unordered_map<uint32_t, std::shared_ptr<const ProcessInfo>> owners_;  // one copy per process
  // The keys in map_ by their port (the program's, the key's low 16 bits).
  std::unordered_map<uint16_t, std::vector<uint64_t>> byPort_;
};

}  // namespace quor
