// InterfaceTable's listing through getifaddrs.
#include <ifaddrs.h>
#include <sys/socket.h>

#include "core/endpoint.h"
#include "core/interface_table.h"

namespace quor {

void InterfaceTable::refresh(uint64_t now) {
  byAddress_.clear();
  refreshedAt_ = now;  // a failed listing still counts as a refresh
  loaded_ = true;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return;
  for (ifaddrs* a = list; a; a = a->ifa_next) {
    if (!a->ifa_addr || !a->ifa_name) continue;
    if (a->ifa_addr->sa_family != AF_INET && a->ifa_addr->sa_family != AF_INET6) continue;
    Endpoint e = Endpoint::fromSockaddr(a->ifa_addr);
    if (e.ip.empty()) continue;
    byAddress_.emplace(e.ip, a->ifa_name);  // the first interface listed keeps an address
  }
  freeifaddrs(list);
}

}  // namespace quor
