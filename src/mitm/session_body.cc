// Whole-body handling in a session: when a body is buffered instead of
// streamed, the shared byte budget, the body job on the worker (de-chunk,
// decode, rewrite) and the edits of body scripts. A refusal never fails the
// exchange: the body streams unchanged and the note says why.
#include <fmt/format.h>

#include "core/event_loop.h"
#include "core/log.h"
#include "mitm/body_codec.h"
#include "mitm/body_jobs.h"
#include "mitm/session.h"

namespace quor::mitm {

std::string formatSize(uint64_t n) {
  if (n < 1024) return fmt::format("{} B", n);
  if (n < 1048576) return fmt::format("{:.1f} KB", double(n) / 1024);
  return fmt::format("{:.1f} MB", double(n) / 1048576);
}

namespace {

bool status200s(int32_t s) { return s >= 200 && s <= 299; }

}  // namespace

// ---- request side ----

bool Session::canBufferRequestBody(uint64_t limit, std::string& reason) const {
  reason.clear();
  if (!cfg_.jobs) return false;
  if (reqFraming_.kind == h1::BodyKind::None) return false;
  if (reqFraming_.kind == h1::BodyKind::Chunked) {
    reason = "chunked request";
    return false;
  }
  if (reqFraming_.kind != h1::BodyKind::ContentLength || reqFraming_.length == 0) return false;
  if (reqFraming_.length > limit) {
    reason = "too large (" + formatSize(reqFraming_.length) + ")";
    return false;
  }
  if (req_.headers.find("Expect")) {
    reason = "Expect: 100-continue";
    return false;
  }
  std::string enc = req_.headers.joined("Content-Encoding");
  if (!enc.empty()) {
    reason = "request Content-Encoding " + enc;
    return false;
  }
  return true;
}

void Session::setUpRequestBody() {
  if (reqScript_) {
    if (reqRewrite_) {
      reqRewrite_ = nullptr;
      addNote("Body Rewrite skipped: script " + reqScript_.name);
    }
    bool framed = reqFraming_.kind != h1::BodyKind::None;
    if (!framed || (reqFraming_.kind == h1::BodyKind::ContentLength && reqFraming_.length == 0)) {
      runReqHook(std::string(), framed);
      return;
    }
    std::string reason;
    if (!cfg_.jobs) {
      reason = "body buffering unavailable";
    } else if (canBufferRequestBody(reqScript_.maxBytes, reason)) {
      if (cfg_.jobs->tryReserve(reqFraming_.length)) {
        reserved_ = reqFraming_.length;
        reqBodyComplete_ = false;
        state_ = State::BufferRequestBody;
        return;
      }
      reason = "budget exhausted";
    }
    addNote("Script " + reqScript_.name + " skipped: " + reason);
    reqScript_ = BodyScript{};
    forwardRequest();
    return;
  }
  if (reqRewrite_) {
    std::string reason;
    if (canBufferRequestBody(kBodyLimit, reason)) {
      if (cfg_.jobs->tryReserve(reqFraming_.length)) {
        reserved_ = reqFraming_.length;
        reqBodyComplete_ = false;
        state_ = State::BufferRequestBody;
        return;
      }
      reason = "budget exhausted";
    }
    if (!reason.empty()) addNote("Body Rewrite skipped: " + reason);
  }
  forwardRequest();
}

bool Session::stepBufferRequestBody() {
  uint64_t want = reqFraming_.length - bodyBuf_.size();
  if (!clientIn_.empty() && want > 0) {
    size_t n = static_cast<size_t>(std::min<uint64_t>(want, clientIn_.size()));
    bodyBuf_.append(clientIn_, 0, n);
    clientIn_.erase(0, n);
    if (bodyBuf_.size() == reqFraming_.length) {
      if (reqScript_) {
        runReqHook(bodyBuf_, true);
      } else {
        state_ = State::RequestBodyJob;
        postBodyJob(false, std::string(), kBodyLimit, reqRewrite_, &Session::onReqBodyRewritten);
      }
    }
    return true;
  }
  if (clientIn_.empty() && clientEnd_) {
    close();
    return true;
  }
  return false;
}

void Session::runReqHook(std::string body, bool hasBody) {
  state_ = State::AwaitRequestBodyEdit;
  uint64_t gen = ++reqGen_;
  Alive weak = alive_;
  BodyHook hook = reqScript_.hook;
  hook(std::move(body), hasBody, [this, weak, gen](BodyEdit edit) {
    if (weak.expired() || closed_ || state_ != State::AwaitRequestBodyEdit || gen != reqGen_) return;
    applyRequestBodyEdit(std::move(edit));
    scheduleDrive();
  });
}

void Session::onReqBodyRewritten(std::string received, uint64_t n, std::string result, std::string error) {
  if (closed_ || state_ != State::RequestBodyJob) return;
  releaseBodyBuffer();
  std::string body;
  if (n > 0) {
    req_.headers.set("Content-Length", std::to_string(result.size()));
    addNote(fmt::format("Body Rewrite x{} (req, {} → {})", n, formatSize(received.size()), formatSize(result.size())));
    body = std::move(result);
  } else {
    if (!error.empty()) addNote("Body Rewrite skipped: " + error);
    body = std::move(received);
  }
  clientIn_.insert(0, body);
  if (!h1::requestBodyFraming(req_, reqFraming_)) {
    sendError(400, "request framing invalid after body rewrite");
    scheduleDrive();
    return;
  }
  forwardRequest();
  scheduleDrive();
}

void Session::applyRequestBodyEdit(BodyEdit edit) {
  std::string body = std::move(bodyBuf_);
  releaseBodyBuffer();
  reqScript_ = BodyScript{};
  if (!edit.note.empty()) addNote(edit.note);
  if (edit.kind == BodyEdit::Close) {
    close();
    return;
  }
  if (edit.kind == BodyEdit::LocalReply) {
    int32_t status = edit.status ? edit.status : 200;
    writeLocalResponse(status, "", edit.headers ? std::move(*edit.headers) : h1::HeaderList{},
                       edit.body ? *edit.body : std::string(), !clientKeepAlive_);
    finishRequest(status, true);
    return;
  }
  if (edit.kind == BodyEdit::Modify) {
    bool changed = false;
    if (edit.headers) {
      replaceRequestHeaders(req_.headers, std::move(*edit.headers));
      changed = true;
    }
    if (!edit.target.empty()) {
      if (isValidTarget(edit.target)) {
        req_.target = edit.target;
        changed = true;
      } else {
        addNote("unsafe request target ignored");
      }
    }
    if (changed) url_ = buildUrl();
    if (edit.body) {
      bool framed = reqFraming_.kind != h1::BodyKind::None;
      body = std::move(*edit.body);
      req_.headers.remove("Transfer-Encoding");
      if (framed || !body.empty()) req_.headers.set("Content-Length", std::to_string(body.size()));
    }
  }
  clientIn_.insert(0, body);
  if (!h1::requestBodyFraming(req_, reqFraming_)) {
    sendError(400, "request framing invalid after script");
    return;
  }
  clientKeepAlive_ = h1::wantsKeepAlive(req_.version, req_.headers);
  forwardRequest();
}

// ---- response side ----

bool Session::canBufferResponseBody(const h1::Response& resp, const h1::BodyFraming& framing, bool forScript,
                                    std::string& reason) const {
  reason.clear();
  if (!cfg_.jobs) {
    if (forScript) reason = "body buffering unavailable";
    return false;
  }
  if (framing.kind == h1::BodyKind::None || framing.kind == h1::BodyKind::Upgrade) return false;
  if (resp.status == 206) {
    reason = "status 206";
    return false;
  }
  if (!forScript && !status200s(resp.status)) return false;
  std::string enc = resp.headers.joined("Content-Encoding");
  if (!isDecodableEncoding(enc)) {
    reason = "unsupported encoding " + enc;
    return false;
  }
  if (framing.kind == h1::BodyKind::ContentLength && framing.length > respLimit_) {
    reason = "too large (" + formatSize(framing.length) + ")";
    return false;
  }
  return true;
}

bool Session::chooseResponseBody(const h1::Response& resp, const h1::BodyFraming& framing) {
  if (respScript_) {
    if (respRewrite_) {
      respRewrite_ = nullptr;
      addNote("Body Rewrite skipped: script " + respScript_.name);
    }
    respLabel_ = "Script " + respScript_.name;
    respLimit_ = respScript_.maxBytes;
  } else {
    respLabel_ = "Body Rewrite";
    respLimit_ = kBodyLimit;
  }
  std::string reason;
  if (canBufferResponseBody(resp, framing, static_cast<bool>(respScript_), reason)) {
    respDecoder_.reset(framing);
    resp_ = Resp::BufferResponseBody;
    return true;
  }
  if (!reason.empty()) addNote(respLabel_ + " skipped: " + reason);
  respScript_ = BodyScript{};
  respRewrite_ = nullptr;
  return false;
}

bool Session::bufferResponseBody() {
  if (upIn_.empty()) {
    if (!upEnd_) return false;
    if (heldFraming_.kind == h1::BodyKind::UntilClose && !upFailed_) {
      mustClose_ = true;
      startBodyJob();
    } else if (heldFraming_.kind == h1::BodyKind::UntilClose) {
      // Cut by an error: what came goes to the client unchanged, and the
      // reset tells it the body is not whole.
      abandonBuffering("upstream failed mid-body");
      logInfo("[mitm] {} {}: the upstream failed inside a body that ends at the close; the client's {} "
              "is reset",
              req_.method, redactUrlQuery(url_), cfg_.decrypted ? "HTTP/2 stream" : "connection");
      if (client_) client_->abortOnClose();
      finishRequest(status_, false);
      close();
    } else {
      abandonBuffering("upstream closed mid-body");
      logDebug("[mitm] {} upstream closed mid-body", cfg_.host);
      finishRequest(status_, false);
      close();
    }
    return true;
  }
  std::string_view chunk = std::string_view(upIn_).substr(0, kBackPressureBytes);
  h1::FeedResult fr = respDecoder_.feed(chunk);
  if (fr.error) {
    logDebug("[mitm] {} malformed chunked response body", cfg_.host);
    finishRequest(status_, false);
    close();
    return true;
  }
  std::string_view used = chunk.substr(0, fr.consumed);
  std::string reason;
  if (bodyBuf_.size() + used.size() > respLimit_) {
    reason = "too large (> " + formatSize(respLimit_) + ")";
  } else if (!cfg_.jobs->tryReserve(used.size())) {
    reason = "budget exhausted";
  }
  if (reason.empty()) {
    reserved_ += used.size();
    bodyBuf_.append(used);
    upIn_.erase(0, fr.consumed);
    if (fr.done) startBodyJob();
    return true;
  }
  abandonBuffering(reason);
  countBody(false, used);
  clientOut_.append(used);
  upIn_.erase(0, fr.consumed);
  if (fr.done) {
    resp_ = Resp::ResponseDone;
    endExchange();
  }
  return true;
}

void Session::abandonBuffering(const std::string& reason) {
  writeResponseHead(held_);
  clientOut_ += bodyBuf_;
  countBody(false, bodyBuf_);
  held_ = h1::Response{};
  resp_ = Resp::StreamResponseBody;
  releaseBodyBuffer();
  addNote(respLabel_ + " skipped: " + reason);
  respScript_ = BodyScript{};
  respRewrite_ = nullptr;
}

void Session::startBodyJob() {
  resp_ = Resp::ResponseBodyJob;
  std::string enc = held_.headers.joined("Content-Encoding");
  bool chunked = heldFraming_.kind == h1::BodyKind::Chunked;
  if (!respScript_) {
    postBodyJob(chunked, enc, kBodyLimit, respRewrite_, &Session::onRespBodyRewritten);
  } else {
    BodyTransform decodeOnly = [](std::string&, std::string&) -> std::optional<uint64_t> { return 1; };
    postBodyJob(chunked, enc, respScript_.maxBytes, decodeOnly, &Session::onRespBodyDecoded);
  }
}

void Session::sendHeldResponse(std::string_view body) {
  writeResponseHead(held_);
  clientOut_.append(body);
  countBody(false, body);
  held_ = h1::Response{};
  resp_ = Resp::ResponseDone;
  endExchange();
}

void Session::onRespBodyRewritten(std::string received, uint64_t n, std::string result, std::string error) {
  if (closed_ || resp_ != Resp::ResponseBodyJob) return;
  releaseBodyBuffer();
  if (n > 0) {
    std::string enc = held_.headers.joined("Content-Encoding");
    held_.headers.remove("Content-Encoding");
    held_.headers.remove("Transfer-Encoding");
    held_.headers.set("Content-Length", std::to_string(result.size()));
    addNote(fmt::format("Body Rewrite x{} (resp{}, {} → {})", n, enc.empty() ? std::string() : ", " + enc,
                        formatSize(received.size()), formatSize(result.size())));
    sendHeldResponse(result);
  } else {
    if (!error.empty()) addNote(respLabel_ + " skipped: " + error);
    sendHeldResponse(received);
  }
  scheduleDrive();
}

void Session::onRespBodyDecoded(std::string received, uint64_t n, std::string decoded, std::string error) {
  if (closed_ || resp_ != Resp::ResponseBodyJob) return;
  if (n == 0) {
    respScript_ = BodyScript{};
    onRespBodyRewritten(std::move(received), 0, std::string(), std::move(error));
    return;
  }
  bodyBuf_ = std::move(received);
  resp_ = Resp::AwaitResponseBodyEdit;
  uint64_t gen = ++respGen_;
  Alive weak = alive_;
  BodyHook hook = respScript_.hook;
  hook(std::move(decoded), true, [this, weak, gen](BodyEdit edit) {
    if (weak.expired() || closed_ || resp_ != Resp::AwaitResponseBodyEdit || gen != respGen_) return;
    applyResponseBodyEdit(std::move(edit), true);
    scheduleDrive();
  });
}

void Session::onResponseEdit(ResponseEdit edit) {
  h1::Response r = std::move(held_);
  held_ = h1::Response{};
  if (!edit.note.empty()) addNote(edit.note);
  if (edit.kind == ResponseEdit::Close) {
    close();
    return;
  }
  if (edit.kind == ResponseEdit::Modify) {
    if (edit.headers) replaceResponseHeaders(r.headers, std::move(*edit.headers));
    if (edit.status != 0 && edit.status != r.status) {
      int32_t oldStatus = r.status;
      std::string oldReason = r.reason;
      r.status = edit.status;
      r.reason = reasonPhrase(edit.status);
      h1::BodyFraming f;
      if (!h1::responseBodyFraming(r, req_.method, f) || f.kind != heldFraming_.kind ||
          f.length != heldFraming_.length) {
        r.status = oldStatus;
        r.reason = oldReason;
        addNote(fmt::format("status {} ignored (would change framing)", edit.status));
      }
    }
  }
  if (edit.script) {
    if (heldFraming_.kind == h1::BodyKind::None) {
      respScript_ = std::move(edit.script);
      held_ = std::move(r);
      resp_ = Resp::AwaitResponseBodyEdit;
      uint64_t gen = ++respGen_;
      Alive weak = alive_;
      BodyHook hook = respScript_.hook;
      hook(std::string(), false, [this, weak, gen](BodyEdit e) {
        if (weak.expired() || closed_ || resp_ != Resp::AwaitResponseBodyEdit || gen != respGen_) return;
        applyResponseBodyEdit(std::move(e), false);
        scheduleDrive();
      });
      return;
    }
    if (heldFraming_.kind == h1::BodyKind::Upgrade) {
      addNote("Script " + edit.script.name + " skipped: protocol upgrade");
    } else {
      respScript_ = std::move(edit.script);
    }
  }
  resp_ = Resp::ReadResponseHead;
  beginResponse(std::move(r), heldFraming_);
}

void Session::applyResponseBodyEdit(BodyEdit edit, bool buffered) {
  respScript_ = BodyScript{};
  if (!buffered) {
    ResponseEdit re;
    re.kind = edit.kind == BodyEdit::Close    ? ResponseEdit::Close
              : edit.kind == BodyEdit::Modify ? ResponseEdit::Modify
                                              : ResponseEdit::Keep;
    if (re.kind == ResponseEdit::Modify) {
      re.status = edit.status;
      re.headers = std::move(edit.headers);
    }
    re.note = std::move(edit.note);
    onResponseEdit(std::move(re));
    return;
  }
  std::string received = std::move(bodyBuf_);
  releaseBodyBuffer();
  if (!edit.note.empty()) addNote(edit.note);
  if (edit.kind == BodyEdit::Close) {
    close();
    return;
  }
  if (edit.kind != BodyEdit::Modify) {
    sendHeldResponse(received);
    return;
  }
  h1::HeaderList receivedHeaders = held_.headers;
  if (edit.status != 0 && edit.status != held_.status) {
    if (edit.status < 200 || edit.status > 999 || edit.status == 204 || edit.status == 304) {
      addNote(fmt::format("status {} ignored (would change framing)", edit.status));
    } else {
      held_.status = edit.status;
      held_.reason = reasonPhrase(edit.status);
    }
  }
  if (edit.headers) {
    h1::HeaderList h = std::move(*edit.headers);
    keepHeaders(h, receivedHeaders, {"Connection"});
    if (!edit.body) keepHeaders(h, receivedHeaders, {"Content-Length", "Transfer-Encoding", "Content-Encoding"});
    held_.headers = std::move(h);
  }
  if (edit.body) {
    held_.headers.remove("Content-Encoding");
    held_.headers.remove("Transfer-Encoding");
    held_.headers.set("Content-Length", std::to_string(edit.body->size()));
    sendHeldResponse(*edit.body);
  } else {
    sendHeldResponse(received);
  }
}

// ---- jobs ----

void Session::postBodyJob(bool chunked, std::string encoding, uint64_t limit, BodyTransform transform, JobDone done) {
  Alive weak = alive_;
  EventLoop* loop = &loop_;
  std::string body = std::move(bodyBuf_);
  bodyBuf_.clear();
  cfg_.jobs->post([weak, loop, this, body = std::move(body), encoding = std::move(encoding), chunked, limit,
                   transform = std::move(transform), done]() mutable {
    uint64_t count = 0;
    std::string result, error;
    std::string plain;
    bool ok = true;
    if (chunked) {
      std::string joined;
      if (!dechunk(body, joined)) {
        error = "malformed chunked body";
        ok = false;
      } else {
        plain = std::move(joined);
      }
    } else {
      plain = body;
    }
    std::string decoded;
    if (ok && !decodeBody(encoding, plain, limit, decoded)) {
      error = encoding.empty() ? "too large" : "cannot decode " + encoding + " (corrupt or too large)";
      ok = false;
    }
    if (ok && transform) {
      std::optional<uint64_t> n = transform(decoded, error);
      if (n) {
        count = *n;
        if (count) result = std::move(decoded);
      }
    }
    loop->post([weak, this, body = std::move(body), count, result = std::move(result), error = std::move(error),
                done]() mutable {
      if (weak.expired()) return;
      (this->*done)(std::move(body), count, std::move(result), std::move(error));
    });
  });
}

void Session::releaseBodyBuffer() {
  if (reserved_ && cfg_.jobs) cfg_.jobs->release(reserved_);
  reserved_ = 0;
  bodyBuf_.clear();
  bodyBuf_.shrink_to_fit();
}

}  // namespace quor::mitm
