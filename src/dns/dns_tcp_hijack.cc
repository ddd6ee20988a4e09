#include "dns/dns_tcp_hijack.h"

#include "core/log.h"
#include "dns/dns_message.h"
#include "dns/dns_query_log.h"
#include "dns/fake_ip_pool.h"

namespace quor {

DnsTcpHijack::DnsTcpHijack(EventLoop& loop, StreamPtr stream, FakeIpPool* pool, Done done)
    : loop_(loop), stream_(std::move(stream)), pool_(pool), done_(std::move(done)) {}

DnsTcpHijack::~DnsTcpHijack() {
  if (doneTimer_) loop_.cancelTimer(doneTimer_);
  if (deadlineTimer_) loop_.cancelTimer(deadlineTimer_);
  if (stream_) {
    if (stream_->isVirtual()) stream_->setReadyCallback({});
    else if (watched_) loop_.unwatch(stream_->pollHandle());
  }
}

Error DnsTcpHijack::start() {
  if (!stream_) return Error::Closed;
  deadlineTimer_ = loop_.addTimer(kQueryDeadlineMs, [this] {
    deadlineTimer_ = 0;
    if (finished_) return;
    logDebug("[dns] DNS/TCP client sent no complete query within {} ms, closing", kQueryDeadlineMs);
    finish();
  });
  if (stream_->isVirtual()) {
    stream_->setReadyCallback([this](uint32_t ev) { onEvent(ev); });
    stream_->setInterest(Event::Readable);
    return Error::Ok;
  }
  Error e = loop_.watch(stream_->pollHandle(), Event::Readable, [this](Socket, uint32_t ev) { onEvent(ev); });
  watched_ = e == Error::Ok;
  return e;
}

void DnsTcpHijack::onEvent(uint32_t events) {
  if (finished_) return;
  if (events & Event::Readable) onReadable();
  if (!finished_ && !output_.empty()) flush();
}

void DnsTcpHijack::onReadable() {
  if (!output_.empty()) return;  // the reply is out; nothing more is read
  uint8_t buf[2048];
  for (;;) {
    IoResult r = stream_->read(buf, sizeof buf);
    if (r.error == Error::Again) return;
    if (r.error != Error::Ok || r.bytes == 0) return finish();
    input_.insert(input_.end(), buf, buf + r.bytes);
    if (input_.size() > 65537) {
      logWarn("[tun] DNS/TCP input exceeds limit, closing");
      return finish();
    }
    if (input_.size() < 2) continue;
    size_t len = (size_t(input_[0]) << 8) | input_[1];
    if (input_.size() < 2 + len) continue;
    ByteSpan query(input_.data() + 2, len);
    std::vector<uint8_t> reply(65535);
    const char* by = "fake-ip";
    size_t n = pool_ ? pool_->answer(query, reply) : 0;
    if (n == 0) {
      n = answerLocalPtr(pool_, query, reply);
      by = "local";
    }
    if (n == 0) {
      logDebug("[tun] DNS/TCP query not hijacked, closing to let client fall back");
      return finish();
    }
    if (queryLog_) queryLog_->addAnswer(client_, query, ByteSpan(reply.data(), n), by);
    output_.resize(2 + n);
    output_[0] = uint8_t(n >> 8);
    output_[1] = uint8_t(n);
    std::copy(reply.begin(), reply.begin() + long(n), output_.begin() + 2);
    written_ = 0;
    input_.erase(input_.begin(), input_.begin() + 2 + long(len));
    return flush();
  }
}

void DnsTcpHijack::flush() {
  while (written_ < output_.size()) {
    IoResult r = stream_->write(output_.data() + written_, output_.size() - written_);
    if (r.error == Error::Ok) {
      written_ += size_t(r.bytes);
    } else if (r.error == Error::Again) {
      if (stream_->isVirtual()) stream_->setInterest(Event::Writable);
      else loop_.modify(stream_->pollHandle(), Event::Writable);
      return;
    } else {
      return finish();
    }
  }
  stream_->shutdownWrite();
  finish();
}

void DnsTcpHijack::finish() {
  if (finished_) return;
  finished_ = true;
  if (deadlineTimer_) {
    loop_.cancelTimer(deadlineTimer_);
    deadlineTimer_ = 0;
  }
  if (stream_) {
    if (stream_->isVirtual()) stream_->setReadyCallback({});
    else if (watched_) loop_.unwatch(stream_->pollHandle());
    watched_ = false;
  }
  // The owner destroys us from a later turn, never inside our own handler.
  doneTimer_ = loop_.addTimer(0, [this] {
    doneTimer_ = 0;
    if (done_) done_(this);
  });
}

}  // namespace quor
