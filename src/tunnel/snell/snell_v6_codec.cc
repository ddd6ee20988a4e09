#include "tunnel/snell/snell_v6_codec.h"

#include <algorithm>
#include <cstring>

#include "core/random.h"
#include "tunnel/snell/snell_v4_codec.h"
#include "tunnel/snell/snell_v6_profile.h"

namespace quor::snell::v6 {

namespace {

constexpr uint64_t kTag = AeadCipher::kTagLen;
constexpr size_t kMaxRecord = 65535;

bool sealHeader(AeadCipher& c, uint64_t padding, uint64_t len, Bytes& out) {
  const uint8_t h[kHeaderLen] = {4, 0, 0, uint8_t(padding >> 8), uint8_t(padding), uint8_t(len >> 8), uint8_t(len)};
  return c.seal(h, out);
}

// Appends payload sealed in place; false leaves out as it was.
bool sealPayload(AeadCipher& c, ByteSpan payload, Bytes& out) {
  const size_t at = out.size();
  out.resize(at + payload.size() + kTag);
  std::memcpy(out.data() + at, payload.data(), payload.size());
  if (!c.sealInto({out.data() + at, payload.size()}, out.data() + at)) {
    out.resize(at);
    return false;
  }
  return true;
}

class ShapedWriter final : public RecordWriter {
 public:
  ShapedWriter(std::string psk, std::shared_ptr<const Profile> p) : psk_(std::move(psk)), p_(std::move(p)) {}

  bool write(ByteSpan payload, Bytes& out) override {
    if (!ensureCipher()) return false;
    if (payload.empty()) return true;
    size_t off = 0;
    while (off < payload.size()) {
      const size_t n = std::min<size_t>(nextRecordLimit(nowSeconds()), payload.size() - off);
      if (!writeRecord(payload.subspan(off, n), out)) return false;
      off += n;
    }
    return true;
  }
  bool writeEnd(Bytes& out) override {
    if (!ensureCipher()) return false;
    nextRecordLimit(nowSeconds());
    return writeRecord({}, out);
  }
  bool writeIfFits(ByteSpan payload, Bytes& out, bool& tooLarge) override {
    tooLarge = payload.size() > kMaxRecord;
    if (tooLarge || !ensureCipher()) return false;
    nextRecordLimit(nowSeconds());
    return writeRecord(payload, out);
  }

 private:
  bool ensureCipher() {
    if (cipher_) return true;
    fillRandom(salt_);
    cipher_ = deriveCipher(bytesOf(psk_), salt_);
    return cipher_ != nullptr;
  }

  uint32_t nextRecordLimit(uint64_t now) {
    int64_t L;
    if (lastWrite_ != 0 && now >= lastWrite_ && now - lastWrite_ <= uint64_t(p_->idleResetSeconds)) {
      L = currentLimit_;
    } else {
      L = currentLimit_ = p_->limitStart;
    }
    if (L == 0) L = currentLimit_ = p_->limitStart;
    int64_t s = L;
    if (p_->sizeStyle == 1) {
      s = p_->limitTable[p_->mix(38, uint64_t(L), recordIndex_) % 8];
    } else if (p_->sizeStyle == 2) {
      s = L + int64_t(p_->mix(39, recordIndex_, uint64_t(L)) % uint32_t(2 * p_->limitJitter + 1)) - p_->limitJitter;
    }
    s = std::max<int64_t>(std::min<int64_t>(s, p_->limitMax), 64);
    if (recordIndex_ == 0) s = std::min<int64_t>(s, p_->firstRecordCap);
    currentLimit_ = int32_t(std::min<int64_t>(p_->limitMax, L + p_->limitStep));
    lastWrite_ = now;
    return uint32_t(std::clamp<int64_t>(s, 1, int64_t(kMaxRecord)));
  }

  bool writeRecord(ByteSpan payload, Bytes& out) {
    const size_t start = out.size();
    const uint32_t i = recordIndex_;
    const int64_t f = p_->fillerLength(i);
    const int64_t e = preambleSent_ ? 0 : p_->preambleLength;
    const int64_t n = p_->paddingLength(i, int64_t(payload.size()), f, e > 0 ? e - 16 : 0, e);
    if (e > 0) {
      out.resize(start + size_t(e));
      std::span<uint8_t> pre(out.data() + start, size_t(e));
      p_->stylePadding(kPreambleIndex, pre);
      p_->embedSalt(salt_, pre);
    }
    size_t at = out.size();
    out.resize(at + size_t(f));
    p_->stylePadding(i, {out.data() + at, size_t(f)});
    if (!sealHeader(*cipher_, uint64_t(n), payload.size(), out)) {
      out.resize(start);
      return false;
    }
    const size_t padAt = out.size();
    out.resize(padAt + size_t(n));
    p_->stylePadding(i, {out.data() + padAt, size_t(n)});
    if (!payload.empty()) {
      if (!sealPayload(*cipher_, payload, out)) {
        out.resize(start);
        return false;
      }
      p_->swapBytes(i, {out.data() + padAt, size_t(n)}, {out.data() + padAt + n, payload.size() + kTag});
    }
    preambleSent_ = true;
    ++recordIndex_;
    return true;
  }

  std::string psk_;
  std::shared_ptr<const Profile> p_;
  std::unique_ptr<AeadCipher> cipher_;
  uint8_t salt_[kSaltLen] = {};
  uint32_t recordIndex_ = 0;
  bool preambleSent_ = false;
  int32_t currentLimit_ = 0;
  uint64_t lastWrite_ = 0;
};

class ShapedReader final : public RecordReader {
 public:
  ShapedReader(std::string psk, std::shared_ptr<const Profile> p) : psk_(std::move(psk)), p_(std::move(p)) {}

  int read(ByteSpan in, size_t& consumed, Bytes& out) override {
    consumed = 0;
    if (!cipher_) {
      const size_t e = size_t(p_->preambleLength);
      if (in.size() < e) return kMore;
      const auto salt = p_->extractSalt(in.first(e));
      cipher_ = deriveCipher(bytesOf(psk_), salt);
      if (!cipher_) return kFatal;
      consumed = e;
    }
    if (!headerRead_) {
      const size_t f = size_t(p_->fillerLength(recordIndex_));
      if (in.size() - consumed < f + kSealedHeaderLen) return kMore;
      uint8_t h[kHeaderLen];
      if (!cipher_->openInto(in.subspan(consumed + f, kSealedHeaderLen), h) || h[0] != 4) return kFatal;
      pendingIndex_ = recordIndex_++;
      padding_ = uint64_t(h[3]) << 8 | h[4];
      payload_ = uint64_t(h[5]) << 8 | h[6];
      headerRead_ = true;
      consumed += f + kSealedHeaderLen;
    }
    if (payload_ == 0) {
      if (in.size() - consumed < padding_) return kMore;
      consumed += padding_;
      headerRead_ = false;
      return kEnd;
    }
    const uint64_t need = padding_ + payload_ + kTag;
    if (in.size() - consumed < need) return kMore;
    Bytes body(in.begin() + consumed, in.begin() + consumed + need);
    p_->swapBytes(pendingIndex_, {body.data(), padding_}, {body.data() + padding_, payload_ + kTag});
    const size_t at = out.size();
    out.resize(at + payload_);
    if (!cipher_->openInto({body.data() + padding_, payload_ + kTag}, out.data() + at)) {
      out.resize(at);
      return kFatal;
    }
    consumed += need;
    headerRead_ = false;
    return kRecord;
  }
  uint64_t missing(size_t buffered) const override {
    uint64_t need = 0;
    if (headerRead_) need = padding_ + (payload_ == 0 ? 0 : payload_ + kTag);
    else if (buffered > 0)
      need = (cipher_ ? 0 : uint64_t(p_->preambleLength)) + uint64_t(p_->fillerLength(recordIndex_)) +
             kSealedHeaderLen;
    return need > buffered ? need - buffered : 0;
  }

 private:
  std::string psk_;
  std::shared_ptr<const Profile> p_;
  std::unique_ptr<AeadCipher> cipher_;
  uint32_t recordIndex_ = 0;
  uint32_t pendingIndex_ = 0;
  uint64_t padding_ = 0;
  uint64_t payload_ = 0;
  bool headerRead_ = false;
};

class UnshapedWriter final : public RecordWriter {
 public:
  explicit UnshapedWriter(std::string psk) : psk_(std::move(psk)) {}

  bool write(ByteSpan payload, Bytes& out) override {
    if (!ensureCipher(out)) return false;
    for (size_t off = 0; off < payload.size(); off += kMaxRecord)
      if (!record(payload.subspan(off, std::min(kMaxRecord, payload.size() - off)), out)) return false;
    return true;
  }
  bool writeEnd(Bytes& out) override { return ensureCipher(out) && record({}, out); }
  bool writeIfFits(ByteSpan payload, Bytes& out, bool& tooLarge) override {
    tooLarge = payload.size() > kMaxRecord;
    return !tooLarge && ensureCipher(out) && record(payload, out);
  }

 private:
  bool ensureCipher(Bytes& out) {
    if (cipher_) return true;
    uint8_t salt[kSaltLen];
    fillRandom(salt);
    cipher_ = deriveCipher(bytesOf(psk_), salt);
    if (!cipher_) return false;
    out.insert(out.end(), salt, salt + kSaltLen);
    return true;
  }
  bool record(ByteSpan payload, Bytes& out) {
    const size_t start = out.size();
    if (!sealHeader(*cipher_, 0, payload.size(), out) || (!payload.empty() && !sealPayload(*cipher_, payload, out))) {
      out.resize(start);
      return false;
    }
    return true;
  }

  std::string psk_;
  std::unique_ptr<AeadCipher> cipher_;
};

class UnshapedReader final : public RecordReader {
 public:
  explicit UnshapedReader(std::string psk) : psk_(std::move(psk)) {}

  int read(ByteSpan in, size_t& consumed, Bytes& out) override {
    consumed = 0;
    if (!cipher_) {
      if (in.size() < kSaltLen) return kMore;
      cipher_ = deriveCipher(bytesOf(psk_), in.first(kSaltLen));
      if (!cipher_) return kFatal;
      consumed = kSaltLen;
    }
    if (!inBody_) {
      if (in.size() - consumed < kSealedHeaderLen) return kMore;
      uint8_t h[kHeaderLen];
      if (!cipher_->openInto(in.subspan(consumed, kSealedHeaderLen), h)) return kFatal;
      if (h[0] != 4 || h[1] || h[2] || h[3] || h[4]) return kFatal;
      consumed += kSealedHeaderLen;
      length_ = uint64_t(h[5]) << 8 | h[6];
      if (length_ == 0) return kEnd;
      inBody_ = true;
    }
    if (in.size() - consumed < length_ + kTag) return kMore;
    const size_t at = out.size();
    out.resize(at + length_);
    if (!cipher_->openInto(in.subspan(consumed, length_ + kTag), out.data() + at)) {
      out.resize(at);
      return kFatal;
    }
    consumed += length_ + kTag;
    inBody_ = false;
    return kRecord;
  }
  uint64_t missing(size_t buffered) const override {
    uint64_t need = 0;
    if (inBody_) need = length_ + kTag;
    else if (buffered > 0) need = (cipher_ ? 0 : kSaltLen) + kSealedHeaderLen;
    return need > buffered ? need - buffered : 0;
  }

 private:
  std::string psk_;
  std::unique_ptr<AeadCipher> cipher_;
  bool inBody_ = false;
  uint64_t length_ = 0;
};

}  // namespace

std::unique_ptr<RecordWriter> makeShapedWriter(std::string psk, std::shared_ptr<const Profile> profile) {
  return std::make_unique<ShapedWriter>(std::move(psk), std::move(profile));
}
std::unique_ptr<RecordReader> makeShapedReader(std::string psk, std::shared_ptr<const Profile> profile) {
  return std::make_unique<ShapedReader>(std::move(psk), std::move(profile));
}
std::unique_ptr<RecordWriter> makeUnshapedWriter(std::string psk) {
  return std::make_unique<UnshapedWriter>(std::move(psk));
}
std::unique_ptr<RecordReader> makeUnshapedReader(std::string psk) {
  return std::make_unique<UnshapedReader>(std::move(psk));
}

}  // namespace quor::snell::v6
