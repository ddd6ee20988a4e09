// The kernel's end of the control channel: frames of a 4-byte little-endian
// length and a JSON document, one client at a time. A reader thread cuts
// frames and hands them to the loop a few at a time, reading on only once
// the loop has run them, where methods run against the control facade; a
// writer thread sends replies and events from one queue, and a client that
// falls too far behind in reading them is disconnected.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <thread>

#include "control/ctl_frame_reader.h"
#include "control/ctl_send_queue.h"
#include "control/ctl_transport.h"
#include "control/off_loop_worker.h"
#include "core/error.h"
#include "core/log_throttle.h"

namespace quor {
class EventLoop;
namespace control {
class ControlFacade;
}

class CtlServer {
 public:
  using Json = nlohmann::json;

  static constexpr int kProtocol = 2;
  static constexpr uint32_t kMaxFrame = 4194304;
  static constexpr uint64_t kDroppableBacklog = 1048576;
  // Unsent replies and events, with the events dropped since the client
  // last took a frame, beyond which the client is disconnected.
  static constexpr uint64_t kClientBacklog = 8388608;
  // Frames of one client run per loop turn; the reader reads on only once
  // they have run.
  static constexpr size_t kFramesPerTurn = 16;

  CtlServer(EventLoop& loop, control::ControlFacade& facade);
  ~CtlServer();
  CtlServer(const CtlServer&) = delete;
  CtlServer& operator=(const CtlServer&) = delete;

  void setVersion(std::string v) { version_ = std::move(v); }
  void setConfigPath(std::string p) { configPath_ = std::move(p); }
  Error start(std::string_view endpoint);

  // Queues a reply or an error reply for the client that sent request `client`.
  void sendReply(uint64_t client, uint64_t id, Json data);
  void sendError(uint64_t client, uint64_t id, int code, std::string_view message);
  // Queues an event for whichever client is connected now.
  void sendEvent(std::string_view name, Json data, bool droppable);

  // Loop thread: one frame of client `client`.
  void onFrame(uint64_t client, const CtlInFrame& frame);
  // Loop thread: frames run so far.
  uint64_t framesHandled() const { return framesHandled_; }

 private:
  struct Request {
    uint64_t client;
    uint64_t id;
    std::string method;
    Json params;
  };

  void readerMain();
  // Runs the cut frames on the loop, kFramesPerTurn at a time, each batch
  // after the last has run; false when the client is gone or we stop.
  bool handOver(uint64_t client, std::deque<CtlInFrame>& frames);
  void batchDone();
  void writerMain();
  static Json replyDoc(uint64_t id, Json data);
  void enqueue(uint64_t client, const Json& doc, bool droppable);
  void enqueueFrame(uint64_t client, std::string frame, bool droppable);
  void onDisconnected(uint64_t client);
  void armTrafficTimer();
  void sendTraffic();
  Json hello() const;

  bool runMethod(const Request& r);
  bool runStateMethod(const Request& r);
  bool runProxyMethod(const Request& r);
  bool runScriptMethod(const Request& r);
  void replyScriptRun(uint64_t client, uint64_t id, const std::string& status, uint64_t elapsedMs,
                      const std::string& error);
  bool runSystemMethod(const Request& r);
  bool runMitmMethod(const Request& r);
  // "divert.rules.add", ".remove", ".clear" and ".list".
  void replyDivertRules(const Request& r);
  // A MITM command result: 0 the document, 1 error 1000, 2/3 1002, else 1003.
  void replyMitmResult(const Request& r, int32_t status, std::string_view message, Json data);
  // Site icons: "icons.get", and the hook that pushes "icon.ready".
  void replyIcons(const Request& r);
  void installIconHook();
  void reply(const Request& r, Json data) { sendReply(r.client, r.id, std::move(data)); }
  // A reply whose size grows with what the client asked for: `build` makes
  // its data and the frame is written out on the worker thread.
  void replyOffLoop(const Request& r, std::function<Json()> build);
  void fail(const Request& r, int code, std::string_view message) { sendError(r.client, r.id, code, message); }

  EventLoop& loop_;
  control::ControlFacade& facade_;
  std::string version_ = "quor";
  std::string configPath_;
  std::unique_ptr<CtlTransport> transport_;
  control::OffLoopWorker replyWorker_;
  std::thread reader_;
  std::thread writer_;

  std::mutex queueMu_;
  std::condition_variable queueCv_;
  CtlSendQueue sendQueue_{kDroppableBacklog, kClientBacklog};
  bool stopping_ = false;
  // A batch of frames posted to the loop and not yet run.
  bool batchInFlight_ = false;
  std::condition_variable batchCv_;
  // The client connected now (0: none); frames are tagged with it when
  // queued, and a frame for any other client is dropped, never delivered.
  uint64_t client_ = 0;

  // Loop thread only.
  bool trafficSubscribed_ = false;
  bool iconsSubscribed_ = false;
  uint32_t trafficIntervalMs_ = 1000;
  uint64_t trafficTimer_ = 0;
  uint64_t lastUpTotal_ = 0;
  uint64_t lastDownTotal_ = 0;
  uint64_t lastSampleMs_ = 0;
  uint32_t logSubscription_ = 0;
  uint64_t startMs_;
  uint64_t framesHandled_ = 0;
  // Refused frames are said once in a while, not once each.
  LogThrottle refusals_{10000};

  std::shared_ptr<std::atomic<bool>> alive_ = std::make_shared<std::atomic<bool>>(true);
};

}  // namespace quor
