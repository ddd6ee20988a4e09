#include "rules/file_contents.h"

#include "core/file_util.h"
#include "core/log.h"
#include "rules/text_util.h"

namespace quor {

bool FileContents::open(const std::string& path, uint64_t maxBytes) {
  close();
  std::string buf;
  FileRead got = readRegularFile(path, buf, maxBytes);
  if (got == FileRead::Unreadable) {
    logWarn("[file] open failed: {}", shownValue(path));
    return false;
  }
  if (got != FileRead::Ok) {
    logWarn("[file] {} is {}, not read", shownValue(path), fileReadReason(got, maxBytes));
    return false;
  }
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
