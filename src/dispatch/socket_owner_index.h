// Socket handles to the processes that hold them, kept as an index that is
// built once and then brought up to date in small steps, so finding the owner
// of a new connection does not mean reading every descriptor of every
// process. Not thread-safe: one worker owns it.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

namespace quor {

class SocketOwnerIndex {
 public:
  struct Costs {
    uint64_t probes = 0;       // single descriptors read
    uint64_t processScans = 0;  // whole descriptor tables read
    uint64_t fullPasses = 0;    // every process's table read
    uint64_t folderOpens = 0;   // /proc/PID/fd folders opened
    uint64_t userWalks = 0;     // the tables of the sockets' users' processes read whole
  };

  SocketOwnerIndex();
  ~SocketOwnerIndex();
  SocketOwnerIndex(const SocketOwnerIndex&) = delete;
  SocketOwnerIndex& operator=(const SocketOwnerIndex&) = delete;

  // pids[i] = the process holding sockets[i], 0 when not found (yet).
  // Cheap steps run on every call: the index, then the descriptors of the
  // processes that owned sockets lately (those marked ended, the lowest free
  // numbers, numbers above the highest known), then processes that are new
  // since the last look. Reading whole tables again runs only at a bounded
  // rate (`force` runs them whatever the rate). Answers true when every
  // step has run for these sockets, so a 0 left means no process we can see
  // holds them.
  // How far a call may go: the processes that owned sockets lately only,
  // then new processes too, then every table. A caller that checks between
  // two calls which sockets still exist stops a closed one from costing more.
  // `waited`: a connection waits for the answer, so reading whole tables
  // again is not put off by the bounded rate's floor, only by its share,
  // and a socket is given up only after every descriptor was read again.
  // `users` (the sockets' users, as the socket table gives them) narrows
  // that for a waited call: once the cheap steps fail, the processes
  // running as one of them are read again at once, new numbers first, then
  // every number, and a socket none of them holds is given up.
  enum class Steps { Recent, NewProcesses, All };
  bool resolve(std::span<const uint64_t> sockets, std::span<uint32_t> pids, uint64_t nowMs, bool force = false,
               Steps steps = Steps::All, bool waited = false, std::span<const uint32_t> users = {});

  // Never read this process's tables (our own: its many relayed sockets
  // are never a client's).
  void setIgnoredProcess(uint32_t pid);

  // A connection of this socket ended: its descriptor is likely to be
  // reused soon, so it is read again first.
  void noteEnded(uint64_t socket);

  // Earliest time a call to resolve can run the steps it skipped by rate.
  uint64_t nextDeepStepMs() const;

  const Costs& costs() const { return costs_; }

 private:
  struct State;
  std::unique_ptr<State> s_;
  Costs costs_;
};

}  // namespace quor
