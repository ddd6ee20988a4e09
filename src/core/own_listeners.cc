#include "core/own_listeners.h"

#include <mutex>
#include <string>
#include <vector>

namespace quor {

namespace {

struct Entry {
  std::string ip;
  uint16_t port;
};

std::mutex gMu;
std::vector<Entry>& entries() {
  static auto* list = new std::vector<Entry>();  // lives until exit
  return *list;
}

bool isWildcard(std::string_view ip) { return ip == "0.0.0.0" || ip == "::"; }

}  // namespace

void addOwnListener(std::string_view ip, uint16_t port) {
  std::lock_guard<std::mutex> g(gMu);
  entries().push_back({std::string(ip), port});
}

void removeOwnListener(std::string_view ip, uint16_t port) {
  std::lock_guard<std::mutex> g(gMu);
  auto& list = entries();
  for (auto it = list.begin(); it != list.end(); ++it) {
    if (it->port == port && it->ip == ip) {
      list.erase(it);
      return;
    }
  }
}

bool isOwnListener(std::string_view ip, uint16_t port, bool addressIsOurs) {
  if (port == 0) return false;
  std::lock_guard<std::mutex> g(gMu);
  for (const auto& e : entries()) {
    if (e.port != port) continue;
    if (e.ip == ip || (addressIsOurs && isWildcard(e.ip))) return true;
  }
  return false;
}

}  // namespace quor
