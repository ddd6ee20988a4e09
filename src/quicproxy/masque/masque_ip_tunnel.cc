#include "quicproxy/masque/masque_ip_tunnel.h"

#include "core/log.h"
#include "core/monotonic_clock.h"
#include "core/quic_varint.h"
#include "transport/http/h2_session.h"
#include "transport/http/h2_stream.h"
#include "transport/quic/h3_stream.h"

namespace quor {

struct MasqueIpTunnel::Probe {
  std::function<void(int)> done;
  uint64_t timer = 0;
  bool finished = false;
};

struct MasqueIpTunnel::Graveyard {
  HttpExchangePtr exchange;
  std::unique_ptr<masque::CapsuleParser> parser;
  std::shared_ptr<H2Session> h2;
};

namespace {

// The context id 0 of an HTTP Datagram, then the packet; empty when the id
// is another one or does not read.
std::span<const uint8_t> packetOf(std::span<const uint8_t> payload) {
  uint64_t contextId = 0;
  size_t n = readQuicVarint(payload.data(), payload.size(), contextId);
  if (n == 0 || contextId != 0) return {};
  return payload.subspan(n);
}

}  // namespace

std::shared_ptr<MasqueIpTunnel> MasqueIpTunnel::create(EventLoop& loop, Dialer& dialer, const Endpoint& server,
                                                       MasqueIpConfig config) {
  auto t = std::make_shared<MasqueIpTunnel>(Private{}, loop, std::move(config));
  t->dialer_ = &dialer;
  t->server_ = server;
  return t;
}

std::shared_ptr<MasqueIpTunnel> MasqueIpTunnel::create(EventLoop& loop, std::shared_ptr<MasqueClient> client,
                                                       MasqueIpConfig config) {
  auto t = std::make_shared<MasqueIpTunnel>(Private{}, loop, std::move(config));
  t->client_ = std::move(client);
  return t;
}

MasqueIpTunnel::MasqueIpTunnel(Private, EventLoop& loop, MasqueIpConfig config)
    : loop_(loop), config_(std::move(config)) {
  tag_ = config_.name.empty() ? "[masque-ip]" : "[masque-ip '" + config_.name + "']";
  // The stack lives no longer than the tunnel, so the raw pointer is safe.
  stack_ = LwipClientStack::create(loop_, kMtu, [this](std::span<const uint8_t> p) { onPacketOut(p); });
}

MasqueIpTunnel::~MasqueIpTunnel() {
  ++attempt_;
  state_ = State::Idle;
  cancelTimer(flushTimer_);
  cancelTimer(idleTimer_);
  cancelTimer(establishTimer_);
  cancelTimer(backupTimer_);
  if (h3_) h3_->setDatagramHandler({});
  h3_ = nullptr;
  if (exchange_) {
    exchange_->setReadyCallback({});
    exchange_->setResponseCallback({});
  }
  stack_.reset();
  if (h2_) {
    h2_->onPeerSettings = nullptr;
    h2_->killAll(Error::Closed);
  }
  auto waiters = std::move(waiters_);
  if (!waiters.empty()) {
    loop_.addTimer(0, [waiters = std::move(waiters)] {
      for (auto& w : waiters) w(Error::Closed);
    });
  }
}

void MasqueIpTunnel::cancelTimer(uint64_t& id) {
  if (id) loop_.cancelTimer(id);
  id = 0;
}

void MasqueIpTunnel::awaitReady(std::function<void(Error)> done) {
  if (!stack_) return done(Error::Config);
  if (state_ == State::Ready) return done(Error::Ok);
  waiters_.push_back(std::move(done));
  if (state_ == State::Idle) start();
}

HttpRequest MasqueIpTunnel::buildRequest() const {
  HttpRequest req;
  req.method = "CONNECT";
  req.protocol = "connect-ip";
  req.scheme = "https";
  req.authority = config_.authority;
  req.path = config_.path;
  req.hasBody = true;
  req.headers.add("capsule-protocol", "?1");
  return req;
}

void MasqueIpTunnel::start() {
  state_ = State::Connecting;
  ++attempt_;
  latencyMs_ = 0;
  requestTime_ = 0;
  std::weak_ptr<MasqueIpTunnel> weak = weak_from_this();
  const uint64_t attempt = attempt_;
  establishTimer_ = loop_.addTimer(kEstablishTimeoutMs, [weak, attempt] {
    auto self = weak.lock();
    if (!self || self->attempt_ != attempt) return;
    self->establishTimer_ = 0;
    if (self->state_ == State::Ready) return;
    self->fail(Error::Timeout, self->state_ == State::Opened ? "timed out waiting for ADDRESS_ASSIGN"
                                                            : "timed out establishing CONNECT-IP tunnel");
  });
  if (!client_) return startH2();
  requestTime_ = monotonicMs();
  EventLoop& loop = loop_;
  client_->openTunnel(buildRequest(), [weak, attempt, &loop](Result<std::unique_ptr<H3Stream>> r) {
    auto self = weak.lock();
    if (!self || self->attempt_ != attempt || self->state_ != State::Connecting) {
      if (r) loop.post([s = std::shared_ptr<H3Stream>(r.take())] {});
      return;
    }
    if (!r) return self->onOpened(r.error(), nullptr);
    H3Stream* h3 = r.value().get();
    self->onOpened(HttpExchangePtr(r.take()), h3);
  });
}

void MasqueIpTunnel::startH2() {
  dialsInFlight_ = 0;
  const uint64_t attempt = attempt_;
  dialH2();
  if (attempt_ != attempt || dialsInFlight_ == 0) return;
  std::weak_ptr<MasqueIpTunnel> weak = weak_from_this();
  backupTimer_ = loop_.addTimer(kBackupDialMs, [weak, attempt] {
    auto self = weak.lock();
    if (!self || self->attempt_ != attempt) return;
    self->backupTimer_ = 0;
    if (self->h2_ || self->dialsInFlight_ == 0) return;
    logDebug("{} no connection after {} ms, launching parallel backup dial", self->tag_, kBackupDialMs);
    self->dialH2();
  });
}

void MasqueIpTunnel::dialH2() {
  ++dialsInFlight_;
  std::weak_ptr<MasqueIpTunnel> weak = weak_from_this();
  const uint64_t attempt = attempt_;
  dialer_->dial(server_, [weak, attempt](Result<StreamPtr> r) {
    auto self = weak.lock();
    if (!self || self->attempt_ != attempt) return;
    --self->dialsInFlight_;
    if (self->h2_) return;  // the other dial won; the new stream goes with r
    if (!r) {
      if (self->dialsInFlight_ <= 0) return self->fail(r.error(), "failed to connect to server");
      logWarn("{} one dial failed ({}), waiting for the other", self->tag_, errorName(r.error()));
      return;
    }
    self->cancelTimer(self->backupTimer_);
    H2Settings settings;
    settings.streamWindow = 2097152;
    settings.connectionWindow = 8388608;
    settings.maxConcurrentStreams = 1000;
    settings.pingIntervalMs = 45000;
    settings.pingTimeoutMs = 15000;
    settings.reuseProbeIdleMs = 3000;
    settings.reuseProbeDeadlineMs = 5000;
    // The tunnel's own idle check decides when the connection goes.
    settings.idleCloseMs = 0;
    settings.browserLike = false;
    settings.name = self->config_.name;
    self->h2_ = H2Session::create(self->loop_, r.take(), settings);
    if (!self->h2_) return self->fail(Error::Io, "h2 session creation failed");
    if (self->h2_->peerSettingsReceived) return self->sendRequestH2();
    self->h2_->onPeerSettings = [weak, attempt] {
      auto self = weak.lock();
      if (self && self->attempt_ == attempt && self->state_ == State::Connecting) self->sendRequestH2();
    };
  });
}

void MasqueIpTunnel::sendRequestH2() {
  if (!h2_ || !h2_->isUsable()) return fail(Error::Closed, "h2 connection closed");
  if (!h2_->peerAllowsExtendedConnect())
    return fail(Error::Proto,
                "server did not advertise extended CONNECT (SETTINGS_ENABLE_CONNECT_PROTOCOL); not a CONNECT-IP server?");
  HttpRequest req = buildRequest();
  if (!config_.authValue.empty()) req.headers.add(config_.authHeader, config_.authValue);
  std::unique_ptr<H2Stream> stream = h2_->openStream(req);
  if (!stream) return fail(Error::Proto, "h2 stream open failed");
  requestTime_ = monotonicMs();
  exchange_ = std::move(stream);
  std::weak_ptr<MasqueIpTunnel> weak = weak_from_this();
  const uint64_t attempt = attempt_;
  exchange_->setResponseCallback([weak, attempt] {
    auto self = weak.lock();
    if (!self || self->attempt_ != attempt || !self->exchange_) return;
    self->exchange_->setResponseCallback({});
    self->exchange_->setReadyCallback({});
    std::string text;
    Error e = masque::connectStatusError(self->exchange_->status(), text);
    if (e != Error::Ok) return self->fail(e, "CONNECT-IP " + self->config_.path + " rejected: " + text);
    self->onOpened(std::move(self->exchange_), nullptr);
  });
  exchange_->setReadyCallback([weak, attempt](uint32_t) {
    auto self = weak.lock();
    if (!self || self->attempt_ != attempt || !self->exchange_) return;
    if (self->exchange_->isClosed() && !self->exchange_->hasResponse()) {
      Error e = self->exchange_->error();
      self->fail(e != Error::Ok ? e : Error::Closed, "stream ended before response headers arrived");
    }
  });
  exchange_->setInterest(Event::Readable);
}

void MasqueIpTunnel::onOpened(Result<HttpExchangePtr> result, H3Stream* h3) {
  if (!result) return fail(result.error(), "CONNECT-IP request failed");
  exchange_ = result.take();
  h3_ = h3;
  state_ = State::Opened;
  parser_ = std::make_unique<masque::CapsuleParser>(
      [this](uint64_t type, std::span<const uint8_t> value) { handleCapsule(type, value); });
  std::weak_ptr<MasqueIpTunnel> weak = weak_from_this();
  if (h3_) {
    h3_->setDatagramHandler([weak](std::span<const uint8_t> payload) {
      auto self = weak.lock();
      if (!self || self->state_ != State::Ready) return;
      auto packet = packetOf(payload);
      if (!packet.empty()) self->stack_->input(packet);
    });
  }
  exchange_->setReadyCallback([weak](uint32_t) {
    if (auto self = weak.lock()) self->readCapsules();
  });
  exchange_->setInterest(Event::Readable);
  readCapsules();
}

void MasqueIpTunnel::readCapsules() {
  if (!exchange_) return;
  if (!client_ && written_ < writeBuf_.size()) {
    flushOut();
    if (!exchange_) return;
  }
  const uint64_t attempt = attempt_;
  uint8_t buf[kReadChunk];
  for (;;) {
    IoResult r = exchange_->read(buf, sizeof buf);
    if (r.error == Error::Again) return;
    if (r.error != Error::Ok || r.bytes == 0) return fail(Error::Closed, "CONNECT-IP stream closed by server");
    pendingFailure_.clear();
    if (!parser_->feed(std::span<const uint8_t>(buf, r.bytes))) return fail(Error::Proto, "capsule too long / malformed");
    if (!pendingFailure_.empty()) return fail(Error::Proto, pendingFailure_);
    if (attempt_ != attempt || !exchange_) return;
  }
}

void MasqueIpTunnel::handleCapsule(uint64_t type, std::span<const uint8_t> payload) {
  if (type == masque::kCapsuleDatagram) {
    if (state_ != State::Ready) return;
    auto packet = packetOf(payload);
    if (!packet.empty()) stack_->input(packet);
    return;
  }
  if (type == masque::kCapsuleRouteAdvertisement) {
    logDebug("{} received ROUTE_ADVERTISEMENT ({} bytes)", tag_, payload.size());
    return;
  }
  if (type != masque::kCapsuleAddressAssign) return;
  std::vector<masque::AssignedAddress> entries;
  if (!masque::parseAddressAssign(payload, entries)) {
    pendingFailure_ = "ADDRESS_ASSIGN malformed";
    return;
  }
  const masque::AssignedAddress* v4 = nullptr;
  for (const auto& a : entries) {
    if (!a.v6) {
      v4 = &a;
      break;
    }
  }
  if (!v4) {
    pendingFailure_ = entries.empty() ? "server withdrew tunnel address"
                                      : "server assigned IPv6-only address (IPv4 only supported currently)";
    return;
  }
  if (!address_.empty() && address_ != v4->address)
    logInfo("{} tunnel address changed {} -> {} (old connection terminated)", tag_, address_, v4->address);
  if (!stack_->setAddress(v4->address)) {
    pendingFailure_ = "ADDRESS_ASSIGN address invalid";
    return;
  }
  address_ = v4->address;
  if (state_ != State::Opened) return;
  state_ = State::Ready;
  cancelTimer(establishTimer_);
  idleSince_ = 0;
  if (requestTime_) latencyMs_ = monotonicMs() - requestTime_;
  const char* carrier = client_ ? "h3" : "h2";
  if (!waiters_.empty() && probeWaiters_ == waiters_.size())
    logDebug("{} CONNECT-IP tunnel ready ({}, addr {}/{}, latency probe)", tag_, carrier, address_,
             v4->prefixLength);
  else
    logInfo("{} CONNECT-IP tunnel ready ({}, addr {}/{})", tag_, carrier, address_, v4->prefixLength);
  armIdleCheck();
  finishWaiters(Error::Ok);
}

void MasqueIpTunnel::onPacketOut(std::span<const uint8_t> packet) {
  if (state_ != State::Ready || !exchange_) return;
  if (queuedBytes_ + packet.size() > kQueueLimit) return;
  queue_.emplace_back(packet.begin(), packet.end());
  queuedBytes_ += packet.size();
  if (flushTimer_) return;
  std::weak_ptr<MasqueIpTunnel> weak = weak_from_this();
  flushTimer_ = loop_.addTimer(0, [weak] {
    auto self = weak.lock();
    if (!self) return;
    self->flushTimer_ = 0;
    self->flushOut();
  });
}

void MasqueIpTunnel::flushOut() {
  if (!exchange_ || state_ != State::Ready) return;
  if (client_) {
    std::vector<uint8_t> dgram;
    while (!queue_.empty() && h3_) {
      std::vector<uint8_t> packet = std::move(queue_.front());
      queue_.pop_front();
      queuedBytes_ -= packet.size();
      dgram.clear();
      masque::appendHttpDatagram(dgram, packet);
      Error e = h3_->sendDatagram(dgram);
      if (e == Error::Closed) return fail(Error::Closed, "QUIC connection closed");
      if (e == Error::Config) return fail(Error::Config, "server did not advertise HTTP Datagram");
    }
    return;
  }
  for (;;) {
    if (written_ >= writeBuf_.size()) {
      writeBuf_.clear();
      written_ = 0;
      while (!queue_.empty()) {
        masque::appendDatagramCapsule(writeBuf_, queue_.front());
        queuedBytes_ -= queue_.front().size();
        queue_.pop_front();
      }
      if (writeBuf_.empty()) return;
    }
    while (written_ < writeBuf_.size()) {
      IoResult r = exchange_->write(writeBuf_.data() + written_, writeBuf_.size() - written_);
      if (r.error == Error::Again) {
        exchange_->setInterest(Event::Readable | Event::Writable);
        return;
      }
      if (r.error != Error::Ok) return fail(r.error, "failed to write CONNECT-IP stream");
      written_ += r.bytes;
    }
    exchange_->setInterest(Event::Readable);
    if (queue_.empty()) return;
  }
}

void MasqueIpTunnel::finishWaiters(Error e) {
  probeWaiters_ = 0;
  if (waiters_.empty()) return;
  auto waiters = std::move(waiters_);
  waiters_.clear();
  loop_.addTimer(0, [waiters = std::move(waiters), e] {
    for (auto& w : waiters) w(e);
  });
}

void MasqueIpTunnel::armIdleCheck() {
  if (idleTimer_) return;
  std::weak_ptr<MasqueIpTunnel> weak = weak_from_this();
  idleTimer_ = loop_.addTimer(kIdleCheckMs, [weak] {
    auto self = weak.lock();
    if (!self) return;
    self->idleTimer_ = 0;
    self->checkIdle();
  });
}

void MasqueIpTunnel::checkIdle() {
  if (state_ != State::Ready) return;
  const uint64_t now = monotonicMs();
  if (stack_->activeCount() > 0) {
    idleSince_ = 0;
    return armIdleCheck();
  }
  if (idleSince_ == 0) {
    idleSince_ = now;
    return armIdleCheck();
  }
  if (now - idleSince_ < kIdleCloseMs) return armIdleCheck();
  logDebug("{} idle for {} s, closing tunnel (returning server address)", tag_, (now - idleSince_) / 1000);
  fail(Error::Closed, "explicit close");
}

void MasqueIpTunnel::probe(uint32_t timeoutMs, bool useSetupLatency, std::function<void(int)> done) {
  auto p = std::make_shared<Probe>();
  p->done = std::move(done);
  const uint64_t startMs = monotonicMs();
  std::weak_ptr<MasqueIpTunnel> weak = weak_from_this();
  p->timer = loop_.addTimer(timeoutMs, [p, weak] {
    p->timer = 0;
    if (p->finished) return;
    p->finished = true;
    p->done(-1);
    if (auto self = weak.lock()) self->releaseAfterProbe();
  });
  if (stack_ && state_ != State::Ready) ++probeWaiters_;
  EventLoop& loop = loop_;
  awaitReady([p, weak, startMs, useSetupLatency, &loop](Error e) {
    auto self = weak.lock();
    if (p->finished) {
      if (e == Error::Ok && self) self->releaseAfterProbe();
      return;
    }
    p->finished = true;
    if (p->timer) loop.cancelTimer(p->timer);
    p->timer = 0;
    int ms = -1;
    if (e == Error::Ok && self) {
      ms = useSetupLatency && self->latencyMs_ ? int(self->latencyMs_) : int(monotonicMs() - startMs);
    }
    p->done(ms);
    if (self) self->releaseAfterProbe();
  });
}

void MasqueIpTunnel::releaseAfterProbe() {
  std::weak_ptr<MasqueIpTunnel> weak = weak_from_this();
  loop_.addTimer(0, [weak] {
    auto self = weak.lock();
    if (!self || self->state_ == State::Idle || !self->stack_) return;
    if (self->stack_->activeCount() != 0 || !self->waiters_.empty()) return;
    self->quiet_ = true;
    self->fail(Error::Closed, "latency probe done");
    self->quiet_ = false;
  });
}

void MasqueIpTunnel::connect(const Endpoint& target, Dialer::Completion done) {
  if (h2_) h2_->probeBeforeReuse();
  if (!stack_) return done(Error::Config);
  stack_->connect(target, shared_from_this(), std::move(done));
}

void MasqueIpTunnel::fail(Error e, const std::string& text) {
  if (state_ == State::Idle) return;
  if (e == Error::Closed && state_ == State::Ready) {
    if (quiet_)
      logDebug("{} tunnel disconnected: {}", tag_, text);
    else
      logInfo("{} tunnel disconnected: {}", tag_, text);
  } else {
    logWarn("{} {}\xef\xbc\x88{}\xef\xbc\x89", tag_, text, errorName(e));
  }
  ++attempt_;
  state_ = State::Idle;
  cancelTimer(establishTimer_);
  cancelTimer(flushTimer_);
  cancelTimer(idleTimer_);
  cancelTimer(backupTimer_);
  dialsInFlight_ = 0;
  if (h3_) h3_->setDatagramHandler({});
  h3_ = nullptr;
  if (exchange_) {
    exchange_->setReadyCallback({});
    exchange_->setResponseCallback({});
  }
  if (h2_) h2_->onPeerSettings = nullptr;
  // Failures are reported from inside these objects' own callbacks.
  auto grave = std::make_shared<Graveyard>();
  grave->exchange = std::move(exchange_);
  grave->parser = std::move(parser_);
  grave->h2 = std::move(h2_);
  loop_.addTimer(0, [grave] {
    if (grave->h2) grave->h2->killAll(Error::Closed);
    grave->exchange.reset();
    grave->h2.reset();
  });
  queue_.clear();
  queuedBytes_ = 0;
  writeBuf_.clear();
  written_ = 0;
  address_.clear();
  if (stack_) stack_->setAddress("");
  finishWaiters(e == Error::Ok ? Error::Closed : e);
}

}  // namespace quor
