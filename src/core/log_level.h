// Log levels as the profile, the control plane and the logger name them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace quor {

enum class LogLevel : int32_t { Error = 0, Warn = 1, Info = 2, Debug = 3, Off = 4 };

std::string logLevelName(LogLevel level);
LogLevel parseLogLevel(std::string_view text);

}  // namespace quor
