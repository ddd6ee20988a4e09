// JSON documents of the control API built from facade records: connection
// entries and snapshots, proxy and group entries, memory and log entries,
// and the name tables for modes and log levels.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "control/control_facade.h"
#include "control/api_server.h"
#include "core/log_level.h"
#include "dispatch/conn_table.h"

namespace quor {
struct Config;
}

namespace quor::control {

std::string inboundTypeName(std::string_view inbound);
ApiJson apiConnectionJson(const ConnTable::Entry& e, const Config* config);
std::string apiConnectionsJson(const ControlFacade& facade);
ApiJson apiProxyJson(const ControlFacade::ProxyInfo& p);
ApiJson apiProviderBaseJson(const std::string& name, const char* type, uint64_t updatedAtMs);
ApiJson apiProxyProviderJson(const ControlFacade::ProxyProviderInfo& p);
ApiJson apiRuleProviderJson(const ControlFacade::RuleProviderInfo& p);
std::string apiMemoryJson();
ApiJson apiLogEntry(LogLevel level, std::string_view line);

std::string apiLogLevelName(LogLevel level);
LogLevel parseApiLogLevel(std::string_view text);
// 0 rule, 1 global, 2 direct; none for any other name.
std::optional<int> parseModeName(std::string_view text);
std::string modeName(int mode);

// Dumps compact UTF-8; invalid bytes are replaced rather than refused.
std::string dumpJson(const ApiJson& doc);

}  // namespace quor::control
