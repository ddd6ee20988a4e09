// rtnetlink requests: one socket per request, answered by an ACK or an error.
#include "inbound/tun/tun_netlink.h"

#include <arpa/inet.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace quor::tunnl {
namespace {

struct Request {
  alignas(NLMSG_ALIGNTO) char buf[1024] = {};
  nlmsghdr* h() { return reinterpret_cast<nlmsghdr*>(buf); }
  template <typename T>
  T* body() { return static_cast<T*>(NLMSG_DATA(h())); }
  void attr(uint16_t type, const void* data, size_t len) {
    auto* a = reinterpret_cast<rtattr*>(buf + NLMSG_ALIGN(h()->nlmsg_len));
    a->rta_type = type;
    a->rta_len = static_cast<uint16_t>(RTA_LENGTH(len));
    std::memcpy(RTA_DATA(a), data, len);
    h()->nlmsg_len = NLMSG_ALIGN(h()->nlmsg_len) + RTA_ALIGN(a->rta_len);
  }
};

int openNetlink() {
  int s = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (s < 0) return -1;
  timeval tv{2, 0};  // the kernel answers at once; never hang on a lost reply
  setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return s;
}

// Sends one request and waits for its ACK; 0 or the errno.
int transact(Request& req) {
  int s = openNetlink();
  if (s < 0) return errno;
  req.h()->nlmsg_flags |= NLM_F_REQUEST | NLM_F_ACK;
  req.h()->nlmsg_seq = 1;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (sendto(s, req.buf, req.h()->nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) {
    int e = errno;
    close(s);
    return e;
  }
  char buf[8192];
  for (;;) {
    ssize_t n = recv(s, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      int e = n < 0 ? errno : EIO;
      close(s);
      return e;
    }
    int len = static_cast<int>(n);
    for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, len); h = NLMSG_NEXT(h, len)) {
      if (h->nlmsg_type == NLMSG_ERROR) {
        auto* err = static_cast<nlmsgerr*>(NLMSG_DATA(h));
        close(s);
        return -err->error;
      }
    }
  }
}

void fillRoute(Request& req, const Route& r, uint16_t type, uint16_t flags) {
  req.h()->nlmsg_len = NLMSG_LENGTH(sizeof(rtmsg));
  req.h()->nlmsg_type = type;
  req.h()->nlmsg_flags = flags;
  auto* rt = req.body<rtmsg>();
  rt->rtm_family = r.ipv6 ? AF_INET6 : AF_INET;
  rt->rtm_dst_len = static_cast<unsigned char>(r.length);
  rt->rtm_table = RT_TABLE_MAIN;
  rt->rtm_protocol = RTPROT_STATIC;
  rt->rtm_scope = r.hasGateway ? RT_SCOPE_UNIVERSE : RT_SCOPE_LINK;
  rt->rtm_type = RTN_UNICAST;
  size_t alen = r.ipv6 ? 16 : 4;
  req.attr(RTA_DST, r.dst, alen);
  if (r.oif) req.attr(RTA_OIF, &r.oif, 4);
  if (r.hasGateway) req.attr(RTA_GATEWAY, r.gateway, alen);
  uint32_t metric = 0;
  req.attr(RTA_PRIORITY, &metric, 4);
}

}  // namespace

std::string Route::text() const {
  char buf[INET6_ADDRSTRLEN] = {};
  inet_ntop(ipv6 ? AF_INET6 : AF_INET, dst, buf, sizeof buf);
  return std::string(buf) + "/" + std::to_string(length);
}

int setLinkUp(uint32_t ifIndex, uint32_t mtu, uint32_t txQueue) {
  Request req;
  req.h()->nlmsg_len = NLMSG_LENGTH(sizeof(ifinfomsg));
  req.h()->nlmsg_type = RTM_NEWLINK;
  auto* ifi = req.body<ifinfomsg>();
  ifi->ifi_family = AF_UNSPEC;
  ifi->ifi_index = static_cast<int>(ifIndex);
  ifi->ifi_flags = IFF_UP;
  ifi->ifi_change = IFF_UP;
  req.attr(IFLA_MTU, &mtu, 4);
  req.attr(IFLA_TXQLEN, &txQueue, 4);
  return transact(req);
}

int addAddress(uint32_t ifIndex, bool ipv6, const uint8_t* addr, int32_t prefixLength) {
  Request req;
  req.h()->nlmsg_len = NLMSG_LENGTH(sizeof(ifaddrmsg));
  req.h()->nlmsg_type = RTM_NEWADDR;
  req.h()->nlmsg_flags = NLM_F_CREATE | NLM_F_REPLACE;
  auto* ifa = req.body<ifaddrmsg>();
  ifa->ifa_family = ipv6 ? AF_INET6 : AF_INET;
  ifa->ifa_prefixlen = static_cast<unsigned char>(prefixLength);
  ifa->ifa_index = ifIndex;
  ifa->ifa_scope = RT_SCOPE_UNIVERSE;
  size_t alen = ipv6 ? 16 : 4;
  req.attr(IFA_LOCAL, addr, alen);
  req.attr(IFA_ADDRESS, addr, alen);
  if (ipv6) {
    uint32_t flags = IFA_F_NODAD;  // no duplicate detection on a point-to-point device
    req.attr(IFA_FLAGS, &flags, 4);
  }
  int e = transact(req);
  return e == EEXIST ? 0 : e;
}

int addRoute(const Route& r) {
  Request req;
  fillRoute(req, r, RTM_NEWROUTE, NLM_F_CREATE | NLM_F_EXCL);
  int e = transact(req);
  return e == EEXIST ? 0 : e;
}

int deleteRoute(const Route& r) {
  Request req;
  fillRoute(req, r, RTM_DELROUTE, 0);
  return transact(req);
}

bool findGateway(bool ipv6, uint32_t ifIndex, uint8_t out[16]) {
  int s = openNetlink();
  if (s < 0) return false;
  Request req;
  req.h()->nlmsg_len = NLMSG_LENGTH(sizeof(rtmsg));
  req.h()->nlmsg_type = RTM_GETROUTE;
  req.h()->nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  req.h()->nlmsg_seq = 1;
  req.body<rtmsg>()->rtm_family = ipv6 ? AF_INET6 : AF_INET;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (sendto(s, req.buf, req.h()->nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) {
    close(s);
    return false;
  }
  std::vector<char> buf(32768);
  bool found = false, done = false;
  uint32_t bestMetric = UINT32_MAX;
  while (!done) {
    ssize_t n = recv(s, buf.data(), buf.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    int len = static_cast<int>(n);
    for (auto* h = reinterpret_cast<nlmsghdr*>(buf.data()); NLMSG_OK(h, len); h = NLMSG_NEXT(h, len)) {
      if (h->nlmsg_type == NLMSG_DONE || h->nlmsg_type == NLMSG_ERROR) {
        done = true;
        break;
      }
      if (h->nlmsg_type != RTM_NEWROUTE) continue;
      auto* rt = static_cast<const rtmsg*>(NLMSG_DATA(h));
      if (rt->rtm_dst_len != 0 || rt->rtm_type != RTN_UNICAST) continue;
      uint32_t table = rt->rtm_table, oif = 0, metric = 0;
      const rtattr* gw = nullptr;
      int alen = static_cast<int>(RTM_PAYLOAD(h));
      for (auto* a = RTM_RTA(rt); RTA_OK(a, alen); a = RTA_NEXT(a, alen)) {
        if (a->rta_type == RTA_TABLE) std::memcpy(&table, RTA_DATA(a), 4);
        if (a->rta_type == RTA_OIF) std::memcpy(&oif, RTA_DATA(a), 4);
        if (a->rta_type == RTA_PRIORITY) std::memcpy(&metric, RTA_DATA(a), 4);
        if (a->rta_type == RTA_GATEWAY) gw = a;
      }
      size_t want = ipv6 ? 16 : 4;
      if (table != RT_TABLE_MAIN || oif != ifIndex || !gw || RTA_PAYLOAD(gw) != want) continue;
      if (found && metric >= bestMetric) continue;
      std::memset(out, 0, 16);
      std::memcpy(out, RTA_DATA(gw), want);
      bestMetric = metric;
      found = true;
    }
  }
  close(s);
  return found;
}

}  // namespace quor::tunnl
