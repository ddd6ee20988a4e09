// Per-connection list of titled notes, and the per-thread label through
// which an inbound names the proxy protocol of the connection it dispatches.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quor {

class ConnLog {
 public:
  struct Note {
    int64_t tsUs = 0;
    const char* cat = "";
    std::string msg;
  };

  static constexpr size_t kMaxNotes = 32;
  static constexpr size_t kMaxNoteBytes = 240;

  ConnLog();

  // Cuts the text to 240 bytes on a UTF-8 boundary (adding "..."); past 32
  // notes the 17th is dropped so the set-up story (the first 16) survives.
  void add(const char* title, std::string text);

  const std::vector<Note>& notes() const { return notes_; }
  uint64_t omitted() const { return omitted_; }
  int64_t createdUs() const { return createdUs_; }

 private:
  std::vector<Note> notes_;
  uint64_t omitted_ = 0;
  int64_t createdUs_ = 0;
};

void setInboundProtocol(std::string_view label);
std::string takeInboundProtocol();

}  // namespace quor
