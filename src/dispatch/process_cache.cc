#include "dispatch/process_cache.h"

#include <algorithm>
#include <chrono>
#include <cstring>

#include "core/ip_addr.h"
#include "core/monotonic_clock.h"
#include "dispatch/process_lookup.h"
#include "dispatch/process_socket_table.h"

namespace quor {

namespace {

// A socket not found yet is tried again this often, and given up after the
// index has been read whole for it or this long has passed.
constexpr uint32_t kRetryMs = 10;
constexpr uint64_t kGiveUpMs = 5000;
// Every table is read for a record's look-up only when its socket is still
// open this long after it was asked about: one a short connection held is
// gone before, and costs no walk. A look-up a connection waits for never
// waits for this.
constexpr uint64_t kWalkAfterMs = 250;


// The socket (0 when there is none) and its user.
uint64_t tcpSocketOf(const Endpoint& local, const Endpoint& remote, uint32_t* uid = nullptr) {
  uint8_t la[16], ra[16];
  bool lv6 = false, rv6 = false;
  if (!parseIp(unmappedIpv4(local.ip), la, lv6) || !parseIp(unmappedIpv4(remote.ip), ra, rv6) || lv6 != rv6) return 0;
  SocketRow row;
  if (!findTcpSocket(la, local.port, ra, remote.port, lv6, row)) return 0;
  if (uid) *uid = row.uid;
  return row.owner;
}

// The UDP socket bound to local's port on its address or the wildcard address.
uint64_t udpSocketOf(const Endpoint& local, const std::vector<SocketRow>* rows[2], uint32_t& uid) {
  uint8_t la[16];
  bool v6 = false;
  if (!parseIp(unmappedIpv4(local.ip), la, v6) || !rows[v6 ? 1 : 0]) return 0;
  static const uint8_t kZero[16] = {};
  for (const auto& r : *rows[v6 ? 1 : 0]) {
    if (r.localPort != local.port) continue;
    if (std::memcmp(r.local, la, 16) == 0 || std::memcmp(r.local, kZero, 16) == 0) {
      uid = r.uid;
      return r.owner;
    }
  }
  return 0;
}

}  // namespace

ProcessCache::ProcessCache(EventLoop* loop) : loop_(loop) {}

ProcessCache::~ProcessCache() {
  {
    std::lock_guard<std::mutex> g(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  if (worker_.joinable()) worker_.join();
  *alive_ = false;
}

void ProcessCache::ignoreProcess(uint32_t pid) {
  std::lock_guard<std::mutex> g(indexMu_);
  index_.setIgnoredProcess(pid);
}

std::optional<ProcessInfo> ProcessCache::infoOf(uint32_t pid) { return paths_.infoOf(pid, monotonicMs()); }

std::optional<ProcessInfo> ProcessCache::lookup(const Endpoint& local, const Endpoint& remote) {
  uint64_t socket = tcpSocketOf(local, remote);
  if (socket == 0) return std::nullopt;
  std::lock_guard<std::mutex> g(indexMu_);
  uint32_t pid = 0;
  index_.resolve({&socket, 1}, {&pid, 1}, monotonicMs(), true);
  return infoOf(pid);
}

void ProcessCache::lookup(const Endpoint& local, const Endpoint& remote, Done done, Cancel cancel) {
  if (!loop_) {
    uint64_t socket = tcpSocketOf(local, remote);
    std::optional<ProcessInfo> info;
    if (socket) {
      std::lock_guard<std::mutex> g(indexMu_);
      uint32_t pid = 0;
      index_.resolve({&socket, 1}, {&pid, 1}, monotonicMs(), true);
      info = infoOf(pid);
    }
    done(std::move(info), socket);
    return;
  }
  Request r;
  r.local = local;
  r.remote = remote;
  r.done = std::move(done);
  r.cancel = std::move(cancel);
  enqueue(std::move(r));
}

void ProcessCache::lookupForRecord(const Endpoint& local, const Endpoint& remote, Done done, Cancel cancel) {
  if (!loop_) return lookup(local, remote, std::move(done), std::move(cancel));
  Request r;
  r.waited = false;
  r.local = local;
  r.remote = remote;
  r.done = std::move(done);
  r.cancel = std::move(cancel);
  enqueue(std::move(r));
}

void ProcessCache::enqueue(Request r) {
  {
    std::lock_guard<std::mutex> g(mu_);
    if (!worker_.joinable()) worker_ = std::thread([this] { run(); });
    // A waiting connection must not wait for the idle time of a busy core:
    // the worker leaves the idle class now, not once it gets to run.
    if (r.waited && workerIdle_) {
      workerIdle_ = false;
      setLookupThreadIdle(workerTid_, false);
    }
    queue_.push_back(std::move(r));
  }
  // Outside the lock: a worker woken under it would only block on it.
  cv_.notify_one();
}

void ProcessCache::lookupUdp(const Endpoint& local, Done done) {
  if (!loop_) {
    std::optional<ProcessInfo> p = lookupProcess(local, {}, true);
    done(std::move(p), 0);
    return;
  }
  Request r;
  r.udp = true;
  r.local = local;
  r.done = std::move(done);
  enqueue(std::move(r));
}

void ProcessCache::noteEnded(uint64_t socket) {
  if (socket == 0) return;
  if (!loop_) {
    std::lock_guard<std::mutex> g(indexMu_);
    index_.noteEnded(socket);
    return;
  }
  std::lock_guard<std::mutex> g(mu_);
  ended_.push_back(socket);
  // No wake-up: the next look-up takes it, before it needs it.
}

bool ProcessCache::dropIfCancelled(const Request& r) {
  if (!r.cancel || !r.cancel->load(std::memory_order_relaxed)) return false;
  // What the answer would have told the index on the loop (indexMu_ is
  // held whenever a request has a socket).
  if (r.socket) index_.noteEnded(r.socket);
  return true;
}

void ProcessCache::answer(Request& r, std::optional<ProcessInfo> info) {
  if (!r.done || dropIfCancelled(r)) return;
  if (info) info->socket = r.socket;
  loop_->post([done = std::move(r.done), info = std::move(info), socket = r.socket]() mutable {
    done(std::move(info), socket);
  });
}

struct ProcessCache::UdpTables {
  std::vector<SocketRow> rows[2];
  const std::vector<SocketRow>* read[2] = {nullptr, nullptr};
  bool tried[2] = {false, false};
};

uint64_t ProcessCache::socketOf(const Request& r, UdpTables& udp, uint32_t& uid) {
  if (!r.udp) {
    queries_.fetch_add(1, std::memory_order_relaxed);
    return tcpSocketOf(r.local, r.remote, &uid);
  }
  // One read of each UDP table serves every UDP look-up of the batch.
  bool v6 = r.local.ip.find(':') != std::string::npos && unmappedIpv4(r.local.ip).find('.') == std::string_view::npos;
  int i = v6 ? 1 : 0;
  if (!udp.tried[i]) {
    udp.tried[i] = true;
    queries_.fetch_add(1, std::memory_order_relaxed);
    if (readSocketTable(true, v6, udp.rows[i])) udp.read[i] = &udp.rows[i];
  }
  return udpSocketOf(r.local, udp.read, uid);
}

void ProcessCache::findSockets(std::vector<Request>& batch) {
  UdpTables udp;
  for (auto& r : batch) r.socket = socketOf(r, udp, r.uid);
}

void ProcessCache::dropClosed(std::vector<Request>& waiting) {
  UdpTables udp;
  std::vector<Request> open;
  for (auto& r : waiting) {
    uint32_t uid = 0;
    if (socketOf(r, udp, uid) == r.socket) open.push_back(std::move(r));
    else answer(r, std::nullopt);
  }
  waiting.swap(open);
}

void ProcessCache::dropCancelled(std::vector<Request>& requests) {
  std::erase_if(requests, [this](const Request& r) { return dropIfCancelled(r); });
}

void ProcessCache::run() {
  lowerLookupThreadPriority();
  {
    std::lock_guard<std::mutex> g(mu_);
    workerTid_ = lookupThreadId();
  }
  auto isWaited = [](const Request& r) { return r.waited; };
  std::vector<Request> waiting;
  while (true) {
    std::vector<Request> fresh;
    std::vector<uint64_t> ended;
    {
      std::unique_lock<std::mutex> lk(mu_);
      auto ready = [this] { return stop_ || !queue_.empty(); };
      if (waiting.empty()) cv_.wait(lk, ready);
      else cv_.wait_for(lk, std::chrono::milliseconds(kRetryMs), ready);
      if (stop_) return;
      fresh.reserve(queue_.size());
      for (auto& r : queue_) fresh.push_back(std::move(r));
      queue_.clear();
      ended.swap(ended_);
      // A pass nobody's connection waits for runs only when the loop's core
      // has nothing else to do: the loop takes the core back when it wakes.
      bool recordsOnly = std::none_of(fresh.begin(), fresh.end(), isWaited) &&
                         std::none_of(waiting.begin(), waiting.end(), isWaited);
      if (recordsOnly != workerIdle_) {
        workerIdle_ = recordsOnly;
        setLookupThreadIdle(workerTid_, recordsOnly);
      }
    }
    // A connection that ended before its look-up began costs no query.
    dropCancelled(fresh);
    uint64_t now = monotonicMs();
    for (auto& r : fresh) r.arrivedMs = now;
    findSockets(fresh);
    for (auto& r : fresh) {
      if (r.socket == 0) answer(r, std::nullopt);
      else waiting.push_back(std::move(r));
    }
    std::lock_guard<std::mutex> g(indexMu_);
    for (uint64_t e : ended) index_.noteEnded(e);
    dropCancelled(waiting);
    if (waiting.empty()) continue;
    auto resolveAll = [&](SocketOwnerIndex::Steps steps) {
      std::vector<uint64_t> sockets;
      std::vector<uint32_t> users;
      sockets.reserve(waiting.size());
      for (const auto& w : waiting) {
        sockets.push_back(w.socket);
        if (std::find(users.begin(), users.end(), w.uid) == users.end()) users.push_back(w.uid);
      }
      std::vector<uint32_t> pids(sockets.size(), 0);
      bool waited = std::any_of(waiting.begin(), waiting.end(), isWaited);
      bool complete = index_.resolve(sockets, pids, now, false, steps, waited, users);
      std::vector<Request> still;
      for (size_t i = 0; i < waiting.size(); ++i) {
        if (pids[i] != 0) answer(waiting[i], infoOf(pids[i]));
        else if (complete || now - waiting[i].arrivedMs >= kGiveUpMs) answer(waiting[i], std::nullopt);
        else still.push_back(std::move(waiting[i]));
      }
      waiting.swap(still);
    };
    // A short connection is often gone before its owner is found: a socket
    // that no longer exists has no owner left to find, and must not cost a
    // look at every new process, let alone a walk through all of them.
    resolveAll(SocketOwnerIndex::Steps::Recent);
    dropCancelled(waiting);
    if (waiting.empty()) continue;
    dropClosed(waiting);
    if (waiting.empty()) continue;
    resolveAll(SocketOwnerIndex::Steps::NewProcesses);
    dropCancelled(waiting);
    if (waiting.empty()) continue;
    dropClosed(waiting);
    bool due = std::any_of(waiting.begin(), waiting.end(),
                           [&](const Request& w) { return w.waited || now - w.arrivedMs >= kWalkAfterMs; });
    if (due) resolveAll(SocketOwnerIndex::Steps::All);
  }
}

}  // namespace quor
