// Socket-owner look-ups for the dispatcher and the UDP NAT. The socket is
// found by an exact query, its process through the socket-owner index and
// image paths are kept for 60 s. With an event loop the look-ups run on a
// worker thread and their answers are posted back to the loop, so the loop
// never reads /proc; many look-ups that arrive together share one update of
// the index.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/endpoint.h"
#include "core/event_loop.h"
#include "dispatch/process_info.h"
#include "dispatch/process_path_cache.h"
#include "dispatch/socket_owner_index.h"

namespace quor {

class ProcessCache {
 public:
  // The answer and the socket it was about (0 when no socket was found);
  // the socket is what noteEnded takes.
  using Done = std::function<void(std::optional<ProcessInfo>, uint64_t socket)>;
  // Set on the loop thread when the answer is no longer wanted (the
  // connection has ended): the worker drops the look-up before its next
  // step or its answer, posts nothing, and destroys done on its own thread.
  using Cancel = std::shared_ptr<std::atomic<bool>>;

  // Without a loop, only the blocking lookup works.
  explicit ProcessCache(EventLoop* loop = nullptr);
  ~ProcessCache();
  ProcessCache(const ProcessCache&) = delete;
  ProcessCache& operator=(const ProcessCache&) = delete;

  // Never look at this process (quor's own sockets are never a client's).
  void ignoreProcess(uint32_t pid);

  // Blocking TCP look-up on the calling thread.
  std::optional<ProcessInfo> lookup(const Endpoint& local, const Endpoint& remote);

  // TCP (local: the application's socket, remote: the other end) and UDP
  // (local only) look-ups a connection or datagram waits for, answered on
  // the loop thread; done may run before the call returns when no loop is
  // attached.
  void lookup(const Endpoint& local, const Endpoint& remote, Done done, Cancel cancel = {});
  void lookupUdp(const Endpoint& local, Done done);
  // A TCP look-up only the connection table waits for: the worker gives it
  // only time the loop's core has no other use for, and reads every table
  // only for a socket still open a while later.
  void lookupForRecord(const Endpoint& local, const Endpoint& remote, Done done, Cancel cancel);

  // The connection of this socket ended.
  void noteEnded(uint64_t socket);

  bool async() const { return loop_ != nullptr; }

  // Exact socket-diagnostics queries and socket-table reads the worker has
  // made: what a look-up costs besides the index.
  uint64_t socketQueries() const { return queries_.load(std::memory_order_relaxed); }

 private:
  struct Request {
    bool udp = false;
    bool waited = true;  // a connection or datagram waits for the answer
    Endpoint local, remote;
    Done done;
    Cancel cancel;
    uint64_t socket = 0;
    uint32_t uid = 0;  // the socket's user: whose processes may hold it
    uint64_t arrivedMs = 0;
  };

  void enqueue(Request r);
  void run();
  void findSockets(std::vector<Request>& batch);
  // Answers (not found) the requests whose socket has closed since.
  void dropClosed(std::vector<Request>& waiting);
  // Forgets the cancelled requests, noting their sockets ended in the index.
  void dropCancelled(std::vector<Request>& requests);
  bool dropIfCancelled(const Request& r);
  struct UdpTables;
  // The socket r is about now (0 when there is none) and its user.
  uint64_t socketOf(const Request& r, UdpTables& udp, uint32_t& uid);
  std::optional<ProcessInfo> infoOf(uint32_t pid);
  void answer(Request& r, std::optional<ProcessInfo> info);

  EventLoop* loop_;
  std::mutex indexMu_;  // the index and the path cache
  SocketOwnerIndex index_;
  ProcessPathCache paths_;

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Request> queue_;
  std::vector<uint64_t> ended_;
  bool stop_ = false;
  // The worker's thread id and whether it runs in the idle class (only
  // while no look-up it holds is waited for).
  int workerTid_ = 0;
  bool workerIdle_ = false;
  std::thread worker_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  std::atomic<uint64_t> queries_{0};
};

}  // namespace quor
