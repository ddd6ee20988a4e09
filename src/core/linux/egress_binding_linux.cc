#include <net/if.h>
#include <sys/socket.h>

#include <string>

#include "core/egress_binding.h"

namespace quor {

uint32_t egressIfIndex = 0;
std::function<bool(Socket)> socketHook;

bool bindToInterface(Socket s, bool ipv6, uint32_t ifIndex) {
  if (socketHook) return socketHook(s);
  if (ifIndex == 0) return true;
  // Some kernels take any index without a check: a missing interface must fail here.
  char name[IF_NAMESIZE] = {};
  if (!if_indextoname(ifIndex, name)) return false;
  int idx = static_cast<int>(ifIndex);
  if (setsockopt(s, SOL_SOCKET, SO_BINDTOIFINDEX, &idx, sizeof idx) == 0) return true;
  // Kernels before 5.0 only know binding by name.
  return setsockopt(s, SOL_SOCKET, SO_BINDTODEVICE, name, static_cast<socklen_t>(std::char_traits<char>::length(name))) == 0;
}

uint32_t interfaceIndexFromText(std::string_view text) {
  if (text.empty()) return 0;
  bool digits = true;
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') {
      digits = false;
      break;
    }
    v = v * 10 + static_cast<uint64_t>(c - '0');
    if (v > UINT32_MAX) return 0;
  }
  if (digits) return static_cast<uint32_t>(v);
  return if_nametoindex(std::string(text).c_str());
}

bool interfaceIndexExists(uint32_t index) {
  char name[IF_NAMESIZE] = {};
  return index != 0 && if_indextoname(index, name) != nullptr;
}

}  // namespace quor
