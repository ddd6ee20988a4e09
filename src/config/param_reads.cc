#include "config/param_reads.h"

#include <algorithm>

#include "core/printable_text.h"

namespace quor {

namespace {
thread_local ParamReads* tCurrent = nullptr;
}

ParamReads::ParamReads(const Params& params) : params_(&params), previous_(tCurrent) { tCurrent = this; }

ParamReads::~ParamReads() { tCurrent = previous_; }

void ParamReads::note(const Params& params, std::string_view key) {
  for (ParamReads* t = tCurrent; t; t = t->previous_) {
    if (t->params_ == &params && params.count(std::string(key))) t->read_.emplace(key);
  }
}

std::vector<std::string> ParamReads::unread() const {
  std::vector<std::string> out;
  for (const auto& [key, value] : *params_)
    if (!read_.count(key)) out.push_back(key);
  std::sort(out.begin(), out.end());
  return out;
}

std::string quotedKeyList(const std::vector<std::string>& keys) {
  // Keys come from outside: each is cut and made printable, and only the
  // first few are listed, so one line stays one short line.
  constexpr size_t kShownKeys = 16, kKeyChars = 64;
  std::string out;
  size_t shown = 0;
  for (const std::string& k : keys) {
    if (shown == kShownKeys) {
      out += " and " + std::to_string(keys.size() - shown) + " more";
      break;
    }
    if (!out.empty()) out += ", ";
    out += "'" + printableName(k, kKeyChars) + "'";
    ++shown;
  }
  return out;
}

}  // namespace quor
