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
#include "core/printable_text.h"

namespace quor {

using LogTap = std::function<void(LogLevel, std::string_view)>;

void initLogging(LogLevel level);
void setLogLevel(LogLevel level);
bool logEnabled(LogLevel level);
void setLogTap(LogTap listener);
spdlog::logger& defaultLogger();
[[noreturn]] void onTerminate();

namespace detail {
// Every line is made printable: names, addresses and messages from clients
// and servers reach log lines, and a CR, LF or ESC in them must not forge a
// line or drive a terminal.
template <typename... Args>
void logLine(spdlog::level::level_enum level, fmt::format_string<Args...> f, Args&&... args) {
  auto* logger = spdlog::default_logger_raw();
  if (!logger->should_log(level)) return;
  fmt::memory_buffer buf;
  fmt::format_to(std::back_inserter(buf), f, std::forward<Args>(args)...);
  std::string_view text(buf.data(), buf.size());
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  if (isPrintableText(text)) logger->log(level, spdlog::string_view_t(text.data(), text.size()));
  else logger->log(level, printableText(text));
}
}  // namespace detail

template <typename... Args>
void logError(fmt::format_string<Args...> f, Args&&... args) {
  if (auto* d = ConfigDiagnostics::current()) {
    d->add(LogLevel::Error, printableText(fmt::format(f, std::forward<Args>(args)...)));
    return;
  }
  detail::logLine(spdlog::level::err, f, std::forward<Args>(args)...);
}

template <typename... Args>
void logWarn(fmt::format_string<Args...> f, Args&&... args) {
  if (auto* d = ConfigDiagnostics::current()) {
    d->add(LogLevel::Warn, printableText(fmt::format(f, std::forward<Args>(args)...)));
    return;
  }
  detail::logLine(spdlog::level::warn, f, std::forward<Args>(args)...);
}

template <typename... Args>
void logInfo(fmt::format_string<Args...> f, Args&&... args) {
  if (ConfigDiagnostics::current()) return;
  detail::logLine(spdlog::level::info, f, std::forward<Args>(args)...);
}

template <typename... Args>
void logDebug(fmt::format_string<Args...> f, Args&&... args) {
  if (ConfigDiagnostics::current()) return;
  detail::logLine(spdlog::level::debug, f, std::forward<Args>(args)...);
}

}  // namespace quor
