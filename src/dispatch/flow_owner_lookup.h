// Blocking socket-owner look-ups for a thread that asks many times in a row
// (the diversion's decision thread, one look-up per new flow). A UDP table
// read serves every look-up after it while it is fresh, and is read again
// only for a socket it does not show; processes come from a socket-owner
// index, so the owner of a new socket costs a few descriptor reads instead
// of a walk through every process. Safe from any thread (one lock).
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/endpoint.h"
#include "dispatch/process_info.h"
#include "dispatch/process_socket_table.h"
#include "dispatch/socket_owner_index.h"

namespace quor {

class FlowOwnerLookup {
 public:
  using TableReader = std::function<bool(bool udp, bool v6, std::vector<SocketRow>& rows)>;
  // A table read this recently is used again without reading (a row of a
  // socket closed since then may still show, and its owner then is not found
  // and the table read again).
  static constexpr uint64_t kTableFreshMs = 50;
  // One exact question about a socket costs about as much as reading this
  // many rows of a socket table.
  static constexpr size_t kQuestionCostRows = 6;

  explicit FlowOwnerLookup(TableReader reader = readSocketTable);

  // local: the program's socket; remote: the other end (TCP only). None
  // when no such socket exists (any more); pid 0 when it exists but no
  // process we can see holds it.
  std::optional<ProcessInfo> lookup(const Endpoint& local, const Endpoint& remote, bool udp, uint64_t nowMs);

  struct Query {
    Endpoint local, remote;
    bool udp = false;
  };
  // The owners of many sockets at once, for one batch: the sockets are found
  // first and then given to the owner index together, so one pass over a
  // process's descriptors serves all of that process's new sockets.
  std::vector<std::optional<ProcessInfo>> lookupMany(const std::vector<Query>& queries, uint64_t nowMs);
  void ignoreProcess(uint32_t pid);
  // Sockets with this mark never send what is looked up (the diversion
  // leaves their packets alone): one of them on a flow's port is a socket
  // of ours that took the port after the flow's own closed. 0: none.
  void ignoreSocketsMarked(uint32_t mark);
  // The running programs of one user (quor left out): where a packet's
  // socket is gone, who may have sent it.
  std::vector<ProcessInfo> programsOfUser(uint32_t uid);

  // Between these, every look-up is for a packet that was queued before the
  // batch began, so its socket existed then: one read of the socket table
  // and one full pass over the processes, made after the start, serve the
  // whole batch, and a socket neither shows has closed.
  void beginBatch();
  void endBatch();

  uint64_t tableReads() const {
    std::lock_guard<std::mutex> g(mu_);
    return tableReads_;
  }

 private:
  struct Table {
    std::vector<SocketRow> rows;
    uint64_t readMs = 0;
    uint64_t batch = 0;  // the batch it was read in, 0 outside one
    bool valid = false;
  };
  uint64_t udpSocketIn(int family, const uint8_t addr[16], uint16_t port, uint64_t nowMs, bool reread);
  uint64_t udpSocket(const uint8_t addr[16], uint16_t port, bool v6, uint64_t nowMs, bool reread);
  static bool tcpSocket(const uint8_t local[16], uint16_t localPort, const uint8_t remote[16], uint16_t remotePort,
                        bool v6, SocketRow& row);
  uint32_t ownerOf(uint64_t socket, uint64_t nowMs);
  uint32_t holderOfOpen(uint64_t socket, uint64_t nowMs);
  std::optional<ProcessInfo> infoOf(uint64_t socket, uint32_t pid, uint32_t uid, uint64_t nowMs);
  bool stillOpen(const Query& q, uint64_t socket, std::vector<SocketRow> fresh[2], bool read[2]);
  bool openAfterSearch(const Query& q, uint64_t socket);

  TableReader reader_;
  mutable std::mutex mu_;
  Table udp_[2];
  SocketOwnerIndex index_;
  std::string pathOf(uint32_t pid);
  std::unordered_map<uint32_t, std::pair<std::string, uint64_t>> batchPaths_;  // pid → path, batch read in
  uint64_t tableReads_ = 0;
  bool ours(const SocketRow& r) const { return ownMark_ != 0 && r.mark == ownMark_; }
  uint32_t ownMark_ = 0;
  uint32_t foundUid_ = 0;  // the user of the socket the last UDP table search found
  uint64_t batch_ = 0, batches_ = 0;  // the running batch (0: none)
  uint64_t passedInBatch_ = 0;        // the batch whose full pass has run
  bool lastComplete_ = true;          // ownerOf's look ran every step
};

}  // namespace quor
