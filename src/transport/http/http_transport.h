// Version-independent HTTP: a request description, a connection that carries
// requests (HTTP/1.1 pool, HTTP/2 or HTTP/3 session), and one exchange read
// and written as a Stream. Everything runs on the event-loop thread and never
// blocks: exchanges answer Again and call back when they can go on.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/stream.h"
#include "transport/http/h1_headers.h"

namespace quor {

struct HttpRequest {
  std::string method;     // "GET", "POST", "CONNECT", ...
  std::string scheme;     // ":scheme"
  std::string authority;  // ":authority": host, or host and port
  std::string path;       // ":path", starting with "/"
  std::string protocol;   // ":protocol" of an extended CONNECT ("connect-udp"); empty otherwise
  h1::HeaderList headers;  // sent in this order, names as written (lower-case)
  bool hasBody = false;   // the caller writes a body through the exchange and ends it with shutdownWrite
  std::optional<uint64_t> contentLength;

  bool isPlainConnect() const { return method == "CONNECT" && protocol.empty(); }
  bool isExtendedConnect() const { return method == "CONNECT" && !protocol.empty(); }
};

// One request and its response. Reading yields the response body, writing
// feeds the request body. Readiness comes only through the ready callback:
// readable when body bytes are buffered or the exchange ended, writable when
// the request body buffer has room.
class HttpExchange : public Stream {
 public:
  using ResponseCallback = std::function<void()>;

  // Abandons the request, cancelling it on the wire when still open.
  ~HttpExchange() override = default;

  Socket socket() const override { return kInvalidSocket; }
  bool isVirtual() const override { return true; }

  // The final response head has arrived.
  virtual bool hasResponse() const = 0;
  // 0 before the head.
  virtual int32_t status() const = 0;
  // Response fields in received order, without pseudo-header fields.
  virtual const h1::HeaderList& headers() const = 0;
  // Called once when the final response head arrives.
  virtual void setResponseCallback(ResponseCallback cb) = 0;
  virtual bool isClosed() const = 0;
  // Why it ended; Ok after a clean end.
  virtual Error error() const = 0;
};

using HttpExchangePtr = std::unique_ptr<HttpExchange>;

// One connection (or HTTP/1.1 pool to one endpoint) that carries requests.
// Held in shared ownership.
class HttpTransport {
 public:
  virtual ~HttpTransport() = default;
  // Null when this transport cannot take the request; use another one.
  virtual HttpExchangePtr request(const HttpRequest& req) = 0;
  virtual bool isUsable() const = 0;
  // Takes no new requests (asked to drain, or the peer announced its end).
  virtual bool isDraining() const = 0;
  // Requests carried since creation; never decreases.
  virtual uint64_t activeCount() const = 0;
  // Stops taking requests and winds the connection down.
  virtual void drain() = 0;
};

}  // namespace quor
