#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "core/data_dir.h"
#include "core/file_util.h"

namespace quor {

namespace fs = std::filesystem;

namespace {

// A folder only we can use: created 0700, owned by us, not a link, no
// access for group or others.
bool privateFolder(const std::string& path) {
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return false;
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return false;
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return false;
  if ((st.st_mode & 077) != 0 && ::chmod(path.c_str(), 0700) != 0) return false;
  return true;
}

// Creates the folder 0700, or takes group and other access away from one of
// ours; a link to a folder is the user's choice and is left as it is.
void ownFolderPrivate(const std::string& path) {
  if (::mkdir(path.c_str(), 0700) == 0) return;
  struct stat st;
  if (errno == EEXIST && ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
      (st.st_mode & 077) != 0)
    ::chmod(path.c_str(), st.st_mode & 0700);
}

// $XDG_RUNTIME_DIR/quor when it is ours, else /tmp/quor-UID-NAME.
std::string fallbackRoot() {
  const char* xdg = std::getenv("XDG_RUNTIME_DIR");
  if (xdg && *xdg == '/') {
    struct stat st;
    if (::lstat(xdg, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) == 0) {
      std::string root = std::string(xdg) + "/quor";
      if (privateFolder(root)) return root;
    }
  }
  std::string user;
  if (const char* u = std::getenv("USER"); u && *u && std::string_view(u).find('/') == std::string_view::npos) user = u;
  if (user.empty()) user = "user";
  std::error_code ec;
  fs::path tmp = fs::temp_directory_path(ec);
  if (ec || tmp.empty()) tmp = "/tmp";
  std::string root = (tmp / ("quor-" + std::to_string(::geteuid()) + "-" + user)).string();
  if (privateFolder(root)) return root;
  // The name is taken by someone else: use a fresh private folder for the
  // rest of this run.
  static std::string fresh = [&] {
    std::string t = root + "-XXXXXX";
    return ::mkdtemp(t.data()) ? t : std::string();
  }();
  return fresh;
}

}  // namespace

std::string dataDir(std::string_view sub) {
  std::string root;
  if (const char* env = std::getenv("QUOR_DATA_DIR"); env && *env) root = env;
  else root = executableDir();
  if (!root.empty()) {
    fs::path p = fs::path(root) / std::string(sub);
    std::error_code ec;
    // The folders hold every name looked up and traffic per host and
    // program: nobody else's business. A root made here is private too; one
    // that exists is the user's (the executable's folder, say) and keeps
    // its mode.
    if (!fs::exists(root, ec)) {
      fs::create_directories(root, ec);
      if (!ec) ::chmod(root.c_str(), 0700);
    }
    ec.clear();
    if (!sub.empty()) ownFolderPrivate(p.string());
    // A folder we cannot write (another user's run made it) is as unusable
    // as a missing one.
    if (fs::is_directory(p, ec) && ::faccessat(AT_FDCWD, p.c_str(), W_OK | X_OK, AT_EACCESS) == 0)
      return p.string();  // follows links to folders
  }
  // Never a shared, predictable temporary folder: another local user could
  // plant or read state, keys or captures there.
  std::string fb = fallbackRoot();
  if (fb.empty()) return (fs::path(root.empty() ? "." : root) / std::string(sub)).string();
  std::string p = fb + "/quor_" + std::string(sub);
  privateFolder(p);
  return p;
}

}  // namespace quor
