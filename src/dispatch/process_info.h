// The process that owns a flow.
#pragma once

#include <cstdint>
#include <string>

namespace quor {

struct ProcessInfo {
  uint32_t pid = 0;
  std::string name;  // image file name
  std::string path;  // full image path, UTF-8
  uint64_t socket = 0;  // the flow's socket (inode) when the look-up found it
  uint32_t uid = 0;     // that socket's user
};

}  // namespace quor
