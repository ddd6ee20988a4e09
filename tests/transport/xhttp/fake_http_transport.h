// A scripted HttpTransport for the xhttp pool and stream tests: every
// request becomes a Record the test reads and answers (response head, body
// bytes, end), and the transport's usable, draining and refusing states are
// set by the test.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/monotonic_clock.h"
#include "transport/http/http_transport.h"

namespace quor::testing {

struct FakeRecord {
  HttpRequest req;
  uint64_t atMs = 0;
  std::string body;         // request body written so far
  bool bodyEnded = false;
  uint64_t writeRoom = UINT64_MAX;
  int32_t status = 0;
  bool hasResponse = false;
  std::string toRead;       // response body not read yet
  bool ended = false;       // response complete once toRead is read
  bool closed = false;
  Error error = Error::Ok;
  bool destroyed = false;
  Stream::ReadyCallback ready;
  HttpExchange::ResponseCallback onResponse;
  uint32_t interest = 0;

  const std::string* header(std::string_view name) const { return req.headers.find(name); }
  // Test side: the response head, body bytes, the end, a failure.
  void respond(int32_t st) {
    status = st;
    hasResponse = true;
    if (onResponse) onResponse();
  }
  void feed(const std::string& bytes) {
    toRead += bytes;
    if (ready) ready(Event::Readable);
  }
  void finish() {
    ended = true;
    if (toRead.empty()) closed = true;
    if (ready) ready(Event::Readable);
  }
  void breakOff(Error e) {
    closed = true;
    error = e;
    if (ready) ready(Event::Readable);
  }
  void room(uint64_t n) {
    writeRoom = n;
    if (ready) ready(Event::Writable);
  }
};

class FakeExchange final : public HttpExchange {
 public:
  explicit FakeExchange(std::shared_ptr<FakeRecord> r) : r_(std::move(r)) {}
  ~FakeExchange() override { r_->destroyed = true; r_->ready = nullptr; r_->onResponse = nullptr; }

  IoResult read(void* buf, size_t len) override {
    if (!r_->toRead.empty()) {
      size_t n = std::min(len, r_->toRead.size());
      std::memcpy(buf, r_->toRead.data(), n);
      r_->toRead.erase(0, n);
      if (r_->toRead.empty() && r_->ended) r_->closed = true;
      return {n, Error::Ok};
    }
    if (r_->closed) return {0, r_->error == Error::Ok ? Error::Eof : r_->error};
    return {0, Error::Again};
  }
  IoResult write(const void* data, size_t len) override {
    if (r_->bodyEnded) return {0, Error::Closed};
    size_t n = static_cast<size_t>(std::min<uint64_t>(len, r_->writeRoom));
    if (n == 0) return {0, Error::Again};
    r_->body.append(static_cast<const char*>(data), n);
    if (r_->writeRoom != UINT64_MAX) r_->writeRoom -= n;
    return {n, Error::Ok};
  }
  Error shutdownWrite() override {
    r_->bodyEnded = true;
    return Error::Ok;
  }
  void setReadyCallback(ReadyCallback cb) override { r_->ready = std::move(cb); }
  void setInterest(uint32_t events) override { r_->interest = events; }
  bool hasResponse() const override { return r_->hasResponse; }
  int32_t status() const override { return r_->status; }
  const h1::HeaderList& headers() const override { return headers_; }
  void setResponseCallback(ResponseCallback cb) override { r_->onResponse = std::move(cb); }
  bool isClosed() const override { return r_->closed; }
  Error error() const override { return r_->error; }

 private:
  std::shared_ptr<FakeRecord> r_;
  h1::HeaderList headers_;
};

class FakeTransport final : public HttpTransport {
 public:
  HttpExchangePtr request(const HttpRequest& req) override {
    if (refuse || !usable || draining) return nullptr;
    auto r = std::make_shared<FakeRecord>();
    r->req = req;
    r->atMs = monotonicMs();
    r->writeRoom = defaultWriteRoom;
    records.push_back(r);
    ++count;
    return std::make_unique<FakeExchange>(r);
  }
  bool isUsable() const override { return usable; }
  bool isDraining() const override { return draining; }
  uint64_t activeCount() const override { return count; }
  void drain() override {
    draining = true;
    ++drains;
  }

  std::vector<std::shared_ptr<FakeRecord>> records;
  bool usable = true;
  bool draining = false;
  bool refuse = false;
  uint64_t defaultWriteRoom = UINT64_MAX;
  uint64_t count = 0;
  int drains = 0;
};

}  // namespace quor::testing
