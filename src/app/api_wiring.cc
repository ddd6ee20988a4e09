#include "app/api_wiring.h"

#include <cstdlib>
#include <filesystem>

#include "app/control_facade.h"
#include "config/config.h"
#include "core/log.h"
#include "outbound/dialer_adapters.h"
#include "outbound/outbound.h"
#include "transport/http/http_client.h"

namespace quor::app {

namespace {

constexpr uint32_t kModuleFetchTimeoutMs = 60000;
constexpr uint64_t kModuleFetchLimit = 8388608;

// Module downloads go out directly, over plain HTTP: the HTTP client has no
// TLS layer, so an https:// URL fails with a clear error instead.
control::ApiServer::ModuleFetcher moduleFetcher(ControlFacade& facade) {
  return [&facade](const std::string& url, std::function<void(std::string, std::string, std::string)> done) {
    Outbound* direct = nullptr;
    for (Outbound* o : facade.outbounds)
      if (o && o->name() == "DIRECT") direct = o;
    HttpClient* http = facade.ensureHttpClient();
    if (!direct || !http) return done({}, {}, "no direct route");
    if (url.rfind("http://", 0) != 0) return done({}, {}, "https downloads are not supported in this build");
    auto dialer = std::make_shared<OutboundDialer>(direct);
    auto body = std::make_shared<std::string>();
    HttpClient::Options opt;
    opt.timeoutMs = kModuleFetchTimeoutMs;
    opt.maxBodyBytes = kModuleFetchLimit;
    opt.captureHeaders = {"content-disposition"};
    http->get(
        *dialer, url,
        [body](std::span<const uint8_t> chunk) { body->append(reinterpret_cast<const char*>(chunk.data()), chunk.size()); },
        [dialer, body, done](Result<HttpClient::Response> r) {
          if (!r.hasValue()) return done({}, {}, std::string(errorName(r.error())));
          const auto& resp = r.value();
          if (resp.status < 200 || resp.status > 299) return done({}, {}, "HTTP " + std::to_string(resp.status));
          auto it = resp.headers.find("content-disposition");
          done(std::move(*body), it == resp.headers.end() ? std::string() : it->second, {});
        },
        opt);
  };
}

}  // namespace

bool startControlApi(EventLoop& loop, ControlFacade& facade, const Config& config, const std::string& profilePath,
                     std::unique_ptr<control::ApiServer>& api) {
  const std::string& listen = config.general.apiListen;
  if (listen.empty()) return true;
  size_t colon = listen.rfind(':');
  std::string host = colon == std::string::npos ? std::string() : listen.substr(0, colon);
  std::string portText = colon == std::string::npos ? std::string() : listen.substr(colon + 1);
  if (host.size() > 1 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  char* end = nullptr;
  long port = portText.empty() ? -1 : std::strtol(portText.c_str(), &end, 10);
  if (host.empty() || port < 0 || port > 65535 || (end && *end)) {
    logError("api-listen address format error: {}", listen);
    return false;
  }
  api = std::make_unique<control::ApiServer>(loop, facade);
  api->setModuleFetcher(moduleFetcher(facade));
  if (!config.general.externalUi.empty()) {
    std::filesystem::path ui(config.general.externalUi);
    if (ui.is_relative()) ui = std::filesystem::absolute(profilePath).parent_path() / ui;
    std::error_code ec;
    std::filesystem::path canonical = std::filesystem::canonical(ui, ec);
    api->setExternalUi(ec ? ui.lexically_normal().string() : canonical.string());
  }
  return api->start(host, static_cast<uint16_t>(port), config.general.apiSecret) == Error::Ok;
}

}  // namespace quor::app
