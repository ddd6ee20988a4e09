#include "outbound/factory/entry_builders.h"

namespace quor {

void EntryBuilders::add(std::string_view type, EntryBuilder build) {
  for (auto& t : types_)
    if (t.type == type) {
      t.build = build;
      return;
    }
  types_.push_back({std::string(type), build});
}

const OutboundType* EntryBuilders::find(std::string_view type) const {
  for (const auto& t : types_)
    if (t.type == type) return &t;
  return nullptr;
}

}  // namespace quor
