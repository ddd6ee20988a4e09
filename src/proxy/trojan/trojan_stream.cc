#include "proxy/trojan/trojan_stream.h"

#include "proxy/trojan/trojan_codec.h"

namespace quor {

namespace {

std::vector<uint8_t> request(std::string_view token, const Endpoint& target, uint8_t command) {
  std::vector<uint8_t> h;
  writeTrojanRequest(token, command, target, h);
  return h;
}

}  // namespace

TrojanStream::TrojanStream(StreamPtr inner, std::string_view token, const Endpoint& target, uint8_t command)
    : PrefixedStream(std::move(inner), request(token, target, command)) {}

}  // namespace quor
