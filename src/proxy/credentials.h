// The user name and password of an HTTP or SOCKS5 proxy.
#pragma once

#include <string>

namespace quor {

struct Credentials {
  std::string username;
  std::string password;

  bool empty() const { return username.empty() && password.empty(); }
  bool present() const { return !empty(); }
  // RFC 1929 carries each in one length byte.
  bool fitsRfc1929() const { return username.size() < 256 && password.size() < 256; }
};

}  // namespace quor
