// One request and its response on an H2Session. Received body bytes are
// buffered per stream and handed back to the peer's flow-control window only
// as the user reads them; the request body is buffered per stream up to
// kMaxQueued and given to nghttp2 as it asks. Built for long-lived two-way
// tunnels (CONNECT, extended CONNECT) as much as for plain requests.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "transport/http/http_transport.h"

namespace quor {

class H2Session;

// The HTTP/2 header fields of a request, in the order they are sent.
std::vector<std::pair<std::string, std::string>> h2RequestFields(const HttpRequest& req);

class H2Stream final : public HttpExchange {
 public:
  // Request body bytes queued per stream before write answers Again.
  static constexpr size_t kMaxQueued = 262144;

  ~H2Stream() override;
  H2Stream(const H2Stream&) = delete;
  H2Stream& operator=(const H2Stream&) = delete;

  IoResult read(void* buf, size_t len) override;
  IoResult write(const void* data, size_t len) override;
  Error shutdownWrite() override;
  Error flush() override;
  uint32_t pending() const override { return 0; }
  Socket pollHandle() const override;
  void setReadyCallback(ReadyCallback cb) override { ready_ = std::move(cb); }
  void setInterest(uint32_t events) override;

  bool hasResponse() const override { return hasResponse_; }
  int32_t status() const override { return status_; }
  const h1::HeaderList& headers() const override { return headers_; }
  void setResponseCallback(ResponseCallback cb) override { onResponse_ = std::move(cb); }
  bool isClosed() const override { return closed_; }
  Error error() const override { return error_; }

  int32_t id() const { return id_; }
  // Request body bytes accepted and not yet taken by nghttp2.
  size_t queuedBytes() const { return send_.size() - sendOff_; }
  // Response body bytes received and not yet read.
  size_t unreadBytes() const { return unread(); }
  // The HTTP/2 error code the stream was reset with (either side); 0 for none.
  uint32_t resetCode() const { return resetCode_; }
  // Sets what the peer may send on this stream ahead of the reads to
  // `window` bytes. Lowering takes back no credit already given: it holds
  // back the next WINDOW_UPDATEs until the reads catch up.
  void setReceiveWindow(uint32_t window);
  // The window last set; 0 for the session's SETTINGS value.
  uint32_t receiveWindow() const { return receiveWindow_; }

 private:
  friend class H2Session;
  struct Private {};

 public:
  H2Stream(Private, std::shared_ptr<H2Session> session, bool hasBody);

 private:
  size_t unread() const { return recv_.size() - recvOff_; }

  std::shared_ptr<H2Session> session_;
  int32_t id_ = 0;
  bool hasBody_ = false;
  int32_t status_ = 0;
  bool hasResponse_ = false;
  bool responsePending_ = false;
  bool inResponseBlock_ = false;
  h1::HeaderList headers_;
  ResponseCallback onResponse_;
  std::vector<uint8_t> recv_;
  size_t recvOff_ = 0;
  bool closed_ = false;
  bool remoteEnded_ = false;  // END_STREAM arrived: the response is whole
  Error error_ = Error::Ok;
  uint32_t resetCode_ = 0;
  uint32_t receiveWindow_ = 0;  // 0: the session's SETTINGS value
  uint64_t uncredited_ = 0;     // bytes still to read without crediting the stream (a lowered window)
  std::vector<uint8_t> send_;
  size_t sendOff_ = 0;
  bool writeShut_ = false;
  bool deferred_ = false;
  int32_t paddedFrames_ = 0;
  uint32_t interest_ = 0;
  ReadyCallback ready_;
};

}  // namespace quor
