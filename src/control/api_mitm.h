// The control API's MITM answers: the CA download, the HTTPS diagnostics
// document and the recorded MITM requests.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "control/control_facade.h"
#include "control/api_server.h"

namespace quor::control {

// The authority of a request URL without user information; "" without "://".
std::string mitmUrlHost(std::string_view url);
// The recorded requests (after id 0, at most 200), only those of `connId` when given.
ApiJson apiMitmRequestsJson(const ControlFacade& facade, std::optional<uint64_t> connId);
// GET /mitm/ca.crt.
Response apiMitmCaResponse(const ControlFacade& facade);
// GET /diagnostics/https; {"available": false} without MITM handlers.
ApiJson apiHttpsDiagnosticsJson(const ControlFacade& facade);

}  // namespace quor::control
