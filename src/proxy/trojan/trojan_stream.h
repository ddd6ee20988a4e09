// One Trojan connection: the request header goes ahead of the first payload;
// the server answers with no header, so reading passes straight through.
#pragma once

#include <string_view>

#include "core/endpoint.h"
#include "proxy/prefixed_stream.h"

namespace quor {

class TrojanStream final : public PrefixedStream {
 public:
  static constexpr uint8_t kConnect = 1;
  static constexpr uint8_t kUdp = 3;

  TrojanStream(StreamPtr inner, std::string_view token, const Endpoint& target, uint8_t command);
};

}  // namespace quor
