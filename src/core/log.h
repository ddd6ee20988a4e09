// The process-wide logger. Every log site goes through logError/logWarn/
// logInfo/logDebug, which honour the calling thread's ConfigDiagnostics:
// while one is open, errors and warnings are collected and info/debug dropped.
#pragma once

#include <spdlog/spdlog.h>

#include <functional>
#include <string_view>
#include <utility>

#include "core/config_diagnostics.h"
#include "core/log_level.h"

namespace quor {

using LogTap = std::function<void(LogLevel, std::string_view)>;

void initLogging(LogLevel level);
void setLogLevel(LogLevel level);
bool logEnabled(LogLevel level);
void setLogTap(LogTap listener);
spdlog::logger& defaultLogger();
[[noreturn]] void onTerminate();

template <typename... Args>
void logError(fmt::format_string<Args...> f, Args&&... args) {
  if (auto* d = ConfigDiagnostics::current()) {
    d->add(LogLevel::Error, fmt::format(f, std::forward<Args>(args)...));
    return;
  }
  spdlog::default_logger_raw()->error(f, std::forward<Args>(args)...);
}

template <typename... Args>
void logWarn(fmt::format_string<Args...> f, Args&&... args) {
  if (auto* d = ConfigDiagnostics::current()) {
    d->add(LogLevel::Warn, fmt::format(f, std::forward<Args>(args)...));
    return;
  }
  spdlog::default_logger_raw()->warn(f, std::forward<Args>(args)...);
}

template <typename... Args>
void logInfo(fmt::format_string<Args...> f, Args&&... args) {
  if (ConfigDiagnostics::current()) return;
  spdlog::default_logger_raw()->info(f, std::forward<Args>(args)...);
}

template <typename... Args>
void logDebug(fmt::format_string<Args...> f, Args&&... args) {
  if (ConfigDiagnostics::current()) return;
  spdlog::default_logger_raw()->debug(f, std::forward<Args>(args)...);
}

}  // namespace quor
