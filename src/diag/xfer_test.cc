// The "download" and "upload" tests: parallel lanes of one-request HTTP/1.1
// connections through the proxy to a speed endpoint, counted, with progress
// every 500 ms, one interval line per second and a stall watch.
#include <fmt/format.h>

#include <algorithm>
#include <cstdint>

#include "core/monotonic_clock.h"
#include "diag/diag_runner.h"
#include "diag/runner_states.h"
#include "outbound/dialer_adapters.h"

namespace quor::diag {

namespace {

constexpr uint64_t kMaxTotal = 209715200;
constexpr uint64_t kDefaultDownload = 26214400;
constexpr uint64_t kDefaultUpload = 10485760;
constexpr uint64_t kMaxRequest = 52428800;
constexpr size_t kBuffer = 16384;
constexpr size_t kMaxHeader = 16384;
constexpr uint32_t kProgressMs = 500;
constexpr uint32_t kDefaultStallMs = 10000;
constexpr const char* kDefaultSpeedHost = "speed.cloudflare.com";

// Upload bodies are written from here; nothing grows with the test size.
const uint8_t kZeros[kBuffer] = {};

}  // namespace

std::string formatMB(uint64_t bytes) { return fmt::format("{:.1f} MB", double(bytes) / 1048576.0); }
std::string formatMbps(uint64_t bytesPerSecond) {
  return fmt::format("{:.1f} Mbps", double(bytesPerSecond) * 8.0 / 1000000.0);
}

std::optional<HttpUrl> parseHttpUrl(std::string_view url) {
  HttpUrl u;
  if (url.rfind("https://", 0) == 0) {
    u.tls = true;
    u.port = 443;
    url.remove_prefix(8);
  } else if (url.rfind("http://", 0) == 0) {
    u.port = 80;
    url.remove_prefix(7);
  } else {
    return std::nullopt;
  }
  size_t slash = url.find('/');
  std::string_view authority = url.substr(0, slash);
  u.path = slash == std::string_view::npos ? "/" : std::string(url.substr(slash));
  std::string_view portText;
  bool hasPort = false;
  if (!authority.empty() && authority[0] == '[') {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    u.host = std::string(authority.substr(1, close - 1));
    if (close + 1 < authority.size() && authority[close + 1] == ':') {
      hasPort = true;
      portText = authority.substr(close + 2);
    }
  } else {
    size_t colon = authority.find(':');
    u.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) {
      hasPort = true;
      portText = authority.substr(colon + 1);
    }
  }
  if (hasPort) {
    uint32_t p = 0;
    if (portText.empty()) return std::nullopt;
    for (char c : portText) {
      if (c < '0' || c > '9') return std::nullopt;
      p = p * 10 + uint32_t(c - '0');
      if (p > 65535) return std::nullopt;
    }
    u.port = uint16_t(p);
  }
  if (u.host.empty() || u.port == 0) return std::nullopt;
  return u;
}

void Runner::startXfer(bool upload) {
  xfer_ = std::make_unique<XferState>();
  XferState& x = *xfer_;
  x.upload = upload;
  x.durationMs = request_.durationMs;
  x.url = request_.url;
  if (request_.bytes != 0)
    x.total = std::min(request_.bytes, kMaxTotal);
  else if (x.durationMs == 0)
    x.total = upload ? kDefaultUpload : kDefaultDownload;
  std::string host = options_.speedHost.empty() ? kDefaultSpeedHost : options_.speedHost;
  std::string inUse = x.url;
  if (inUse.empty()) inUse = upload ? "https://" + host + "/__up" : "https://" + host + "/__down?bytes=0";
  auto parsed = parseHttpUrl(inUse);
  if (!parsed) return finish(false, "bad url");
  x.host = parsed->host;
  x.path = parsed->path;
  x.port = parsed->port;
  dialer_ = std::make_unique<OutboundDialer>(outbound_);
  x.dialer = dialer_.get();
  if (parsed->tls) {
    if (!options_.wrapTls) return finish(false, "https is not supported");
    tlsDialer_ = options_.wrapTls(*dialer_);
    if (!tlsDialer_) return finish(false, "https is not supported");
    x.dialer = tlsDialer_.get();
  }
  size_t n = request_.concurrency < 2 ? 1 : request_.concurrency;
  x.lanes.resize(n);
  if (x.durationMs != 0) {
    uint64_t quota = x.total == 0 ? kMaxRequest : std::min<uint64_t>((x.total + n - 1) / n, kMaxRequest);
    for (auto& lane : x.lanes) lane.quota = quota;
  } else {
    for (size_t i = 0; i < n; ++i) {
      uint64_t share = x.total / n + (i == 0 ? x.total % n : 0);
      x.lanes[i].quota = std::min(share, kMaxRequest);
      x.lanes[i].leftover = share - x.lanes[i].quota;
    }
  }
  for (auto& lane : x.lanes) lane.done = lane.quota == 0;
  std::string size;
  if (x.durationMs != 0)
    size = fmt::format("for {:.0f} s{}", double(x.durationMs) / 1000.0,
                       x.total != 0 ? fmt::format(" (up to {})", formatMB(x.total)) : std::string());
  else
    size = formatMB(x.total);
  std::string display = !request_.url.empty() ? request_.url : inUse.substr(0, inUse.find('?'));
  context_->log("info", fmt::format("{} {} {} {} through {}{}", upload ? "Uploading" : "Downloading", size,
                                    upload ? "to" : "from", display, target_,
                                    request_.concurrency >= 2 ? fmt::format(" with {} connections", n) : ""));
  for (size_t i = 0; i < n && !finished_; ++i)
    if (!x.lanes[i].done) laneStart(i);
}

void Runner::laneStart(size_t i) {
  XferState& x = *xfer_;
  XferLane& lane = x.lanes[i];
  uint64_t quota = lane.quota, leftover = lane.leftover;
  lane = XferLane{};
  lane.quota = quota;
  lane.leftover = leftover;
  std::string path = x.path;
  if (!x.upload && x.url.empty()) path = fmt::format("{}?bytes={}", path.substr(0, path.find('?')), lane.quota);
  lane.request = fmt::format("{} {} HTTP/1.1\r\nHost: {}\r\nUser-Agent: quor/1.0\r\nAccept: */*\r\n",
                             x.upload ? "POST" : "GET", path, x.host);
  if (x.upload)
    lane.request +=
        fmt::format("Content-Type: application/octet-stream\r\nContent-Length: {}\r\n", lane.quota);
  lane.request += "Connection: close\r\n\r\n";
  x.dialer->dial(endpointForHost(x.host, x.port),
                 weakCall([i](Runner& self, Result<StreamPtr> r) { self.laneOnDialed(i, std::move(r)); }));
}

void Runner::laneOnDialed(size_t i, Result<StreamPtr> r) {
  if (!xfer_) return;
  if (!r) {
    context_->log("error", fmt::format("Connect through {} failed: {}", target_, errorName(r.error())));
    std::string error = !context_->failure.empty() ? context_->failure
                                                   : "connect failed: " + std::string(errorName(r.error()));
    return finish(false, std::move(error));
  }
  laneOnStream(i, r.take());
}

void Runner::laneOnStream(size_t i, StreamPtr stream) {
  XferState& x = *xfer_;
  XferLane& lane = x.lanes[i];
  lane.stream = std::move(stream);
  lane.isVirtual = lane.stream->isVirtual();
  if (lane.isVirtual) {
    lane.stream->setReadyCallback(weakCall([i](Runner& self, uint32_t) { self.laneOnEvent(i); }));
    lane.stream->setInterest(Event::Readable | Event::Writable);
  } else if (options_.loop->watch(lane.stream->pollHandle(), Event::Readable | Event::Writable,
                                  weakCall([i](Runner& self, Socket, uint32_t) { self.laneOnEvent(i); })) !=
             Error::Ok) {
    return finish(false, "cannot watch the connection");
  }
  lane.watched = true;
  if (x.progressTimer == 0) {
    x.lastProgressAtMs = monotonicMs();
    context_->log("info", "Connected, transferring");
    xferArmProgress();
  }
  laneOnEvent(i);
}

void Runner::laneOnEvent(size_t i) {
  if (finished_ || !xfer_ || i >= xfer_->lanes.size()) return;
  XferState& x = *xfer_;
  XferLane& lane = x.lanes[i];
  if (!lane.stream || lane.done) return;
  Stream& s = *lane.stream;
  s.flush();
  while (lane.written < lane.request.size()) {
    IoResult w = s.write(lane.request.data() + lane.written, lane.request.size() - lane.written);
    if (w.error == Error::Again) break;
    if (!w.isOk()) return finish(false, "write failed: " + std::string(errorName(w.error)));
    lane.written += w.bytes;
  }
  if (x.upload && lane.written == lane.request.size()) {
    while (lane.bodySent < lane.quota) {
      size_t want = size_t(std::min<uint64_t>(lane.quota - lane.bodySent, kBuffer));
      IoResult w = s.write(kZeros, want);
      if (w.error == Error::Again) break;
      if (!w.isOk()) return finish(false, "write failed: " + std::string(errorName(w.error)));
      lane.bodySent += w.bytes;
      xferNoteBytes(w.bytes);
      if (finished_) return;
      if (x.durationMs != 0 && x.total != 0 && x.transferred >= x.total) return xferFinish();
    }
  }
  uint8_t buf[kBuffer];
  IoResult r;
  while (true) {
    r = s.read(buf, sizeof buf);
    if (!r.isOk() || r.bytes == 0) break;
    if (!laneOnData(i, buf, r.bytes)) return;
  }
  if (finished_ || !lane.stream) return;
  if (r.error == Error::Again || (r.isOk() && r.bytes == 0)) return laneUpdateInterest(i);
  if (r.error == Error::Eof) {
    if (!lane.headerDone || (!x.upload && lane.contentLength >= 0 && lane.received < uint64_t(lane.contentLength)))
      return finish(false, fmt::format("the server closed the connection early ({} transferred)",
                                       formatMB(x.transferred)));
    return laneDone(i);
  }
  finish(false, "read failed: " + std::string(errorName(r.error)));
}

bool Runner::laneOnData(size_t i, const uint8_t* data, size_t len) {
  XferState& x = *xfer_;
  XferLane& lane = x.lanes[i];
  auto complete = [&]() -> bool {
    if (finished_) return false;
    if (x.durationMs != 0 && x.total != 0 && x.transferred >= x.total) {
      xferFinish();
      return false;
    }
    if (x.upload || lane.contentLength < 0 || lane.received < uint64_t(lane.contentLength)) return true;
    laneDone(i);
    return false;
  };
  if (lane.headerDone) {
    if (!x.upload) {
      lane.received += len;
      xferNoteBytes(len);
    }
    return complete();
  }
  lane.header.append(reinterpret_cast<const char*>(data), len);
  size_t end = lane.header.size() >= 4 ? lane.header.find("\r\n\r\n") : std::string::npos;
  if (end == std::string::npos) {
    if (lane.header.size() <= kMaxHeader) return true;
    finish(false, "bad HTTP response");
    return false;
  }
  lane.headerDone = true;
  std::string head = lane.header.substr(0, end);
  for (char& c : head)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  // A status code is three digits and a length fits 63 bits; anything
  // longer is no HTTP answer to measure.
  size_t sp = head.find(' ');
  if (sp != std::string::npos) {
    int32_t st = 0;
    size_t digits = 0;
    for (size_t k = sp + 1; k < head.size() && head[k] >= '0' && head[k] <= '9'; ++k, ++digits) {
      if (digits == 3) {
        finish(false, "bad HTTP response");
        return false;
      }
      st = st * 10 + (head[k] - '0');
    }
    lane.status = st;
  }
  size_t cl = head.size() > 16 ? head.find("\r\ncontent-length:") : std::string::npos;
  if (cl != std::string::npos) {
    size_t k = cl + 17;
    while (k < head.size() && (head[k] == ' ' || head[k] == '\t')) ++k;
    int64_t v = 0;
    bool any = false;
    for (; k < head.size() && head[k] >= '0' && head[k] <= '9'; ++k) {
      int digit = head[k] - '0';
      if (v > (INT64_MAX - digit) / 10) {
        finish(false, "bad HTTP response");
        return false;
      }
      v = v * 10 + digit;
      any = true;
    }
    if (any) lane.contentLength = v;
  }
  bool ok2xx = lane.status >= 200 && lane.status <= 299;
  if ((x.lanes.size() == 1 && x.durationMs == 0) || !ok2xx) {
    if (!x.statusLogged) context_->log("info", fmt::format("HTTP {} received", lane.status));
    x.statusLogged = true;
  }
  if (!ok2xx) {
    finish(false, fmt::format("HTTP {}", lane.status));
    return false;
  }
  if (x.upload) {
    laneDone(i);
    return false;
  }
  size_t bodyAt = end + 4;
  size_t bodyBytes = lane.header.size() - bodyAt;
  lane.header.clear();
  if (bodyBytes > 0) {
    lane.received += bodyBytes;
    xferNoteBytes(bodyBytes);
  }
  return complete();
}

void Runner::laneDone(size_t i) {
  XferState& x = *xfer_;
  XferLane& lane = x.lanes[i];
  laneUnwatch(i);
  // Usually called from this stream's own readiness callback.
  if (lane.stream) {
    auto gone = std::make_shared<StreamPtr>(std::move(lane.stream));
    options_.loop->addTimer(0, [gone] {});
  }
  if (x.durationMs != 0 && !finished_) return laneStart(i);
  if (lane.leftover == 0 || finished_) {
    lane.done = true;
    if (std::all_of(x.lanes.begin(), x.lanes.end(), [](const XferLane& l) { return l.done; })) xferFinish();
    return;
  }
  lane.quota = std::min(lane.leftover, kMaxRequest);
  lane.leftover -= lane.quota;
  laneStart(i);
}

void Runner::laneUnwatch(size_t i) {
  XferLane& lane = xfer_->lanes[i];
  if (!lane.stream || !lane.watched) return;
  lane.watched = false;
  if (lane.isVirtual) {
    lane.stream->setInterest(0);
    lane.stream->setReadyCallback(nullptr);
  } else {
    options_.loop->unwatch(lane.stream->pollHandle());
  }
}

void Runner::laneUpdateInterest(size_t i) {
  XferLane& lane = xfer_->lanes[i];
  if (!lane.stream || !lane.watched) return;
  bool wantWrite = lane.written < lane.request.size() || (xfer_->upload && lane.bodySent < lane.quota) ||
                   (lane.stream->pending() & Event::Writable);
  uint32_t interest = wantWrite ? (Event::Readable | Event::Writable) : Event::Readable;
  if (lane.isVirtual)
    lane.stream->setInterest(interest);
  else
    options_.loop->modify(lane.stream->pollHandle(), interest);
}

void Runner::xferNoteBytes(uint64_t count) {
  XferState& x = *xfer_;
  if (x.startedAtUs == 0) {
    x.startedAtUs = monotonicUs();
    xferArmSecond();
    if (x.durationMs != 0)
      x.durationTimer = options_.loop->addTimer(x.durationMs, weakCall([](Runner& self) {
                                                  if (!self.xfer_) return;
                                                  self.xfer_->durationTimer = 0;
                                                  self.xferFinish();
                                                }));
  }
  x.transferred += count;
}

uint64_t Runner::xferAverage() const {
  const XferState& x = *xfer_;
  if (x.startedAtUs == 0) return 0;
  double ms = elapsedMsSince(x.startedAtUs);
  return ms > 0 ? uint64_t(double(x.transferred) * 1000.0 / ms) : 0;
}

void Runner::xferArmProgress() {
  xfer_->progressTimer = options_.loop->addTimer(kProgressMs, weakCall([](Runner& self) {
                                                   if (self.xfer_) self.xferOnProgress();
                                                 }));
}

void Runner::xferOnProgress() {
  XferState& x = *xfer_;
  x.progressTimer = 0;
  uint64_t average = xferAverage();
  context_->logProgress(fmt::format("{} {}, {}", x.upload ? "Uploaded" : "Downloaded", formatMB(x.transferred),
                                    formatMbps(average)),
                        x.transferred, average);
  uint64_t now = monotonicMs();
  if (x.transferred != x.lastProgressBytes) {
    x.lastProgressBytes = x.transferred;
    x.lastProgressAtMs = now;
    return xferArmProgress();
  }
  uint32_t window = options_.stallMs != 0 ? options_.stallMs : kDefaultStallMs;
  if (now - x.lastProgressAtMs < window) return xferArmProgress();
  std::string secs = fmt::format("{:.0f}", double(window) / 1000.0);
  bool waiting = x.upload && std::all_of(x.lanes.begin(), x.lanes.end(), [](const XferLane& l) {
                   return l.done || l.bodySent >= l.quota;
                 });
  context_->log("error", fmt::format("No progress for {} s{}", secs,
                                     waiting ? " while waiting for the server response" : ""));
  finish(false, fmt::format("stalled: no progress for {} s ({} {})", secs, formatMB(x.transferred),
                            x.upload ? "sent" : "received"));
}

void Runner::xferArmSecond() {
  XferState& x = *xfer_;
  uint64_t due = x.startedAtUs + uint64_t(x.seconds + 1) * 1000000;
  uint64_t now = monotonicUs();
  uint32_t delay = due > now ? uint32_t((due - now) / 1000) : 0;
  x.secondTimer = options_.loop->addTimer(delay, weakCall([](Runner& self) {
                                            if (!self.xfer_) return;
                                            self.xfer_->secondTimer = 0;
                                            self.xferSecondTick();
                                            self.xferArmSecond();
                                          }));
}

void Runner::xferSecondTick() {
  XferState& x = *xfer_;
  uint64_t delta = x.transferred - x.intervalBase;
  x.intervalBase = x.transferred;
  x.perSecond.push_back(delta);
  uint32_t k = x.seconds++;
  context_->logInterval(fmt::format("{}.00-{}.00 sec: {}, {}", k, k + 1, formatMB(delta), formatMbps(delta)),
                        x.transferred, xferAverage(), k, k + 1, delta);
}

void Runner::xferFinish() {
  if (finished_ || !xfer_) return;
  XferState& x = *xfer_;
  if (x.startedAtUs != 0 && elapsedMsSince(x.startedAtUs) + 50 >= double(x.seconds + 1) * 1000) xferSecondTick();
  double m = x.startedAtUs != 0 ? elapsedMsSince(x.startedAtUs) : 0;
  uint64_t average = m > 0 ? uint64_t(double(x.transferred) * 1000.0 / m) : 0;
  context_->log("ok", fmt::format("{} {} in {:.1f} s, average {}{}", x.upload ? "Uploaded" : "Downloaded",
                                  formatMB(x.transferred), m / 1000.0, formatMbps(average),
                                  x.lanes.size() >= 2 ? fmt::format(" ({} connections)", x.lanes.size()) : ""));
  std::vector<int64_t> perSecond(x.perSecond.begin(), x.perSecond.end());
  x.perSecond.clear();
  finish(true, "",
         {{"bytes", int64_t(x.transferred)},
          {"ms", int64_t(m)},
          {"bps", int64_t(average)},
          {"concurrency", int64_t(x.lanes.size())}},
         {}, {{"perSecond", std::move(perSecond)}});
}

void Runner::xferUnsubscribe() {
  if (!xfer_) return;
  XferState& x = *xfer_;
  for (uint64_t* id : {&x.progressTimer, &x.secondTimer, &x.durationTimer}) {
    if (*id) options_.loop->cancelTimer(*id);
    *id = 0;
  }
  auto streams = std::make_shared<std::vector<StreamPtr>>();
  for (size_t i = 0; i < x.lanes.size(); ++i) {
    laneUnwatch(i);
    if (x.lanes[i].stream) streams->push_back(std::move(x.lanes[i].stream));
  }
  // Not inside the callback of the stream that ended the test.
  if (!streams->empty()) options_.loop->addTimer(0, [streams] {});
}

}  // namespace quor::diag
