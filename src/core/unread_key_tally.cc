#include "core/unread_key_tally.h"

#include "core/log.h"
#include "core/printable_text.h"

namespace quor {

void logUnreadKeys(std::string_view shownSource, const UnreadKeyTally& tally) {
  if (tally.empty()) return;
  std::string keys;
  for (const auto& [key, count] : tally.keys) {
    if (!keys.empty()) keys += ", ";
    keys += "'" + printableName(key, 64) + "'×" + std::to_string(count);
  }
  if (tally.other) keys += ", and " + std::to_string(tally.other) + " of other keys";
  logWarn("[subscription] '{}' entries carry settings no reader takes, ignored (key×entries): {}", shownSource, keys);
}

}  // namespace quor
