// Profile text or file to Config: comments, section heads and dispatch of
// each line to its section parser. Module merging builds loadProfile on this.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "config/config.h"
#include "core/result.h"

namespace quor {

// The largest profile read from disk, as large as a module or a
// subscription may be. (The control API's editor shows and takes smaller
// ones: it holds the whole text in one message.)
constexpr uint64_t kMaxProfileBytes = 8u * 1024 * 1024;

// Never fails: unusable lines are skipped, silently or with a warning.
// `file` names the profile in the locations of the recorded lines.
Result<Config> parseProfile(std::string_view text, std::string_view file = {});
// Error::Config when the file cannot be read, is not a regular file or is
// larger than kMaxProfileBytes.
Result<Config> readProfileFile(const std::string& path);

// One [Proxy Override] line (comment removed, trimmed).
void parseProxyOverrideLine(std::string_view line, Config& config);

}  // namespace quor
