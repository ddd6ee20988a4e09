#include "dispatch/conn_log.h"

#include "core/wall_clock.h"

namespace quor {

ConnLog::ConnLog() : createdUs_(wallClockUs()) {}

void ConnLog::add(const char* title, std::string text) {
  if (text.size() > kMaxNoteBytes) {
    size_t size = kMaxNoteBytes;
    while (size > 0 && (static_cast<uint8_t>(text[size]) & 0xC0) == 0x80) --size;
    text.resize(size);
    text += "...";
  }
  if (notes_.size() >= kMaxNotes) {
    notes_.erase(notes_.begin() + 16);
    ++omitted_;
  }
  notes_.push_back(Note{wallClockUs(), title, std::move(text)});
}

namespace {
thread_local std::string tInboundProtocol;
}

void setInboundProtocol(std::string_view label) { tInboundProtocol.assign(label); }

std::string takeInboundProtocol() {
  std::string out = std::move(tInboundProtocol);
  tInboundProtocol.clear();
  return out;
}

}  // namespace quor
