#include "core/system_resolver.h"

#include <netdb.h>
#include <sys/socket.h>

#include <string>

namespace quor {

void SystemResolver::resolve(std::string_view host, uint16_t port, Completion done) {
  std::string name(host);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  if (getaddrinfo(name.c_str(), nullptr, &hints, &list) != 0) {
    done(Error::Io);
    return;
  }
  std::vector<Endpoint> out;
  for (addrinfo* a = list; a; a = a->ai_next) {
    if (!a->ai_addr || (a->ai_family != AF_INET && a->ai_family != AF_INET6)) continue;
    Endpoint e = Endpoint::fromSockaddr(a->ai_addr);
    if (e.ip.empty()) continue;
    e.port = port;
    e.host = name;
    out.push_back(std::move(e));
  }
  freeaddrinfo(list);
  if (out.empty()) {
    done(Error::Io);
    return;
  }
  done(std::move(out));
}

}  // namespace quor
