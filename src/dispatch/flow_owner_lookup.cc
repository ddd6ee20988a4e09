#include "dispatch/flow_owner_lookup.h"

#include <cstring>

#include "core/ip_addr.h"
#include "dispatch/process_lookup.h"

namespace quor {

FlowOwnerLookup::FlowOwnerLookup(TableReader reader) : reader_(std::move(reader)) {}

void FlowOwnerLookup::ignoreProcess(uint32_t pid) {
  std::lock_guard<std::mutex> g(mu_);
  index_.setIgnoredProcess(pid);
}

void FlowOwnerLookup::ignoreSocketsMarked(uint32_t mark) {
  std::lock_guard<std::mutex> g(mu_);
  ownMark_ = mark;
}

std::vector<ProcessInfo> FlowOwnerLookup::programsOfUser(uint32_t uid) {
  std::vector<ProcessInfo> out;
  const uint32_t self = currentProcessId();
  for (uint32_t pid : processesOfUser(uid)) {
    if (pid == self) continue;
    // Read afresh, not from the cache: an id may have been reused lately.
    std::string path = imagePathOf(pid);
    if (path.empty()) continue;
    out.push_back({pid, imageNameOf(path), std::move(path), 0});
  }
  return out;
}

void FlowOwnerLookup::beginBatch() {
  std::lock_guard<std::mutex> g(mu_);
  batch_ = ++batches_;
}

void FlowOwnerLookup::endBatch() {
  std::lock_guard<std::mutex> g(mu_);
  batch_ = 0;
}

uint64_t FlowOwnerLookup::udpSocketIn(int family, const uint8_t addr[16], uint16_t port, uint64_t nowMs,
                                      bool reread) {
  Table& t = udp_[family];
  auto find = [&]() -> uint64_t {
    static const uint8_t kZero[16] = {};
    for (const auto& r : t.rows) {
      if (r.localPort != port || ours(r)) continue;
      if (std::memcmp(r.local, addr, 16) == 0 || std::memcmp(r.local, kZero, 16) == 0) {
        foundUid_ = r.uid;
        return r.owner;
      }
    }
    return 0;
  };
  const bool fresh = t.valid && nowMs - t.readMs < kTableFreshMs;
  const bool readInBatch = t.valid && batch_ != 0 && t.batch == batch_;
  if ((fresh && !reread) || readInBatch) {
    if (uint64_t s = find()) return s;
    if (readInBatch) return 0;
  }
  // Not shown (a socket newer than the read) or too old: read it again.
  t.rows.clear();
  t.valid = reader_(true, family == 1, t.rows);
  t.readMs = nowMs;
  t.batch = batch_;
  ++tableReads_;
  return t.valid ? find() : 0;
}

// An IPv4 datagram may leave through an IPv6 socket that takes IPv4 too
// (bound to :: or to a mapped address, as Go's and Java's are): the kernel
// lists such a socket only among the IPv6 ones.
uint64_t FlowOwnerLookup::udpSocket(const uint8_t addr[16], uint16_t port, bool v6, uint64_t nowMs, bool reread) {
  if (v6) return udpSocketIn(1, addr, port, nowMs, reread);
  if (uint64_t s = udpSocketIn(0, addr, port, nowMs, reread)) return s;
  uint8_t mapped[16];
  std::memcpy(mapped, addr, 16);
  mapped[10] = mapped[11] = 0xff;
  // In a batch the IPv6 table is read once of its own.
  return udpSocketIn(1, mapped, port, nowMs, batch_ != 0 ? udp_[1].batch != batch_ : reread);
}

// The TCP socket of a connection, an IPv6 one carrying IPv4 included.
bool FlowOwnerLookup::tcpSocket(const uint8_t local[16], uint16_t localPort, const uint8_t remote[16],
                                uint16_t remotePort, bool v6, SocketRow& row) {
  if (findTcpSocket(local, localPort, remote, remotePort, v6, row)) return true;
  if (v6) return false;
  uint8_t l[16], r[16];
  std::memcpy(l, local, 16);
  std::memcpy(r, remote, 16);
  l[10] = l[11] = r[10] = r[11] = 0xff;
  return findTcpSocket(l, localPort, r, remotePort, true, row);
}

uint32_t FlowOwnerLookup::ownerOf(uint64_t socket, uint64_t nowMs) {
  uint32_t pid = 0;
  // In a batch the index's deep steps run once: a socket they did not find
  // then was not there to find.
  const bool force = batch_ == 0 || passedInBatch_ != batch_;
  lastComplete_ = index_.resolve({&socket, 1}, {&pid, 1}, nowMs, force);
  // Not found with force: the deep steps ran.
  if (force && pid == 0 && batch_ != 0) passedInBatch_ = batch_;
  return pid;
}

// An open socket whose holder the last look did not find: "no process we
// can see" only once every step has run (a step put off by its rate, or a
// batch whose one pass found everything cheaply, proves nothing), since a
// holder taken for hidden is no chosen program and its flow would pass.
uint32_t FlowOwnerLookup::holderOfOpen(uint64_t socket, uint64_t nowMs) {
  if (lastComplete_) return 0;
  uint32_t pid = 0;
  lastComplete_ = index_.resolve({&socket, 1}, {&pid, 1}, nowMs, true);
  if (batch_ != 0) passedInBatch_ = batch_;
  return pid;
}

// A socket that exists but whose holder cannot be seen (its descriptors may
// not be read) has an owner all the same: pid 0, no name.
std::optional<ProcessInfo> FlowOwnerLookup::infoOf(uint64_t socket, uint32_t pid, uint32_t uid, uint64_t nowMs) {
  if (!socket) return std::nullopt;
  ProcessInfo info;
  if (pid) {
    info.pid = pid;
    info.path = pathOf(pid);
    info.name = imageNameOf(info.path);
  }
  info.socket = socket;
  info.uid = uid;
  return info;
}

// Read afresh for every look-up (once per batch in a batch): a process id
// keeps its path across an exec (a launcher that sends, then execs the real
// program) and is soon another process's on a busy machine, so a path kept
// longer would name a flow's owner by what that id ran before.
std::string FlowOwnerLookup::pathOf(uint32_t pid) {
  if (batch_ != 0) {
    if (auto it = batchPaths_.find(pid); it != batchPaths_.end() && it->second.second == batch_)
      return it->second.first;
  }
  std::string path = imagePathOf(pid);
  if (batch_ != 0) {
    if (batchPaths_.size() >= 512) batchPaths_.clear();
    batchPaths_[pid] = {path, batch_};
  }
  return path;
}

// Whether the socket still exists, asked afresh: one whose holder is not
// found may have closed since it was seen, and then it has no owner at all.
bool FlowOwnerLookup::stillOpen(const Query& q, uint64_t socket, std::vector<SocketRow> fresh[2], bool read[2]) {
  uint8_t la[16], ra[16];
  bool lv6 = false, rv6 = false;
  if (!socket || !parseIp(unmappedIpv4(q.local.ip), la, lv6)) return false;
  if (!q.udp) {
    SocketRow row;
    return parseIp(unmappedIpv4(q.remote.ip), ra, rv6) && lv6 == rv6 &&
           tcpSocket(la, q.local.port, ra, q.remote.port, lv6, row) && row.owner == socket;
  }
  SocketRow row;
  if (parseIp(unmappedIpv4(q.remote.ip), ra, rv6) && lv6 == rv6 &&
      findUdpSocket(la, q.local.port, ra, q.remote.port, lv6, row) && row.owner == socket)
    return true;
  // An IPv4 flow's socket may be an IPv6 one: both tables for it.
  for (int f = lv6 ? 1 : 0; f < 2; ++f) {
    if (!read[f]) {
      read[f] = true;
      fresh[f].clear();
      if (!reader_(true, f == 1, fresh[f])) return true;  // cannot tell: keep it
      ++tableReads_;
    }
    for (const auto& r : fresh[f])
      if (r.localPort == q.local.port && r.owner == socket) return true;
  }
  return false;
}

// A socket no search found a holder for may have closed during the search:
// then it has no owner, not a hidden one (a hidden holder is no chosen
// program, so a chosen program's flow taken for one would pass).
bool FlowOwnerLookup::openAfterSearch(const Query& q, uint64_t socket) {
  std::vector<SocketRow> fresh[2];
  bool read[2] = {false, false};
  return stillOpen(q, socket, fresh, read);
}

std::optional<ProcessInfo> FlowOwnerLookup::lookup(const Endpoint& local, const Endpoint& remote, bool udp,
                                               uint64_t nowMs) {
  uint8_t la[16], ra[16];
  bool lv6 = false, rv6 = false;
  if (!parseIp(unmappedIpv4(local.ip), la, lv6)) return std::nullopt;
  std::lock_guard<std::mutex> g(mu_);
  if (!udp) {
    SocketRow row;
    if (!parseIp(unmappedIpv4(remote.ip), ra, rv6) || lv6 != rv6) return std::nullopt;
    if (!tcpSocket(la, local.port, ra, remote.port, lv6, row)) return std::nullopt;
    uint32_t pid = ownerOf(row.owner, nowMs);
    std::vector<SocketRow> fresh[2];
    bool read[2] = {false, false};
    if (!pid && !stillOpen({local, remote, false}, row.owner, fresh, read)) return std::nullopt;
    if (!pid) pid = holderOfOpen(row.owner, nowMs);
    if (!pid && !openAfterSearch({local, remote, false}, row.owner)) return std::nullopt;
    return infoOf(row.owner, pid, row.uid, nowMs);
  }
  const uint64_t before = tableReads_;
  foundUid_ = 0;
  uint64_t socket = udpSocket(la, local.port, lv6, nowMs, false);
  uint32_t pid = socket ? ownerOf(socket, nowMs) : 0;
  // A row the kept table still showed for a socket closed since: read anew.
  if (socket && !pid && tableReads_ == before) {
    socket = udpSocket(la, local.port, lv6, nowMs, true);
    pid = socket ? ownerOf(socket, nowMs) : 0;
  }
  std::vector<SocketRow> fresh[2];
  bool read[2] = {false, false};
  if (socket && !pid && !stillOpen({local, remote, true}, socket, fresh, read)) return std::nullopt;
  if (socket && !pid) pid = holderOfOpen(socket, nowMs);
  if (socket && !pid && !openAfterSearch({local, remote, true}, socket)) return std::nullopt;
  return infoOf(socket, pid, foundUid_, nowMs);
}

std::vector<std::optional<ProcessInfo>> FlowOwnerLookup::lookupMany(const std::vector<Query>& queries,
                                                                     uint64_t nowMs) {
  std::vector<std::optional<ProcessInfo>> owners(queries.size());
  std::vector<uint64_t> sockets(queries.size(), 0);
  std::vector<uint32_t> uids(queries.size(), 0);
  std::lock_guard<std::mutex> g(mu_);
  // Outside a batch the call is one of its own.
  const bool ownBatch = batch_ == 0;
  if (ownBatch) batch_ = ++batches_;
  // A table read costs in proportion to the sockets the system holds, one
  // exact question per flow the same however many there are: a batch asks
  // the cheaper way, judged by the size of the last read. In a burst of new
  // sockets both the batches and the table grow, and the questions win.
  size_t udpQueries = 0;
  for (const Query& q : queries) udpQueries += q.udp;
  const bool ask = udp_[0].valid && udpQueries * kQuestionCostRows < udp_[0].rows.size() + udp_[1].rows.size();
  for (size_t i = 0; i < queries.size(); ++i) {
    const Query& q = queries[i];
    uint8_t la[16], ra[16];
    bool lv6 = false, rv6 = false;
    if (!parseIp(unmappedIpv4(q.local.ip), la, lv6)) continue;
    if (q.udp) {
      // The table serves the sockets the question cannot find.
      SocketRow row;
      if (ask && parseIp(unmappedIpv4(q.remote.ip), ra, rv6) && lv6 == rv6 &&
          findUdpSocket(la, q.local.port, ra, q.remote.port, lv6, row) && !ours(row)) {
        sockets[i] = row.owner;
        uids[i] = row.uid;
        continue;
      }
      // A table read before the batch may show a port whose socket has been
      // replaced since: the batch reads its own.
      foundUid_ = 0;
      sockets[i] = udpSocket(la, q.local.port, lv6, nowMs, udp_[lv6 ? 1 : 0].batch != batch_);
      uids[i] = foundUid_;
      continue;
    }
    SocketRow row;
    if (parseIp(unmappedIpv4(q.remote.ip), ra, rv6) && lv6 == rv6 && tcpSocket(la, q.local.port, ra, q.remote.port, lv6, row)) {
      sockets[i] = row.owner;
      uids[i] = row.uid;
    }
  }
  std::vector<uint32_t> pids(queries.size(), 0);
  const bool deepDue = passedInBatch_ != batch_;
  index_.resolve(sockets, pids, nowMs, deepDue, SocketOwnerIndex::Steps::NewProcesses);
  // Only a socket that still exists is worth reading every descriptor
  // table for: in a burst of short-lived sockets some close before their
  // turn, and each would otherwise cost the batch a pass over every table.
  std::vector<SocketRow> fresh[2];
  bool read[2] = {false, false};
  std::vector<uint64_t> open;
  std::vector<size_t> at;
  for (size_t i = 0; i < queries.size(); ++i) {
    if (!sockets[i] || pids[i]) continue;
    if (!stillOpen(queries[i], sockets[i], fresh, read)) {
      sockets[i] = 0;
      continue;
    }
    open.push_back(sockets[i]);
    at.push_back(i);
  }
  if (!open.empty()) {
    std::vector<uint32_t> found(open.size(), 0);
    bool complete = index_.resolve(open, found, nowMs, deepDue);
    passedInBatch_ = batch_;
    // Open sockets without a holder after a look that skipped steps by
    // rate: once more with every step (see holderOfOpen).
    if (!complete) {
      std::vector<uint64_t> unseen;
      std::vector<size_t> where;
      for (size_t k = 0; k < open.size(); ++k)
        if (!found[k]) {
          unseen.push_back(open[k]);
          where.push_back(k);
        }
      if (!unseen.empty()) {
        std::vector<uint32_t> again(unseen.size(), 0);
        index_.resolve(unseen, again, nowMs, true);
        for (size_t j = 0; j < unseen.size(); ++j) found[where[j]] = again[j];
      }
    }
    std::vector<SocketRow> after[2];
    bool readAfter[2] = {false, false};
    for (size_t k = 0; k < open.size(); ++k) {
      pids[at[k]] = found[k];
      // Closed during the search (a program that ended meanwhile): no owner.
      if (!found[k] && !stillOpen(queries[at[k]], open[k], after, readAfter)) sockets[at[k]] = 0;
    }
  }
  for (size_t i = 0; i < queries.size(); ++i) owners[i] = infoOf(sockets[i], pids[i], uids[i], nowMs);
  if (ownBatch) batch_ = 0;
  return owners;
}

}  // namespace quor
