// Socket tables through NETLINK_SOCK_DIAG; socket inodes to processes
// through /proc/PID/fd; image paths from /proc/PID/exe.
#include <dirent.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sched.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "core/ip_addr.h"
#include "dispatch/process_lookup.h"
#include "dispatch/process_socket_table.h"

namespace quor {

namespace {

struct DiagRequest {
  nlmsghdr nlh;
  inet_diag_req_v2 req;
};

// One socket-diagnostics socket per thread, kept open: a look-up per new
// connection then costs one send and one receive, not a socket of its own.
class DiagSocket {
 public:
  ~DiagSocket() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() {
    if (fd_ < 0) fd_ = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    return fd_;
  }
  // After a failure the socket may hold a half-read answer: start afresh.
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  uint32_t nextSeq() { return ++seq_; }

 private:
  int fd_ = -1;
  uint32_t seq_ = 0;
};

thread_local DiagSocket diagSocket;

// Sends one request and collects the answered sockets; true when the
// answer ended normally (a dump's end, or the single reply of a query).
// Answers to an earlier request (its sequence number) are skipped.
bool askSockDiag(DiagRequest& msg, bool v6, std::vector<SocketRow>& rows) {
  int fd = diagSocket.get();
  if (fd < 0) return false;
  const bool dump = msg.nlh.nlmsg_flags & NLM_F_DUMP;
  const uint32_t seq = diagSocket.nextSeq();
  msg.nlh.nlmsg_seq = seq;
  sockaddr_nl sa{};
  sa.nl_family = AF_NETLINK;
  if (::sendto(fd, &msg, sizeof(msg), 0, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) < 0) {
    diagSocket.reset();
    return false;
  }
  alignas(nlmsghdr) char buf[32768];
  bool ok = false, done = false;
  while (!done) {
    ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
    if (n <= 0) break;
    for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, static_cast<unsigned>(n)); h = NLMSG_NEXT(h, n)) {
      if (h->nlmsg_seq != seq) continue;
      if (h->nlmsg_type == NLMSG_DONE) {
        ok = done = true;
        break;
      }
      if (h->nlmsg_type == NLMSG_ERROR) {
        done = true;
        break;
      }
      if (!dump) ok = done = true;
      auto* d = static_cast<inet_diag_msg*>(NLMSG_DATA(h));
      SocketRow r;
      if (v6) {
        std::memcpy(r.local, d->id.idiag_src, 16);
        std::memcpy(r.remote, d->id.idiag_dst, 16);
      } else {
        std::memcpy(r.local + 12, d->id.idiag_src, 4);
        std::memcpy(r.remote + 12, d->id.idiag_dst, 4);
      }
      r.localPort = ntohs(d->id.idiag_sport);
      r.remotePort = ntohs(d->id.idiag_dport);
      r.owner = d->idiag_inode;
      r.uid = d->idiag_uid;
      // The kernel adds the mark for a reader with CAP_NET_ADMIN.
      int left = int(h->nlmsg_len) - int(NLMSG_LENGTH(sizeof(*d)));
      for (auto* a = reinterpret_cast<rtattr*>(d + 1); RTA_OK(a, left); a = RTA_NEXT(a, left)) {
        if (a->rta_type == INET_DIAG_MARK && RTA_PAYLOAD(a) >= sizeof(uint32_t)) {
          std::memcpy(&r.mark, RTA_DATA(a), sizeof(uint32_t));
          break;
        }
      }
      rows.push_back(r);
    }
  }
  if (!done) diagSocket.reset();
  return ok;
}

DiagRequest diagRequest(bool udp, bool v6, bool dump) {
  DiagRequest msg{};
  msg.nlh.nlmsg_len = sizeof(msg);
  msg.nlh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  msg.nlh.nlmsg_flags = NLM_F_REQUEST | (dump ? NLM_F_DUMP : 0);
  msg.req.sdiag_family = v6 ? AF_INET6 : AF_INET;
  msg.req.sdiag_protocol = udp ? IPPROTO_UDP : IPPROTO_TCP;
  msg.req.idiag_states = 0xFFFFFFFFu;
  return msg;
}

}  // namespace

bool readSocketTable(bool udp, bool v6, std::vector<SocketRow>& rows) {
  DiagRequest msg = diagRequest(udp, v6, true);
  return askSockDiag(msg, v6, rows);
}

namespace {

// An exact query by both ends answers in constant time, however many sockets
// (TIME_WAIT ones included) the system holds.
bool askExact(bool udp, const uint8_t src[16], uint16_t sport, const uint8_t dst[16], uint16_t dport, bool v6,
              SocketRow& row) {
  DiagRequest msg = diagRequest(udp, v6, false);
  std::memcpy(msg.req.id.idiag_src, v6 ? src : src + 12, v6 ? 16 : 4);
  std::memcpy(msg.req.id.idiag_dst, v6 ? dst : dst + 12, v6 ? 16 : 4);
  msg.req.id.idiag_sport = htons(sport);
  msg.req.id.idiag_dport = htons(dport);
  msg.req.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  msg.req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  std::vector<SocketRow> rows;
  if (!askSockDiag(msg, v6, rows) || rows.empty()) return false;
  row = rows.front();
  return true;
}

}  // namespace

bool findTcpSocket(const uint8_t local[16], uint16_t localPort, const uint8_t remote[16], uint16_t remotePort,
                   bool v6, SocketRow& row) {
  return askExact(false, local, localPort, remote, remotePort, v6, row);
}

uint64_t udpReceiverOf(const uint8_t from[16], uint16_t fromPort, const uint8_t to[16], uint16_t toPort, bool v6) {
  // The kernel looks a UDP socket up the way it delivers a datagram: the
  // request's source is the sender, its destination the receiving end.
  SocketRow row;
  return askExact(true, from, fromPort, to, toPort, v6, row) ? row.owner : 0;
}

std::optional<uint64_t> udpReceiverOf(const Endpoint& from, const Endpoint& to) {
  uint8_t f[16], t[16];
  bool fv6 = false, tv6 = false;
  if (!parseIp(from.ip, f, fv6) || !parseIp(to.ip, t, tv6) || fv6 || tv6) return std::nullopt;
  return udpReceiverOf(f, from.port, t, to.port, false);
}

bool findUdpSocket(const uint8_t local[16], uint16_t localPort, const uint8_t remote[16], uint16_t remotePort,
                   bool v6, SocketRow& row) {
  return askExact(true, remote, remotePort, local, localPort, v6, row);
}

namespace {

bool holdsSocket(const char* pidText, const char* want, int wantLen) {
  std::string dir = std::string("/proc/") + pidText + "/fd";
  DIR* fds = ::opendir(dir.c_str());
  if (!fds) return false;
  bool found = false;
  while (dirent* f = ::readdir(fds)) {
    if (f->d_name[0] == '.') continue;
    char link[80];
    std::string p = dir + "/" + f->d_name;
    ssize_t n = ::readlink(p.c_str(), link, sizeof(link));
    if (n == wantLen && std::memcmp(link, want, static_cast<size_t>(n)) == 0) {
      found = true;
      break;
    }
  }
  ::closedir(fds);
  return found;
}

}  // namespace

uint32_t pidOfSocketOwner(uint64_t inode, std::span<const uint32_t> tryFirst) {
  if (inode == 0) return 0;
  char want[64];
  int wantLen = std::snprintf(want, sizeof(want), "socket:[%llu]", static_cast<unsigned long long>(inode));
  for (uint32_t pid : tryFirst) {
    if (holdsSocket(std::to_string(pid).c_str(), want, wantLen)) return pid;
  }
  DIR* proc = ::opendir("/proc");
  if (!proc) return 0;
  uint32_t found = 0;
  while (dirent* e = ::readdir(proc)) {
    char* endp = nullptr;
    unsigned long pid = std::strtoul(e->d_name, &endp, 10);
    if (!endp || *endp || pid == 0) continue;
    if (holdsSocket(e->d_name, want, wantLen)) {
      found = static_cast<uint32_t>(pid);
      break;
    }
  }
  ::closedir(proc);
  return found;
}

std::vector<uint32_t> processesOfUser(uint32_t uid) {
  std::vector<uint32_t> out;
  DIR* proc = ::opendir("/proc");
  if (!proc) return out;
  const int procFd = ::dirfd(proc);
  while (dirent* e = ::readdir(proc)) {
    if (e->d_name[0] < '1' || e->d_name[0] > '9') continue;
    char* endp = nullptr;
    unsigned long pid = std::strtoul(e->d_name, &endp, 10);
    if (!endp || *endp) continue;
    // The folder belongs to the process's effective user.
    struct stat st;
    if (::fstatat(procFd, e->d_name, &st, 0) == 0 && st.st_uid == uid) out.push_back(static_cast<uint32_t>(pid));
  }
  ::closedir(proc);
  return out;
}

std::string imagePathOf(uint32_t pid) {
  std::string link = "/proc/" + std::to_string(pid) + "/exe";
  char buf[4096];
  ssize_t n = ::readlink(link.c_str(), buf, sizeof(buf));
  if (n <= 0) return {};
  std::string path(buf, static_cast<size_t>(n));
  // An executable replaced on disk while running reads "path (deleted)".
  constexpr std::string_view kDeleted = " (deleted)";
  if (path.size() > kDeleted.size() && path.compare(path.size() - kDeleted.size(), kDeleted.size(), kDeleted) == 0)
    path.resize(path.size() - kDeleted.size());
  return path;
}

void lowerLookupThreadPriority() {
  // On Linux the priority of one thread is set through its thread id.
  (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid)), 10);
}

namespace {

// Without CAP_SYS_NICE or a nice limit that allows it, a thread cannot
// leave the idle class again; a throwaway thread finds out once.
bool canLeaveIdleClass() {
  static const bool can = [] {
    bool ok = false;
    std::thread probe([&ok] {
      sched_param none{};
      lowerLookupThreadPriority();
      ok = ::sched_setscheduler(0, SCHED_IDLE, &none) == 0 && ::sched_setscheduler(0, SCHED_OTHER, &none) == 0;
    });
    probe.join();
    return ok;
  }();
  return can;
}

}  // namespace

int lookupThreadId() { return static_cast<int>(::syscall(SYS_gettid)); }

void setLookupThreadIdle(int tid, bool idle) {
  // Where the thread could not come back, it stays as it is: a look-up a
  // connection waits for must never be left to idle time.
  if (!canLeaveIdleClass()) return;
  sched_param none{};
  (void)::sched_setscheduler(tid, idle ? SCHED_IDLE : SCHED_OTHER, &none);
}

uint32_t currentProcessId() { return static_cast<uint32_t>(::getpid()); }

}  // namespace quor
