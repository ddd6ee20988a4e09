// XTLS Vision over a VlessStream: the first writes go in Vision frames (the
// first one with the user id and padding derived from it); once the inner
// TLS has finished its handshake and writes its first application-data
// record, the client says "direct" and writes unframed from then on. Reads
// drop the server's frames until it says "end" or "direct"; bytes that are
// no frame (a command other than continue, end and direct) end the stream
// with Proto after the content of the frames before them, and none of them
// is handed on. With a splice control, "direct" also makes the outer TLS
// stream pass bytes through raw.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/wrapped_stream.h"
#include "proxy/vless/vless_codec.h"
#include "transport/tls/splice_control.h"

namespace quor {

class VisionStream final : public WrappedStream {
 public:
  static constexpr size_t kMaxContent = 65535;
  static constexpr size_t kReadChunk = 16384;

  VisionStream(StreamPtr inner, const VlessUuid& uuid, std::shared_ptr<SpliceControl> splice);

  IoResult read(void* buf, size_t len) override;
  IoResult write(const void* data, size_t len) override;
  Error flush() override;
  uint32_t pending() const override;
  void setInterest(uint32_t events) override;

  // The proxy's name for the line that says the server sent no frame.
  void setName(std::string name) { name_ = std::move(name); }
  bool writesDirect() const { return writeDirect_; }
  int readMode() const { return readMode_; }

 private:
  uint32_t nextRandom();
  void padFrame(const uint8_t* data, size_t len);
  Error flushOut();
  bool parse();
  bool unsent() const { return sent_ < out_.size(); }

  std::shared_ptr<SpliceControl> splice_;
  VlessUuid uuid_;
  bool uuidSent_ = false;
  bool writeDirect_ = false;
  bool switchPending_ = false;
  // The inner TLS handshake: the client's ClientHello went out and the
  // server's handshake records came back. Only then can a record that starts
  // with 0x17 be application data rather than a plain protocol's byte.
  bool innerHelloSent_ = false;
  bool innerHelloSeen_ = false;
  std::vector<uint8_t> out_;
  size_t sent_ = 0;
  uint32_t rng_;
  bool uuidSkipped_ = false;
  std::vector<uint8_t> in_;
  std::vector<uint8_t> decoded_;
  size_t readOff_ = 0;
  int readMode_ = 0;  // 0 framed, 1 unframed after end, 2 unframed after direct
  // The server's bytes stopped being frames: the reads after the content
  // already decoded answer this.
  Error failed_ = Error::Ok;
  uint64_t goodBytes_ = 0;  // frame content handed on so far, for that line
  std::string name_;
};

}  // namespace quor
