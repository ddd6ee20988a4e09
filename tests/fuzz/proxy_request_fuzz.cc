// What a local proxy client sends before the relay starts: the SOCKS5
// greeting, user/password and request messages, the SOCKS5 UDP header, and
// HTTP CONNECT and absolute-URI requests with their authorization check.
// The first byte picks the parser, so one corpus serves all of them.
#include <cstdint>
#include <span>
#include <string>

#include "inbound/http_proxy_request.h"
#include "inbound/socks5_messages.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quor;
  if (size == 0) return 0;
  std::span<const uint8_t> in(data + 1, size - 1);
  switch (data[0] % 4) {
    case 0: {  // one SOCKS5 conversation: greeting, then user/password or the request
      bool userPass = false;
      int g = parseSocks5Greeting(in, &userPass);
      if (g <= 0) break;
      in = in.subspan(size_t(g));
      if (userPass) {
        std::string user, pass;
        int u = parseSocks5UserPass(in, user, pass);
        if (u <= 0) break;
        in = in.subspan(size_t(u));
      }
      Endpoint target;
      size_t len = 0;
      if (parseSocks5Request(in, target, len) != 0 && len > in.size()) __builtin_trap();
      break;
    }
    case 1: {
      Endpoint target;
      size_t header = 0;
      if (parseSocks5UdpHeader(in, target, header) && header > in.size()) __builtin_trap();
      break;
    }
    case 2: {
      Endpoint target;
      uint64_t head = 0;
      if (parseConnectRequest(in, target, head) == HttpParseResult::Connect && head > in.size()) __builtin_trap();
      bool present = false;
      checkProxyAuthorization(in, "user", "pass", &present);
      break;
    }
    default: {
      ForwardRequest req;
      if (parseForwardRequest(in, req) == HttpParseResult::Plain && req.headLength > in.size()) __builtin_trap();
      break;
    }
  }
  return 0;
}
