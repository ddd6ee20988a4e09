// [Script] rules on decrypted exchanges: what the dispatcher's MITM hooks
// call to run http-request and http-response scripts and to turn their
// outcomes into the session's edits. Loop thread only.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "mitm/hooks.h"
#include "script/runner.h"
#include "script/script_rules.h"

namespace quor::script {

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

h1::HeaderList toHeaderList(const HeaderPairs& pairs);
HeaderPairs toHeaderPairs(const h1::HeaderList& list);

// "/path?query" of `newUrl` when it has the same scheme, host and port as
// `oldUrl` (case-insensitive); none otherwise.
std::optional<std::string> sameOriginPath(std::string_view oldUrl, std::string_view newUrl);

// True when the script may see `body`: no body at all, binary-body-mode, or
// well-formed UTF-8.
bool scriptAcceptsBody(const Rule& rule, std::string_view body, bool hasBody);

// Runs a request script that does not need the body.
void runRequestScript(Runner& runner, std::shared_ptr<const Rules> rules, const Rule& rule, HttpInput input,
                      std::function<void(RequestScriptResult)> done);

// The response hook: false (done never called) when no http-response
// script matches the URL.
bool runResponseScript(Runner& runner, std::shared_ptr<const Rules> rules, const mitm::ResponseView& view,
                       std::function<void(mitm::ResponseEdit)> done);

// A body script for a rule with requires-body; the session calls it with
// the whole body.
mitm::BodyScript requestBodyScript(Runner& runner, std::shared_ptr<const Rules> rules, const Rule& rule,
                                   HttpInput input);
mitm::BodyScript responseBodyScript(Runner& runner, std::shared_ptr<const Rules> rules, const Rule& rule,
                                    HttpInput input);

// The input of a request script from the session's request.
HttpInput requestInput(const mitm::Request& request);

}  // namespace quor::script
