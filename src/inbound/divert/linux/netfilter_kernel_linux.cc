#include "inbound/divert/linux/netfilter_kernel.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/netfilter.h>
#include <linux/netfilter/nfnetlink.h>
#include <linux/netfilter/nfnetlink_conntrack.h>
#include <linux/netlink.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

extern "C" {
#include <libnetfilter_queue/libnetfilter_queue.h>
}

#include <cerrno>
#include <sstream>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/data_dir.h"
#include "core/file_util.h"
#include "core/log.h"
#include "core/monotonic_clock.h"

extern char** environ;

namespace quor {
namespace {

// One 3-bit field of the packet and connection marks.
constexpr uint32_t kMask = 0x0E000000;
constexpr uint32_t kSelf = 0x02000000;     // our own sockets
constexpr uint32_t kVerdict = 0x04000000;  // set by the verdict; the chain turns it into kDivert
constexpr uint32_t kDivert = 0x06000000;   // routed to the redirect ports
constexpr uint32_t kSkip = 0x08000000;     // a TCP flow left alone
constexpr uint32_t kReset6 = 0x0A000000;   // IPv6 SYN answered with a reset
// Not ours this time. Verdicts repeat the hook rather than accept, so the
// host's own rules after ours still apply.
constexpr uint32_t kPass = 0x0C000000;
// New TCP connections and new UDP flows wait in queues of their own, so a
// program flooding one kind cannot fill the queue the other kind waits in.
constexpr uint16_t kQueue = 5131, kUdpQueue = 5132;
// Datagrams of diverted UDP flows asked about again wait apart too: a chosen
// program with many unanswered flows fills only this one.
constexpr uint16_t kRecheckQueue = 5133;
constexpr uint32_t kTable = 5131;
constexpr uint32_t kRulePriority = 5131;
constexpr const char* kChain = "QUOR_DIVERT";
constexpr const char* kChainPre = "QUOR_DIVERT_PRE";
constexpr const char* kChain6 = "QUOR_DIVERT6";

std::string hex(uint32_t v) {
  char b[16];
  std::snprintf(b, sizeof b, "0x%08x", v);
  return b;
}
std::string markArg(uint32_t v) { return hex(v) + "/" + hex(kMask); }

std::string journalPath() { return dataDir("state") + "/divert-rules"; }

// The tools live in sbin, which a service's PATH may leave out.
std::string findTool(const std::string& name) {
  const char* env = std::getenv("PATH");
  std::string dirs = std::string(env ? env : "") + ":/usr/sbin:/sbin:/usr/bin:/bin";
  size_t pos = 0;
  while (pos <= dirs.size()) {
    size_t end = dirs.find(':', pos);
    if (end == std::string::npos) end = dirs.size();
    std::string dir = dirs.substr(pos, end - pos);
    pos = end + 1;
    if (dir.empty() || dir[0] != '/') continue;
    std::string path = dir + "/" + name;
    if (::access(path.c_str(), X_OK) == 0) return path;
  }
  return {};
}

// Runs a program found on PATH with the given arguments (no shell), feeding
// `input` on its standard input; answers its exit code (-1 when it could not
// run) and what it wrote to standard error.
int run(const std::vector<std::string>& args, const std::string& input, std::string& errors) {
  std::string program = findTool(args[0]);
  if (program.empty()) {
    errors = args[0] + " not found";
    return -1;
  }
  int in[2], err[2];
  if (pipe2(in, O_CLOEXEC) != 0) return -1;
  if (pipe2(err, O_CLOEXEC) != 0) {
    ::close(in[0]);
    ::close(in[1]);
    return -1;
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  // quor ignores SIGPIPE; the tool gets the default back, as from a shell.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t sigs;
  sigemptyset(&sigs);
  sigaddset(&sigs, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &sigs);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, program.c_str(), &fa, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  ::close(in[0]);
  ::close(err[1]);
  if (rc != 0) {
    ::close(in[1]);
    ::close(err[0]);
    errors = args[0] + " could not be run (" + std::strerror(rc) + ")";
    return -1;
  }
  // A tool that exits before reading all of its input makes the write fail
  // with EPIPE; its exit code and errors then tell what went wrong.
  size_t off = 0;
  while (off < input.size()) {
    ssize_t n = ::write(in[1], input.data() + off, input.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    off += size_t(n);
  }
  ::close(in[1]);
  errors.clear();
  char buf[512];
  for (ssize_t n; (n = ::read(err[0], buf, sizeof buf)) > 0;) errors.append(buf, size_t(n));
  ::close(err[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  while (!errors.empty() && (errors.back() == '\n' || errors.back() == ' ')) errors.pop_back();
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int run(const std::vector<std::string>& args) {
  std::string ignored;
  return run(args, "", ignored);
}

// Netlink attributes appended to a message buffer; nest() opens one whose
// length is fixed by close().
struct NlBuffer {
  alignas(4) uint8_t data[256] = {};
  size_t len = 0;
  size_t add(uint16_t type, const void* value, size_t n) {
    size_t at = len;
    auto* a = reinterpret_cast<nlattr*>(data + at);
    a->nla_type = type;
    a->nla_len = uint16_t(NLA_HDRLEN + n);
    if (n) std::memcpy(data + at + NLA_HDRLEN, value, n);
    len += NLA_ALIGN(NLA_HDRLEN + n);
    return at;
  }
  size_t nest(uint16_t type) { return add(type | NLA_F_NESTED, nullptr, 0); }
  void close(size_t at) { reinterpret_cast<nlattr*>(data + at)->nla_len = uint16_t(len - at); }
};

// Deletes the connection-tracking entry of one IPv4 flow by its original
// direction. The kernel handles a netlink request within the send, so the
// entry is gone when it returns and no answer is waited for: a burst of
// ended flows costs one send each. Errors (an entry already gone) are read
// away so they never fill the socket. One socket per thread, kept.
void deleteConntrackEntry(uint8_t proto, const Endpoint& source, const Endpoint& destination) {
  in_addr src{}, dst{};
  if (inet_pton(AF_INET, source.ip.c_str(), &src) != 1 || inet_pton(AF_INET, destination.ip.c_str(), &dst) != 1)
    return;
  struct Kept {
    int fd = -1;
    ~Kept() {
      if (fd >= 0) ::close(fd);
    }
  };
  thread_local Kept kept;
  if (kept.fd < 0) kept.fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_NETFILTER);
  const int fd = kept.fd;
  if (fd < 0) return;
  NlBuffer b;
  auto* nh = reinterpret_cast<nlmsghdr*>(b.data);
  nh->nlmsg_type = (NFNL_SUBSYS_CTNETLINK << 8) | IPCTNL_MSG_CT_DELETE;
  nh->nlmsg_flags = NLM_F_REQUEST;
  nh->nlmsg_seq = 1;
  auto* g = reinterpret_cast<nfgenmsg*>(b.data + NLMSG_HDRLEN);
  g->nfgen_family = AF_INET;
  g->version = NFNETLINK_V0;
  b.len = NLMSG_LENGTH(sizeof(nfgenmsg));
  size_t tuple = b.nest(CTA_TUPLE_ORIG);
  size_t ip = b.nest(CTA_TUPLE_IP);
  b.add(CTA_IP_V4_SRC, &src.s_addr, 4);
  b.add(CTA_IP_V4_DST, &dst.s_addr, 4);
  b.close(ip);
  size_t ports = b.nest(CTA_TUPLE_PROTO);
  b.add(CTA_PROTO_NUM, &proto, 1);
  uint16_t sp = htons(source.port), dp = htons(destination.port);
  b.add(CTA_PROTO_SRC_PORT, &sp, 2);
  b.add(CTA_PROTO_DST_PORT, &dp, 2);
  b.close(ports);
  b.close(tuple);
  nh->nlmsg_len = uint32_t(b.len);
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  while (::sendto(fd, b.data, b.len, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0 && errno == EINTR) {
  }
  char answer[512];
  while (::recv(fd, answer, sizeof answer, MSG_DONTWAIT) > 0 || errno == EINTR) {
  }
}

bool ipv6Available() { return ::access("/proc/net/if_inet6", F_OK) == 0; }

void removeChain(const char* tool, const char* table, const char* parent, const char* chain) {
  for (int i = 0; i < 16 && run({tool, "-w", "-t", table, "-D", parent, "-j", chain}) == 0; ++i) {
  }
  run({tool, "-w", "-t", table, "-F", chain});
  run({tool, "-w", "-t", table, "-X", chain});
}

void removeAll() {
  removeChain("iptables", "mangle", "OUTPUT", kChain);
  removeChain("iptables", "mangle", "PREROUTING", kChainPre);
  if (ipv6Available()) removeChain("ip6tables", "filter", "OUTPUT", kChain6);
  std::string prio = std::to_string(kRulePriority), table = std::to_string(kTable);
  for (int i = 0; i < 16 && run({"ip", "-4", "rule", "del", "fwmark", markArg(kDivert), "lookup", table, "priority",
                                 prio}) == 0;
       ++i) {
  }
  run({"ip", "-4", "route", "flush", "table", table});
}

std::string v4Rules(const DivertConfig& c) {
  std::string q = std::to_string(kQueue), qu = std::to_string(kUdpQueue);
  std::string s = "*mangle\n";
  s += std::string(":") + kChain + " - [0:0]\n:" + kChainPre + " - [0:0]\n";
  auto add = [&s](const char* chain, const std::string& rule) { s += std::string("-A ") + chain + " " + rule + "\n"; };
  std::string save = "-j CONNMARK --save-mark --nfmask " + hex(kMask) + " --ctmask " + hex(kMask);
  add(kChain, "-m mark --mark " + markArg(kSelf) + " -j RETURN");
  add(kChain, "-o lo -j RETURN");
  add(kChain, "-d 127.0.0.0/8 -j RETURN");
  add(kChain, "-m mark --mark " + markArg(kVerdict) + " -j MARK --set-xmark " + markArg(kDivert));
  add(kChain, "-m mark --mark " + markArg(kDivert) + " " + save);
  add(kChain, "-m mark --mark " + markArg(kDivert) + " -j RETURN");
  add(kChain, "-m mark --mark " + markArg(kSkip) + " " + save);
  add(kChain, "-m mark --mark " + markArg(kSkip) + " -j RETURN");
  std::string udpPorts = "-p udp -m multiport ! --ports 67,68,137,138,1900,5353";
  std::string udpQueue = "-j NFQUEUE --queue-num " + qu + " --queue-bypass";
  if (c.udp) {
    // A datagram passed on a port a chosen program's flow had: that record
    // no longer carries a diversion.
    add(kChain, "-p udp -m mark --mark " + markArg(kPass) + " -m connmark --mark " + markArg(kDivert) +
                    " -j CONNMARK --set-xmark " + markArg(0));
  }
  add(kChain, "-m mark --mark " + markArg(kPass) + " -j RETURN");
  if (c.udp) {
    // A diverted UDP flow that has had no answer yet is asked about again:
    // its socket may have closed and another program's new one taken the
    // same port and peer, which the record would divert unasked.
    add(kChain, udpPorts + " -m conntrack --ctstate NEW --ctdir ORIGINAL -m connmark --mark " + markArg(kDivert) +
                    " -j NFQUEUE --queue-num " + std::to_string(kRecheckQueue) + " --queue-bypass");
  }
  add(kChain, "-m conntrack --ctdir ORIGINAL -m connmark --mark " + markArg(kDivert) + " -j MARK --set-xmark " +
                  markArg(kDivert));
  add(kChain, "-m connmark ! --mark " + markArg(0) + " -j RETURN");
  std::string queue = "-j NFQUEUE --queue-num " + q + " --queue-bypass";
  add(kChain, "-p tcp --tcp-flags SYN,ACK,RST SYN -m conntrack --ctstate NEW " + queue);
  if (c.udp) {
    // DHCP, NetBIOS, SSDP and mDNS stay untouched.
    add(kChain, udpPorts + " -m conntrack --ctstate NEW " + udpQueue);
  }
  add(kChainPre, "-i lo -p tcp -m mark --mark " + markArg(kDivert) + " -j TPROXY --on-ip 127.0.0.1 --on-port " +
                     std::to_string(c.tcpPort) + " --tproxy-mark " + markArg(kDivert));
  if (c.udp) {
    add(kChainPre, "-i lo -p udp -m mark --mark " + markArg(kDivert) + " -j TPROXY --on-ip 127.0.0.1 --on-port " +
                       std::to_string(c.udpPort) + " --tproxy-mark " + markArg(kDivert));
  }
  s += std::string("-I OUTPUT 1 -j ") + kChain + "\n-I PREROUTING 1 -j " + kChainPre + "\nCOMMIT\n";
  return s;
}

std::string v6Rules(const DivertConfig& c) {
  std::string queue = "-j NFQUEUE --queue-num " + std::to_string(kQueue) + " --queue-bypass";
  std::string udpQueue = "-j NFQUEUE --queue-num " + std::to_string(kUdpQueue) + " --queue-bypass";
  std::string s = "*filter\n";
  s += std::string(":") + kChain6 + " - [0:0]\n";
  auto add = [&s](const std::string& rule) { s += std::string("-A ") + kChain6 + " " + rule + "\n"; };
  add("-m mark --mark " + markArg(kSelf) + " -j RETURN");
  add("-p tcp -m mark --mark " + markArg(kReset6) + " -j REJECT --reject-with tcp-reset");
  add("-m mark ! --mark " + markArg(0) + " -j RETURN");
  add("-d 2000::/3 -p tcp --tcp-flags SYN,ACK,RST SYN -m conntrack --ctstate NEW " + queue);
  if (c.udp) add("-d 2000::/3 -p udp -m conntrack --ctstate NEW " + udpQueue);
  s += std::string("-I OUTPUT 1 -j ") + kChain6 + "\nCOMMIT\n";
  return s;
}

class NetfilterKernel final : public DivertKernel {
 public:
  ~NetfilterKernel() override {
    removeRules();
    closeQueue();
  }

  bool openQueue(std::string& why) override {
    ep_ = epoll_create1(EPOLL_CLOEXEC);
    if (ep_ < 0) {
      why = std::string("epoll unavailable: ") + std::strerror(errno);
      return false;
    }
    for (Lane& lane : lanes_) {
      if (!openLane(lane, why)) {
        closeQueue();
        return false;
      }
    }
    // Not fatal: without it an answered flow's port taken over by another
    // socket stays diverted until the flow idles out.
    std::string endsWhy;
    if (!ends_.open(endsWhy))
      logWarn("[Divert] {}: a program that takes over the port of a chosen program's answered UDP flow may have "
              "its datagrams diverted until that flow idles out",
              endsWhy);
    // A queue bound now counts its drops from zero.
    countersTried_ = false;
    countersRead_ = true;
    dropsSeen_ = 0;
    return true;
  }

  bool installRules(const DivertConfig& config, std::string& why) override {
    if (removeJournalledDivertRules()) logInfo("[Divert] removed rules left by an earlier run");
    bool v6 = config.ipv6Block && ipv6Available();
    // Written before anything is added: a crash half-way is undone too.
    if (!writeFileAtomic(journalPath(), "quor divert rules\n")) {
      why = "cannot write the rule journal " + journalPath();
      return false;
    }
    installed_ = true;
    std::string err;
    int rc = run({"iptables-restore", "-w", "--noflush"}, v4Rules(config), err);
    if (rc != 0) {
      why = rc < 0 ? err + "; install iptables" : "iptables-restore refused the rules: " + err;
      removeRules();
      return false;
    }
    if (v6) {
      rc = run({"ip6tables-restore", "-w", "--noflush"}, v6Rules(config), err);
      if (rc != 0) {
        why = "ip6tables-restore refused the rules: " + err;
        removeRules();
        return false;
      }
    }
    std::string table = std::to_string(kTable);
    rc = run({"ip", "-4", "rule", "add", "fwmark", markArg(kDivert), "lookup", table, "priority",
              std::to_string(kRulePriority)},
             "", err);
    if (rc == 0) rc = run({"ip", "-4", "route", "replace", "local", "0.0.0.0/0", "dev", "lo", "table", table}, "", err);
    if (rc != 0) {
      why = "policy routing refused: " + err;
      removeRules();
      return false;
    }
    return true;
  }

  void removeRules() override {
    if (!installed_) return;
    installed_ = false;
    removeAll();
    ::unlink(journalPath().c_str());
  }

  int queueFd() const override { return ep_; }

  bool receive(const Decide& decide, const Batch& batch, uint64_t& drops, std::string& why) override {
    // Everything queued is taken before any verdict, so the owner look-ups
    // of a whole burst share one read of the socket tables; new connections
    // first, so a flood of new UDP flows does not hold them up.
    if (slots_.empty()) slots_.resize(kBatch * std::size(lanes_));
    size_t taken = 0;
    bool failed = false;
    for (size_t l = 0; l < std::size(lanes_) && !failed; ++l) {
      Lane& lane = lanes_[l];
      for (size_t inLane = 0; inLane < kBatch && lane.fd >= 0;) {
        Slot& slot = slots_[taken];
        ssize_t n = ::recv(lane.fd, slot.bytes, sizeof slot.bytes, 0);
        if (n > 0) {
          slot.length = size_t(n);
          slot.lane = &lane;
          slot.queuedAfterMs = lane.emptyMs;
          ++taken, ++inLane;
          continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
          // Whatever is read from here on was queued after this.
          lane.emptyMs = monotonicMs();
          break;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == ENOBUFS) {
          ++drops;
          continue;
        }
        why = n == 0 ? std::string("packet queue closed") : std::string("queue read failed: ") + std::strerror(errno);
        failed = true;
        break;
      }
    }
    missed_ = 0;
    readQueueDrops(drops);
    queued_.clear();
    for (size_t i = 0; i < taken; ++i) {
      queuedAfterMs_ = slots_[i].queuedAfterMs;
      nfq_handle_packet(slots_[i].lane->h, slots_[i].bytes, int(slots_[i].length));
    }
    if (queued_.empty()) return !failed;
    packets_.clear();
    for (const Queued& q : queued_) packets_.push_back({q.payload, q.length});
    if (batch.begin) batch.begin(packets_);
    verdicts_.clear();
    for (const Queued& q : queued_)
      verdicts_.push_back(q.length ? decide(q.payload, q.length, q.sender) : DivertVerdict::Pass);
    if (batch.end) batch.end();
    // A burst's packets mostly share their verdict: one message answers a
    // run of them (every packet of the lane up to the run's last number),
    // which saves a system call and its netlink round per packet. A run
    // holds only numbers that follow each other, so it never answers a
    // packet it was not decided for.
    for (size_t i = 0; i < queued_.size();) {
      size_t j = i;
      while (j + 1 < queued_.size() && queued_[j + 1].lane == queued_[i].lane &&
             queued_[j + 1].id == queued_[j].id + 1 && queued_[j + 1].mark == queued_[i].mark &&
             verdicts_[j + 1] == verdicts_[i])
        ++j;
      setVerdict(*queued_[i].lane, queued_[j].id, queued_[i].mark, verdicts_[i], j > i);
      i = j + 1;
    }
    if (!countersRead_) drops += missed_;
    return !failed;
  }

  void closeQueue() override {
    for (Lane& lane : lanes_) {
      lane.lastId = 0;
      lane.emptyMs = 0;
      if (lane.qh) nfq_destroy_queue(lane.qh);
      lane.qh = nullptr;
      if (lane.h) nfq_close(lane.h);
      lane.h = nullptr;
      lane.fd = -1;
    }
    if (ep_ >= 0) ::close(ep_);
    ep_ = -1;
    ends_.close();
  }

  uint32_t selfMark() const override { return kSelf; }

  void forgetUdpFlow(const Endpoint& source, const Endpoint& destination) override {
    deleteConntrackEntry(IPPROTO_UDP, source, destination);
  }

  int socketEndsFd() const override { return ends_.fd(); }
  bool readSocketEnds(std::vector<EndedUdpSocket>& out) override { return ends_.read(out); }

 private:
  // One queue: its own netlink socket, read apart from the other's.
  struct Lane {
    NetfilterKernel* self = nullptr;
    uint16_t number = 0;
    nfq_handle* h = nullptr;
    nfq_q_handle* qh = nullptr;
    int fd = -1;
    uint32_t lastId = 0;  // decision thread only
    uint64_t emptyMs = 0;  // when a read last found the lane empty (decision thread)
  };

  bool openLane(Lane& lane, std::string& why) {
    lane.h = nfq_open();
    if (!lane.h) {
      why = std::string("nfnetlink queue unavailable (") + std::strerror(errno) +
            "): needs root or CAP_NET_ADMIN and kernel NFQUEUE support";
      return false;
    }
    // Only needed by old kernels; newer ones ignore both.
    nfq_unbind_pf(lane.h, AF_INET);
    nfq_bind_pf(lane.h, AF_INET);
    nfq_unbind_pf(lane.h, AF_INET6);
    nfq_bind_pf(lane.h, AF_INET6);
    lane.qh = nfq_create_queue(lane.h, lane.number, &NetfilterKernel::onPacket, &lane);
    if (!lane.qh) {
      int e = errno;
      why = "queue " + std::to_string(lane.number) + " cannot be bound (" + std::strerror(e) +
            (e == EPERM ? "): run as root or grant CAP_NET_ADMIN" : "): is another quor diverting already?");
      return false;
    }
    // Headers suffice for a decision.
    nfq_set_mode(lane.qh, NFQNL_COPY_PACKET, 128);
    // The socket's user, taken while the packet is queued (in the sender's
    // own call): it tells a program's packet from the kernel's even when
    // the socket is gone by the time the packet is decided.
    uidFlag_ = nfq_set_queue_flags(lane.qh, NFQA_CFG_F_UID_GID, NFQA_CFG_F_UID_GID) == 0;
    nfq_set_queue_maxlen(lane.qh, 16384);
    // A full queue drops what it cannot hold (the programs send again): let
    // through undecided, a chosen program's flow would leave direct.
    nfnl_rcvbufsiz(nfq_nfnlh(lane.h), 8 << 20);
    lane.fd = nfq_fd(lane.h);
    fcntl(lane.fd, F_SETFL, fcntl(lane.fd, F_GETFL) | O_NONBLOCK);
    int on = 1;
    setsockopt(lane.fd, SOL_NETLINK, NETLINK_NO_ENOBUFS, &on, sizeof on);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.ptr = &lane;
    if (epoll_ctl(ep_, EPOLL_CTL_ADD, lane.fd, &ev) != 0) {
      why = std::string("cannot watch the packet queue: ") + std::strerror(errno);
      return false;
    }
    return true;
  }

  // Only collects: the verdicts come once the whole batch is in.
  static int onPacket(nfq_q_handle*, nfgenmsg*, nfq_data* nfa, void* data) {
    auto* lane = static_cast<Lane*>(data);
    NetfilterKernel* self = lane->self;
    nfqnl_msg_packet_hdr* ph = nfq_get_msg_packet_hdr(nfa);
    if (!ph) return 0;
    uint32_t id = ntohl(ph->packet_id);
    // The queue numbers every packet it takes; a number skipped is a packet
    // it dropped because our socket could not hold it.
    if (lane->lastId != 0 && id > lane->lastId + 1) self->missed_ += id - lane->lastId - 1;
    lane->lastId = id;
    unsigned char* payload = nullptr;
    int len = nfq_get_payload(nfa, &payload);
    // A kernel too old to say: every packet counts as a program's, of a
    // user not known.
    PacketSender sender;
    uint32_t uid = 0;
    if (self->uidFlag_) {
      sender.knownUser = sender.program = nfq_get_uid(nfa, &uid) > 0;
      sender.uid = uid;
    }
    sender.stamped = true;
    sender.queuedAfterMs = self->queuedAfterMs_;
    self->queued_.push_back({lane, id, nfq_get_nfmark(nfa) & ~kMask, payload, len > 0 ? size_t(len) : 0, sender});
    return 0;
  }

  // `upTo`: the verdict for every packet of the lane numbered up to id.
  static void setVerdict(const Lane& lane, uint32_t id, uint32_t mark, DivertVerdict v, bool upTo = false) {
    nfq_q_handle* qh = lane.qh;
    auto repeat = [&](uint32_t m) {
      if (upTo) nfq_set_verdict_batch2(qh, id, NF_REPEAT, mark | m);
      else nfq_set_verdict2(qh, id, NF_REPEAT, mark | m, 0, nullptr);
    };
    switch (v) {
      case DivertVerdict::Divert: return repeat(kVerdict);
      case DivertVerdict::Skip: return repeat(kSkip);
      case DivertVerdict::Reset: return repeat(kReset6);
      case DivertVerdict::Drop:
        if (upTo) nfq_set_verdict_batch(qh, id, NF_DROP);
        else nfq_set_verdict(qh, id, NF_DROP, 0, nullptr);
        return;
      case DivertVerdict::Pass: break;
    }
    repeat(kPass);
  }

  // The kernel counts the packets a full queue dropped (they take no number,
  // so they leave no gap) and those our socket could not take; read at most
  // once a second, and then in place of the gaps.
  void readQueueDrops(uint64_t& drops) {
    uint64_t now = monotonicMs();
    if (countersTried_ && now - countersAtMs_ < 1000) return;
    countersTried_ = true;
    countersAtMs_ = now;
    std::string text;
    if (!readFile("/proc/net/netfilter/nfnetlink_queue", text)) return;
    std::istringstream lines(text);
    std::string line;
    uint64_t sum = 0;
    bool seen = false;
    while (std::getline(lines, line)) {
      unsigned queue = 0, portid = 0, total = 0, mode = 0, range = 0;
      unsigned long long dropped = 0, userDropped = 0;
      if (std::sscanf(line.c_str(), "%u %u %u %u %u %llu %llu", &queue, &portid, &total, &mode, &range, &dropped,
                      &userDropped) != 7 ||
          (queue != kQueue && queue != kUdpQueue && queue != kRecheckQueue))
        continue;
      sum += dropped + userDropped;
      seen = true;
    }
    if (!seen) return;
    if (countersRead_ && sum > dropsSeen_) drops += sum - dropsSeen_;
    dropsSeen_ = sum;
    countersRead_ = true;
  }

  struct Queued {
    const Lane* lane;
    uint32_t id, mark;
    const uint8_t* payload;
    size_t length;
    PacketSender sender;
  };
  static constexpr size_t kBatch = 256;
  struct Slot {
    alignas(8) char bytes[4096];
    size_t length = 0;
    Lane* lane = nullptr;
    uint64_t queuedAfterMs = 0;
  };
  // Decision thread only: the messages of one batch, their packets.
  std::vector<Slot> slots_;
  std::vector<Queued> queued_;
  std::vector<DivertDecider::Packet> packets_;
  std::vector<DivertVerdict> verdicts_;
  Lane lanes_[3] = {{this, kQueue}, {this, kUdpQueue}, {this, kRecheckQueue}};  // new TCP first
  int ep_ = -1;  // readable when either queue is
  UdpSocketEnds ends_;
  bool installed_ = false;
  bool uidFlag_ = false;  // the queues report the sockets' users
  // Decision thread only, like missed_.
  bool countersTried_ = false, countersRead_ = false;
  uint64_t countersAtMs_ = 0, dropsSeen_ = 0;
  uint64_t missed_ = 0;
  uint64_t queuedAfterMs_ = 0;  // the stamp of the message being handled
};

}  // namespace

bool removeJournalledDivertRules() {
  std::string text;
  if (!readFile(journalPath(), text)) return false;
  removeAll();
  ::unlink(journalPath().c_str());
  return true;
}

bool removeLeftoverDivertRules() { return removeJournalledDivertRules(); }

std::unique_ptr<DivertKernel> createNetfilterKernel() { return std::make_unique<NetfilterKernel>(); }

Result<PacketDiverterPtr> createPacketDiverter(EventLoop& loop) {
  return PacketDiverterPtr(std::make_unique<NetfilterDiverter>(loop, createNetfilterKernel()));
}

}  // namespace quor
