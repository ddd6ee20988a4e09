// One TLS connection over two memory buffers (or under QUIC).
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "qutls/qutls_internal.h"
#include "qutls/qutls_profiles.h"

namespace qutls {

int connIndex() {
  static int index = -1;
  static std::once_flag once;
  std::call_once(once, [] { index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr); });
  return index;
}

}  // namespace qutls

using namespace qutls;

namespace {

void setEngineError(qutls_conn* c) {
  uint32_t e = ERR_peek_error();
  if (e == 0) {
    c->error = "no error";
  } else {
    char text[256];
    ERR_error_string_n(e, text, sizeof(text));
    c->error = text;
  }
  ERR_clear_error();
}

void captureEchRetry(qutls_conn* c) {
  if (!c->ctx || c->ctx->ech.empty() || c->ctx->server) return;
  uint32_t e = ERR_peek_error();
  if (ERR_GET_LIB(e) != ERR_LIB_SSL || ERR_GET_REASON(e) != SSL_R_ECH_REJECTED) return;
  c->echRejected = true;
  const uint8_t* retry = nullptr;
  size_t len = 0;
  SSL_get0_ech_retry_configs(c->ssl, &retry, &len);
  c->echRetry.assign(retry, retry + len);
}

int classify(qutls_conn* c, int ret) {
  switch (SSL_get_error(c->ssl, ret)) {
    case SSL_ERROR_NONE: return 0;
    case SSL_ERROR_WANT_READ: return 1;
    case SSL_ERROR_WANT_WRITE: return 2;
    case SSL_ERROR_ZERO_RETURN: return -1;
    case SSL_ERROR_SYSCALL:
      if (c->inputEnded && ERR_peek_error() == 0) {
        // Between records an end without close_notify is how many servers
        // close; inside one, the rest of the record is lost.
        size_t len = 0;
        if (qutls_conn_input_cut(c, &len) > 0) {
          c->error = "transport closed inside a TLS record";
          return -2;
        }
        c->error = "transport closed without close_notify";
        return -1;
      }
      break;
    default: break;
  }
  captureEchRetry(c);
  setEngineError(c);
  return -2;
}

void onAlert(const SSL* ssl, int where, int value) {
  if (!(where & SSL_CB_READ_ALERT) || (value >> 8) != SSL3_AL_FATAL) return;
  auto* c = static_cast<qutls_conn*>(SSL_get_ex_data(ssl, connIndex()));
  if (c && c->alert < 0) c->alert = value & 0xff;
}

// The engine's ciphertext input. A memory BIO moves what is left of its
// buffer down on every read, which is two reads a record and so up to 16 KiB
// copied for each header; this one reads from a moving position, lets the
// owner read the network straight into it, and holds no buffer once the
// engine has taken everything.
class InputBuffer {
 public:
  size_t pending() const { return end_ - pos_; }
  const uint8_t* data() const { return buf_.get() + pos_; }
  void consume(size_t n) {
    pos_ += std::min(n, pending());
    if (pos_ == end_) release();
  }
  // Room for `n` more bytes at the end, valid until the next call.
  uint8_t* reserve(size_t n) {
    if (cap_ - end_ >= n) return buf_.get() + end_;
    const size_t live = pending();
    if (cap_ - live >= n) {
      std::memmove(buf_.get(), data(), live);
    } else {
      const size_t cap = std::max(live + n, 2 * cap_);
      std::unique_ptr<uint8_t[]> bigger(new uint8_t[cap]);
      if (live) std::memcpy(bigger.get(), data(), live);
      buf_ = std::move(bigger);
      cap_ = cap;
    }
    pos_ = 0;
    end_ = live;
    return buf_.get() + end_;
  }
  size_t room() const { return cap_ - end_; }
  uint8_t* end() { return buf_.get() + end_; }
  void commit(size_t n) {
    n = std::min(n, room());
    frame(buf_.get() + end_, n);
    end_ += n;
    if (pos_ == end_) release();
  }
  void append(const uint8_t* p, size_t n) {
    std::memcpy(reserve(n), p, n);
    commit(n);
  }
  bool ended = false;
  // Where the ciphertext so far ends in the record framing: bytes of the
  // record header still to come (5 before any), or of its body.
  size_t headerHave = 0;
  size_t bodyLeft = 0;
  size_t recordLen = 0;
  uint8_t header[5] = {};

 private:
  // Follows the 5-byte record headers over every byte that comes in, so an
  // end of input inside a record can be told from one between records.
  void frame(const uint8_t* p, size_t n) {
    while (n > 0) {
      if (bodyLeft > 0) {
        size_t k = std::min(bodyLeft, n);
        bodyLeft -= k;
        p += k;
        n -= k;
        continue;
      }
      header[headerHave++] = *p++;
      --n;
      if (headerHave == sizeof header) {
        headerHave = 0;
        recordLen = size_t(header[3]) << 8 | header[4];
        bodyLeft = recordLen;
      }
    }
  }
  void release() {
    buf_.reset();
    cap_ = pos_ = end_ = 0;
  }
  std::unique_ptr<uint8_t[]> buf_;
  size_t cap_ = 0;
  size_t pos_ = 0;
  size_t end_ = 0;
};

int inputRead(BIO* bio, char* out, int len) {
  BIO_clear_retry_flags(bio);
  auto* in = static_cast<InputBuffer*>(BIO_get_data(bio));
  if (len <= 0) return 0;
  if (in->pending() == 0) {
    if (in->ended) return 0;
    BIO_set_retry_read(bio);
    return -1;
  }
  size_t n = std::min(in->pending(), size_t(len));
  std::memcpy(out, in->data(), n);
  in->consume(n);
  return int(n);
}

int inputWrite(BIO* bio, const char* data, int len) {
  BIO_clear_retry_flags(bio);
  auto* in = static_cast<InputBuffer*>(BIO_get_data(bio));
  if (len <= 0) return 0;
  in->append(reinterpret_cast<const uint8_t*>(data), size_t(len));
  return len;
}

long inputCtrl(BIO* bio, int cmd, long, void*) {
  auto* in = static_cast<InputBuffer*>(BIO_get_data(bio));
  switch (cmd) {
    case BIO_CTRL_PENDING: return long(in->pending());
    case BIO_CTRL_FLUSH: return 1;
    default: return 0;
  }
}

int inputCreate(BIO* bio) {
  BIO_set_data(bio, new InputBuffer);
  BIO_set_init(bio, 1);
  return 1;
}

int inputDestroy(BIO* bio) {
  delete static_cast<InputBuffer*>(BIO_get_data(bio));
  BIO_set_data(bio, nullptr);
  return 1;
}

const BIO_METHOD* inputMethod() {
  static const BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "qutls input");
    if (!m) return static_cast<BIO_METHOD*>(nullptr);
    BIO_meth_set_read(m, inputRead);
    BIO_meth_set_write(m, inputWrite);
    BIO_meth_set_ctrl(m, inputCtrl);
    BIO_meth_set_create(m, inputCreate);
    BIO_meth_set_destroy(m, inputDestroy);
    return m;
  }();
  return method;
}

qutls_conn* fail(qutls_conn* c) {
  ERR_clear_error();
  qutls_conn_free(c);
  return nullptr;
}

bool isServer(const qutls_conn* c) { return c->ctx && c->ctx->server; }

}  // namespace

qutls_conn* qutls_conn_new(qutls_ctx* ctx) {
  if (!ctx || !ctx->ssl) return nullptr;
  auto* c = new qutls_conn;
  c->ctx = ctx;
  c->ssl = SSL_new(ctx->ssl);
  if (!c->ssl) return fail(c);
  const BIO_METHOD* input = inputMethod();
  c->in = input ? BIO_new(input) : nullptr;
  c->out = BIO_new(BIO_s_mem());
  if (!c->in || !c->out) {
    BIO_free(c->in);
    BIO_free(c->out);
    c->in = c->out = nullptr;
    return fail(c);
  }
  SSL_set_bio(c->ssl, c->in, c->out);
  if (ctx->server) {
    SSL_set_accept_state(c->ssl);
    if (ctx->mitm) {
      SSL_set_ex_data(c->ssl, connIndex(), c);
      SSL_set_info_callback(c->ssl, onAlert);
    }
    return c;
  }
  SSL_set_connect_state(c->ssl);
  SSL_set_ex_data(c->ssl, connIndex(), c);
  installClientHelloHook(c->ssl, c);
  if (ctx->profile != kNone && !applyConnProfile(c)) return fail(c);
  if (!ctx->ech.empty() && !SSL_set1_ech_config_list(c->ssl, ctx->ech.data(), ctx->ech.size())) return fail(c);
  return c;
}

qutls_conn* qutls_conn_new_quic(qutls_ctx* ctx, void* ref) {
  if (!ctx || !ctx->ssl || !ctx->quic || !ref) return nullptr;
  auto* c = new qutls_conn;
  c->ctx = ctx;
  c->ssl = SSL_new(ctx->ssl);
  if (!c->ssl) return fail(c);
  SSL_set_app_data(c->ssl, ref);
  SSL_set_ex_data(c->ssl, connIndex(), c);
  if (ctx->server) {
    SSL_set_accept_state(c->ssl);
    return c;
  }
  SSL_set_connect_state(c->ssl);
  installClientHelloHook(c->ssl, c);
  if (!ctx->ech.empty() && !SSL_set1_ech_config_list(c->ssl, ctx->ech.data(), ctx->ech.size())) return fail(c);
  return c;
}

void qutls_conn_free(qutls_conn* conn) {
  if (!conn) return;
  SSL_free(conn->ssl);
  OPENSSL_cleanse(conn->realityAuthKey, sizeof(conn->realityAuthKey));
  delete conn;
}

SSL* qutls_conn_ssl(qutls_conn* conn) { return conn ? conn->ssl : nullptr; }

int qutls_conn_verify_host(qutls_conn* conn, const char* name) {
  if (!conn || !name || !*name) return -2;
  if (isServer(conn)) {
    conn->leafName = name;
    return 0;
  }
  uint8_t addr[16];
  bool literal = inet_pton(AF_INET, name, addr) == 1 || inet_pton(AF_INET6, name, addr) == 1;
  if (!literal && !SSL_set_tlsext_host_name(conn->ssl, name)) {
    setEngineError(conn);
    return -2;
  }
  if (conn->ctx->insecure || conn->ctx->reality) return 0;
  X509_VERIFY_PARAM* param = SSL_get0_param(conn->ssl);
  bool ok = literal ? X509_VERIFY_PARAM_set1_ip_asc(param, name) == 1 : SSL_set1_host(conn->ssl, name) == 1;
  if (!ok) {
    ERR_clear_error();
    conn->error = "failed to bind certificate hostname verification";
    return -2;
  }
  return 0;
}

void qutls_conn_set_server_name(qutls_conn* conn, const char* key) {
  if (!conn || !key || !*key || !conn->ctx->sessionCache) return;
  conn->sessionKey = key;
  if (SSL_SESSION* s = conn->ctx->sessions.get(conn->sessionKey)) SSL_set_session(conn->ssl, s);
}

int qutls_conn_handshake(qutls_conn* conn) {
  if (!conn) return -2;
  ERR_clear_error();
  int ret = SSL_do_handshake(conn->ssl);
  if (ret != 1) return classify(conn, ret);
  if (!isServer(conn) && !conn->ctx->ech.empty() && !SSL_ech_accepted(conn->ssl)) {
    conn->error = "ECH inactive (SNI unencrypted), rejecting connection";
    return -2;
  }
  return 0;
}

int qutls_conn_handshake_done(const qutls_conn* conn) {
  return conn && SSL_is_init_finished(conn->ssl) && !SSL_in_init(conn->ssl) ? 1 : 0;
}

int qutls_conn_read(qutls_conn* conn, uint8_t* buf, size_t cap, size_t* out) {
  if (out) *out = 0;
  if (!conn || !buf || !cap || !out) return -2;
  // SSL_read clears the error queue itself; a second sweep per record costs.
  int n = SSL_read(conn->ssl, buf, int(cap > 0x7fffffff ? 0x7fffffff : cap));
  if (n > 0) {
    *out = size_t(n);
    return 0;
  }
  return classify(conn, n);
}

int qutls_conn_write(qutls_conn* conn, const uint8_t* data, size_t len, size_t* out) {
  if (out) *out = 0;
  if (!conn || !data || !len || !out) return -2;
  // SSL_write clears the error queue itself.
  int n = SSL_write(conn->ssl, data, int(len > 0x7fffffff ? 0x7fffffff : len));
  if (n > 0) {
    *out = size_t(n);
    return 0;
  }
  return classify(conn, n);
}

int qutls_conn_shutdown(qutls_conn* conn) {
  if (!conn) return -2;
  ERR_clear_error();
  int ret = SSL_shutdown(conn->ssl);
  return ret >= 0 ? 0 : classify(conn, ret);
}

int qutls_conn_flush(qutls_conn* conn) {
  if (!conn || !conn->in || !qutls_conn_handshake_done(conn)) return -2;
  ERR_clear_error();
  // A write of nothing seals no record but sends what is held back.
  static const uint8_t none = 0;
  int ret = SSL_write(conn->ssl, &none, 0);
  return ret >= 0 ? 0 : classify(conn, ret);
}

size_t qutls_conn_pending(const qutls_conn* conn) { return conn ? size_t(SSL_pending(conn->ssl)) : 0; }

int qutls_conn_close_notified(const qutls_conn* conn) {
  return conn && (SSL_get_shutdown(conn->ssl) & SSL_RECEIVED_SHUTDOWN) ? 1 : 0;
}

namespace {
// Some clients send the alert that refuses our certificate unencrypted while
// the handshake keys are in force; the engine then only sees a bad record, so
// take the alert from the plaintext record itself.
void noteCleartextAlert(qutls_conn* conn, const uint8_t* data, size_t len) {
  if (conn->alert < 0 && isServer(conn) && conn->ssl && !SSL_is_init_finished(conn->ssl) && len >= 7 &&
      data[0] == 0x15 && data[1] == 0x03 && data[3] == 0x00 && data[4] == 0x02 && data[5] == SSL3_AL_FATAL) {
    conn->alert = data[6];
  }
}
}  // namespace

int qutls_conn_feed(qutls_conn* conn, const uint8_t* data, size_t len, size_t* out) {
  if (out) *out = 0;
  if (!conn || !conn->in || !data || !len || !out) return -2;
  noteCleartextAlert(conn, data, len);
  if (BIO_write(conn->in, data, int(len)) != int(len)) {
    ERR_clear_error();
    conn->error = "in_write failed (mem BIO)";
    return -2;
  }
  *out = len;
  return 0;
}

uint8_t* qutls_conn_input_space(qutls_conn* conn, size_t len) {
  if (!conn || !conn->in || !len || len > 0x7fffffff) return nullptr;
  return static_cast<InputBuffer*>(BIO_get_data(conn->in))->reserve(len);
}

void qutls_conn_input_commit(qutls_conn* conn, size_t len) {
  if (!conn || !conn->in) return;
  auto* in = static_cast<InputBuffer*>(BIO_get_data(conn->in));
  len = std::min(len, in->room());
  if (len) noteCleartextAlert(conn, in->end(), len);
  in->commit(len);
}

namespace {
int drain(BIO* bio, uint8_t* buf, size_t cap, size_t* out) {
  if (out) *out = 0;
  if (!bio || !buf || !cap || !out) return -2;
  if (BIO_pending(bio) == 0) return 1;
  int n = BIO_read(bio, buf, int(cap > 0x7fffffff ? 0x7fffffff : cap));
  if (n <= 0) {
    ERR_clear_error();
    return -2;
  }
  *out = size_t(n);
  return 0;
}
}  // namespace

int qutls_conn_take_output(qutls_conn* conn, uint8_t* buf, size_t cap, size_t* out) {
  return drain(conn ? conn->out : nullptr, buf, cap, out);
}

int qutls_conn_reclaim_input(qutls_conn* conn, uint8_t* buf, size_t cap, size_t* out) {
  return drain(conn ? conn->in : nullptr, buf, cap, out);
}

size_t qutls_conn_output_pending(const qutls_conn* conn) {
  return conn && conn->out ? BIO_pending(conn->out) : 0;
}

size_t qutls_conn_input_pending(const qutls_conn* conn) { return conn && conn->in ? BIO_pending(conn->in) : 0; }

size_t qutls_conn_input_cut(const qutls_conn* conn, size_t* recordLen) {
  if (recordLen) *recordLen = 0;
  if (!conn || !conn->in || !conn->inputEnded) return 0;
  const auto* in = static_cast<const InputBuffer*>(BIO_get_data(conn->in));
  if (in->bodyLeft > 0) {
    if (recordLen) *recordLen = 5 + in->recordLen;
    return in->bodyLeft;
  }
  // Inside a header the record's length is not known yet: at least the
  // header's own missing bytes are.
  return in->headerHave > 0 ? 5 - in->headerHave : 0;
}

void qutls_conn_input_eof(qutls_conn* conn) {
  if (!conn || !conn->in) return;
  conn->inputEnded = true;
  static_cast<InputBuffer*>(BIO_get_data(conn->in))->ended = true;
}

const char* qutls_conn_alpn(qutls_conn* conn) {
  if (!conn) return "";
  const uint8_t* p = nullptr;
  unsigned len = 0;
  SSL_get0_alpn_selected(conn->ssl, &p, &len);
  conn->alpn.assign(reinterpret_cast<const char*>(p ? p : reinterpret_cast<const uint8_t*>("")), p ? len : 0);
  return conn->alpn.c_str();
}

const char* qutls_conn_version(qutls_conn* conn) {
  if (!conn) return "";
  conn->version = SSL_get_version(conn->ssl);
  return conn->version.c_str();
}

const char* qutls_conn_error(const qutls_conn* conn) {
  if (!conn) return "null conn";
  return conn->error.empty() ? "no error" : conn->error.c_str();
}

int qutls_conn_alert(const qutls_conn* conn) { return conn ? conn->alert : -1; }

int qutls_conn_export_keying_material(qutls_conn* conn, const char* label, uint8_t* out, size_t len) {
  if (!conn || !label || !out || !len) return 0;
  int ok = SSL_export_keying_material(conn->ssl, out, len, label, std::strlen(label), nullptr, 0, 0);
  ERR_clear_error();
  return ok == 1 ? 1 : 0;
}

int qutls_conn_ech_status(const qutls_conn* conn) {
  if (!conn || !conn->ctx || conn->ctx->server || conn->ctx->ech.empty()) return 0;
  if (SSL_ech_accepted(conn->ssl)) return 2;
  return conn->echRejected ? 3 : 1;
}

size_t qutls_conn_ech_retry_configs(const qutls_conn* conn, const uint8_t** out) {
  if (out) *out = nullptr;
  if (!conn || conn->echRetry.empty()) return 0;
  if (out) *out = conn->echRetry.data();
  return conn->echRetry.size();
}

void qutls_conn_capture_error(qutls_conn* conn) {
  if (!conn) return;
  captureEchRetry(conn);
  setEngineError(conn);
}

int qutls_conn_reality_unverified(const qutls_conn* conn) {
  return conn && conn->realityAttempted && !conn->realityVerified ? 1 : 0;
}
