// The vocabulary of CONNECT requests to an HTTP proxy, shared by the
// HTTP/1.1 and HTTP/2 CONNECT outbounds: the authority text, the proxy
// header list with credentials and extra headers (with random-string
// placeholders), and the meaning of the proxy's status code.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/endpoint.h"
#include "core/error.h"
#include "proxy/credentials.h"
#include "transport/http/h1_headers.h"

namespace quor {

using HeaderPairs = std::vector<std::pair<std::string, std::string>>;

struct HttpProxyOptions {
  Credentials credentials;
  HeaderPairs headers;  // configured extra headers, in order
};

// host:port, or [ipv6]:port.
std::string httpAuthority(const Endpoint& target);
// "Basic " + base64(user:password).
std::string proxyBasicAuth(const Credentials& c);
// Host (HTTP/1.1 only), Proxy-Authorization (with credentials), Proxy-Connection
// (HTTP/1.1 only), then the extra headers: one whose name matches an earlier
// header (ASCII case-insensitive) replaces that header's value in place.
h1::HeaderList buildProxyHeaders(const Endpoint& target, const HttpProxyOptions& options, bool http11);
// Replaces each "<random-string(N)>" or "<random-string(N-M)>" with N to M
// (at most 1024) characters of [A-Za-z0-9-_]; malformed ones stay as written.
std::string expandRandomStrings(std::string_view text);
// "N" or "N-M", 1 to 6 digits each, M >= N.
bool parseLengthRange(std::string_view text, uint32_t& lo, uint32_t& hi);
// Ok for 2xx; otherwise the error and, where there is one, a message.
Error connectStatusError(int32_t status, std::string& message);
// "A: 1; B:2": pairs in order; entries without ':' or with an empty name
// go to rejected, joined with ", ".
HeaderPairs parseHttpHeaderOption(std::string_view text, std::string& rejected);

}  // namespace quor
