#include "dispatch/process_lookup.h"

#include <cstring>
#include <vector>

#include "core/ip_addr.h"
#include "dispatch/process_socket_table.h"

namespace quor {

std::string imageNameOf(std::string_view path) {
  size_t p = path.find_last_of("/\\");
  return std::string(p == std::string_view::npos ? path : path.substr(p + 1));
}

namespace {

std::optional<ProcessInfo> processOf(uint64_t owner) {
  uint32_t pid = pidOfSocketOwner(owner);
  if (pid == 0) return std::nullopt;
  ProcessInfo info;
  info.pid = pid;
  info.path = imagePathOf(pid);
  info.name = imageNameOf(info.path);
  return info;
}

}  // namespace

std::optional<ProcessInfo> lookupProcess(const Endpoint& local, const Endpoint& remote, bool udp) {
  uint8_t la[16], ra[16];
  bool lv6 = false, rv6 = false;
  if (!parseIp(local.ip, la, lv6)) return std::nullopt;
  if (!udp) {
    if (!parseIp(remote.ip, ra, rv6) || lv6 != rv6) return std::nullopt;
  }
  if (!udp) {
    SocketRow row;
    if (!findTcpSocket(la, local.port, ra, remote.port, lv6, row)) return std::nullopt;
    return processOf(row.owner);
  }
  std::vector<SocketRow> rows;
  if (!readSocketTable(udp, lv6, rows)) return std::nullopt;
  static const uint8_t kZero[16] = {};
  const SocketRow* hit = nullptr;
  for (const auto& r : rows) {
    if (r.localPort != local.port) continue;
    if (udp) {
      if (std::memcmp(r.local, la, 16) == 0 || std::memcmp(r.local, kZero, 16) == 0) {
        hit = &r;
        break;
      }
    } else if (std::memcmp(r.local, la, 16) == 0 && std::memcmp(r.remote, ra, 16) == 0 &&
               r.remotePort == remote.port) {
      hit = &r;
      break;
    }
  }
  if (!hit) return std::nullopt;
  return processOf(hit->owner);
}

}  // namespace quor
