// Subscription sources whose body was profile-style [Proxy] lines. Their
// entries' settings are read only by the factory, so what it left unread is
// named when they are built; other formats name theirs while importing.
// Header only: the importer marks, the outbound table asks, neither links
// the other. A reload may read subscriptions on another thread than the one
// that builds the table: guarded.
#pragma once

#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

namespace quor {

struct ProxyLineSources {
  std::mutex mutex;
  // One name per configured source at most: a source is marked when it is read.
  std::set<std::string, std::less<>> names;
};

inline ProxyLineSources& proxyLineSources() {
  static ProxyLineSources sources;
  return sources;
}

inline void markProxyLineSource(const std::string& source, bool proxyLines) {
  auto& all = proxyLineSources();
  std::lock_guard lock(all.mutex);
  auto& s = all.names;
  if (proxyLines) s.insert(source);
  else if (auto it = s.find(source); it != s.end()) s.erase(it);
}

inline bool isProxyLineSource(std::string_view source) {
  auto& all = proxyLineSources();
  std::lock_guard lock(all.mutex);
  return all.names.find(source) != all.names.end();
}

}  // namespace quor
