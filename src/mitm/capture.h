// HAR 1.2 capture of decrypted exchanges, one file at a time, on demand from
// the control plane. Counters, limits and the timer live on the loop thread;
// a writer thread of its own does every disk write and reports back with
// EventLoop::post, so the loop never blocks on the file.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/event_loop.h"
#include "core/regex.h"
#include "mitm/hooks.h"

namespace quor::mitm {

class Capture {
 public:
  static constexpr uint32_t kDefaultTimeMs = 180000;
  static constexpr uint64_t kDefaultSize = 52428800;
  static constexpr uint64_t kDefaultCount = 100;

  struct Options {
    std::string path;
    std::vector<std::string> filters;
    uint32_t timeLimitMs = kDefaultTimeMs;
    uint64_t sizeLimit = kDefaultSize;
    uint64_t countLimit = kDefaultCount;
  };
  struct Summary {
    std::string path;
    uint64_t entries = 0;
    uint64_t bytes = 0;
    std::string reason;  // "time", "count", "size", "stopped" or "error"
  };
  struct Status {
    bool running = false;
    std::string path;
    uint64_t entries = 0;
    uint64_t bytes = 0;
    uint64_t remainingMs = 0;
  };

  explicit Capture(EventLoop& loop);
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  bool start(Options options, std::function<void(Summary)> done, std::string& error);
  void add(const RequestLog& log, const std::string& process);
  bool stop(Summary* out);
  Status status() const;
  bool matches(std::string_view url) const;
  bool running() const { return file_ != nullptr; }

 private:
  struct File;
  void finish(std::string reason);
  void enqueue(std::function<void()> job);
  void writerLoop();

  EventLoop& loop_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  std::string path_;
  std::vector<std::string> filterTexts_;
  std::vector<Regex> filters_;
  uint32_t timeLimitMs_ = kDefaultTimeMs;
  uint64_t sizeLimit_ = kDefaultSize;
  uint64_t countLimit_ = kDefaultCount;
  std::function<void(Summary)> done_;
  std::shared_ptr<File> file_;
  uint64_t entries_ = 0;
  uint64_t bytes_ = 0;
  uint64_t deadline_ = 0;
  uint64_t timer_ = 0;
  uint64_t generation_ = 0;

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  bool stop_ = false;
  std::thread writer_;
};

// The HAR entry object of one exchange (keys in ascending byte order).
std::string captureEntryJson(const RequestLog& log, const std::string& process);

// The text of a kept body as HAR stores it: de-chunked and decoded where
// possible, Base64 when it is not UTF-8; the comment says what was not done.
struct CaptureText {
  std::string text;
  bool base64 = false;
  uint64_t size = 0;
  std::string comment;
};
CaptureText captureText(const std::string& kept, bool truncated, const h1::HeaderList& headers);

}  // namespace quor::mitm
