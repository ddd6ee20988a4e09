// The steps that carry one HTTP/1.1 exchange through a session: the request
// head, the decision, the request body, the response head and body,
// keep-alive, the one retry on a stale kept connection, and 101 tunnels.
#include <algorithm>

#include "core/log.h"
#include "core/monotonic_clock.h"
#include "core/wall_clock.h"
#include "mitm/session.h"

namespace quor::mitm {

bool Session::step() {
  switch (state_) {
    case State::ReadHead: {
      bool progress = false;
      if (up_ && (upEnd_ || !upIn_.empty())) {
        dropUpstream();
        progress = true;
      }
      return stepReqHead() || progress;
    }
    case State::BufferRequestBody: return stepBufferRequestBody();
    case State::Exchange: {
      bool progress = forwardRequestBody();
      if (closed_ || state_ != State::Exchange) return true;
      return stepResp() || progress;
    }
    case State::Tunnel: {
      bool progress = false;
      if (!clientIn_.empty()) {
        upOut_ += clientIn_;
        clientIn_.clear();
        progress = true;
      }
      if (!upIn_.empty()) {
        clientOut_ += upIn_;
        upIn_.clear();
        progress = true;
      }
      if (upEnd_) {
        state_ = State::Closing;
        return true;
      }
      if (clientEnd_ && upOutSent_ >= upOut_.size()) {
        close();
        return true;
      }
      return progress;
    }
    default: return false;
  }
}

bool Session::stepReqHead() {
  // The next request waits while the answers before it are unread: a client
  // that pipelines and never reads holds one answer, not one per request.
  if (clientOutBacklog() >= kBackPressureBytes) return false;
  uint64_t headLen = 0;
  h1::ParseStatus scan = clientIn_.empty() ? h1::ParseStatus::Incomplete
                                           : h1::scanHeadEnd(reqScan_, clientIn_, headLen);
  if (scan == h1::ParseStatus::Incomplete) {
    if (clientEnd_) {
      state_ = State::Closing;
      return true;
    }
    return false;
  }
  // From here on a request is in progress: every answer below is logged.
  inRequest_ = true;
  startMono_ = monotonicMs();
  startWall_ = static_cast<uint64_t>(wallClockMs());
  respHeadersLog_.clear();
  reqBodyBytes_ = respBodyBytes_ = 0;
  bodies_.reset();
  status_ = 0;
  note_.clear();
  reqOutbound_.clear();
  mustClose_ = false;
  respStarted_ = false;
  req_ = h1::Request{};
  if (scan != h1::ParseStatus::Complete) {
    reqScan_.resume = 0;
    url_ = buildUrl();
    sendError(431, "request header too large");
    return true;
  }
  reqScan_.resume = 0;
  h1::ParseStatus parsed = h1::parseRequestHead(std::string_view(clientIn_).substr(0, headLen), req_);
  clientIn_.erase(0, headLen);
  if (parsed != h1::ParseStatus::Complete) {
    req_ = h1::Request{};
    url_ = buildUrl();
    sendError(parsed == h1::ParseStatus::TooLarge ? 431 : 400, "malformed request header");
    return true;
  }
  url_ = buildUrl();
  if (!h1::requestBodyFraming(req_, reqFraming_)) {
    sendError(400, "ambiguous or invalid request framing");
    return true;
  }
  bool originForm = (!req_.target.empty() && req_.target[0] == '/') || (req_.method == "OPTIONS" && req_.target == "*");
  if (!originForm) {
    sendError(400, "only origin-form request targets are accepted");
    return true;
  }
  clientKeepAlive_ = h1::wantsKeepAlive(req_.version, req_.headers);
  reqBodyComplete_ = true;
  if (hooks_.onRequest) {
    state_ = State::AwaitDecision;
    uint64_t gen = ++reqGen_;
    Alive weak = alive_;
    Request r{&req_, url_, cfg_.host};
    hooks_.onRequest(r, [this, weak, gen](Decision d) {
      if (weak.expired() || closed_ || state_ != State::AwaitDecision || gen != reqGen_) return;
      onDecision(std::move(d));
      scheduleDrive();
    });
  } else {
    onDecision(Decision{});
  }
  return true;
}

void Session::onDecision(Decision d) {
  note_ = d.note;
  if (d.kind == Decision::Close) {
    close();
    return;
  }
  if (d.kind == Decision::Forward) {
    reqRewrite_ = std::move(d.requestRewrite);
    respRewrite_ = std::move(d.responseRewrite);
    reqScript_ = std::move(d.requestScript);
  } else {
    reqRewrite_ = nullptr;
    respRewrite_ = nullptr;
    reqScript_ = BodyScript{};
  }
  respScript_ = BodyScript{};
  bodies_ = d.capture ? std::make_shared<CapturedBodies>() : nullptr;
  if (d.kind == Decision::LocalReply) {
    bool closeAfter = reqFraming_.kind != h1::BodyKind::None || !clientKeepAlive_;
    writeLocalResponse(d.status, d.reason, std::move(d.headers), d.body, closeAfter);
    finishRequest(d.status, true);
    return;
  }
  bool changed = false;
  if (d.requestHeaders) {
    replaceRequestHeaders(req_.headers, std::move(*d.requestHeaders));
    changed = true;
  }
  if (!d.target.empty()) {
    if (isValidTarget(d.target)) {
      req_.target = d.target;
      changed = true;
    } else {
      addNote("unsafe request target ignored");
    }
  }
  if (changed) url_ = buildUrl();
  if (!h1::requestBodyFraming(req_, reqFraming_)) {
    sendError(400, "request framing invalid after header rewrite");
    return;
  }
  clientKeepAlive_ = h1::wantsKeepAlive(req_.version, req_.headers);
  reqOutbound_ = d.outbound;
  setUpRequestBody();
}

void Session::forwardRequest() {
  reqHeadText_ = h1::serializeRequestHead(req_);
  reqDecoder_.reset(reqFraming_);
  reqBodyComplete_ = reqDecoder_.done;
  resp_ = Resp::ReadResponseHead;
  respScan_.resume = 0;
  respBytesSeen_ = false;
  retried_ = false;
  if (up_ && !upEnd_ && upKeepAlive_ && upOutbound_ == reqOutbound_) {
    reused_ = true;
    upOut_ += reqHeadText_;
    state_ = State::Exchange;
    return;
  }
  dropUpstream();
  reused_ = false;
  dialUp();
}

bool Session::forwardRequestBody() {
  if (reqBodyComplete_) {
    if (clientEnd_ && clientIn_.empty() && !respStarted_) {
      close();
      return true;
    }
    return false;
  }
  bool progress = false;
  size_t unsent = upOutBacklog();
  if (!clientIn_.empty() && unsent < kBackPressureBytes) {
    size_t room = kBackPressureBytes - unsent;
    std::string_view chunk = std::string_view(clientIn_).substr(0, room);
    h1::FeedResult fr = reqDecoder_.feed(chunk);
    if (fr.error) {
      if (respStarted_) {
        close();
      } else {
        dropUpstream();
        sendError(400, "malformed chunked request body");
      }
      return true;
    }
    std::string_view used = chunk.substr(0, fr.consumed);
    upOut_.append(used);
    countBody(true, used);
    clientIn_.erase(0, fr.consumed);
    if (fr.done) reqBodyComplete_ = true;
    progress = fr.consumed > 0 || fr.done;
  }
  if (!reqBodyComplete_ && clientIn_.empty() && clientEnd_) {
    close();
    return true;
  }
  return progress;
}

bool Session::stepResp() {
  switch (resp_) {
    case Resp::ReadResponseHead: {
      if (upIn_.empty()) {
        if (!upEnd_) return false;
        if (reused_ && !respBytesSeen_ && !retried_ && reqFraming_.kind == h1::BodyKind::None) {
          dropUpstream();
          retried_ = true;
          reused_ = false;
          dialUp();
          return true;
        }
        failUpstream("upstream closed before responding");
        return true;
      }
      respBytesSeen_ = true;
      if (clientOutBacklog() >= kBackPressureBytes) return false;  // interim heads the client has not read
      uint64_t headLen = 0;
      h1::ParseStatus scan = h1::scanHeadEnd(respScan_, upIn_, headLen);
      if (scan == h1::ParseStatus::Incomplete) {
        if (upEnd_) {
          failUpstream("upstream closed in the middle of the response header");
          return true;
        }
        return false;
      }
      respScan_.resume = 0;
      if (scan != h1::ParseStatus::Complete) {
        failUpstream("upstream response header too large");
        return true;
      }
      h1::Response r;
      h1::BodyFraming framing;
      if (h1::parseResponseHead(std::string_view(upIn_).substr(0, headLen), r) != h1::ParseStatus::Complete ||
          !h1::responseBodyFraming(r, req_.method, framing)) {
        failUpstream("malformed upstream response header");
        return true;
      }
      upIn_.erase(0, headLen);
      if (framing.interim) {
        clientOut_ += h1::serializeResponseHead(r);
        respStarted_ = true;
        return true;
      }
      if (hooks_.onResponseHeaders) hooks_.onResponseHeaders(url_, r.headers);
      if (hooks_.onResponse) {
        held_ = std::move(r);
        heldFraming_ = framing;
        resp_ = Resp::AwaitResponseEdit;
        uint64_t gen = ++respGen_;
        Alive weak = alive_;
        auto ran = std::make_shared<bool>(false);
        ResponseView view{url_, req_, held_};
        bool takes = hooks_.onResponse(view, [this, weak, gen, ran](ResponseEdit edit) {
          if (weak.expired() || closed_ || resp_ != Resp::AwaitResponseEdit || gen != respGen_) return;
          *ran = true;
          onResponseEdit(std::move(edit));
          scheduleDrive();
        });
        if (!takes && !*ran && !closed_ && resp_ == Resp::AwaitResponseEdit) {
          ++respGen_;
          resp_ = Resp::ReadResponseHead;
          beginResponse(std::move(held_), heldFraming_);
        }
        return true;
      }
      beginResponse(std::move(r), framing);
      return true;
    }
    case Resp::StreamResponseBody: {
      if (upIn_.empty()) {
        if (!upEnd_) return false;
        if (respDecoder_.kind == h1::BodyKind::UntilClose && upFailed_) {
          // The close is this body's only end: after a reset or a TLS
          // failure the client must see a cut, not a whole body.
          logInfo("[mitm] {} {}: the upstream failed inside a body that ends at the close; the client's "
                  "{} is reset",
                  req_.method, redactUrlQuery(url_), cfg_.decrypted ? "HTTP/2 stream" : "connection");
          if (client_) client_->abortOnClose();
          finishRequest(status_, false);
          close();
        } else if (respDecoder_.kind == h1::BodyKind::UntilClose) {
          resp_ = Resp::ResponseDone;
          mustClose_ = true;
          endExchange();
        } else {
          logDebug("[mitm] {} upstream closed mid-body", cfg_.host);
          // A body an error cut short must not end like a whole one.
          if (upFailed_ && client_) client_->abortOnClose();
          finishRequest(status_, false);
          close();
        }
        return true;
      }
      size_t unsent = clientOutBacklog();
      if (unsent >= kBackPressureBytes) return false;
      std::string_view chunk = std::string_view(upIn_).substr(0, kBackPressureBytes - unsent);
      h1::FeedResult fr = respDecoder_.feed(chunk);
      if (fr.error) {
        logDebug("[mitm] {} malformed chunked response body", cfg_.host);
        finishRequest(status_, false);
        close();
        return true;
      }
      std::string_view used = chunk.substr(0, fr.consumed);
      countBody(false, used);
      clientOut_.append(used);
      upIn_.erase(0, fr.consumed);
      if (fr.done) {
        resp_ = Resp::ResponseDone;
        endExchange();
      }
      return true;
    }
    case Resp::BufferResponseBody: return bufferResponseBody();
    default: return false;
  }
}

void Session::writeResponseHead(const h1::Response& resp) {
  clientOut_ += h1::serializeResponseHead(resp);
  respHeadersLog_ = resp.headers;
  respStarted_ = true;
}

void Session::beginResponse(h1::Response resp, h1::BodyFraming framing) {
  status_ = resp.status;
  if (!h1::wantsKeepAlive(resp.version, resp.headers) || framing.close) {
    upKeepAlive_ = false;
    mustClose_ = true;
  } else {
    upKeepAlive_ = clientKeepAlive_;
  }
  if ((respScript_ || respRewrite_) && chooseResponseBody(resp, framing)) {
    held_ = std::move(resp);
    heldFraming_ = framing;
    return;
  }
  writeResponseHead(resp);
  if (framing.kind == h1::BodyKind::Upgrade) {
    finishRequest(status_, false);
    state_ = State::Tunnel;
    resp_ = Resp::ResponseDone;
    logDebug("[mitm] {} switched protocols, relaying as a tunnel", cfg_.host);
    return;
  }
  if (framing.kind != h1::BodyKind::None) {
    respDecoder_.reset(framing);
    resp_ = Resp::StreamResponseBody;
    return;
  }
  resp_ = Resp::ResponseDone;
  endExchange();
}

void Session::endExchange() {
  finishRequest(status_, false);
  if (reqBodyComplete_ && !mustClose_ && clientKeepAlive_ && !clientEnd_) {
    if (!upKeepAlive_ || upEnd_ || !upIn_.empty()) dropUpstream();
    state_ = State::ReadHead;
    return;
  }
  dropUpstream();
  state_ = State::Closing;
}

}  // namespace quor::mitm
