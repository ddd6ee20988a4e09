#include "app/api_wiring.h"

#include <cstdlib>
#include <filesystem>

#include "app/control_facade.h"
#include "config/config.h"
#include "core/log.h"

namespace quor::app {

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
  if (!config.general.externalUi.empty()) {
    std::filesystem::path ui(config.general.externalUi);
    if (ui.is_relative()) ui = std::filesystem::absolute(profilePath).parent_path() / ui;
    api->setExternalUi(ui.lexically_normal().string());
  }
  return api->start(host, static_cast<uint16_t>(port), config.general.apiSecret) == Error::Ok;
}

}  // namespace quor::app
