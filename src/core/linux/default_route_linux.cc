// defaultEgressIfIndex from the kernel's routing table (rtnetlink dump of the
// IPv4 main table).
#include <net/if_arp.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <vector>

#include "core/egress_binding.h"

namespace quor {
namespace {

struct DefaultRoute {
  uint32_t ifIndex;
  uint32_t metric;
};

// Up, carrying traffic, and neither loopback nor a tunnel (tun, wireguard,
// ip-in-ip, GRE: the TUN adapter must never be our own egress).
bool usableEgress(uint32_t ifIndex) {
  char name[IF_NAMESIZE] = {};
  if (!if_indextoname(ifIndex, name)) return false;
  int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return false;
  ifreq ifr{};
  std::memcpy(ifr.ifr_name, name, sizeof ifr.ifr_name);
  bool ok = ioctl(s, SIOCGIFFLAGS, &ifr) == 0 && (ifr.ifr_flags & IFF_UP) && (ifr.ifr_flags & IFF_RUNNING) &&
            !(ifr.ifr_flags & IFF_LOOPBACK);
  if (ok && ioctl(s, SIOCGIFHWADDR, &ifr) == 0) {
    switch (ifr.ifr_hwaddr.sa_family) {
      case ARPHRD_NONE:
      case ARPHRD_LOOPBACK:
      case ARPHRD_TUNNEL:
      case ARPHRD_TUNNEL6:
      case ARPHRD_SIT:
      case ARPHRD_IPGRE:
      case 823:  // ARPHRD_IP6GRE
      case ARPHRD_VOID:
        ok = false;
        break;
      default:
        break;
    }
  }
  close(s);
  return ok;
}

void parseRoute(const nlmsghdr* h, std::vector<DefaultRoute>& out) {
  auto* rt = static_cast<const rtmsg*>(NLMSG_DATA(h));
  if (rt->rtm_family != AF_INET || rt->rtm_dst_len != 0 || rt->rtm_type != RTN_UNICAST) return;
  uint32_t table = rt->rtm_table, oif = 0, metric = 0;
  bool gateway = false;
  const rtattr* multipath = nullptr;
  int len = static_cast<int>(RTM_PAYLOAD(h));
  for (auto* a = RTM_RTA(rt); RTA_OK(a, len); a = RTA_NEXT(a, len)) {
    switch (a->rta_type) {
      case RTA_TABLE: std::memcpy(&table, RTA_DATA(a), 4); break;
      case RTA_OIF: std::memcpy(&oif, RTA_DATA(a), 4); break;
      case RTA_PRIORITY: std::memcpy(&metric, RTA_DATA(a), 4); break;
      case RTA_GATEWAY: gateway = true; break;
      case RTA_MULTIPATH: multipath = a; break;
      default: break;
    }
  }
  if (table != RT_TABLE_MAIN) return;
  if (gateway && oif) out.push_back({oif, metric});
  if (!multipath) return;
  // A multipath default route: every next hop with a gateway counts.
  int mlen = static_cast<int>(RTA_PAYLOAD(multipath));
  auto* nh = static_cast<const rtnexthop*>(RTA_DATA(multipath));
  while (mlen >= static_cast<int>(sizeof(rtnexthop)) && nh->rtnh_len >= sizeof(rtnexthop) && nh->rtnh_len <= mlen) {
    bool nhGateway = false;
    int alen = nh->rtnh_len - static_cast<int>(RTNH_LENGTH(0));
    for (auto* a = RTNH_DATA(nh); RTA_OK(a, alen); a = RTA_NEXT(a, alen)) {
      if (a->rta_type == RTA_GATEWAY) nhGateway = true;
    }
    if (nhGateway && nh->rtnh_ifindex > 0) out.push_back({static_cast<uint32_t>(nh->rtnh_ifindex), metric});
    mlen -= RTNH_ALIGN(nh->rtnh_len);
    nh = RTNH_NEXT(nh);
  }
}

bool dumpDefaultRoutes(std::vector<DefaultRoute>& out) {
  int s = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (s < 0) return false;
  struct {
    nlmsghdr h;
    rtmsg r;
  } req{};
  req.h.nlmsg_len = NLMSG_LENGTH(sizeof(rtmsg));
  req.h.nlmsg_type = RTM_GETROUTE;
  req.h.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  req.h.nlmsg_seq = 1;
  req.r.rtm_family = AF_INET;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (sendto(s, &req, req.h.nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) {
    close(s);
    return false;
  }
  std::vector<char> buf(32768);
  bool done = false, ok = true;
  while (!done) {
    ssize_t n = recv(s, buf.data(), buf.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = false;
      break;
    }
    int len = static_cast<int>(n);
    for (auto* h = reinterpret_cast<nlmsghdr*>(buf.data()); NLMSG_OK(h, len); h = NLMSG_NEXT(h, len)) {
      if (h->nlmsg_type == NLMSG_DONE) {
        done = true;
        break;
      }
      if (h->nlmsg_type == NLMSG_ERROR) {
        ok = false;
        done = true;
        break;
      }
      if (h->nlmsg_type == RTM_NEWROUTE) parseRoute(h, out);
    }
  }
  close(s);
  return ok;
}

}  // namespace

uint32_t defaultEgressIfIndex() {
  std::vector<DefaultRoute> routes;
  if (!dumpDefaultRoutes(routes)) return 0;
  uint32_t best = 0, bestMetric = UINT32_MAX;
  bool found = false;
  for (auto& r : routes) {
    if (found && r.metric >= bestMetric) continue;  // the earlier route wins a tie
    if (!usableEgress(r.ifIndex)) continue;
    best = r.ifIndex;
    bestMetric = r.metric;
    found = true;
  }
  return best;
}

}  // namespace quor
