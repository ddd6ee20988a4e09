// Scripts that run on decrypted exchanges, as the dispatcher's hooks ask for
// them. The shell fills it from the applied script rules; the dispatcher
// never sees the script engine itself. Loop thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "mitm/hooks.h"

namespace quor::mitm {

// What a request script decided for a request that goes on to routing.
struct RequestScriptResult {
  enum Kind : int32_t { Route = 0, LocalReply = 1, Abort = 2 };
  int32_t kind = Route;
  int32_t status = 200;  // local reply
  h1::HeaderList headers;
  std::string body;
  std::optional<h1::HeaderList> requestHeaders;  // replacement request headers
  std::string url;                               // the URL after the script (unchanged when not given)
  std::string path;                              // replacement origin-form target; empty: unchanged
  std::string note;
};

class ExchangeScripts {
 public:
  struct Match {
    bool found = false;
    bool requiresBody = false;
    std::string name;
  };

  virtual ~ExchangeScripts() = default;

  virtual Match requestScript(std::string_view url) const = 0;
  virtual Match responseScript(std::string_view url) const = 0;
  virtual bool hasResponseScripts() const = 0;

  // Runs the request script of the URL (one without requires-body) on the
  // head; `done` is called exactly once on the loop.
  virtual void runRequest(const Request& request, std::function<void(RequestScriptResult)> done) = 0;
  // The body script of the request's requires-body rule.
  virtual BodyScript requestBodyScript(const Request& request) = 0;
  // As Hooks::onResponse.
  virtual bool runResponse(const ResponseView& view, std::function<void(ResponseEdit)> done) = 0;
};

}  // namespace quor::mitm
