// The client end of a decrypted connection on which the client chose
// HTTP/2: an nghttp2 server session over the decrypted stream. Each request
// stream becomes one HTTP/1.1 exchange handed through a pipe to a Session of
// its own (already decrypted, so it skips the client handshake), which runs
// the hooks, rewrites, bodies and logs as for any HTTP/1.1 client; its
// response is turned back into HEADERS and DATA frames. Loop thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/event_loop.h"
#include "core/stream.h"
#include "mitm/hooks.h"
#include "mitm/session.h"

struct nghttp2_session;

namespace quor::mitm {

class H2Front {
 public:
  static constexpr uint32_t kMaxStreams = 100;
  static constexpr uint32_t kStreamWindow = 262144;
  static constexpr int32_t kConnectionWindow = 8388608;
  static constexpr size_t kMaxIdle = 8;

  // `exchange` is the configuration of each stream's Session. `onEnd` runs
  // (from the loop) once the connection is over.
  static std::unique_ptr<H2Front> create(EventLoop& loop, StreamPtr client, Session::Config exchange, Hooks hooks,
                                         std::function<void()> onEnd);
  ~H2Front();
  H2Front(const H2Front&) = delete;
  H2Front& operator=(const H2Front&) = delete;

  size_t streamCount() const { return streams_.size(); }
  // Bytes the front and its streams' sessions hold on their way to the
  // client or to the sessions (nghttp2's own queue aside).
  size_t heldBytes() const;

  struct Exchange;
  struct Callbacks;
  struct Private {};
  H2Front(Private, EventLoop& loop, StreamPtr client, Session::Config exchange, Hooks hooks,
          std::function<void()> onEnd);

 private:
  friend class FrontPipe;
  bool init();
  void drive();
  bool owesClient() const;
  bool readClient();
  void gather();
  bool sendPending();
  void updateInterest();
  void finish();
  Exchange* find(int32_t id) const;
  void startExchange(Exchange& x);
  void processResponse(Exchange& x);
  void endExchange(Exchange& x, uint32_t rstError);
  void onSessionClosed(Session* s);
  void recycleSessions();
  void schedule();

  EventLoop& loop_;
  StreamPtr client_;
  Session::Config exchangeConfig_;
  Hooks hooks_;
  std::function<void()> onEnd_;
  nghttp2_session* lib_ = nullptr;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  bool subscribed_ = false;
  bool ended_ = false;
  uint64_t driveTimer_ = 0;
  int readsLeft_ = 0;
  std::string out_;
  size_t outOff_ = 0;
  std::map<int32_t, std::unique_ptr<Exchange>> streams_;
  struct Idle {
    std::unique_ptr<Session> session;
    class FrontPipe* pipe = nullptr;
  };
  std::vector<Idle> idle_;
};

}  // namespace quor::mitm
