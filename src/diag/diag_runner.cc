#include "diag/diag_runner.h"

#include <algorithm>

#include "diag/runner_states.h"
#include "outbound/outbound.h"

namespace quor::diag {

std::shared_ptr<Runner> Runner::create(Options options, std::shared_ptr<Context> context, Outbound* outbound,
                                       PacketDialer* packetDialer, Request request, std::string target,
                                       DoneSink done) {
  std::shared_ptr<Runner> r(new Runner());
  r->options_ = std::move(options);
  r->context_ = std::move(context);
  r->outbound_ = outbound;
  r->packetDialer_ = packetDialer;
  r->request_ = std::move(request);
  r->target_ = std::move(target);
  r->done_ = std::move(done);
  return r;
}

Runner::~Runner() { stopAll(); }

uint32_t Runner::deadlineMs() const {
  if (request_.timeoutMs != 0) return std::min<uint32_t>(request_.timeoutMs, 180000);
  if (request_.test == "download" || request_.test == "upload") {
    uint32_t d = request_.durationMs > UINT32_MAX - 15000 ? UINT32_MAX : request_.durationMs + 15000;
    return std::max<uint32_t>(std::min<uint32_t>(d, 180000), 60000);
  }
  return 15000;
}

void Runner::start() {
  if (finished_) return;
  std::weak_ptr<Runner> weak = weak_from_this();
  deadlineTimer_ = options_.loop->addTimer(deadlineMs(), [weak] {
    if (auto self = weak.lock()) self->onDeadline();
  });
  const std::string& t = request_.test;
  if (t == "tcp") return startTcp();
  if (t == "udp") return startUdp();
  if (t == "nat") return startNat();
  if (t == "download") return startXfer(false);
  if (t == "upload") return startXfer(true);
  finish(false, "unknown test");
}

void Runner::onDeadline() {
  deadlineTimer_ = 0;
  finish(false, "timeout");
}

void Runner::cancel() { finish(false, "cancelled"); }

void Runner::finish(bool ok, std::string error, Numbers numbers, Texts texts, Arrays arrays) {
  if (finished_) return;
  finished_ = true;
  stopAll();
  if (ok)
    context_->log("ok", "[Test Completed]");
  else if (error == "cancelled")
    context_->log("warn", "[Test Cancelled]");
  else
    context_->log("error", "[Test Failed] " + error);
  context_->finished = true;
  Done d;
  d.runId = context_->runId;
  d.ok = ok;
  d.error = std::move(error);
  d.numbers = std::move(numbers);
  d.texts = std::move(texts);
  d.arrays = std::move(arrays);
  DoneSink sink = std::move(done_);
  done_ = nullptr;
  if (sink) sink(std::move(d));
}

void Runner::stopAll() {
  if (!options_.loop) return;
  EventLoop& loop = *options_.loop;
  for (uint64_t* id : {&deadlineTimer_, &udpRetryTimer_}) {
    if (*id) loop.cancelTimer(*id);
    *id = 0;
  }
  natStop();
  xferUnsubscribe();
  unsubscribeDatagram();
}

void Runner::subscribeDatagram(std::function<void()> handler) {
  if (!datagram_ || datagramWatched_) return;
  if (datagram_->isVirtual()) {
    datagram_->setReadyCallback([handler](uint32_t) { handler(); });
    datagramWatched_ = true;
    return;
  }
  datagramWatched_ =
      options_.loop->watch(datagram_->socket(), Event::Readable, [handler](Socket, uint32_t) { handler(); }) ==
      Error::Ok;
}

void Runner::unsubscribeDatagram() {
  if (!datagramWatched_) return;
  datagramWatched_ = false;
  if (!datagram_) return;
  if (datagram_->isVirtual())
    datagram_->setReadyCallback(nullptr);
  else
    options_.loop->unwatch(datagram_->socket());
}

}  // namespace quor::diag
