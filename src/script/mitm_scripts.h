// [Script] rules on decrypted exchanges: what the dispatcher's MITM hooks
// call to run http-request and http-response scripts and to turn their
// outcomes into the session's edits. Loop thread only.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "mitm/exchange_scripts.h"
#include "mitm/hooks.h"
#include "script/runner.h"
#include "script/script_rules.h"

namespace quor::script {

using RequestScriptResult = mitm::RequestScriptResult;

h1::HeaderList toHeaderList(const HeaderPairs& pairs);
HeaderPairs toHeaderPairs(const h1::HeaderList& list);

// "/path?query" of `newUrl` when it has the same scheme, host and port as
// `oldUrl` (case-insensitive); none otherwise.
std::optional<std::string> sameOriginPath(std::string_view oldUrl, std::string_view newUrl);

// True when the script may see `body`: no body at all, binary-body-mode, or
// well-formed UTF-8.
bool scriptAcceptsBody(const Rule& rule, std::string_view body, bool hasBody);

// Runs a request script that does not need the body.
void runRequestScript(std::weak_ptr<Runner> runner, std::shared_ptr<const Rules> rules, const Rule& rule,
                      HttpInput input, std::function<void(RequestScriptResult)> done);

// The response hook: false (done never called) when no http-response
// script matches the URL.
bool runResponseScript(std::weak_ptr<Runner> runner, std::shared_ptr<const Rules> rules, const mitm::ResponseView& view,
                       std::function<void(mitm::ResponseEdit)> done);

// A body script for a rule with requires-body; the session calls it with
// the whole body.
mitm::BodyScript requestBodyScript(std::weak_ptr<Runner> runner, std::shared_ptr<const Rules> rules, const Rule& rule,
                                   HttpInput input);
mitm::BodyScript responseBodyScript(std::weak_ptr<Runner> runner, std::shared_ptr<const Rules> rules, const Rule& rule,
                                    HttpInput input);

// The input of a request script from the session's request.
HttpInput requestInput(const mitm::Request& request);

// The dispatcher's view of one applied rule list. The runner is held weakly:
// at shutdown it goes before the sessions, which then see no scripts.
class MitmScripts final : public mitm::ExchangeScripts {
 public:
  MitmScripts(std::weak_ptr<Runner> runner, std::shared_ptr<const Rules> rules);

  Match requestScript(std::string_view url) const override;
  Match responseScript(std::string_view url) const override;
  bool hasResponseScripts() const override;
  void runRequest(const mitm::Request& request, std::function<void(RequestScriptResult)> done) override;
  mitm::BodyScript requestBodyScript(const mitm::Request& request) override;
  bool runResponse(const mitm::ResponseView& view, std::function<void(mitm::ResponseEdit)> done) override;

 private:
  std::weak_ptr<Runner> runner_;
  std::shared_ptr<const Rules> rules_;
};

// True when the list has an http-request or http-response rule.
bool hasHttpScripts(const Rules& rules);

}  // namespace quor::script
