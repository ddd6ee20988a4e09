// One running quor per data folder: the TUN's crash recovery, the state
// files and the resolver backup all assume nobody else uses the folder.
#pragma once

#include <string>

namespace quor {

class DataDirLock {
 public:
  DataDirLock() = default;
  ~DataDirLock();
  DataDirLock(DataDirLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  DataDirLock& operator=(DataDirLock&& other) noexcept;
  DataDirLock(const DataDirLock&) = delete;
  DataDirLock& operator=(const DataDirLock&) = delete;

  // Takes the exclusive lock of the folder `dir` (its "quor.lock" file, which then
  // holds our process id) for as long as the object lives. False when
  // another process holds it, or the file cannot be used; `why` says so in
  // words, naming the folder and, when known, the holder's id and name.
  bool acquire(const std::string& dir, std::string& why);
  bool held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

}  // namespace quor
