// A whole file read into memory. Rule sets and databases are copied rather
// than mapped: a mapped file that another program truncates kills the
// process with SIGBUS.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace quor {

class FileContents {
 public:
  // Replaces any previous contents; a failure is reported with the path and
  // leaves the object empty. Only a regular file of at most `maxBytes` is
  // read, and the open never waits: a FIFO named here cannot hold the loop.
  bool open(const std::string& path, uint64_t maxBytes);
  void close();
  // Takes text that came from elsewhere (a download, a test).
  void assign(std::string text) {
    data_ = std::move(text);
    open_ = !data_.empty();
  }

  bool isOpen() const { return open_; }
  std::string_view view() const { return data_; }
  const uint8_t* bytes() const { return reinterpret_cast<const uint8_t*>(data_.data()); }
  uint64_t size() const { return data_.size(); }

 private:
  std::string data_;
  bool open_ = false;
};

}  // namespace quor
