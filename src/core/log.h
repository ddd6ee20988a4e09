// The process-wide logger. Every log site goes through logError/logWarn/
// logInfo/logDebug, which honour the calling thread's ConfigDiagnostics:
// while one is open, errors and warnings are collected and info/debug dropped.
#pragma once

#include <spdlog/spdlog.h>

#include <functional>
#include <string>
#include <type_traits>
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

// Text arguments longer than this many characters are cut, "…" marking the
// cut: a name or value from a profile, a client or a server may be megabytes
// long, and a log line quotes only its start. Generous, so that a message
// composed of many parts (a bounded list of keys) stays whole; a site that
// quotes one outside name cuts it shorter itself (printableName).
inline constexpr size_t kMaxLogArgChars = 4096;

struct ClippedText {
  std::string_view text;
};

template <typename T>
decltype(auto) clipArg(const T& a) {
  using D = std::decay_t<T>;
  if constexpr (std::is_same_v<D, std::string> || std::is_same_v<D, std::string_view>) {
    return ClippedText{std::string_view(a)};
  } else if constexpr (std::is_array_v<T> && (std::is_same_v<D, const char*> || std::is_same_v<D, char*>)) {
    return ClippedText{std::string_view(a)};
  } else if constexpr (std::is_same_v<D, const char*> || std::is_same_v<D, char*>) {
    return ClippedText{a ? std::string_view(a) : std::string_view("(null)")};
  } else {
    return (a);
  }
}

template <typename... Args>
void formatClipped(fmt::memory_buffer& buf, fmt::format_string<Args...> f, const Args&... args) {
  fmt::vformat_to(std::back_inserter(buf), fmt::string_view(f), fmt::make_format_args(clipArg(args)...));
}

template <typename... Args>
std::string formatClipped(fmt::format_string<Args...> f, const Args&... args) {
  fmt::memory_buffer buf;
  formatClipped<Args...>(buf, f, args...);
  return std::string(buf.data(), buf.size());
}

// Every line is made printable: names, addresses and messages from clients
// and servers reach log lines, and a CR, LF or ESC in them must not forge a
// line or drive a terminal.
template <typename... Args>
void logLine(spdlog::level::level_enum level, fmt::format_string<Args...> f, const Args&... args) {
  auto* logger = spdlog::default_logger_raw();
  if (!logger->should_log(level)) return;
  fmt::memory_buffer buf;
  formatClipped<Args...>(buf, f, args...);
  std::string_view text(buf.data(), buf.size());
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  if (isPrintableText(text)) logger->log(level, spdlog::string_view_t(text.data(), text.size()));
  else logger->log(level, printableText(text));
}
}  // namespace detail

}  // namespace quor

template <>
struct fmt::formatter<quor::detail::ClippedText> : fmt::formatter<std::string_view> {
  template <typename Context>
  auto format(const quor::detail::ClippedText& t, Context& ctx) const {
    // Bytes bound characters from above: most texts need no count.
    if (t.text.size() <= quor::detail::kMaxLogArgChars) return fmt::formatter<std::string_view>::format(t.text, ctx);
    std::string cut = quor::printableName(t.text, quor::detail::kMaxLogArgChars);
    return fmt::formatter<std::string_view>::format(cut, ctx);
  }
};

namespace quor {

template <typename... Args>
void logError(fmt::format_string<Args...> f, Args&&... args) {
  if (auto* d = ConfigDiagnostics::current()) {
    d->add(LogLevel::Error, printableText(detail::formatClipped<Args...>(f, args...)));
    return;
  }
  detail::logLine<Args...>(spdlog::level::err, f, args...);
}

template <typename... Args>
void logWarn(fmt::format_string<Args...> f, Args&&... args) {
  if (auto* d = ConfigDiagnostics::current()) {
    d->add(LogLevel::Warn, printableText(detail::formatClipped<Args...>(f, args...)));
    return;
  }
  detail::logLine<Args...>(spdlog::level::warn, f, args...);
}

template <typename... Args>
void logInfo(fmt::format_string<Args...> f, Args&&... args) {
  if (ConfigDiagnostics::current()) return;
  detail::logLine<Args...>(spdlog::level::info, f, args...);
}

template <typename... Args>
void logDebug(fmt::format_string<Args...> f, Args&&... args) {
  if (ConfigDiagnostics::current()) return;
  detail::logLine<Args...>(spdlog::level::debug, f, args...);
}

}  // namespace quor
