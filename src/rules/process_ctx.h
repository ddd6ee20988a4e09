// What routing knows about a connection besides its target.
#pragma once

#include <cstdint>
#include <string_view>

namespace quor {

struct ProcessCtx {
  bool processKnown = false;     // the owning process was looked up
  std::string_view processName;  // image name; may be empty
  std::string_view processPath;  // full image path; may be empty
  std::string_view sourceIp;     // client source address text; may be empty
  uint32_t processId = 0;
  bool hasHttp = false;  // url and userAgent are valid (inside a decrypting session)
  std::string_view url;
  std::string_view userAgent;
};

}  // namespace quor
