// HTTP proxy request parsing for the local listeners: CONNECT and
// absolute-URI requests, Basic proxy authorization and the fixed replies.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/endpoint.h"
#include "core/error.h"

namespace quor {

enum class HttpParseResult : int32_t {
  NeedMore = 0,
  TooLarge = 1,
  Connect = 2,
  Plain = 3,
  Malformed = 4,
  BadTarget = 5,  // a target with bytes that cannot be in a host, or an empty host: answered 400
};

struct ForwardRequest {
  Endpoint target;
  std::vector<uint8_t> head;
  uint64_t headLength = 0;
};

constexpr size_t kHttpHeadLimit = 8192;

HttpParseResult parseConnectRequest(std::span<const uint8_t> buf, Endpoint& target, uint64_t& headLength);
HttpParseResult parseForwardRequest(std::span<const uint8_t> buf, ForwardRequest& out);
bool checkProxyAuthorization(std::span<const uint8_t> head, std::string_view username, std::string_view password,
                             bool* headerPresent);
bool constantTimeEqual(std::span<const uint8_t> a, std::span<const uint8_t> b);
std::string_view connectReplyFor(Error e);
std::string_view proxyAuthRequiredReply();
constexpr std::string_view kHttpBadRequestReply = "HTTP/1.1 400 Bad Request\r\n\r\n";

}  // namespace quor
