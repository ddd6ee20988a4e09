// What the site-icon service reports about one site.
#pragma once

#include <string>

namespace quor::icons {

struct Icon {
  std::string site;   // registrable domain; empty when the name has none
  std::string state;  // "ready", "pending", "none", "disabled"; empty inside the cache when unknown
  std::string mime;   // only with "ready"
  std::string etag;   // SHA-256 of the image, 64 lower-case hex digits; only with "ready"
  std::string data;   // Base64 image, only when asked for and within the call's budget
  bool more = false;  // image left out for the budget; ask again
};

}  // namespace quor::icons
