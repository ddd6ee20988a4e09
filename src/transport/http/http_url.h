// Splitting an http:// or https:// URL (user information already removed)
// into what a request needs.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace quor {

struct HttpUrl {
  std::string scheme;  // "http" or "https"
  std::string host;    // an IPv6 literal without its brackets
  bool ipv6Literal = false;
  uint16_t port = 0;   // the scheme's default when the URL names none
  std::string path;    // from the first '/', query and fragment included; "/" when empty

  // "host[:port]" as the Host header writes it: brackets around an IPv6
  // literal, no port when it is the scheme's default.
  std::string hostPort() const;
};

// False for another scheme, an empty host, or a port that is not 1..65535.
bool splitHttpUrl(std::string_view url, HttpUrl& out);

}  // namespace quor
