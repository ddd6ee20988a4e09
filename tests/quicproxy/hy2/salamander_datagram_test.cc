#include "quicproxy/hy2/salamander_datagram.h"

#include <gtest/gtest.h>

#include <deque>

#include "support/command_output.h"

namespace quor::hy2 {
namespace {

// Keeps what is sent; hands out what the test queued.
struct Tape {
  std::vector<std::vector<uint8_t>> sent;
  std::deque<std::vector<uint8_t>> incoming;
};

class TapeDatagram final : public Datagram {
 public:
  explicit TapeDatagram(Tape& t) : t_(t) {}
  IoResult recvFrom(void* buf, size_t len, Endpoint& sender) override {
    if (t_.incoming.empty()) return IoResult::fail(Error::Again);
    auto p = std::move(t_.incoming.front());
    t_.incoming.pop_front();
    if (p.size() > len) return IoResult::fail(Error::Io);
    std::copy(p.begin(), p.end(), static_cast<uint8_t*>(buf));
    sender = Endpoint::fromIp("127.0.0.1", 9, false);
    return IoResult::ok(p.size());
  }
  IoResult sendTo(const void* data, size_t len, const Endpoint&) override {
    auto* p = static_cast<const uint8_t*>(data);
    t_.sent.emplace_back(p, p + len);
    return IoResult::ok(len);
  }

 private:
  Tape& t_;
};

TEST(Salamander, MatchesPythonBlake2bAndRoundTrips) {
  Tape tape;
  SalamanderDatagram d(std::make_unique<TapeDatagram>(tape), "s3cret-pass");
  const Endpoint to = Endpoint::fromIp("127.0.0.1", 443, false);
  std::vector<uint8_t> packet(1200);
  for (size_t i = 0; i < packet.size(); ++i) packet[i] = uint8_t(i * 31 + 5);
  ASSERT_EQ(d.sendTo(packet.data(), packet.size(), to).bytes, 1200u);
  ASSERT_EQ(d.sendTo(packet.data(), packet.size(), to).bytes, 1200u);
  ASSERT_EQ(d.sendTo(nullptr, 0, to).bytes, 0u);
  ASSERT_EQ(tape.sent.size(), 3u);
  EXPECT_EQ(tape.sent[0].size(), 1208u);
  EXPECT_EQ(tape.sent[2].size(), 8u);  // the salt alone
  EXPECT_NE(std::vector<uint8_t>(tape.sent[0].begin(), tape.sent[0].begin() + 8),
            std::vector<uint8_t>(tape.sent[1].begin(), tape.sent[1].begin() + 8));

  // An independent decoder: python3's hashlib.blake2b.
  test::TempDir dir;
  test::writeBytes(dir.file("wire"), tape.sent[0]);
  int status = -1;
  std::string out = test::commandOutput(
      "/usr/bin/python3 -c \"import hashlib,sys; w=open(sys.argv[1],'rb').read(); "
      "k=hashlib.blake2b(b's3cret-pass'+w[:8],digest_size=32).digest(); "
      "print(bytes(b^k[i%32] for i,b in enumerate(w[8:])).hex())\" " + dir.file("wire"),
      &status);
  ASSERT_EQ(status, 0);
  EXPECT_EQ(test::hexDigitsOf(out), test::hexOf(packet));

  // Back through the receiving side, with a short packet and an oversized one dropped first.
  tape.incoming.push_back(std::vector<uint8_t>(8, 1));
  tape.incoming.push_back(std::vector<uint8_t>(8 + 101, 2));
  tape.incoming.push_back(tape.sent[0]);
  std::vector<uint8_t> got(1200), tiny(100);
  Endpoint from;
  SalamanderDatagram small(std::make_unique<TapeDatagram>(tape), "s3cret-pass");
  // Into 100 bytes: the 8-byte packet, the 101-byte and the 1,200-byte ones are all skipped.
  EXPECT_EQ(small.recvFrom(tiny.data(), tiny.size(), from).error, Error::Again);
  tape.incoming.push_back(std::vector<uint8_t>(8, 1));
  tape.incoming.push_back(tape.sent[1]);
  IoResult r = d.recvFrom(got.data(), got.size(), from);
  ASSERT_TRUE(r.isOk());
  EXPECT_EQ(r.bytes, 1200u);
  EXPECT_EQ(got, packet);
  EXPECT_EQ(from.port, 9);

  // The wrong password decodes to garbage; the wrapper does not check.
  tape.incoming.push_back(tape.sent[0]);
  SalamanderDatagram wrong(std::make_unique<TapeDatagram>(tape), "other-pass");
  r = wrong.recvFrom(got.data(), got.size(), from);
  ASSERT_TRUE(r.isOk());
  EXPECT_NE(got, packet);
}

}  // namespace
}  // namespace quor::hy2
