// What scripts reach outside themselves: HTTP requests (through a named
// policy or the rules) and notifications. The completion of `http` runs
// exactly once on the event-loop thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace quor::script {

using HeaderPairs = std::vector<std::pair<std::string, std::string>>;

struct HttpCall {
  std::string method = "GET";
  std::string url;
  HeaderPairs headers;
  std::string body;
  uint32_t timeoutMs = 0;  // 0: 5000
  std::string policy;      // empty: the rules decide
  bool insecure = false;
  bool autoRedirect = true;
  uint64_t maxResponseBytes = 0;  // 0: 32 MiB
  // Set only by a script that names the address itself: requests to this
  // process's own control API are refused otherwise.
  bool allowControlApi = false;
};

struct HttpReply {
  int32_t status = 0;
  HeaderPairs headers;
  std::string body;
};

class Services {
 public:
  using HttpDone = std::function<void(bool ok, HttpReply reply, std::string error)>;
  virtual ~Services() = default;
  virtual void http(HttpCall call, HttpDone done) = 0;
  virtual void notify(const std::string& name, const std::string& title, const std::string& subtitle,
                      const std::string& body, const std::string& url) = 0;
};

}  // namespace quor::script
