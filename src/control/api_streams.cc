// The WebSocket streams /traffic, /connections, /memory (one push timer for
// all) and /logs (lines handed over to the loop thread).
#include "control/control_facade.h"
#include "control/api_documents.h"
#include "control/api_server.h"
#include "core/event_loop.h"

namespace quor::control {

namespace {

// Drops sessions whose connection has closed; answers how many are left.
size_t prune(std::vector<HttpServer::WsSessionPtr>& list) {
  std::erase_if(list, [](const HttpServer::WsSessionPtr& s) { return !s || !s->open(); });
  return list.size();
}

}  // namespace

Response ApiServer::upgrade(const Request& req, std::string stream) {
  LogLevel level = parseApiLogLevel(req.queryParam("level"));
  Response r;
  r.onOpen = [this, alive = alive_, stream = std::move(stream), level](HttpServer::WsSessionPtr s) {
    if (*alive) onStreamOpen(stream, level, s);
  };
  return r;
}

void ApiServer::onStreamOpen(const std::string& stream, LogLevel level, const HttpServer::WsSessionPtr& s) {
  if (stream == "logs") {
    // A stream at "off" wants nothing, neither the backlog nor new lines.
    if (level != LogLevel::Off) {
      for (const auto& [l, line] : facade_->recentLogLines()) {
        if (static_cast<int>(l) <= static_cast<int>(level)) s->send(dumpJson(apiLogEntry(l, line)));
      }
    }
    logSubscribers_.push_back({s, level});
    if (logSubscription_ == 0) {
      EventLoop* loop = loop_;
      auto alive = alive_;
      logSubscription_ = facade_->subscribeLogs([this, loop, alive](LogLevel l, std::string_view line) {
        loop->post([this, alive, l, text = std::string(line)] {
          if (*alive) onLogLine(l, text);
        });
      });
    }
    return;
  }
  if (stream == "connections") {
    connectionSessions_.push_back(s);
    s->send(apiConnectionsJson(*facade_));
  } else if (stream == "memory") {
    memorySessions_.push_back(s);
    s->send(apiMemoryJson());
  } else {
    if (prune(trafficSessions_) == 0) {
      prevUp_ = facade_->uploadTotal();
      prevDown_ = facade_->downloadTotal();
    }
    trafficSessions_.push_back(s);
  }
  armTick();
}

void ApiServer::armTick() {
  if (ticking_) return;
  ticking_ = true;
  loop_->addTimer(1000, [this, alive = alive_] {
    if (!*alive) return;
    ticking_ = false;
    tick();
  });
}

void ApiServer::tick() {
  uint64_t up = facade_->uploadTotal(), down = facade_->downloadTotal();
  if (prune(trafficSessions_)) {
    ApiJson o = ApiJson::object();
    o["up"] = up >= prevUp_ ? up - prevUp_ : 0;
    o["down"] = down >= prevDown_ ? down - prevDown_ : 0;
    std::string text = dumpJson(o);
    for (auto& s : trafficSessions_) s->send(text);
  }
  prevUp_ = up;
  prevDown_ = down;
  if (prune(connectionSessions_)) {
    std::string text = apiConnectionsJson(*facade_);
    for (auto& s : connectionSessions_) s->send(text);
  }
  if (prune(memorySessions_)) {
    std::string text = apiMemoryJson();
    for (auto& s : memorySessions_) s->send(text);
  }
  if (!trafficSessions_.empty() || !connectionSessions_.empty() || !memorySessions_.empty()) armTick();
}

void ApiServer::onLogLine(LogLevel level, const std::string& line) {
  std::erase_if(logSubscribers_, [](const LogSubscriber& l) { return !l.session || !l.session->open(); });
  if (logSubscribers_.empty()) {
    if (logSubscription_) facade_->unsubscribeLogs(logSubscription_);
    logSubscription_ = 0;
    return;
  }
  std::string text = dumpJson(apiLogEntry(level, line));
  for (auto& l : logSubscribers_) {
    if (l.level != LogLevel::Off && static_cast<int>(l.level) >= static_cast<int>(level)) l.session->send(text);
  }
}

}  // namespace quor::control
