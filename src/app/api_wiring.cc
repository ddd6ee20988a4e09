#include "app/api_wiring.h"

#include <cstdlib>
#include <filesystem>

#include "control/control_facade.h"
#include "config/config.h"
#include "core/ascii.h"
#include "core/error.h"
#include "core/log.h"
#include "script/services.h"

namespace quor::app {

namespace {

constexpr uint32_t kModuleFetchTimeoutMs = 60000;
constexpr uint64_t kModuleFetchLimit = 8388608;

// Module downloads use the script services' client: https with the trust
// store, redirects, and the route the rules pick for them.
control::ApiServer::ModuleFetcher moduleFetcher(script::Services& services) {
  return [&services](const std::string& url, std::function<void(std::string, std::string, std::string)> done) {
    script::HttpCall call;
    call.url = url;
    call.timeoutMs = kModuleFetchTimeoutMs;
    call.maxResponseBytes = kModuleFetchLimit;
    services.http(std::move(call), [done = std::move(done)](bool ok, script::HttpReply reply, std::string error) {
      if (!ok) {
        // The services word the limit for scripts; the API names the error.
        if (error == "response body too large") error = errorName(Error::BodyTooLarge);
        return done({}, {}, std::move(error));
      }
      if (reply.status < 200 || reply.status > 299) return done({}, {}, "HTTP " + std::to_string(reply.status));
      std::string disposition;
      for (const auto& [name, value] : reply.headers) {
        if (equalsIgnoreCase(name, "content-disposition")) {
          disposition = value;
          break;
        }
      }
      done(std::move(reply.body), std::move(disposition), {});
    });
  };
}

}  // namespace

bool startControlApi(EventLoop& loop, control::ControlFacade& facade, script::Services& downloads,
                     const Config& config, const std::string& profilePath, std::unique_ptr<control::ApiServer>& api) {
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
  api->setModuleFetcher(moduleFetcher(downloads));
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
