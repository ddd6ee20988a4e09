// One HTTP/3 request and its response as an HttpExchange: writes become the
// request body (or an extended CONNECT tunnel's data), reads deliver the
// response body. HTTP datagrams bound to the stream come and go through it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "transport/http/http_transport.h"

namespace quor {

class H3Session;

// The HTTP/3 header fields of a request, in the order they are sent.
std::vector<std::pair<std::string, std::string>> h3RequestFields(const HttpRequest& req);

class H3Stream final : public HttpExchange {
 public:
  using DatagramHandler = std::function<void(std::span<const uint8_t>)>;

  ~H3Stream() override;
  H3Stream(const H3Stream&) = delete;
  H3Stream& operator=(const H3Stream&) = delete;

  IoResult read(void* buf, size_t len) override;
  IoResult write(const void* data, size_t len) override;
  Error shutdownWrite() override;
  Error flush() override { return Error::Ok; }
  uint32_t pending() const override;
  Socket pollHandle() const override;
  void setReadyCallback(ReadyCallback cb) override { ready_ = std::move(cb); }
  void setInterest(uint32_t events) override;

  bool hasResponse() const override;
  int32_t status() const override;
  const h1::HeaderList& headers() const override;
  void setResponseCallback(ResponseCallback cb) override { onResponse_ = std::move(cb); }
  bool isClosed() const override;
  Error error() const override;

  int64_t id() const { return id_; }
  // Closed, Config (the server takes no HTTP datagrams) or the QUIC answer.
  Error sendDatagram(std::span<const uint8_t> payload);
  void setDatagramHandler(DatagramHandler h) { onDatagram_ = std::move(h); }

 private:
  friend class H3Session;
  struct Private {};

 public:
  H3Stream(Private, std::shared_ptr<H3Session> session, int64_t id) : session_(std::move(session)), id_(id) {}

 private:
  std::shared_ptr<H3Session> session_;
  int64_t id_;
  uint32_t interest_ = 0;
  ReadyCallback ready_;
  ResponseCallback onResponse_;
  DatagramHandler onDatagram_;
};

}  // namespace quor
