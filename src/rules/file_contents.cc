#include "rules/file_contents.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/log.h"
#include "rules/text_util.h"

namespace quor {

bool FileContents::open(const std::string& path) {
  close();
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    logWarn("[file] open failed: {}", shownValue(path));
    return false;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0) {
    ::close(fd);
    logWarn("[file] file is empty or size read failed: {}", shownValue(path));
    return false;
  }
  std::string buf;
  // One byte to spare: the read that finds the end then needs no doubling,
  // which would keep twice the file in memory for as long as it is open.
  buf.resize(static_cast<size_t>(st.st_size) + 1);
  size_t got = 0;
  // Read to end of file: the size may change while we read.
  while (true) {
    if (got == buf.size()) buf.resize(buf.size() * 2);
    ssize_t n = ::read(fd, buf.data() + got, buf.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      logWarn("[file] read failed: {}", path);
      return false;
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  buf.resize(got);
  if (buf.empty()) {
    logWarn("[file] file is empty or size read failed: {}", shownValue(path));
    return false;
  }
  data_ = std::move(buf);
  open_ = true;
  return true;
}

void FileContents::close() {
  data_.clear();
  data_.shrink_to_fit();
  open_ = false;
}

}  // namespace quor
