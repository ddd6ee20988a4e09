// A response the MITM layer answers itself instead of asking the origin,
// made by URL rewrites and map-local entries.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "transport/http/h1_headers.h"

namespace quor::mitm {

struct LocalReply {
  int32_t status = 200;
  h1::HeaderList headers;  // in the order given; framing headers are the session's
  std::string body;
  std::string note;  // the rule that made it, for notes and request records
};

// The smallest transparent 1x1 GIF89a.
std::string_view tinyGif();

}  // namespace quor::mitm
