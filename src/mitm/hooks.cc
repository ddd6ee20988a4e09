#include "mitm/hooks.h"

#include <initializer_list>
#include <utility>

#include "core/ascii.h"

namespace quor::mitm {

namespace {

bool namedIn(std::string_view name, std::initializer_list<std::string_view> names) {
  for (std::string_view n : names) {
    if (equalsIgnoreCase(name, n)) return true;
  }
  return false;
}

}  // namespace

void keepHeaders(h1::HeaderList& list, const h1::HeaderList& received, std::initializer_list<std::string_view> names) {
  for (std::string_view n : names) list.remove(n);
  for (const auto& [name, value] : received) {
    if (namedIn(name, names)) list.add(name, value);
  }
}

bool isValidTarget(std::string_view target) {
  if (target.empty() || target[0] != '/') return false;
  for (unsigned char c : target) {
    if (c <= 0x20 || c == 0x7F) return false;
  }
  return true;
}

void replaceRequestHeaders(h1::HeaderList& current, h1::HeaderList replacement) {
  keepHeaders(replacement, current, {"Content-Length", "Transfer-Encoding"});
  current = std::move(replacement);
}

void replaceResponseHeaders(h1::HeaderList& current, h1::HeaderList replacement) {
  keepHeaders(replacement, current, {"Content-Length", "Transfer-Encoding", "Connection"});
  current = std::move(replacement);
}

}  // namespace quor::mitm
