#include "tunnel/snell/snell_packet_dialer.h"

#include <algorithm>
#include <cstring>

#include "core/log.h"
#include "tunnel/snell/snell_messages.h"
#include "tunnel/snell/snell_obfs_stream.h"

namespace quor {

namespace {
constexpr size_t kReadSize = 16384;
}

void SnellPacketDialer::dial(const Endpoint& target, Completion done) {
  done(DatagramPtr(std::make_unique<SnellDatagram>(loop_, dialer_, server_, cfg_)));
}

SnellDatagram::SnellDatagram(EventLoop& loop, Dialer* dialer, Endpoint server, SnellConfig cfg)
    : loop_(loop),
      dialer_(dialer),
      server_(std::move(server)),
      cfg_(std::move(cfg)),
      writer_(snell::makeWriter(cfg_)),
      reader_(snell::makeReader(cfg_)) {}

SnellDatagram::~SnellDatagram() {
  *alive_ = false;
  stopWatching();
}

IoResult SnellDatagram::sendTo(const void* data, size_t len, const Endpoint& target) {
  if (closed_ || len > kMaxDatagram) return IoResult::ok(len);
  snell::ByteSpan payload(static_cast<const uint8_t*>(data), len);
  if (!dialStarted_) {
    dialStarted_ = true;
    std::weak_ptr<bool> alive = alive_;
    dialer_->dial(server_, [this, alive](Result<StreamPtr> r) {
      auto a = alive.lock();
      if (!a || !*a || closed_) return;
      if (!r) {
        logDebug("[snell-udp] dial to server failed");
        fail();
        return;
      }
      onDialed(snell::wrapObfs(r.take(), cfg_));
    });
    if (closed_) return IoResult::ok(len);
  }
  if (ready_flag_) {
    if (out_.size() - outSent_ + len + kPacketOverhead <= kQueueBytes) {
      if (!encodeAndQueue(target, payload)) {
        fail();
        return IoResult::ok(len);
      }
      Error e = flushOut();
      if (e != Error::Ok && e != Error::Again) fail();
      else updateInterest();
    } else {
      logDebug("[snell-udp] send queue full, dropped {} bytes to {}", len, target.toString());
    }
  } else if (pendingBytes_ + len <= kQueueBytes) {
    pendingQueue_.emplace_back(target, std::vector<uint8_t>(payload.begin(), payload.end()));
    pendingBytes_ += len;
  } else {
    logDebug("[snell-udp] queue full while awaiting reply, dropped {} bytes to {}", len, target.toString());
  }
  return IoResult::ok(len);
}

void SnellDatagram::onDialed(StreamPtr stream) {
  stream_ = std::move(stream);
  socket_ = stream_->pollHandle();
  virtual_ = stream_->isVirtual();
  std::weak_ptr<bool> alive = alive_;
  if (virtual_) {
    stream_->setReadyCallback([this, alive](uint32_t ev) {
      auto a = alive.lock();
      if (a && *a) onReady(ev);
    });
    stream_->setInterest(Event::Readable | Event::Writable);
  } else {
    if (socket_ == kInvalidSocket) {
      fail();
      return;
    }
    if (loop_.watch(socket_, Event::Readable | Event::Writable, [this, alive](Socket, uint32_t ev) {
          auto a = alive.lock();
          if (a && *a) onReady(ev);
        }) != Error::Ok) {
      fail();
      return;
    }
  }
  watching_ = true;
  std::vector<uint8_t> req;
  if (!snell::encodeRequest(snell::kCommandUdp, snell::bytesOf(cfg_.userkey), nullptr, req) ||
      !writer_->write(req, out_)) {
    fail();
    return;
  }
  Error e = flushOut();
  if (e != Error::Ok && e != Error::Again) fail();
}

bool SnellDatagram::encodeAndQueue(const Endpoint& target, snell::ByteSpan data) {
  std::vector<uint8_t> packet;
  if (!snell::encodeUdpPacket(target, data, packet)) {
    logDebug("[snell-udp] cannot encode target {}, dropped", target.toString());
    return true;
  }
  bool tooLarge = false;
  if (writer_->writeIfFits(packet, out_, tooLarge)) return true;
  if (tooLarge) {
    logDebug("[snell-udp] {} bytes to {} exceed the current record limit, dropped", data.size(), target.toString());
    return true;
  }
  return false;
}

Error SnellDatagram::flushOut() {
  if (!stream_) return Error::Again;
  Error f = stream_->flush();
  if (f != Error::Ok && f != Error::Again) return f;
  while (outSent_ < out_.size()) {
    IoResult r = stream_->write(out_.data() + outSent_, out_.size() - outSent_);
    if (r.error == Error::Again) {
      if (outSent_ > kQueueBytes - 1) {
        out_.erase(out_.begin(), out_.begin() + static_cast<ptrdiff_t>(outSent_));
        outSent_ = 0;
      }
      return Error::Again;
    }
    if (r.error != Error::Ok) return r.error;
    outSent_ += r.bytes;
  }
  out_.clear();
  outSent_ = 0;
  return f == Error::Again ? Error::Again : Error::Ok;
}

bool SnellDatagram::drainRecords(bool& received) {
  std::vector<uint8_t> record;
  while (true) {
    size_t used = 0;
    record.clear();
    const int code = reader_->read({in_.data() + inUsed_, in_.size() - inUsed_}, used, record);
    inUsed_ += used;
    if (inUsed_ == in_.size()) {
      in_.clear();
      inUsed_ = 0;
    } else if (inUsed_ >= kQueueBytes) {
      in_.erase(in_.begin(), in_.begin() + static_cast<ptrdiff_t>(inUsed_));
      inUsed_ = 0;
    }
    if (code == snell::RecordReader::kMore) return true;
    if (code == snell::RecordReader::kEnd) return false;
    if (code == snell::RecordReader::kFatal) {
      logWarn("[snell-udp] failed to decrypt downstream record (psk mismatch with server?)");
      return false;
    }
    if (!ready_flag_) {
      size_t count = 0;
      std::string error;
      if (!snell::parseReply(record, count, error)) {
        logWarn("[snell-udp] {}", error);
        return false;
      }
      ready_flag_ = true;
      while (!pendingQueue_.empty()) {
        auto& [target, data] = pendingQueue_.front();
        if (!encodeAndQueue(target, data)) return false;
        pendingQueue_.pop_front();
      }
      pendingBytes_ = 0;
      continue;
    }
    Endpoint sender;
    snell::ByteSpan data;
    const int d = snell::decodeUdpPacket(record, sender, data);
    if (d < 0) {
      logDebug("[snell-udp] malformed downstream packet, closing tunnel");
      return false;
    }
    if (d == 0) continue;
    if (received_.size() >= kRecvQueue) received_.pop_front();
    received_.emplace_back(std::move(sender), std::vector<uint8_t>(data.begin(), data.end()));
    received = true;
  }
}

void SnellDatagram::onReady(uint32_t events) {
  if (closed_ || !stream_) return;
  if (events & Event::Writable) {
    Error e = flushOut();
    if (e != Error::Ok && e != Error::Again) {
      fail();
      return;
    }
  }
  bool received = false;
  uint8_t buf[kReadSize];
  while (!closed_) {
    IoResult r = stream_->read(buf, sizeof buf);
    if (r.error == Error::Again) break;
    if (r.error != Error::Ok) {
      fail();
      break;
    }
    in_.insert(in_.end(), buf, buf + r.bytes);
    const bool wasReady = ready_flag_;
    if (!drainRecords(received)) {
      fail();
      break;
    }
    if (!wasReady && ready_flag_) {
      Error e = flushOut();
      if (e != Error::Ok && e != Error::Again) {
        fail();
        break;
      }
    }
  }
  if (!closed_) updateInterest();
  if (received && ready_) ready_(Event::Readable);
}

void SnellDatagram::updateInterest() {
  if (closed_ || !watching_ || !stream_) return;
  const bool out = outSent_ < out_.size() || (stream_->pending() & Event::Writable);
  const uint32_t want = out ? Event::Readable | Event::Writable : Event::Readable;
  if (virtual_) stream_->setInterest(want);
  else loop_.modify(socket_, want);
}

IoResult SnellDatagram::recvFrom(void* buf, size_t len, Endpoint& sender) {
  if (received_.empty()) return IoResult::fail(Error::Again);
  auto& [from, data] = received_.front();
  const size_t n = std::min(len, data.size());
  if (n) std::memcpy(buf, data.data(), n);
  sender = std::move(from);
  received_.pop_front();
  return IoResult::ok(n);
}

void SnellDatagram::stopWatching() {
  if (!watching_) return;
  watching_ = false;
  if (!stream_) return;
  if (virtual_) {
    stream_->setInterest(0);
    stream_->setReadyCallback({});
  } else if (socket_ != kInvalidSocket) {
    loop_.unwatch(socket_);
  }
}

void SnellDatagram::fail() {
  closed_ = true;
  stopWatching();
  stream_.reset();
  socket_ = kInvalidSocket;
  out_.clear();
  outSent_ = 0;
  pendingQueue_.clear();
  pendingBytes_ = 0;
}

}  // namespace quor
