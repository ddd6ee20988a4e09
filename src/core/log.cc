#include "core/log.h"

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>

#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>

namespace quor {

namespace {

constexpr const char* kConsolePattern = "%^%L %H:%M:%S.%e %v%$";
constexpr const char* kTapPattern = "%H:%M:%S.%e %v";

thread_local bool tInTap = false;

spdlog::level::level_enum toSpd(LogLevel l) {
  switch (l) {
    case LogLevel::Error: return spdlog::level::err;
    case LogLevel::Warn: return spdlog::level::warn;
    case LogLevel::Info: return spdlog::level::info;
    case LogLevel::Debug: return spdlog::level::debug;
    case LogLevel::Off: return spdlog::level::off;
  }
  return spdlog::level::info;
}

LogLevel fromSpd(spdlog::level::level_enum l) {
  switch (l) {
    case spdlog::level::warn: return LogLevel::Warn;
    case spdlog::level::info: return LogLevel::Info;
    case spdlog::level::debug:
    case spdlog::level::trace: return LogLevel::Debug;
    default: return LogLevel::Error;
  }
}

// Hands every formatted line to one listener. The formatter is swapped on a
// pattern change while other threads may format, so it is guarded too.
class TapSink final : public spdlog::sinks::base_sink<spdlog::details::null_mutex> {
 public:
  TapSink() { setPattern(); }

  void setListener(LogTap l) {
    std::lock_guard<std::mutex> g(mu_);
    listener_ = std::move(l);
  }
  void setPattern() {
    std::lock_guard<std::mutex> g(fmtMu_);
    fmt_ = std::make_unique<spdlog::pattern_formatter>(kTapPattern);
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    if (tInTap) return;
    LogTap copy;
    {
      std::lock_guard<std::mutex> g(mu_);
      copy = listener_;
    }
    if (!copy) return;
    tInTap = true;
    spdlog::memory_buf_t buf;
    {
      std::lock_guard<std::mutex> g(fmtMu_);
      fmt_->format(msg, buf);
    }
    std::string_view text(buf.data(), buf.size());
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
    try {
      copy(fromSpd(msg.level), text);
    } catch (...) {
    }
    tInTap = false;
  }
  void flush_() override {}
  // The base class would replace our formatter; the tap keeps its own pattern.
  void set_pattern_(const std::string&) override {}
  void set_formatter_(std::unique_ptr<spdlog::formatter>) override {}

 private:
  std::mutex mu_;
  LogTap listener_;
  std::mutex fmtMu_;
  std::unique_ptr<spdlog::formatter> fmt_;
};

// The logger's sink list is read without a lock by every thread that logs,
// so the tap joins it once, before main() and any other thread; setLogTap
// only swaps the listener.
TapSink& tapSink() {
  static TapSink* sink = [] {
    auto t = std::make_shared<TapSink>();
    t->set_level(spdlog::level::trace);
    spdlog::default_logger_raw()->sinks().push_back(t);
    return t.get();  // the logger keeps it until exit
  }();
  return *sink;
}
[[maybe_unused]] const bool kTapInstalled = (tapSink(), true);

void applyPatterns() {
  spdlog::set_pattern(kConsolePattern);
  tapSink().setPattern();
}

}  // namespace

std::string logLevelName(LogLevel level) {
  switch (level) {
    case LogLevel::Error: return "error";
    case LogLevel::Warn: return "warn";
    case LogLevel::Debug: return "debug";
    case LogLevel::Off: return "off";
    default: return "info";
  }
}

LogLevel parseLogLevel(std::string_view t) {
  if (t == "error") return LogLevel::Error;
  if (t == "warn") return LogLevel::Warn;
  if (t == "debug") return LogLevel::Debug;
  if (t == "off") return LogLevel::Off;
  return LogLevel::Info;
}

void initLogging(LogLevel level) {
  std::set_terminate([] { onTerminate(); });
  applyPatterns();
  spdlog::set_level(toSpd(level));
  spdlog::flush_on(spdlog::level::warn);
}

void setLogLevel(LogLevel level) {
  applyPatterns();
  spdlog::set_level(toSpd(level));
}

bool logEnabled(LogLevel level) {
  if (level == LogLevel::Off) return false;
  return spdlog::default_logger_raw()->should_log(toSpd(level));
}

void setLogTap(LogTap listener) { tapSink().setListener(std::move(listener)); }

spdlog::logger& defaultLogger() { return *spdlog::default_logger_raw(); }

void onTerminate() {
  auto& log = defaultLogger();
  if (std::exception_ptr ep = std::current_exception()) {
    try {
      std::rethrow_exception(ep);
    } catch (const std::exception& e) {
      log.error("fatal: uncaught exception, terminating: {}", e.what());
    } catch (...) {
      log.error("fatal: uncaught non-std exception, terminating");
    }
  } else {
    log.error("fatal: terminate handler ran without an active exception");
  }
  log.flush();
  std::abort();
}

}  // namespace quor
