// Bytes a Shadowsocks client sends the listener. The first byte picks what
// the rest is: the raw TCP wire (salt, sealed lengths) or a raw UDP packet,
// both for a legacy and a 2022 method; or, sealed here with the right key so
// that decryption succeeds, the plaintext of a legacy TCP stream (address
// header and chunks whose sizes the input chooses) or of a legacy UDP packet.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "core/aead.h"
#include "core/event_loop.h"
#include "inbound/shadowsocks/ss_inbound.h"
#include "inbound/shadowsocks/ss_server_stream.h"
#include "inbound/ss_test_client.h"

namespace {

using namespace quor;

// The client side of the connection: all bytes at once, then the end.
class WireStream final : public Stream {
 public:
  explicit WireStream(std::vector<uint8_t> in) : in_(std::move(in)) {}
  IoResult read(void* buf, size_t len) override {
    if (at_ == in_.size()) return IoResult::fail(Error::Eof);
    size_t n = std::min(len, in_.size() - at_);
    std::memcpy(buf, in_.data() + at_, n);
    at_ += n;
    return IoResult::ok(n);
  }
  IoResult write(const void*, size_t len) override { return IoResult::ok(len); }
  Error shutdownWrite() override { return Error::Ok; }

 private:
  std::vector<uint8_t> in_;
  size_t at_ = 0;
};

struct Method {
  SsMethod method;
  std::vector<uint8_t> key;
};

Method methodOf(const char* name, const char* password) {
  Method m;
  std::string err;
  if (!lookupSsMethod(name, m.method, err) || !m.method.deriveKey(password, m.key, err)) __builtin_trap();
  return m;
}

void serveStream(const Method& m, std::vector<uint8_t> wire) {
  SaltReplayFilter filter;
  SsServerStream server(std::make_unique<WireStream>(std::move(wire)), m.method, m.key, &filter);
  for (int i = 0; i < 64; ++i) {
    int r = server.pumpRequest();
    if (r != 0) break;
  }
  server.takeBuffered();
  uint8_t buf[4096];
  for (int i = 0; i < 64; ++i) {
    IoResult r = server.read(buf, sizeof buf);
    if (r.error != Error::Ok) break;
  }
  server.write("reply", 5);
  server.flush();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const Method legacy = methodOf("aes-256-gcm", "fuzz-password");
  static const Method ss2022 = methodOf("2022-blake3-aes-128-gcm", "AAECAwQFBgcICQoLDA0ODw==");
  static const Method chacha2022 = methodOf("2022-blake3-chacha20-poly1305", "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=");
  static auto loop = createEventLoop();
  static auto udpLegacy = std::make_unique<SsInbound>(*loop, "127.0.0.1", 0, "ss-in", legacy.method, legacy.key);
  static auto udpAes = std::make_unique<SsInbound>(*loop, "127.0.0.1", 0, "ss-in", ss2022.method, ss2022.key);
  static auto udpChacha =
      std::make_unique<SsInbound>(*loop, "127.0.0.1", 0, "ss-in", chacha2022.method, chacha2022.key);
  if (size == 0) return 0;
  const uint8_t mode = data[0] % 6;
  std::vector<uint8_t> rest(data + 1, data + size);
  const Endpoint client = Endpoint::fromIp("127.0.0.1", 40000, false);
  Endpoint target;
  std::vector<uint8_t> payload;
  switch (mode) {
    case 0:
      serveStream(legacy, rest);
      break;
    case 1:
      serveStream(ss2022, rest);
      break;
    case 2: {  // a legacy stream whose chunks decrypt; each chunk's size is the next input byte
      test::SsTestClient c(legacy.method, legacy.key);
      std::vector<uint8_t> wire = c.saltOnly();
      size_t at = 0;
      while (at < rest.size()) {
        size_t n = std::min<size_t>(rest.size() - at - 1, rest[at]);
        std::vector<uint8_t> chunk(rest.begin() + long(at + 1), rest.begin() + long(at + 1 + n));
        c.appendChunk(wire, chunk);
        at += n + 1;
      }
      serveStream(legacy, std::move(wire));
      break;
    }
    case 3:
      udpLegacy->openUdpPacket(rest, client, target, payload);
      break;
    case 4: {  // a legacy UDP packet sealed with a fresh salt: the address header is the input
      std::vector<uint8_t> salt(legacy.method.saltLength, 0x5a);
      std::vector<uint8_t> subkey(legacy.method.keyLength);
      legacy.method.sessionSubkey(legacy.key, salt, subkey);
      auto cipher = AeadCipher::create(legacy.method.kind, subkey);
      std::vector<uint8_t> nonce(cipher->nonceLength(), 0);
      std::vector<uint8_t> packet = salt;
      cipher->sealWithNonce(nonce, rest, {}, packet);
      udpLegacy->openUdpPacket(packet, client, target, payload);
      break;
    }
    default:
      udpAes->openUdpPacket(rest, client, target, payload);
      udpChacha->openUdpPacket(rest, client, target, payload);
      break;
  }
  return 0;
}
