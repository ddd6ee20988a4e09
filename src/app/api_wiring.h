// Starts the HTTP control API on `api-listen` when it is set.
#pragma once

#include <memory>
#include <string>

#include "control/api_server.h"

namespace quor {
struct Config;
class EventLoop;
}  // namespace quor

namespace quor::script {
class Services;
}

namespace quor::app {

// False when start-up must end (a bad address, a refused bind or a
// non-loopback address without a secret); `api` stays empty without api-listen.
// Module previews download through `downloads`.
bool startControlApi(EventLoop& loop, control::ControlFacade& facade, script::Services& downloads,
                     const Config& config, const std::string& profilePath, std::unique_ptr<control::ApiServer>& api);

}  // namespace quor::app
