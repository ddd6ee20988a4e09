// Runs HttpClient exchanges to completion on a real loop for the tests.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "core/event_loop.h"
#include "core/system_resolver.h"
#include "core/tcp_dialer.h"
#include "support/live_net.h"
#include "transport/http/http_client.h"

namespace quor::testing {

struct Fetched {
  std::optional<Result<HttpClient::Response>> result;
  std::string body;
  bool done() const { return result.has_value(); }
  bool ok() const { return result && result->hasValue(); }
  Error error() const { return result ? result->error() : Error::Io; }
  const HttpClient::Response& response() const { return result->value(); }
};

class ClientHarness {
 public:
  std::unique_ptr<EventLoop> loop = createEventLoop();
  SystemResolver resolver;
  TcpDialer dialer{*loop, resolver};
  std::unique_ptr<HttpClient> client = std::make_unique<HttpClient>(*loop);

  ~ClientHarness() { client.reset(); }

  // Starts an exchange whose outcome lands in `into`.
  void start(std::shared_ptr<Fetched> into, const std::string& url, HttpClient::Options options = {},
             const std::string& method = "GET", const std::string& body = "", Dialer* through = nullptr,
             const std::string& contentType = "") {
    auto bytes = std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(body.data()), body.size());
    client->request(
        through ? *through : dialer, method, url, contentType, bytes,
        [into](std::span<const uint8_t> piece) { into->body.append(reinterpret_cast<const char*>(piece.data()), piece.size()); },
        [into](Result<HttpClient::Response> r) { into->result.emplace(std::move(r)); }, std::move(options));
  }

  Fetched fetch(const std::string& url, HttpClient::Options options = {}, const std::string& method = "GET",
                const std::string& body = "", Dialer* through = nullptr, const std::string& contentType = "") {
    auto f = std::make_shared<Fetched>();
    start(f, url, std::move(options), method, body, through, contentType);
    runUntil(*loop, [&] { return f->done(); }, 20000);
    return *f;
  }
};

}  // namespace quor::testing
