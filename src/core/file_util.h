// Whole-file reading, crash-safe whole-file writing, the executable's folder.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace quor {

enum class FileAccess {
  Shared,   // 0644 as the umask allows
  Private,  // 0600: keys, credentials, tokens
};

// The whole file; false (out untouched) when it cannot be opened, and false
// for an empty file too.
bool readFile(const std::string& path, std::string& out);
// The same, with an empty file read as empty. Only regular files are read:
// a FIFO or a device is refused before it is opened, and the open never
// waits, so one swapped in meanwhile cannot hold the caller either.
bool readWholeFile(const std::string& path, std::string& out);
// Whether `path` (links followed) exists and is not a regular file.
bool existsButNotRegular(const std::string& path);

enum class FileRead {
  Ok,
  Unreadable,  // missing, no permission, or a read error
  NotRegular,  // a FIFO, a device, a folder: never opened for reading
  TooLarge,    // more than the caller's limit; refused before any byte is read
};
// The whole of a regular file of at most `maxBytes` bytes (an empty one reads
// as empty). The open never waits and a file larger than the limit is
// refused by its size, so neither a FIFO nor a huge or sparse file can hold
// the caller; one that grows past the limit while read is refused too. `out`
// is touched only on Ok.
FileRead readRegularFile(const std::string& path, std::string& out, uint64_t maxBytes);
// What readRegularFile would answer but for a failing read, without opening
// the file (links followed); `size` gets its size on Ok.
FileRead checkRegularFile(const std::string& path, uint64_t maxBytes, uint64_t* size = nullptr);
// "not a regular file", "larger than N bytes", ...: the reason, for a log line.
std::string fileReadReason(FileRead outcome, uint64_t maxBytes);

// Writes "<path>.tmp", syncs it, renames it over `path` and syncs the folder,
// so readers and a crash see the old or the new complete content. Missing
// parent folders are created. On failure the target keeps its old content
// and no temporary file is left; the answer says whether the new content is
// in place (callers may ignore it).
bool writeFileAtomic(const std::string& path, std::string_view content,
                     FileAccess access = FileAccess::Shared);

// Folder of the running executable, or the empty text.
std::string executableDir();

}  // namespace quor
