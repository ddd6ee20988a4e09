// The contract between a decrypting session and whoever decides its
// requests (the dispatcher): the callbacks a session calls at fixed points of
// each exchange and the records they exchange. Every hook and completion
// runs on the event-loop thread, except a BodyTransform, which runs on the
// body-job worker and must touch nothing the loop owns.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/endpoint.h"
#include "core/result.h"
#include "core/stream.h"
#include "transport/http/h1_message.h"

namespace quor::mitm {

// Bytes kept per side when a decision asks for capture.
constexpr uint64_t kCapturedBodyLimit = 10485760;

struct Request {
  h1::Request* head = nullptr;  // valid during the call; changes stay in effect
  std::string url;
  std::string host;
};

// Changes the body in place; answers the number of replacements (0: none),
// or no value after writing the reason into `error`.
using BodyTransform = std::function<std::optional<uint64_t>(std::string& body, std::string& error)>;

struct BodyEdit {
  enum Kind : int32_t { Keep = 0, Modify = 1, LocalReply = 2, Close = 3 };
  int32_t kind = Keep;  // the response side takes LocalReply as Keep
  int32_t status = 0;   // local reply: 0 means 200; response modify: 0 keeps it
  std::optional<h1::HeaderList> headers;
  std::string target;  // request modify: same rule as Decision::target
  std::optional<std::string> body;
  std::string note;
};

// Called with the whole body; must call the completion exactly once, at once
// or later on the loop thread.
using BodyHook = std::function<void(std::string body, bool hasBody, std::function<void(BodyEdit)> done)>;

struct BodyScript {
  std::string name;
  uint64_t maxBytes = 0;  // largest body the script accepts
  BodyHook hook;          // empty: no script

  explicit operator bool() const { return static_cast<bool>(hook); }
};

struct Decision {
  enum Kind : int32_t { Forward = 0, LocalReply = 1, Close = 2 };
  int32_t kind = Forward;
  std::string outbound;  // given to dial; compared with a kept connection's
  int32_t status = 0;
  std::string reason;  // empty: the standard phrase
  h1::HeaderList headers;
  std::string body;
  std::string note;
  std::optional<h1::HeaderList> requestHeaders;  // framing headers stay as received
  std::string target;                            // used only when isValidTarget
  BodyTransform requestRewrite;
  BodyTransform responseRewrite;
  BodyScript requestScript;  // wins over requestRewrite
  bool capture = false;      // keep both bodies for onRequestLog
};

struct ResponseView {
  const std::string& url;
  const h1::Request& request;
  const h1::Response& response;
};

struct ResponseEdit {
  enum Kind : int32_t { Keep = 0, Modify = 1, Close = 2 };
  int32_t kind = Keep;
  int32_t status = 0;  // refused with a note when it would change the framing
  std::optional<h1::HeaderList> headers;  // framing and Connection stay as received
  std::string note;
  BodyScript script;  // wins over the decision's responseRewrite
};

struct CapturedBodies {
  std::string request;
  bool requestTruncated = false;
  std::string response;
  bool responseTruncated = false;
};

struct RequestLog {
  std::string method;
  std::string url;
  std::string outbound;  // empty for a synthesized reply
  std::string note;
  int32_t status = 0;  // 0 when nothing was sent
  bool synthesized = false;
  uint64_t startedMs = 0;   // wall clock, ms since 1970
  uint64_t durationMs = 0;  // monotonic
  h1::HeaderList requestHeaders;
  h1::HeaderList responseHeaders;
  uint64_t requestBodyBytes = 0;
  uint64_t responseBodyBytes = 0;
  std::shared_ptr<CapturedBodies> bodies;
};

struct Hooks {
  // Empty: every request is forwarded with a default decision.
  std::function<void(Request& request, std::function<void(Decision)> done)> onRequest;
  // Empty: a request that needs a connection fails with "no dialer".
  std::function<void(const std::string& outbound, const Endpoint& target, std::function<void(Result<StreamPtr>)> done)>
      dial;
  // For each final response head, before onResponse; may change the headers.
  std::function<void(const std::string& url, h1::HeaderList& headers)> onResponseHeaders;
  // False: the hook does not take part and never calls the completion.
  std::function<bool(const ResponseView& view, std::function<void(ResponseEdit)> done)> onResponse;
  std::function<void(const RequestLog& log)> onRequestLog;
  std::function<void(uint64_t toUpstream, uint64_t toClient)> onTraffic;
  // The alert of a failed client handshake, -1 when none is known.
  std::function<void(int32_t alert)> onClientTlsFailure;
  // Called by the engine once the session is gone.
  std::function<void()> onFinished;
};

// A replacement request target: origin form, no control byte or space.
bool isValidTarget(std::string_view target);

// Removes `names` from `list`, then appends every received header of those
// names, name and value unchanged.
void keepHeaders(h1::HeaderList& list, const h1::HeaderList& received, std::initializer_list<std::string_view> names);

// Request headers replaced by a hook: Content-Length and Transfer-Encoding
// stay as received.
void replaceRequestHeaders(h1::HeaderList& current, h1::HeaderList replacement);

// Response headers replaced by a hook: Content-Length, Transfer-Encoding and
// Connection stay as received.
void replaceResponseHeaders(h1::HeaderList& current, h1::HeaderList replacement);

}  // namespace quor::mitm
