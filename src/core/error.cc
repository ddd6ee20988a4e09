#include "core/error.h"

namespace quor {

std::string_view errorName(Error e) {
  switch (static_cast<int32_t>(e)) {
    case 0: return "Ok";
    case 1: return "Again";
    case 2: return "Eof";
    case 3: return "Closed";
    case 4: return "Proto";
    case 5: return "Mem";
    case 6: return "Io";
    case 7: return "Timeout";
    case 8: return "Config";
    case 9: return "Route";
    case 10: return "Rejected";
    case 11: return "Response body too large";
    case 12: return "Refused";
    default: return "Unknown";
  }
}

}  // namespace quor
