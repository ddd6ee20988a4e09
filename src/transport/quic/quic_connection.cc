#include "transport/quic/quic_connection.h"

#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>

#include "core/ip_addr.h"
#include "core/log.h"
#include "core/monotonic_clock.h"
#include "core/quic_varint.h"
#include "core/socket_setup.h"
#include "transport/quic/quic_stream.h"
#include "qutls/qutls.h"

namespace quor {

namespace {
constexpr size_t kBufferSize = 65536;
constexpr size_t kMaxVecs = 16;
constexpr uint64_t kNsPerMs = 1000000;

// Whether a DATAGRAM frame of `len` payload bytes fits a 1-RTT packet of its
// own on the current path: besides the frame (type, length, payload) the
// packet holds a flags byte, the peer's connection id, a packet number of one
// to four bytes and the 16-byte AEAD tag.
enum class DatagramFit { Always, Maybe, Never };
DatagramFit datagramFit(ngtcp2_conn* conn, size_t len) {
  size_t packet = ngtcp2_conn_get_path_max_tx_udp_payload_size(conn);
  size_t need = 1 + ngtcp2_conn_get_dcid(conn)->datalen + 16 + 1 + quicVarintSize(len) + len;
  if (need + 4 <= packet) return DatagramFit::Always;
  return need + 1 <= packet ? DatagramFit::Maybe : DatagramFit::Never;
}
}  // namespace

// The crypto module finds the connection through the SSL's app data, which
// points at `ref`; the path is fixed for the connection's life.
struct QuicConnection::PathBlock {
  ngtcp2_crypto_conn_ref ref{};
  sockaddr_storage local{};
  sockaddr_storage remote{};
  ngtcp2_path path{};
};

struct QuicConnection::Callbacks {
  static QuicConnection& of(void* user) { return *static_cast<QuicConnection*>(user); }

  static ngtcp2_conn* getConn(ngtcp2_crypto_conn_ref* ref) {
    return static_cast<QuicConnection*>(ref->user_data)->conn_;
  }

  static int handshakeCompleted(ngtcp2_conn*, void* user) {
    QuicConnection& c = of(user);
    if (qutls_conn_ech_status(c.tls_) == 1) {
      logWarn("{} ECH inactive (SNI unencrypted), rejecting connection", c.tag_);
      return NGTCP2_ERR_CALLBACK_FAILURE;
    }
    c.handshakeDone_ = true;
    if (c.app && c.app->onConnected() != 0) return NGTCP2_ERR_CALLBACK_FAILURE;
    return 0;
  }

  static int recvStreamData(ngtcp2_conn*, uint32_t flags, int64_t id, uint64_t, const uint8_t* data,
                            size_t len, void* user, void*) {
    QuicConnection& c = of(user);
    bool fin = (flags & NGTCP2_STREAM_DATA_FLAG_FIN) != 0;
    if (QuicStreamEntry* e = c.entry(id)) return c.rawStreamData(*e, data, len, fin);
    if (c.app) return c.app->onStreamData(id, data, len, fin) ? NGTCP2_ERR_CALLBACK_FAILURE : 0;
    // Nobody reads this stream: keep the windows open and ask the peer to stop.
    ngtcp2_conn_extend_max_stream_offset(c.conn_, id, len);
    ngtcp2_conn_extend_max_offset(c.conn_, len);
    ngtcp2_conn_shutdown_stream_read(c.conn_, 0, id, 0);
    return 0;
  }

  static int ackedStreamData(ngtcp2_conn*, int64_t id, uint64_t offset, uint64_t len, void* user, void*) {
    QuicConnection& c = of(user);
    if (QuicStreamEntry* e = c.entry(id)) {
      c.rawAcked(*e, offset, len);
      return 0;
    }
    if (c.app) return c.app->onAckedStreamData(id, len) ? NGTCP2_ERR_CALLBACK_FAILURE : 0;
    return 0;
  }

  static int streamClose(ngtcp2_conn*, uint32_t flags, int64_t id, uint64_t code, void* user, void*) {
    QuicConnection& c = of(user);
    bool codeSet = (flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET) != 0;
    if (c.entry(id)) {
      c.rawClosed(id, code, codeSet);
      return 0;
    }
    if (c.app) return c.app->onStreamClose(id, code, codeSet) ? NGTCP2_ERR_CALLBACK_FAILURE : 0;
    return 0;
  }

  static int streamReset(ngtcp2_conn*, int64_t id, uint64_t, uint64_t code, void* user, void*) {
    QuicConnection& c = of(user);
    if (QuicStreamEntry* e = c.entry(id)) {
      e->finReceived = true;
      e->error = Error::Closed;
      return 0;
    }
    if (c.app) return c.app->onStreamReset(id, code) ? NGTCP2_ERR_CALLBACK_FAILURE : 0;
    return 0;
  }

  static int stopSending(ngtcp2_conn*, int64_t id, uint64_t code, void* user, void*) {
    QuicConnection& c = of(user);
    if (QuicStreamEntry* e = c.entry(id)) {
      e->finRequested = true;
      e->finSent = true;
      return 0;
    }
    if (c.app) return c.app->onStopSending(id, code) ? NGTCP2_ERR_CALLBACK_FAILURE : 0;
    return 0;
  }

  static int extendMaxStreamData(ngtcp2_conn*, int64_t id, uint64_t, void* user, void*) {
    QuicConnection& c = of(user);
    if (QuicStreamEntry* e = c.entry(id)) {
      e->blocked = false;
      return 0;
    }
    if (c.app) return c.app->onStreamUnblocked(id) ? NGTCP2_ERR_CALLBACK_FAILURE : 0;
    return 0;
  }

  static int recvDatagram(ngtcp2_conn*, uint32_t, const uint8_t* data, size_t len, void* user) {
    QuicConnection& c = of(user);
    if (!c.datagramHandler_) {
      ++c.droppedDatagrams_;
      return 0;
    }
    if (c.receivedDatagrams_.size() >= kDatagramQueue) {
      c.receivedDatagrams_.pop_front();
      ++c.droppedDatagrams_;
    }
    c.receivedDatagrams_.emplace_back(data, data + len);
    return 0;
  }

  static void rand(uint8_t* dest, size_t len, const ngtcp2_rand_ctx*) {
    if (qutls_random(dest, len) != 0) std::memset(dest, 0, len);
  }

  static int newConnectionId(ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t cidlen, void*) {
    if (qutls_random(cid->data, cidlen) != 0) return NGTCP2_ERR_CALLBACK_FAILURE;
    cid->datalen = cidlen;
    if (qutls_random(token, NGTCP2_STATELESS_RESET_TOKENLEN) != 0) return NGTCP2_ERR_CALLBACK_FAILURE;
    return 0;
  }
};

QuicConnection::QuicConnection(Private, EventLoop& loop, DatagramPtr datagram, const Endpoint& peer,
                               H3Settings settings)
    : loop_(loop), datagram_(std::move(datagram)), peer_(peer), settings_(std::move(settings)) {
  tag_ = settings_.name.empty() ? "[quic]" : "[quic '" + settings_.name + "']";
}

std::shared_ptr<QuicConnection> QuicConnection::create(EventLoop& loop, DatagramPtr datagram, const Endpoint& peer,
                                                       qutls_ctx* ctx, const std::string& serverName,
                                                       H3Settings settings, ConnectHandler handler) {
  if (!datagram || !ctx || peer.ip.empty() || !handler) return nullptr;
  auto c = std::make_shared<QuicConnection>(Private{}, loop, std::move(datagram), peer, std::move(settings));
  if (!c->init(ctx, serverName)) return nullptr;
  c->connectHandler_ = std::move(handler);
  c->writePackets();
  c->armTimer();
  if (!c->alive_) c->driveSoon();
  c->updateWatch();
  return c;
}

uint64_t QuicConnection::now() const { return monotonicNs(); }

bool QuicConnection::init(qutls_ctx* ctx, const std::string& serverName) {
  tlsContext_ = ctx;
  path_ = std::make_unique<PathBlock>();
  path_->ref.get_conn = &Callbacks::getConn;
  path_->ref.user_data = this;
  auto* remote = reinterpret_cast<sockaddr*>(&path_->remote);
  int remoteLen = peer_.toSockaddr(remote);
  if (remoteLen == 0) return false;
  path_->local.ss_family = remote->sa_family;
  path_->path.local.addr = reinterpret_cast<sockaddr*>(&path_->local);
  path_->path.local.addrlen = remote->sa_family == AF_INET6 ? 28 : 16;
  path_->path.remote.addr = remote;
  path_->path.remote.addrlen = static_cast<ngtcp2_socklen>(remoteLen);

  ngtcp2_callbacks cb{};
  cb.client_initial = ngtcp2_crypto_client_initial_cb;
  cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
  cb.encrypt = ngtcp2_crypto_encrypt_cb;
  cb.decrypt = ngtcp2_crypto_decrypt_cb;
  cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
  cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
  cb.update_key = ngtcp2_crypto_update_key_cb;
  cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
  cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  cb.handshake_completed = &Callbacks::handshakeCompleted;
  cb.recv_stream_data = &Callbacks::recvStreamData;
  cb.acked_stream_data_offset = &Callbacks::ackedStreamData;
  cb.stream_close = &Callbacks::streamClose;
  cb.stream_reset = &Callbacks::streamReset;
  cb.stream_stop_sending = &Callbacks::stopSending;
  cb.extend_max_stream_data = &Callbacks::extendMaxStreamData;
  cb.recv_datagram = &Callbacks::recvDatagram;
  cb.rand = &Callbacks::rand;
  cb.get_new_connection_id = &Callbacks::newConnectionId;

  ngtcp2_settings s;
  ngtcp2_settings_default(&s);
  s.initial_ts = now();
  s.handshake_timeout = uint64_t{settings_.handshakeTimeoutMs} * kNsPerMs;
  s.cc_algo = settings_.congestionControl == 1 ? NGTCP2_CC_ALGO_BBR : NGTCP2_CC_ALGO_CUBIC;

  ngtcp2_transport_params p;
  ngtcp2_transport_params_default(&p);
  p.initial_max_stream_data_bidi_local = settings_.streamWindow;
  p.initial_max_stream_data_uni = settings_.streamWindow;
  p.initial_max_data = settings_.connectionWindow;
  p.initial_max_streams_bidi = 0;
  p.initial_max_streams_uni = settings_.maxUniStreams;
  p.max_idle_timeout = uint64_t{settings_.idleTimeoutMs} * kNsPerMs;
  p.max_datagram_frame_size = settings_.datagrams ? 65535 : 0;

  ngtcp2_cid dcid{}, scid{};
  dcid.datalen = 18;
  scid.datalen = 17;
  if (qutls_random(dcid.data, dcid.datalen) != 0 || qutls_random(scid.data, scid.datalen) != 0) return false;

  int rv = ngtcp2_conn_client_new(&conn_, &dcid, &scid, &path_->path, NGTCP2_PROTO_VER_V1, &cb, &s, &p, nullptr,
                                  this);
  if (rv != 0) {
    conn_ = nullptr;
    logWarn("{} ngtcp2_conn_client_new failed: {}", tag_, ngtcp2_strerror(rv));
    return false;
  }
  tls_ = qutls_conn_new_quic(ctx, &path_->ref);
  if (!tls_) return false;
  std::string name = !serverName.empty() ? serverName : !peer_.host.empty() ? peer_.host : peer_.ip;
  if (qutls_conn_verify_host(tls_, name.c_str()) != 0) {
    logWarn("{} failed to set SNI {}: {}", tag_, name, qutls_conn_error(tls_));
    return false;
  }
  qutls_conn_set_server_name(tls_, (name + ":" + std::to_string(peer_.port)).c_str());
  ngtcp2_conn_set_tls_native_handle(conn_, qutls_conn_ssl(tls_));
  sendBuffer_.resize(kBufferSize);
  receiveBuffer_.resize(kBufferSize);

  virtualDatagram_ = datagram_->isVirtual();
  std::weak_ptr<QuicConnection> weak = weak_from_this();
  if (virtualDatagram_) {
    datagram_->setReadyCallback([weak](uint32_t ev) {
      if (auto c = weak.lock()) c->onReady(ev);
    });
  } else {
    // A socket tied to the peer hears the kernel's ICMP refusals, so a server
    // whose port is gone is noticed at once instead of at the idle time-out.
    peerConnected_ = datagram_->connectPeer(peer_);
    growReceiveBuffer(datagram_->socket(), kSocketReceiveBuffer);
    Error w = loop_.watch(datagram_->socket(), Event::Readable, [weak](Socket, uint32_t ev) {
      if (auto c = weak.lock()) c->onReady(ev);
    });
    if (w != Error::Ok) return false;
    watched_ = true;
  }
  return true;
}

QuicConnection::~QuicConnection() {
  // A dial still waiting learns that it ended, from a clean stack.
  if (connectHandler_) {
    loop_.post([h = std::move(connectHandler_)] { h(Error::Closed); });
  }
  if (timerId_) loop_.cancelTimer(timerId_);
  if (driveTimer_) loop_.cancelTimer(driveTimer_);
  if (datagram_) {
    if (virtualDatagram_) {
      datagram_->setReadyCallback(nullptr);
    } else if (watched_) {
      loop_.unwatch(datagram_->socket());
    }
  }
  if (conn_) ngtcp2_conn_del(conn_);
  qutls_conn_free(tls_);
}

std::string QuicConnection::alpn() const {
  if (!handshakeDone_ || !tls_) return {};
  const char* a = qutls_conn_alpn(tls_);
  return a ? a : "";
}

Socket QuicConnection::pollSocket() const { return datagram_ ? datagram_->socket() : kInvalidSocket; }

int64_t QuicConnection::openBidiStreamId() {
  if (!alive_ || !handshakeDone_) return -1;
  int64_t id = -1;
  if (ngtcp2_conn_open_bidi_stream(conn_, &id, nullptr) != 0) return -1;
  return id;
}

int64_t QuicConnection::openUniStreamId() {
  if (!alive_) return -1;
  int64_t id = -1;
  if (ngtcp2_conn_open_uni_stream(conn_, &id, nullptr) != 0) return -1;
  return id;
}

void QuicConnection::consume(int64_t id, uint64_t n) {
  if (!alive_ || n == 0) return;
  ngtcp2_conn_extend_max_stream_offset(conn_, id, n);
  ngtcp2_conn_extend_max_offset(conn_, n);
}

void QuicConnection::consumeConnection(uint64_t n) {
  if (alive_ && n > 0) ngtcp2_conn_extend_max_offset(conn_, n);
}

void QuicConnection::shutdownStream(int64_t id, uint64_t code) {
  if (alive_) ngtcp2_conn_shutdown_stream(conn_, 0, id, code);
}

void QuicConnection::shutdownStreamRead(int64_t id, uint64_t code) {
  if (alive_) ngtcp2_conn_shutdown_stream_read(conn_, 0, id, code);
}

void QuicConnection::shutdownStreamWrite(int64_t id, uint64_t code) {
  if (alive_) ngtcp2_conn_shutdown_stream_write(conn_, 0, id, code);
}

void QuicConnection::onReady(uint32_t events) {
  if (!alive_) return;
  auto self = shared_from_this();
  inReadyPass_ = true;
  if ((events & Event::Writable) && !pendingPacket_.empty()) resendPending();
  if (events & Event::Readable) {
    readPackets();
    // ngtcp2 calls nothing back for the peer's STOP_SENDING: a stream waiting
    // for credit learns of it only from a write, so each tries once more.
    for (auto& [id, e] : streams_)
      if (e->blocked && e->stream) e->blocked = false;
  }
  if (alive_) writePackets();
  armTimer();
  inReadyPass_ = false;
  dispatch();
  updateWatch();
}

void QuicConnection::readPackets() {
  for (size_t i = 0; i < kReadsPerPass; ++i) {
    if (!alive_) return;
    Endpoint from;
    IoResult r = datagram_->recvFrom(receiveBuffer_.data(), receiveBuffer_.size(), from);
    if (r.error == Error::Again) return;
    // Reading the refusal also clears the socket's error, so EPOLLERR stops.
    if (r.error == Error::Refused) {
      if (peerRefused()) return;
      continue;
    }
    if (!r.isOk()) continue;
    // Addresses, not texts: a server written "2001:DB8::1" answers from
    // what the kernel prints as "2001:db8::1".
    if (!virtualDatagram_ && (from.port != peer_.port || !sameIpAddress(from.ip, peer_.ip))) continue;
    ngtcp2_pkt_info pi{};
    inWrite_ = true;
    int rv = ngtcp2_conn_read_pkt(conn_, &path_->path, &pi, receiveBuffer_.data(), r.bytes, now());
    inWrite_ = false;
    if (rv == 0) {
      refusals_.packetArrived();
      continue;
    }
    if (rv == NGTCP2_ERR_DROP_CONN) {
      declareClosed(Error::Closed);
    } else if (rv == NGTCP2_ERR_CLOSING || rv == NGTCP2_ERR_DRAINING) {
      const ngtcp2_ccerr* cc = ngtcp2_conn_get_ccerr(conn_);
      if (cc && cc->error_code != 0) {
        logDebug("{} peer closed connection: type={} code={:#x}", tag_, static_cast<int>(cc->type), cc->error_code);
      }
      declareClosed(handshakeDone_ ? Error::Eof : Error::Proto);
    } else if (rv == NGTCP2_ERR_CRYPTO) {
      qutls_conn_capture_error(tls_);
      logWarn("{} TLS handshake failed: alert={} {}", tag_, static_cast<unsigned>(ngtcp2_conn_get_tls_alert(conn_)),
              qutls_conn_error(tls_));
      if (qutls_conn_ech_status(tls_) == 3) {
        const uint8_t* configs = nullptr;
        size_t n = qutls_conn_ech_retry_configs(tls_, &configs);
        if (n == 0 || !configs) {
          echRetryReady_ = false;
          logWarn(
              "{} ECH rejected, server gave no new config (ECH likely disabled or key rotated without retry; will "
              "not fall back to cleartext SNI)",
              tag_);
        } else if (qutls_ctx_set_ech_config(tlsContext_, configs, n) != 0) {
          echRetryReady_ = false;
          logWarn("{} ECH rejected, server's new config ({} bytes) is unusable (will not fall back to cleartext SNI)",
                  tag_, n);
        } else {
          echRetryReady_ = true;
          logInfo("{} ECH rejected, server provided new config, retrying", tag_);
        }
      }
      closeWithError(NGTCP2_ERR_CRYPTO, Error::Proto);
    } else {
      logDebug("{} read_pkt failed: {}", tag_, ngtcp2_strerror(rv));
      closeWithError(rv, Error::Proto);
    }
    return;
  }
}

Error QuicConnection::resendPending() {
  IoResult r = datagram_->sendTo(pendingPacket_.data(), pendingPacket_.size(), peer_);
  if (r.error == Error::Again) return Error::Again;
  pendingPacket_.clear();
  if (r.error == Error::Refused && peerRefused()) return Error::Refused;
  return Error::Ok;
}

Error QuicConnection::writePackets() {
  if (!alive_ || !conn_) return Error::Closed;
  if (inWrite_) {
    driveRequested_ = true;
    return Error::Ok;
  }
  if (!pendingPacket_.empty()) {
    Error e = resendPending();
    if (e != Error::Ok) return e;
  }

  uint64_t ts = now();
  size_t limit = std::min<size_t>(ngtcp2_conn_get_max_tx_udp_payload_size(conn_), sendBuffer_.size());
  std::vector<int64_t> raw;
  for (auto& [id, e] : streams_) {
    if (streamHasData(*e)) raw.push_back(id);
  }
  std::sort(raw.begin(), raw.end());
  size_t rawIdx = 0;
  bool appDone = app == nullptr;
  enum class Source { None, App, Raw, Datagram };

  for (;;) {
    if (!alive_) return Error::Closed;
    QuicApp::Vec vecs[kMaxVecs];
    size_t nvec = 0;
    int64_t sid = -1;
    bool fin = false;
    Source src = Source::None;
    if (!appDone && app) {
      int64_t appId = -1;
      bool appFin = false;
      int n = app->nextStreamData(appId, appFin, vecs, kMaxVecs);
      if (n < 0) {
        closeWithError(NGTCP2_ERR_CALLBACK_FAILURE, Error::Proto);
        return Error::Proto;
      }
      if (appId < 0) {
        appDone = true;
      } else {
        src = Source::App;
        sid = appId;
        fin = appFin;
        nvec = static_cast<size_t>(n);
      }
    }
    if (src == Source::None) {
      QuicStreamEntry* e = nullptr;
      while (rawIdx < raw.size()) {
        e = entry(raw[rawIdx]);
        if (e && streamHasData(*e)) break;
        ++rawIdx;
      }
      if (rawIdx < raw.size()) {
        src = Source::Raw;
        sid = raw[rawIdx];
        nvec = streamVecs(*e, vecs, kMaxVecs, fin);
      } else if (handshakeDone_ && !sendDatagrams_.empty()) {
        src = Source::Datagram;
        if (datagramFit(conn_, sendDatagrams_.front().size()) == DatagramFit::Never) {
          logDebug("{} datagram of {} bytes does not fit a packet on this path, dropped", tag_,
                   sendDatagrams_.front().size());
          sendDatagrams_.pop_front();
          datagramMisses_ = 0;
          continue;
        }
      }
    }

    ngtcp2_vec nv[kMaxVecs];
    for (size_t i = 0; i < nvec; ++i) nv[i] = {const_cast<uint8_t*>(vecs[i].base), vecs[i].len};
    ngtcp2_pkt_info pi{};
    ngtcp2_ssize datalen = -1;
    int accepted = 0;
    ngtcp2_ssize n;
    inWrite_ = true;
    if (src == Source::Datagram) {
      auto& d = sendDatagrams_.front();
      ngtcp2_vec dv{d.data(), d.size()};
      n = ngtcp2_conn_writev_datagram(conn_, &path_->path, &pi, sendBuffer_.data(), limit, &accepted,
                                      NGTCP2_WRITE_DATAGRAM_FLAG_MORE, 0, &dv, 1, ts);
    } else {
      uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE | (fin ? NGTCP2_WRITE_STREAM_FLAG_FIN : 0);
      n = ngtcp2_conn_writev_stream(conn_, &path_->path, &pi, sendBuffer_.data(), limit, &datalen, flags,
                                    src == Source::None ? -1 : sid, nvec ? nv : nullptr, nvec, ts);
    }
    inWrite_ = false;

    bool streamGoneErr =
        n == NGTCP2_ERR_STREAM_DATA_BLOCKED || n == NGTCP2_ERR_STREAM_NOT_FOUND || n == NGTCP2_ERR_STREAM_SHUT_WR;
    if (src == Source::App) {
      if (datalen >= 0) {
        if (app && app->onStreamDataWritten(sid, static_cast<size_t>(datalen)) != 0) {
          closeWithError(NGTCP2_ERR_CALLBACK_FAILURE, Error::Proto);
          return Error::Proto;
        }
      } else if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED) {
        if (app) app->blockStream(sid);
        continue;
      } else if (n == NGTCP2_ERR_STREAM_NOT_FOUND || n == NGTCP2_ERR_STREAM_SHUT_WR) {
        if (app) app->shutdownStreamWrite(sid);
        continue;
      }
    } else if (src == Source::Raw) {
      QuicStreamEntry* e = entry(sid);
      if (e && datalen >= 0) {
        e->sentOffset += static_cast<uint64_t>(datalen);
        if (fin && e->sentOffset == e->endOffset) e->finSent = true;
      } else if (streamGoneErr) {
        if (e && n == NGTCP2_ERR_STREAM_DATA_BLOCKED) {
          e->blocked = true;
        } else if (e) {
          // ngtcp2 sends nothing more on it (the peer's STOP_SENDING): for a
          // writer that meant to go on, a failed write, not an end it would
          // wait on for room that never comes.
          if (!e->finRequested) e->writeStopped = true;
          e->sentOffset = e->endOffset;
          e->finRequested = true;
          e->finSent = true;
        }
        ++rawIdx;
        continue;
      }
    } else if (src == Source::Datagram) {
      if (accepted) {
        sendDatagrams_.pop_front();
        datagramMisses_ = 0;
      } else if (n == NGTCP2_ERR_INVALID_ARGUMENT) {
        sendDatagrams_.pop_front();
        datagramMisses_ = 0;
        continue;
      } else if (n > 0 && datagramFit(conn_, sendDatagrams_.front().size()) == DatagramFit::Maybe &&
                 ++datagramMisses_ >= 2) {
        // A packet went out without it: that happens to any datagram while
        // lost data and probes go first, and those wait their turn. One that
        // fits only beside a short packet number gives up after two.
        sendDatagrams_.pop_front();
        datagramMisses_ = 0;
      }
    }

    if (n == NGTCP2_ERR_WRITE_MORE) continue;
    if (n < 0) {
      logDebug("{} write failed: {}", tag_, ngtcp2_strerror(static_cast<int>(n)));
      closeWithError(static_cast<int>(n), Error::Proto);
      return Error::Proto;
    }
    if (n == 0) {
      ngtcp2_conn_update_pkt_tx_time(conn_, ts);
      armTimer();
      return Error::Ok;
    }
    IoResult r = datagram_->sendTo(sendBuffer_.data(), static_cast<size_t>(n), peer_);
    // The packet is lost, as on the wire; ngtcp2 resends what needs it.
    if (r.error == Error::Refused && peerRefused()) return Error::Refused;
    if (r.error == Error::Again) {
      pendingPacket_.assign(sendBuffer_.data(), sendBuffer_.data() + n);
      ngtcp2_conn_update_pkt_tx_time(conn_, ts);
      armTimer();
      return Error::Ok;
    }
  }
}

void QuicConnection::armTimer() {
  if (!alive_) return;
  tuneKeepAlive();
  uint64_t expiry = ngtcp2_conn_get_expiry(conn_);
  if (expiry == UINT64_MAX) {
    if (timerId_) loop_.cancelTimer(timerId_);
    timerId_ = 0;
    armedExpiry_ = 0;
    return;
  }
  if (timerId_ && expiry == armedExpiry_) return;
  if (timerId_) loop_.cancelTimer(timerId_);
  uint64_t t = now();
  uint64_t ms = expiry <= t ? 0 : (expiry - t + kNsPerMs - 1) / kNsPerMs;
  ms = std::min<uint64_t>(ms, UINT32_MAX);
  std::weak_ptr<QuicConnection> weak = weak_from_this();
  timerId_ = loop_.addTimer(static_cast<uint32_t>(ms), [weak] {
    if (auto c = weak.lock()) c->onTimer();
  });
  armedExpiry_ = expiry;
}

void QuicConnection::onTimer() {
  timerId_ = 0;
  armedExpiry_ = 0;
  auto self = shared_from_this();
  if (alive_) {
    inWrite_ = true;
    int rv = ngtcp2_conn_handle_expiry(conn_, now());
    inWrite_ = false;
    if (rv == NGTCP2_ERR_IDLE_CLOSE) {
      logDebug("{} idle timeout, closing", tag_);
      declareClosed(Error::Timeout);
    } else if (rv == NGTCP2_ERR_HANDSHAKE_TIMEOUT) {
      logDebug("{} handshake timeout", tag_);
      declareClosed(Error::Timeout);
    } else if (rv != 0) {
      closeWithError(rv, Error::Proto);
    } else {
      writePackets();
      armTimer();
    }
  }
  dispatch();
  updateWatch();
}

void QuicConnection::driveSoon() {
  if (driveScheduled_) return;
  driveScheduled_ = true;
  std::weak_ptr<QuicConnection> weak = weak_from_this();
  driveTimer_ = loop_.addTimer(0, [weak] {
    auto c = weak.lock();
    if (!c) return;
    c->driveScheduled_ = false;
    c->driveTimer_ = 0;
    if (c->alive_) {
      c->writePackets();
      c->armTimer();
    }
    c->dispatch();
    c->updateWatch();
  });
}

void QuicConnection::updateWatch() {
  if (virtualDatagram_ || !alive_ || !watched_) return;
  bool want = !pendingPacket_.empty();
  if (want == wantWrite_) return;
  wantWrite_ = want;
  loop_.modify(datagram_->socket(), want ? Event::Readable | Event::Writable : Event::Readable);
}

void QuicConnection::dispatch() {
  if (inReadyPass_ || inWrite_) return;
  auto self = shared_from_this();
  if (!connectReported_ && (handshakeDone_ || !alive_)) {
    connectReported_ = true;
    if (handshakeDone_ && alive_) {
      armTimer();
      logDebug("{} handshake done alpn={}", tag_, alpn());
    }
    ConnectHandler h = std::move(connectHandler_);
    connectHandler_ = nullptr;
    if (h) h(alive_ ? Error::Ok : closeError_);
  }
  if (!alive_ && !handshakeDone_) return;
  deliverDatagrams();
  if (app) app->dispatchEvents();
  dispatchStreams();
  if (driveRequested_ && alive_) {
    driveRequested_ = false;
    driveSoon();
  }
}

void QuicConnection::sendConnectionClose() {
  ngtcp2_ccerr cc;
  ngtcp2_ccerr_default(&cc);
  if (appErrorSet_) {
    ngtcp2_ccerr_set_application_error(&cc, appErrorCode_, nullptr, 0);
  } else if (closeLibErr_ == NGTCP2_ERR_CRYPTO) {
    ngtcp2_ccerr_set_tls_alert(&cc, ngtcp2_conn_get_tls_alert(conn_), nullptr, 0);
  } else {
    ngtcp2_ccerr_set_liberr(&cc, closeLibErr_, nullptr, 0);
  }
  ngtcp2_pkt_info pi{};
  size_t limit = std::min<size_t>(ngtcp2_conn_get_max_tx_udp_payload_size(conn_), sendBuffer_.size());
  inWrite_ = true;
  ngtcp2_ssize n = ngtcp2_conn_write_connection_close(conn_, &path_->path, &pi, sendBuffer_.data(), limit, &cc, now());
  inWrite_ = false;
  if (n > 0) datagram_->sendTo(sendBuffer_.data(), static_cast<size_t>(n), peer_);
}

// Refusals only end the connection when they keep coming (RefusalWatch);
// the port is gone, so no CONNECTION_CLOSE is sent.
bool QuicConnection::peerRefused() {
  if (!alive_ || !refusals_.refused(now())) return false;
  logInfo("{} server unreachable (port refused), closing", tag_);
  declareClosed(Error::Refused);
  return true;
}

// Cheap enough for every pass: ngtcp2 is told only when the choice changes.
void QuicConnection::tuneKeepAlive() {
  if (!connectReported_ || !handshakeDone_) return;
  bool busy = !streams_.empty() || flows_ > 0 || (app && app->hasOpenStreams());
  uint32_t ms = settings_.keepAliveMs;
  if (busy && (ms == 0 || ms > kBusyProbeMs)) ms = kBusyProbeMs;
  if (ms == keepAliveApplied_) return;
  keepAliveApplied_ = ms;
  ngtcp2_conn_set_keep_alive_timeout(conn_, uint64_t{ms} * kNsPerMs);
}

void QuicConnection::closeWithError(int libErr, Error e) {
  if (!alive_) return;
  // From inside an ngtcp2 call the packet cannot be built; the peer times out.
  if (!inWrite_ && !ngtcp2_conn_in_closing_period(conn_) && !ngtcp2_conn_in_draining_period(conn_)) {
    closeLibErr_ = libErr;
    sendConnectionClose();
  }
  declareClosed(e);
}

void QuicConnection::closeApp(uint64_t code) {
  if (!alive_) return;
  setAppError(code);
  closeWithError(0, Error::Closed);
  driveSoon();
}

void QuicConnection::declareClosed(Error e) {
  if (!alive_) return;
  closeError_ = e;
  alive_ = false;
  if (timerId_) loop_.cancelTimer(timerId_);
  timerId_ = 0;
  armedExpiry_ = 0;
  if (virtualDatagram_) {
    datagram_->setReadyCallback(nullptr);
  } else if (watched_) {
    loop_.unwatch(datagram_->socket());
    watched_ = false;
  }
  pendingPacket_.clear();
  sendDatagrams_.clear();
  if (app) app->onClosed(e);
  for (auto it = streams_.begin(); it != streams_.end();) {
    QuicStreamEntry& s = *it->second;
    if (!s.stream) {
      it = streams_.erase(it);
      continue;
    }
    s.closed = true;
    bool clean = s.finReceived && s.finSent && s.sentOffset == s.endOffset;
    if (s.error == Error::Ok && !clean) {
      // Only the stream's own FIN ends its data: a connection that ends,
      // however politely, cuts a stream still open, and its reader must not
      // take the cut as a complete transfer.
      if (!s.finReceived) ++streamsCut_;
      s.error = e == Error::Ok || (e == Error::Eof && !s.finReceived) ? Error::Closed : e;
    }
    ++it;
  }
}

}  // namespace quor
