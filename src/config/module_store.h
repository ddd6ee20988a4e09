// Module files and the enabled-module list of one profile on disk: where they
// live, their metadata lines, listing, safe installation and list writing.
// Every function is synchronous; a returned message is empty on success.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace quor {

// The largest module file read (a download is held to the same size) and
// the largest enabled-module list.
constexpr uint64_t kMaxModuleBytes = 8u * 1024 * 1024;
constexpr uint64_t kMaxModuleListBytes = 131072;

// One installed module file as the listing shows it.
struct ModuleFileInfo {
  std::string file;    // file name
  std::string name;    // "#!name=" value, else the file name without ".modules"
  std::string desc;    // "#!desc=" value
  std::string source;  // web source URL of the first line, empty when none
  std::string sha256;  // hex digest of the stored file; only with a source
};

std::string modulesDirOf(std::string_view profilePath);
std::string moduleListPathOf(std::string_view profilePath);
bool isValidModuleName(std::string_view name);

std::string moduleWebSource(std::string_view bytes);
std::string moduleSha256Hex(std::string_view bytes);

// Byte order of the last path components.
bool moduleFileNameLess(const std::string& a, const std::string& b);

std::string listModuleFiles(std::string_view profilePath, std::vector<std::string>& paths);
std::string readModuleList(std::string_view profilePath, std::vector<std::string>& names);
std::string saveModuleList(std::string_view profilePath, const std::vector<std::string>& names);
std::string listModules(std::string_view profilePath, std::vector<ModuleFileInfo>& infos,
                        std::vector<std::string>& enabled);

// Saves a new module, or replaces a downloaded one when expectedSha256 is the
// digest the caller last listed. afterReplace (may be empty) runs after a
// replacement; a non-empty answer rolls the replacement back.
std::string installModule(std::string_view profilePath, std::string_view name,
                          std::string_view content, std::string_view source,
                          std::string_view expectedSha256,
                          const std::function<std::string()>& afterReplace);

// Checks a downloaded module text before it is offered for saving from
// `source` (its URL, stored with it, so it counts toward the size limit).
std::string previewModule(std::string_view text, std::string_view source = {});

}  // namespace quor
