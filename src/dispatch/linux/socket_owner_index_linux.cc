// The index over /proc/PID/fd: every descriptor number of every process we
// have read, with the socket inode it held. Reading one descriptor costs a
// readlink (a few microseconds); reading a whole table of 10,000 costs tens
// of milliseconds, so whole tables are read once and then only when cheaper
// steps fail, at a bounded rate.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/monotonic_clock.h"
#include "dispatch/socket_owner_index.h"

namespace quor {

namespace {

constexpr uint64_t kOther = ~uint64_t(0);  // a descriptor that is no socket
// Processes that owned sockets lately are read first, most recent first:
// enough of them that a long-running program among many others that
// connect is still among them when it connects again. The folders of the
// first few are kept open; the others get a shorter look.
constexpr size_t kRecentOwners = 64;
constexpr size_t kKeptFolders = 8;
constexpr size_t kAnsweredReadFar = 8;
constexpr size_t kAnsweredKept = 256;
constexpr int kFreeMissesToStop = 4;
constexpr int kAboveMissesToStop = 8;
// Whole-table steps: at most this often, and never more than a small share
// of the worker's time (the interval grows with what the last one cost).
constexpr uint64_t kNewProcessesEveryMs = 2;
constexpr uint64_t kScanEveryMs = 200;
// For a socket a connection waits for: as soon as its cheap steps fail, at
// most this often and within the same share of the worker's time.
constexpr uint64_t kWaitedScanEveryMs = 20;
constexpr uint64_t kFullEveryMs = 1000;

int openFdDir(uint32_t pid) {
  char path[48];
  std::snprintf(path, sizeof path, "/proc/%u/fd", pid);
  return ::open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

constexpr uint64_t kDenied = ~uint64_t(0) - 1;  // the process's descriptors cannot be read

// The socket inode behind one descriptor, kOther for anything else, 0 when
// the number is not in use, kDenied when we may not look.
uint64_t readDescriptor(int dirFd, int fd) {
  char name[16], link[64];
  std::snprintf(name, sizeof name, "%d", fd);
  ssize_t n = ::readlinkat(dirFd, name, link, sizeof link - 1);
  if (n < 0) return errno == EACCES || errno == EPERM ? kDenied : 0;
  link[n] = 0;
  if (n > 9 && std::memcmp(link, "socket:[", 8) == 0) {
    uint64_t v = std::strtoull(link + 8, nullptr, 10);
    return v ? v : kOther;
  }
  return kOther;
}

// The running processes; with `of`, also those of them whose folder
// belongs to one of `users` (the folder shows the effective user, for a
// program that is not dumpable too), newest first.
std::vector<uint32_t> listProcesses(std::span<const uint32_t> users = {}, std::vector<uint32_t>* of = nullptr) {
  std::vector<uint32_t> out;
  DIR* proc = ::opendir("/proc");
  if (!proc) return out;
  const int procFd = ::dirfd(proc);
  while (dirent* e = ::readdir(proc)) {
    if (e->d_name[0] < '1' || e->d_name[0] > '9') continue;
    char* end = nullptr;
    unsigned long pid = std::strtoul(e->d_name, &end, 10);
    if (!end || *end != 0 || pid == 0 || pid > 0xFFFFFFFFul) continue;
    out.push_back(static_cast<uint32_t>(pid));
    struct stat st;
    if (of && ::fstatat(procFd, e->d_name, &st, 0) == 0 &&
        std::find(users.begin(), users.end(), st.st_uid) != users.end())
      of->push_back(static_cast<uint32_t>(pid));
  }
  ::closedir(proc);
  if (of) std::sort(of->begin(), of->end(), std::greater<>());
  return out;
}

}  // namespace

struct SocketOwnerIndex::State {
  struct KeptDir {
    int fd = -1;
    KeptDir() = default;
    KeptDir(const KeptDir&) = delete;
    KeptDir& operator=(const KeptDir&) = delete;
    ~KeptDir() { reset(); }
    void reset() {
      if (fd >= 0) ::close(fd);
      fd = -1;
    }
  };
  struct Proc {
    std::vector<uint64_t> fds;  // by descriptor number: inode, kOther, or 0 (free)
    std::vector<int> suspects;  // numbers to read again first
    std::vector<int> answered;  // numbers of sockets found lately, oldest first: where reuse is likely
    bool denied = false;  // another namespace's or a protected process: read again by full passes only
    // The descriptor folder of a process whose sockets the last look found:
    // its next connection is most likely its own again.
    KeptDir dir;
  };
  struct Owner {
    uint32_t pid;
    int fd;
  };

  std::unordered_map<uint32_t, Proc> procs;
  std::unordered_map<uint64_t, Owner> owners;
  std::vector<uint32_t> recent;  // most recent first
  bool built = false;
  uint64_t lastNewMs = 0, lastScanMs = 0, lastFullMs = 0;
  uint64_t scanCostMs = 0, fullCostMs = 0;
  uint32_t self = 0;  // a process never read
  const uint32_t ownPid = static_cast<uint32_t>(::getpid());
  Costs* costs = nullptr;

  int openFolder(uint32_t pid) {
    ++costs->folderOpens;
    return openFdDir(pid);
  }

  void set(uint32_t pid, Proc& p, int fd, uint64_t value) {
    if (fd < 0) return;
    if (static_cast<size_t>(fd) >= p.fds.size()) {
      if (value == 0) return;
      p.fds.resize(static_cast<size_t>(fd) + 1, 0);
    }
    uint64_t old = p.fds[fd];
    if (old == value) return;
    if (old != 0 && old != kOther) {
      auto it = owners.find(old);
      if (it != owners.end() && it->second.pid == pid && it->second.fd == fd) owners.erase(it);
    }
    p.fds[fd] = value;
    if (value != 0 && value != kOther) owners[value] = Owner{pid, fd};
    while (!p.fds.empty() && p.fds.back() == 0) p.fds.pop_back();
  }

  uint64_t probe(uint32_t pid, Proc& p, int dirFd, int fd) {
    ++costs->probes;
    uint64_t v = readDescriptor(dirFd, fd);
    if (v == kDenied) {
      p.denied = true;
      return 0;
    }
    set(pid, p, fd, v);
    return v;
  }

  void drop(uint32_t pid) {
    auto it = procs.find(pid);
    if (it == procs.end()) return;
    for (size_t fd = 0; fd < it->second.fds.size(); ++fd) {
      uint64_t v = it->second.fds[fd];
      if (v == 0 || v == kOther) continue;
      auto o = owners.find(v);
      if (o != owners.end() && o->second.pid == pid) owners.erase(o);
    }
    procs.erase(it);
    std::erase(recent, pid);
  }

  void touchRecent(uint32_t pid) {
    std::erase(recent, pid);
    recent.insert(recent.begin(), pid);
    if (recent.size() > kKeptFolders) {
      if (auto it = procs.find(recent[kKeptFolders]); it != procs.end()) it->second.dir.reset();
    }
    if (recent.size() > kRecentOwners) recent.pop_back();
  }

  // Reads the process's table: every listed number when `all`, else only
  // numbers not known yet; numbers no longer listed are freed.
  void scan(uint32_t pid, bool all) {
    // A refusal is tried again by every full pass: it may have been a
    // process ending under the read, and its id may be another's by now.
    if (auto known = procs.find(pid); known != procs.end() && known->second.denied) {
      if (!all) return;
      known->second.denied = false;
    }
    int dirFd = openFolder(pid);
    if (dirFd < 0) {
      drop(pid);
      return;
    }
    int listFd = ::dup(dirFd);
    DIR* d = listFd >= 0 ? ::fdopendir(listFd) : nullptr;
    if (!d) {
      if (listFd >= 0) ::close(listFd);
      ::close(dirFd);
      return;
    }
    ++costs->processScans;
    Proc& p = procs[pid];
    std::vector<char> listed(p.fds.size(), 0);
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
      int fd = std::atoi(e->d_name);
      if (pid == ownPid && (fd == dirFd || fd == listFd)) continue;  // our own look, not a descriptor in use
      if (static_cast<size_t>(fd) < listed.size()) listed[fd] = 1;
      if (all || static_cast<size_t>(fd) >= p.fds.size() || p.fds[fd] == 0) probe(pid, p, dirFd, fd);
      if (p.denied) break;
    }
    ::closedir(d);
    ::close(dirFd);
    if (p.denied) return;
    for (size_t fd = listed.size(); fd-- > 0;)
      if (!listed[fd] && fd < p.fds.size() && p.fds[fd] != 0) set(pid, p, static_cast<int>(fd), 0);
    p.suspects.clear();
  }

  // The cheap step for one process that owned sockets lately: numbers marked
  // ended, then the lowest free numbers (where a new descriptor lands), then
  // numbers above the highest known. `far`: not among the most recent, so
  // only the last few numbers of sockets found are read again.
  void probeRecent(uint32_t pid, std::unordered_set<uint64_t>& missing, bool far) {
    auto it = procs.find(pid);
    if (it == procs.end() || it->second.denied) return;
    Proc& p = it->second;
    // Our own folder is never kept: it would hold one of the numbers our
    // own next descriptors take.
    const bool keep = pid != ownPid;
    int dirFd = keep && p.dir.fd >= 0 ? p.dir.fd : openFolder(pid);
    if (dirFd < 0) {
      drop(pid);
      return;
    }
    bool found = false;
    auto hit = [&](uint64_t v) {
      bool h = v != 0 && v != kOther && missing.erase(v) > 0;
      found = found || h;
      return h;
    };
    const int skip = pid == ownPid ? dirFd : -1;  // our own look, not a descriptor in use
    std::vector<int> suspects;
    suspects.swap(p.suspects);
    for (int fd : suspects) {
      if (fd == skip) continue;
      hit(probe(pid, p, dirFd, fd));
      if (missing.empty()) break;
    }
    int misses = 0;
    for (size_t fd = 0; fd < p.fds.size() && !missing.empty() && misses < kFreeMissesToStop; ++fd) {
      if (p.fds[fd] != 0 || static_cast<int>(fd) == skip) continue;
      uint64_t v = probe(pid, p, dirFd, static_cast<int>(fd));
      misses = v == 0 ? misses + 1 : 0;
      hit(v);
    }
    misses = 0;
    for (int fd = static_cast<int>(p.fds.size()); !missing.empty() && misses < kAboveMissesToStop; ++fd) {
      if (fd == skip) continue;
      uint64_t v = probe(pid, p, dirFd, fd);
      misses = v == 0 ? misses + 1 : 0;
      hit(v);
    }
    // A client that closes a connection and opens the next one puts it on
    // the number just freed: read again the numbers of sockets found lately.
    const size_t last = far && p.answered.size() > kAnsweredReadFar ? p.answered.size() - kAnsweredReadFar : 0;
    for (size_t i = p.answered.size(); i-- > last && !missing.empty();) {
      int fd = p.answered[i];
      if (fd != skip) hit(probe(pid, p, dirFd, fd));
    }
    // A look that found nothing here opens the folder afresh next time,
    // which also tells a process that has ended (its kept folder answers
    // every number as free) or whose number a new process has taken.
    if (keep && found && !far) {
      p.dir.fd = dirFd;
    } else {
      if (dirFd == p.dir.fd) p.dir.fd = -1;
      ::close(dirFd);
    }
  }

  // The numbers marked ended of one process that owned sockets lately: a
  // client that closed a connection most likely puts its next one there, so
  // these are read for every such process before any other number.
  void probeSuspects(uint32_t pid, std::unordered_set<uint64_t>& missing) {
    auto it = procs.find(pid);
    if (it == procs.end() || it->second.denied || it->second.suspects.empty()) return;
    Proc& p = it->second;
    const bool kept = pid != ownPid && p.dir.fd >= 0;
    int dirFd = kept ? p.dir.fd : openFolder(pid);
    if (dirFd < 0) return;  // gone: the next step forgets it
    std::vector<int> suspects;
    suspects.swap(p.suspects);
    for (int fd : suspects) {
      if (pid == ownPid && fd == dirFd) continue;  // our own look, not a descriptor in use
      uint64_t v = probe(pid, p, dirFd, fd);
      if (v != 0 && v != kOther) missing.erase(v);
    }
    if (!kept) ::close(dirFd);
  }

  // The running processes; those that are gone are forgotten.
  std::vector<uint32_t> sweep(std::span<const uint32_t> users = {}, std::vector<uint32_t>* of = nullptr) {
    std::vector<uint32_t> pids = listProcesses(users, of);
    std::unordered_set<uint32_t> alive(pids.begin(), pids.end());
    std::vector<uint32_t> gone;
    for (auto& [pid, p] : procs)
      if (!alive.count(pid)) gone.push_back(pid);
    for (uint32_t pid : gone) drop(pid);
    return pids;
  }

  // Newest first, and only until the sockets looked for are found: the
  // program that just connected is most likely among the newest, and on a
  // busy machine many processes start between two look-ups. Those left
  // unread stay new for the next look.
  void scanNewProcesses(std::unordered_set<uint64_t>& missing) {
    std::vector<uint32_t> pids = sweep();
    std::sort(pids.begin(), pids.end(), std::greater<>());
    for (uint32_t pid : pids) {
      if (missing.empty()) break;
      if (pid == self || procs.count(pid)) continue;
      scan(pid, true);
      for (auto it = missing.begin(); it != missing.end();) {
        auto o = owners.find(*it);
        it = o != owners.end() ? missing.erase(it) : std::next(it);
      }
    }
  }

  void scanAll(bool all) {
    for (uint32_t pid : sweep())
      if (pid != self) scan(pid, all);
  }

  // The processes that may hold a socket of these users: first the numbers
  // not known yet (where a new socket most often is), then, while some
  // socket is still missing, every number again.
  void scanUsers(std::span<const uint32_t> users, std::unordered_set<uint64_t>& missing) {
    std::vector<uint32_t> of;
    sweep(users, &of);
    std::erase(of, self);
    for (bool all : {false, true}) {
      for (uint32_t pid : of) {
        scan(pid, all);
        std::erase_if(missing, [&](uint64_t sock) { return owners.count(sock) > 0; });
        if (missing.empty()) return;
      }
    }
  }
};

SocketOwnerIndex::SocketOwnerIndex() : s_(std::make_unique<State>()) { s_->costs = &costs_; }
SocketOwnerIndex::~SocketOwnerIndex() = default;

void SocketOwnerIndex::setIgnoredProcess(uint32_t pid) { s_->self = pid; }

void SocketOwnerIndex::noteEnded(uint64_t socket) {
  auto it = s_->owners.find(socket);
  if (it == s_->owners.end()) return;
  auto p = s_->procs.find(it->second.pid);
  if (p != s_->procs.end()) p->second.suspects.push_back(it->second.fd);
}

uint64_t SocketOwnerIndex::nextDeepStepMs() const {
  return s_->lastScanMs + std::max(kScanEveryMs, 5 * s_->scanCostMs);
}

bool SocketOwnerIndex::resolve(std::span<const uint64_t> sockets, std::span<uint32_t> pids, uint64_t nowMs,
                               bool force, Steps steps, bool waited, std::span<const uint32_t> users) {
  const bool deep = steps == Steps::All;
  State& s = *s_;
  if (!s.built) {
    uint64_t t0 = monotonicMs();
    s.scanAll(true);
    s.built = true;
    s.lastNewMs = s.lastScanMs = s.lastFullMs = nowMs;
    s.fullCostMs = s.scanCostMs = monotonicMs() - t0;
  }
  std::unordered_set<uint64_t> missing;
  auto answer = [&] {
    for (size_t i = 0; i < sockets.size(); ++i) {
      auto it = s.owners.find(sockets[i]);
      pids[i] = it == s.owners.end() ? 0 : it->second.pid;
      if (!pids[i]) continue;
      s.touchRecent(pids[i]);
      auto& answered = s.procs[pids[i]].answered;
      std::erase(answered, it->second.fd);
      answered.push_back(it->second.fd);
      if (answered.size() > kAnsweredKept) answered.erase(answered.begin());
    }
  };
  for (uint64_t sock : sockets)
    if (sock && !s.owners.count(sock)) missing.insert(sock);
  if (missing.empty()) {
    answer();
    return true;
  }
  std::vector<uint32_t> recent = s.recent;
  for (size_t i = 0; i < recent.size() && !missing.empty(); ++i) s.probeSuspects(recent[i], missing);
  for (size_t i = 0; i < recent.size() && !missing.empty(); ++i) s.probeRecent(recent[i], missing, i >= kKeptFolders);
  auto recount = [&] {
    for (auto it = missing.begin(); it != missing.end();)
      it = s.owners.count(*it) ? missing.erase(it) : std::next(it);
  };
  bool newLooked = false;
  if (!missing.empty() && steps != Steps::Recent && (force || nowMs - s.lastNewMs >= kNewProcessesEveryMs)) {
    s.lastNewMs = nowMs;
    s.scanNewProcesses(missing);
    recount();
    newLooked = true;
  } else if (deep && s.lastNewMs == nowMs) {
    // The caller's previous step of this same pass looked at them.
    newLooked = true;
  }
  bool complete = missing.empty();
  if (waited && !users.empty()) {
    // A connection waits: the processes that may hold its socket are read
    // now, not every process at a pace that may outlast its patience. One
    // walk serves every socket waiting at the time.
    if (!missing.empty() && deep && (force || newLooked)) {
      s.scanUsers(users, missing);
      ++costs_.userWalks;
      complete = true;
    }
    answer();
    return complete;
  }
  // Reading every table is for sockets the cheap steps have had their turn
  // at: a look-up that came too soon after the last new-process look waits
  // for its retry instead.
  const uint64_t scanDue =
      waited ? s.lastScanMs + std::max(kWaitedScanEveryMs, 5 * s.scanCostMs) : nextDeepStepMs();
  if (!missing.empty() && deep && (force || (newLooked && nowMs >= scanDue))) {
    uint64_t t0 = monotonicMs();
    s.scanAll(false);
    s.lastScanMs = nowMs;
    s.scanCostMs = monotonicMs() - t0;
    recount();
    // A socket a connection waits for is not given up while a number
    // reused unseen may hold it: a wrong "nobody" routes it by another rule.
    complete = !waited || missing.empty();
  }
  // A descriptor number reused without us seeing it only shows when every
  // table is read again: the rarest and dearest step.
  const uint64_t fullDue = s.lastFullMs + std::max(waited ? kWaitedScanEveryMs : kFullEveryMs, 10 * s.fullCostMs);
  if (!missing.empty() && deep && (force || (newLooked && nowMs >= fullDue))) {
    uint64_t t0 = monotonicMs();
    s.scanAll(true);
    ++costs_.fullPasses;
    s.lastFullMs = nowMs;
    s.fullCostMs = monotonicMs() - t0;
    recount();
    complete = true;
  }
  answer();
  return complete;
}

}  // namespace quor
