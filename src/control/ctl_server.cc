#include "control/ctl_server.h"

#include <utility>
#include <vector>

#include "control/control_facade.h"
#include "control/ctl_params.h"
#include "core/json_depth.h"
#include "core/event_loop.h"
#include "core/log.h"
#include "core/monotonic_clock.h"
#include "core/process_memory.h"
#include "dispatch/conn_table.h"

namespace quor {

CtlServer::CtlServer(EventLoop& loop, control::ControlFacade& facade)
    : loop_(loop), facade_(facade), replyWorker_(loop), startMs_(monotonicMs()) {}

CtlServer::~CtlServer() {
  alive_->store(false);
  {
    std::lock_guard<std::mutex> g(queueMu_);
    stopping_ = true;
  }
  if (logSubscription_ != 0) facade_.unsubscribeLogs(logSubscription_);
  facade_.setProviderUpdatedHook(nullptr);
  if (trafficTimer_ != 0) loop_.cancelTimer(trafficTimer_);
  if (transport_) transport_->stop();
  queueCv_.notify_all();
  batchCv_.notify_all();
  if (reader_.joinable()) reader_.join();
  if (writer_.joinable()) writer_.join();
}

Error CtlServer::start(std::string_view endpoint) {
  std::string error;
  transport_ = makeCtlTransport(endpoint, error);
  if (!transport_) {
    logError("[ctl] control endpoint '{}' failed to start: {}", endpoint, error);
    return Error::Io;
  }
  installIconHook();
  facade_.setProviderUpdatedHook([this, alive = alive_](const std::string& kind, const std::string& name, bool ok,
                                                        bool reloaded) {
    Json data{{"kind", kind}, {"name", name}, {"ok", ok}, {"reloaded", reloaded}};
    loop_.post([this, alive, data = std::move(data)]() mutable {
      if (alive->load()) sendEvent("provider.updated", std::move(data), true);
    });
  });
  reader_ = std::thread([this] { readerMain(); });
  writer_ = std::thread([this] { writerMain(); });
  logInfo("[ctl] control channel listening on {} (protocol v{})", transport_->where(), kProtocol);
  return Error::Ok;
}

CtlServer::Json CtlServer::hello() const {
  Json h{{"app", "quor"}, {"version", version_}, {"protocol", kProtocol}};
  if (facade_.siteIcons()) h["features"] = Json::array({"site-icons"});
  return h;
}

void CtlServer::readerMain() {
  std::vector<char> buf(16384);
  CtlFrameReader frames(kMaxFrame, kMaxJsonDepth);
  for (;;) {
    {
      std::lock_guard<std::mutex> g(queueMu_);
      if (stopping_) return;
    }
    uint64_t client = transport_->waitForClient();
    if (client == 0) return;
    logInfo("[ctl] GUI connected");
    frames.reset();
    {
      // The hello is tagged and queued in the same step that makes this the
      // current client, so nothing for this client can come before it, and
      // nothing left for an earlier one goes after it.
      std::lock_guard<std::mutex> g(queueMu_);
      client_ = client;
      sendQueue_.keepOnly(0);
      sendQueue_.push(client, encodeCtlFrame(ctlDump(Json{{"event", "hello"}, {"data", hello()}})), false);
    }
    queueCv_.notify_one();
    for (;;) {
      int32_t n = transport_->read(buf.data(), buf.size());
      if (n <= 0) break;
      bool fits = frames.feed(std::string_view(buf.data(), static_cast<size_t>(n)));
      // Frames completed ahead of an oversized length still run.
      if (!handOver(client, frames.frames())) break;
      if (!fits) {
        logWarn("[ctl] frame length {} exceeds limit, closing connection", frames.badLength());
        break;
      }
    }
    logInfo("[ctl] GUI disconnected");
    {
      std::lock_guard<std::mutex> g(queueMu_);
      if (client_ == client) client_ = 0;
      sendQueue_.keepOnly(0);
    }
    frames.reset();
    transport_->disconnect();
    loop_.post([this, alive = alive_, client] {
      if (alive->load()) onDisconnected(client);
    });
  }
}

bool CtlServer::handOver(uint64_t client, std::deque<CtlInFrame>& frames) {
  while (!frames.empty()) {
    std::vector<CtlInFrame> batch;
    while (!frames.empty() && batch.size() < kFramesPerTurn) {
      batch.push_back(std::move(frames.front()));
      frames.pop_front();
    }
    std::unique_lock<std::mutex> g(queueMu_);
    if (stopping_ || client_ != client) return false;
    batchInFlight_ = true;
    g.unlock();
    loop_.post([this, alive = alive_, client, batch = std::move(batch)] {
      if (!alive->load()) return;
      // Even when a method throws, the reader must not wait for good.
      struct Done {
        CtlServer* s;
        ~Done() { s->batchDone(); }
      } done{this};
      for (const CtlInFrame& f : batch) onFrame(client, f);
    });
    g.lock();
    batchCv_.wait(g, [this] { return stopping_ || !batchInFlight_; });
    if (stopping_) return false;
  }
  return true;
}

void CtlServer::batchDone() {
  {
    std::lock_guard<std::mutex> g(queueMu_);
    batchInFlight_ = false;
  }
  batchCv_.notify_all();
}

void CtlServer::onDisconnected(uint64_t client) {
  trafficSubscribed_ = false;
  iconsSubscribed_ = false;
  if (trafficTimer_ != 0) {
    loop_.cancelTimer(trafficTimer_);
    trafficTimer_ = 0;
  }
  if (logSubscription_ != 0) {
    facade_.unsubscribeLogs(logSubscription_);
    logSubscription_ = 0;
  }
}

void CtlServer::writerMain() {
  for (;;) {
    CtlSendQueue::Frame f;
    {
      std::unique_lock<std::mutex> g(queueMu_);
      queueCv_.wait(g, [this] { return stopping_ || !sendQueue_.empty(); });
      if (stopping_) return;
      f = sendQueue_.take();
    }
    // The transport refuses a frame of a client that is gone.
    bool written = transport_->write(f.client, f.bytes.data(), f.bytes.size());
    std::lock_guard<std::mutex> g(queueMu_);
    sendQueue_.finished(written);
  }
}

void CtlServer::enqueue(uint64_t client, const Json& doc, bool droppable) {
  enqueueFrame(client, encodeCtlFrame(ctlDump(doc)), droppable);
}

void CtlServer::replyOffLoop(const Request& r, std::function<Json()> build) {
  replyWorker_.run([this, alive = alive_, client = r.client, id = r.id,
                    build = std::move(build)]() -> std::function<void()> {
    auto frame = std::make_shared<std::string>(encodeCtlFrame(ctlDump(replyDoc(id, build()))));
    return [this, alive, client, frame] {
      if (alive->load()) enqueueFrame(client, std::move(*frame), false);
    };
  });
}

void CtlServer::enqueueFrame(uint64_t client, std::string f, bool droppable) {
  CtlSendQueue::Push pushed;
  uint64_t behind = 0;
  {
    std::lock_guard<std::mutex> g(queueMu_);
    if (client == 0) client = client_;
    if (client == 0 || client != client_) return;  // nobody to read it
    pushed = sendQueue_.push(client, std::move(f), droppable);
    if (pushed == CtlSendQueue::Push::Overflow) {
      behind = sendQueue_.behind();
      client_ = 0;  // nothing more is queued for it
      sendQueue_.keepOnly(0);
    }
  }
  if (pushed == CtlSendQueue::Push::Queued) {
    queueCv_.notify_one();
  } else if (pushed == CtlSendQueue::Push::Overflow) {
    // Outside the lock: the line itself may come back as a log event.
    logWarn("[ctl] GUI fell {} bytes behind in reading replies and events (limit {}), disconnecting", behind,
            kClientBacklog);
    transport_->hangUp(client);
  }
}

CtlServer::Json CtlServer::replyDoc(uint64_t id, Json data) {
  return Json{{"id", id}, {"ok", true}, {"data", std::move(data)}};
}

void CtlServer::sendReply(uint64_t client, uint64_t id, Json data) { enqueue(client, replyDoc(id, std::move(data)), false); }

void CtlServer::sendError(uint64_t client, uint64_t id, int code, std::string_view message) {
  enqueue(client, Json{{"id", id}, {"ok", false}, {"error", Json{{"code", code}, {"message", message}}}}, false);
}

void CtlServer::sendEvent(std::string_view name, Json data, bool droppable) {
  enqueue(0, Json{{"event", name}, {"data", std::move(data)}}, droppable);
}

// One timer at a time: its id is kept, so unsubscribing cancels it and a new
// subscription never starts a second chain.
void CtlServer::armTrafficTimer() {
  if (!trafficSubscribed_) return;
  trafficTimer_ = loop_.addTimer(trafficIntervalMs_, [this, alive = alive_] {
    if (!alive->load()) return;
    trafficTimer_ = 0;
    if (!trafficSubscribed_) return;
    sendTraffic();
    armTrafficTimer();
  });
}

void CtlServer::sendTraffic() {
  const ConnTable* t = facade_.connectionTable();
  uint64_t up = t ? t->upTotal() : 0, down = t ? t->downTotal() : 0;
  uint64_t proxy = t ? t->proxyTotal() : 0, direct = t ? t->directTotal() : 0;
  uint64_t now = monotonicMs();
  uint64_t upBps = 0, downBps = 0;
  if (lastSampleMs_ != 0 && lastSampleMs_ < now) {
    uint64_t span = now - lastSampleMs_;
    if (up >= lastUpTotal_) upBps = (up - lastUpTotal_) * 1000 / span;
    if (down >= lastDownTotal_) downBps = (down - lastDownTotal_) * 1000 / span;
  }
  lastUpTotal_ = up;
  lastDownTotal_ = down;
  lastSampleMs_ = now;
  uint64_t active = t ? t->active().size() : 0;
  sendEvent("traffic",
            Json{{"upBps", upBps}, {"downBps", downBps}, {"upTotal", up}, {"downTotal", down},
                 {"proxyTotal", proxy}, {"directTotal", direct}, {"activeConns", active},
                 {"memoryBytes", processPrivateBytes()}},
            true);
}

void CtlServer::onFrame(uint64_t client, const CtlInFrame& frame) {
  Request r;
  r.client = client;
  r.id = 0;
  // A frame nested too deeply was refused while it was read; only the id
  // read before that point is known.
  ++framesHandled_;
  uint64_t held = 0;
  if (frame.tooDeep) {
    if (!frame.isObject) {
      if (refusals_.allow("invalid", held))
        logWarn("[ctl] received invalid JSON frame ({} bytes), ignored{}", frame.size, LogThrottle::heldText(held));
      return;
    }
    if (refusals_.allow("deep", held))
      logWarn("[ctl] frame of {} bytes nests deeper than {} levels, refused{}", frame.size, kMaxJsonDepth,
              LogThrottle::heldText(held));
    r.id = frame.id;
    return fail(r, 1000, "JSON 嵌套过深（最多 " + std::to_string(kMaxJsonDepth) + " 层）");
  }
  const std::string& text = frame.text;
  Json doc = Json::parse(text.begin(), text.end(), nullptr, false);
  if (!doc.is_object()) {
    if (refusals_.allow("invalid", held))
      logWarn("[ctl] received invalid JSON frame ({} bytes), ignored{}", text.size(), LogThrottle::heldText(held));
    return;
  }
  if (auto it = doc.find("id"); it != doc.end()) {
    if (it->is_number_unsigned()) r.id = it->get<uint64_t>();
    else if (it->is_number_integer() && it->get<int64_t>() >= 0) r.id = static_cast<uint64_t>(it->get<int64_t>());
  }
  if (auto it = doc.find("method"); it != doc.end() && it->is_string()) r.method = it->get<std::string>();
  // Moved, never copied: copying and writing a document recurse per level.
  if (auto it = doc.find("params"); it != doc.end()) r.params = std::move(*it);
  else r.params = Json::object();
  if (r.method.empty()) return fail(r, 1000, "缺少 method");
  if (runMethod(r)) return;
  if (r.method.rfind("mitm.", 0) == 0) {
    if (!facade_.mitm().status) return fail(r, 1002, "本次运行不支持 MITM（装配处未接上）");
    return fail(r, 1001, "未知方法 " + r.method);
  }
  fail(r, 1001, "未知 method: " + r.method);
}

bool CtlServer::runMethod(const Request& r) {
  if (runStateMethod(r)) return true;
  if (runProxyMethod(r)) return true;
  if (runScriptMethod(r)) return true;
  if (r.method.rfind("mitm.", 0) == 0) return facade_.mitm().status && runMitmMethod(r);
  return runSystemMethod(r);
}

}  // namespace quor
