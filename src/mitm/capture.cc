#include "mitm/capture.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "core/encoding.h"
#include "core/log.h"
#include "core/monotonic_clock.h"
#include "core/wall_clock.h"
#include "mitm/body_codec.h"

namespace quor::mitm {

namespace {

constexpr std::string_view kPrologue = R"({"log":{"version":"1.2","creator":{"name":"Quor","version":"1"},"entries":[)";
constexpr std::string_view kTail = "]}}\n";

bool validUtf8(std::string_view s) {
  size_t i = 0;
  const size_t n = s.size();
  while (i < n) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    size_t len;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c < 0x80) {
      ++i;
      continue;
    } else if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      return false;
    }
    if (i + len > n) return false;
    unsigned char c1 = static_cast<unsigned char>(s[i + 1]);
    if (c1 < lo || c1 > hi) return false;
    for (size_t k = 2; k < len; ++k) {
      unsigned char ck = static_cast<unsigned char>(s[i + k]);
      if (ck < 0x80 || ck > 0xBF) return false;
    }
    i += len;
  }
  return true;
}

nlohmann::json headersJson(const h1::HeaderList& headers) {
  nlohmann::json arr = nlohmann::json::array();
  for (const auto& [name, value] : headers) arr.push_back({{"name", name}, {"value", value}});
  return arr;
}

nlohmann::json bodyJson(const CaptureText& t, const std::string& mime) {
  nlohmann::json o = nlohmann::json::object();
  if (!t.comment.empty()) o["comment"] = t.comment;
  if (t.base64) o["encoding"] = "base64";
  o["mimeType"] = mime;
  o["text"] = t.text;
  return o;
}

// Private to the user: 0700 folders, 0600 file, never a symbolic link.
FILE* openPrivate(const std::string& path) {
  std::filesystem::path p(path);
  if (p.has_parent_path()) {
    std::error_code ec;
    std::filesystem::path parent = p.parent_path();
    if (!std::filesystem::exists(parent, ec)) {
      std::filesystem::create_directories(parent, ec);
      ::chmod(parent.c_str(), 0700);
    }
  }
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return nullptr;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) ::fchmod(fd, 0600);
  FILE* f = ::fdopen(fd, "wb");
  if (!f) ::close(fd);
  return f;
}

}  // namespace

struct Capture::File {
  FILE* f = nullptr;
  bool first = true;
  bool failed = false;
  ~File() {
    if (f) std::fclose(f);
  }
};

CaptureText captureText(const std::string& kept, bool truncated, const h1::HeaderList& headers) {
  CaptureText t;
  std::string bytes = kept;
  if (truncated) {
    t.comment = "truncated: first " + std::to_string(kept.size()) + " wire bytes, not decoded";
  } else {
    if (headers.hasToken("Transfer-Encoding", "chunked")) {
      std::string plain;
      if (dechunk(bytes, plain))
        bytes = std::move(plain);
      else
        t.comment = "bad chunked framing, stored as received";
    }
    std::string coding = headers.joined("Content-Encoding");
    if (t.comment.empty() && !coding.empty()) {
      std::string decoded;
      if (coding.find(',') == std::string::npos && isDecodableEncoding(coding) &&
          decodeBody(coding, bytes, 10485760, decoded))
        bytes = std::move(decoded);
      else
        t.comment = "Content-Encoding '" + coding + "' not decoded, stored as received";
    }
  }
  t.size = bytes.size();
  if (validUtf8(bytes)) {
    t.text = std::move(bytes);
  } else {
    t.text = base64Encode(bytes);
    t.base64 = true;
  }
  return t;
}

std::string captureEntryJson(const RequestLog& log, const std::string& process) {
  using nlohmann::json;
  const CapturedBodies empty;
  const CapturedBodies& b = log.bodies ? *log.bodies : empty;
  json req = {
      {"bodySize", log.requestBodyBytes},
      {"cookies", json::array()},
      {"headers", headersJson(log.requestHeaders)},
      {"headersSize", -1},
      {"httpVersion", "HTTP/1.1"},
      {"method", log.method},
      {"queryString", json::array()},
      {"url", log.url},
  };
  if (log.requestBodyBytes != 0)
    req["postData"] = bodyJson(captureText(b.request, b.requestTruncated, log.requestHeaders),
                               log.requestHeaders.joined("Content-Type"));
  CaptureText rt = captureText(b.response, b.responseTruncated, log.responseHeaders);
  json content = bodyJson(rt, log.responseHeaders.joined("Content-Type"));
  content["size"] = rt.size;
  json resp = {
      {"bodySize", log.responseBodyBytes},
      {"content", content},
      {"cookies", json::array()},
      {"headers", headersJson(log.responseHeaders)},
      {"headersSize", -1},
      {"httpVersion", "HTTP/1.1"},
      {"redirectURL", log.responseHeaders.joined("Location")},
      {"status", log.status},
      {"statusText", ""},
  };
  json entry = {
      {"_quor",
       {{"note", log.note}, {"outbound", log.outbound}, {"process", process}, {"synthesized", log.synthesized}}},
      {"cache", json::object()},
      {"request", req},
      {"response", resp},
      {"startedDateTime", formatIsoUtc(log.startedMs)},
      {"time", log.durationMs},
      {"timings", {{"receive", 0}, {"send", 0}, {"wait", log.durationMs}}},
  };
  return entry.dump(-1, ' ', false, json::error_handler_t::replace);
}

Capture::Capture(EventLoop& loop) : loop_(loop) {}

Capture::~Capture() {
  if (file_) {
    done_ = nullptr;
    finish("stopped");
  }
  *alive_ = false;
  {
    std::lock_guard<std::mutex> lk(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  if (writer_.joinable()) writer_.join();
}

bool Capture::start(Options options, std::function<void(Summary)> done, std::string& error) {
  if (file_) {
    error = "a capture is already running";
    return false;
  }
  std::vector<Regex> compiled;
  for (const auto& f : options.filters) {
    auto re = compileRegex(f);
    if (!re) {
      error = "invalid filter regex: " + f;
      return false;
    }
    compiled.push_back(std::move(*re));
  }
  auto file = std::make_shared<File>();
  file->f = openPrivate(options.path);
  if (!file->f || std::fwrite(kPrologue.data(), 1, kPrologue.size(), file->f) != kPrologue.size() ||
      std::fflush(file->f) != 0) {
    error = "cannot write " + options.path;
    return false;
  }
  file_ = std::move(file);
  path_ = std::move(options.path);
  filterTexts_ = std::move(options.filters);
  filters_ = std::move(compiled);
  timeLimitMs_ = options.timeLimitMs;
  sizeLimit_ = options.sizeLimit;
  countLimit_ = options.countLimit;
  done_ = std::move(done);
  entries_ = bytes_ = 0;
  deadline_ = monotonicMs() + timeLimitMs_;
  ++generation_;
  std::weak_ptr<bool> alive = alive_;
  timer_ = loop_.addTimer(timeLimitMs_, [this, alive] {
    if (alive.expired()) return;
    timer_ = 0;
    finish("time");
  });
  logInfo("[MITM] capture started → {} (limits: {} s, {} bytes, {} entries)", path_, timeLimitMs_ / 1000, sizeLimit_,
          countLimit_);
  return true;
}

bool Capture::matches(std::string_view url) const {
  if (!file_) return false;
  if (filters_.empty()) return true;
  for (const auto& re : filters_)
    if (re.search(url)) return true;
  return false;
}

void Capture::add(const RequestLog& log, const std::string& process) {
  if (!file_ || !log.bodies) return;
  ++entries_;
  uint64_t n = log.bodies->request.size() + log.bodies->response.size() + log.url.size();
  for (const auto& [k, v] : log.requestHeaders) n += k.size() + v.size();
  for (const auto& [k, v] : log.responseHeaders) n += k.size() + v.size();
  bytes_ += n;
  std::weak_ptr<bool> alive = alive_;
  uint64_t gen = generation_;
  enqueue([this, alive, gen, file = file_, log = log, process] {
    if (file->failed) return;
    std::string entry = captureEntryJson(log, process);
    bool ok = true;
    if (!file->first) ok = std::fputc(',', file->f) != EOF;
    file->first = false;
    ok = ok && std::fwrite(entry.data(), 1, entry.size(), file->f) == entry.size() && std::fflush(file->f) == 0;
    if (!ok) {
      file->failed = true;
      loop_.post([this, alive, gen] {
        if (alive.expired() || gen != generation_ || !file_) return;
        finish("error");
      });
    }
  });
  if (entries_ >= countLimit_)
    finish("count");
  else if (bytes_ >= sizeLimit_)
    finish("size");
}

bool Capture::stop(Summary* out) {
  if (!file_) return false;
  if (out) *out = Summary{path_, entries_, bytes_, "stopped"};
  finish("stopped");
  return true;
}

Capture::Status Capture::status() const {
  Status s;
  if (!file_) return s;
  uint64_t now = monotonicMs();
  s.running = true;
  s.path = path_;
  s.entries = entries_;
  s.bytes = bytes_;
  s.remainingMs = deadline_ > now ? deadline_ - now : 0;
  return s;
}

void Capture::finish(std::string reason) {
  if (timer_) loop_.cancelTimer(timer_);
  timer_ = 0;
  logInfo("[MITM] capture finished ({}): {} entries, {} bytes → {}", reason, entries_, bytes_, path_);
  Summary summary{path_, entries_, bytes_, std::move(reason)};
  std::weak_ptr<bool> alive = alive_;
  enqueue([this, alive, file = std::move(file_), summary, done = done_]() mutable {
    // The tail goes out even after a failed entry. A file that could not be
    // completed is reported as "error", never as the limit that ended it.
    bool ok = !file->failed;
    ok = std::fwrite(kTail.data(), 1, kTail.size(), file->f) == kTail.size() && ok;
    ok = std::fclose(file->f) == 0 && ok;
    file->f = nullptr;
    if (!ok) summary.reason = "error";
    if (done)
      loop_.post([alive, done = std::move(done), summary = std::move(summary)]() mutable {
        if (!alive.expired()) done(std::move(summary));
      });
  });
  file_.reset();
  done_ = nullptr;
}

void Capture::enqueue(std::function<void()> job) {
  {
    std::lock_guard<std::mutex> lk(mu_);
    jobs_.push_back(std::move(job));
    if (!writer_.joinable()) writer_ = std::thread([this] { writerLoop(); });
  }
  cv_.notify_one();
}

void Capture::writerLoop() {
  std::unique_lock<std::mutex> lk(mu_);
  while (true) {
    cv_.wait(lk, [this] { return stop_ || !jobs_.empty(); });
    if (jobs_.empty()) return;  // stop set and nothing left
    auto job = std::move(jobs_.front());
    jobs_.pop_front();
    lk.unlock();
    job();
    lk.lock();
  }
}

}  // namespace quor::mitm
