#include "config/load_profile.h"

#include <filesystem>
#include <set>

#include "config/module_merge.h"
#include "config/module_store.h"
#include "config/profile_loader.h"
#include "core/file_util.h"

namespace quor {

void loadProfile(ModuleProfile& out, const std::string& path, std::optional<std::string_view> text,
                 std::optional<std::vector<std::string>> modules) {
  out = ModuleProfile();
  std::string read;
  if (!text) {
    // Refused by its size before a byte is read: a huge or sparse file would
    // otherwise hold the caller while it is read and parsed.
    FileRead got = readRegularFile(path, read, kMaxProfileBytes);
    if (got == FileRead::NotRegular || got == FileRead::TooLarge) {
      out.message = "profile is " + fileReadReason(got, kMaxProfileBytes) + ", not read: " + path;
      return;
    }
    if (got != FileRead::Ok) {
      out.message = "cannot read or parse profile: " + path;
      return;
    }
    text = read;
  }
  Result<Config> parsed = parseProfile(*text, path);
  if (!parsed) {
    out.message = "cannot read or parse profile: " + path;
    return;
  }
  static_cast<Config&>(out) = parsed.take();

  if (modules) {
    out.enabledModules = std::move(*modules);
  } else {
    out.message = readModuleList(path, out.enabledModules);
  }
  if (!out.message.empty() || out.enabledModules.empty()) return;

  std::vector<std::string> files;
  out.message = listModuleFiles(path, files);
  std::set<std::string, std::less<>> seen;
  for (const auto& name : out.enabledModules) {
    if (!out.message.empty()) return;
    if (!isValidModuleName(name) || !seen.insert(name).second) {
      out.message = "invalid or duplicate module filename: " + name;
      return;
    }
    std::string full = (std::filesystem::path(modulesDirOf(path)) / name).string();
    std::string bytes;
    bool listed = false;
    for (const auto& f : files) {
      if (std::filesystem::path(f).filename().string() == name) {
        listed = true;
        break;
      }
    }
    FileRead got = listed ? readRegularFile(full, bytes, kMaxModuleBytes) : FileRead::Unreadable;
    if (got == FileRead::TooLarge) {
      out.message = "enabled module is " + fileReadReason(got, kMaxModuleBytes) + ", not read: " + full;
      return;
    }
    if (got != FileRead::Ok) {
      out.message = "cannot read enabled module: " + full;
      return;
    }
    out.message = applyModule(out, full, bytes);
  }
  if (out.message.empty()) out.computeFinalValues();
}

}  // namespace quor
