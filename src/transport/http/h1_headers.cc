#include "transport/http/h1_headers.h"

#include <algorithm>

#include "core/ascii.h"

namespace quor::h1 {

const std::string* HeaderList::find(std::string_view name) const {
  for (auto& p : pairs_)
    if (equalsIgnoreCase(p.first, name)) return &p.second;
  return nullptr;
}

size_t HeaderList::count(std::string_view name) const {
  return static_cast<size_t>(
      std::count_if(pairs_.begin(), pairs_.end(), [&](const Pair& p) { return equalsIgnoreCase(p.first, name); }));
}

std::string HeaderList::joined(std::string_view name) const {
  std::string out;
  bool first = true;
  for (auto& p : pairs_) {
    if (!equalsIgnoreCase(p.first, name)) continue;
    if (!first) out += ", ";
    out += p.second;
    first = false;
  }
  return out;
}

bool HeaderList::hasToken(std::string_view name, std::string_view token) const {
  std::string all = joined(name);
  for (auto e : splitList(all))
    if (equalsIgnoreCase(e, token)) return true;
  return false;
}

void HeaderList::set(std::string name, std::string value) {
  auto it = std::find_if(pairs_.begin(), pairs_.end(), [&](const Pair& p) { return equalsIgnoreCase(p.first, name); });
  if (it == pairs_.end()) {
    pairs_.emplace_back(std::move(name), std::move(value));
    return;
  }
  it->second = std::move(value);
  auto tail = std::remove_if(it + 1, pairs_.end(), [&](const Pair& p) { return equalsIgnoreCase(p.first, name); });
  pairs_.erase(tail, pairs_.end());
}

size_t HeaderList::remove(std::string_view name) {
  size_t before = pairs_.size();
  pairs_.erase(std::remove_if(pairs_.begin(), pairs_.end(), [&](const Pair& p) { return equalsIgnoreCase(p.first, name); }),
               pairs_.end());
  return before - pairs_.size();
}

bool isToken(std::string_view text) {
  if (text.empty()) return false;
  for (unsigned char c : text) {
    bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!ok) {
      switch (c) {
        case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+':
        case '-': case '.': case '^': case '_': case '`': case '|': case '~':
          ok = true;
          break;
        default:
          return false;
      }
    }
  }
  return true;
}

std::vector<std::string_view> splitList(std::string_view text) {
  std::vector<std::string_view> out;
  size_t pos = 0;
  while (true) {
    size_t comma = text.find(',', pos);
    std::string_view e = text.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos);
    while (!e.empty() && (e.front() == ' ' || e.front() == '\t')) e.remove_prefix(1);
    while (!e.empty() && (e.back() == ' ' || e.back() == '\t')) e.remove_suffix(1);
    out.push_back(e);
    if (comma == std::string_view::npos) break;
    pos = comma + 1;
  }
  return out;
}

}  // namespace quor::h1
