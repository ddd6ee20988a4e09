// Subscription sources whose body was profile-style [Proxy] lines. Their
// entries' settings are read only by the factory, so what it left unread is
// named when they are built; other formats name theirs while importing.
// Header only: the importer marks, the outbound table asks, neither links
// the other. Loop thread only.
#pragma once

#include <functional>
#include <set>
#include <string>
#include <string_view>

namespace quor {

// One name per configured source at most: a source is marked when it is read.
inline std::set<std::string, std::less<>>& proxyLineSources() {
  static std::set<std::string, std::less<>> sources;
  return sources;
}

inline void markProxyLineSource(const std::string& source, bool proxyLines) {
  auto& s = proxyLineSources();
  if (proxyLines) s.insert(source);
  else if (auto it = s.find(source); it != s.end()) s.erase(it);
}

inline bool isProxyLineSource(std::string_view source) {
  const auto& s = proxyLineSources();
  return s.find(source) != s.end();
}

}  // namespace quor
