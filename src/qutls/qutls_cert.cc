// Certificates and keys: the MITM certificate authority, PEM and PKCS#12,
// and the server context that issues a leaf per requested name.
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/bytestring.h>
#include <openssl/ec_key.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/mem.h>
#include <openssl/pem.h>
#include <openssl/pkcs8.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstring>
#include <ctime>
#include <list>
#include <string>
#include <unordered_map>

#include "qutls/qutls_internal.h"

struct qutls_cert {
  X509* cert = nullptr;
  EVP_PKEY* key = nullptr;
};

namespace qutls {

struct Fnv1a {
  size_t operator()(const std::string& s) const {
    uint64_t h = 14695981039346656037ull;
    for (unsigned char c : s) {
      h ^= c;
      h *= 1099511628211ull;
    }
    return size_t(h);
  }
};

struct MitmState {
  X509* ca = nullptr;
  EVP_PKEY* caKey = nullptr;
  EVP_PKEY* leafKey = nullptr;
  int32_t leafDays = 0;
  uint64_t capacity = 0;
  struct Leaf {
    X509* cert;
    std::list<std::string>::iterator pos;
  };
  std::list<std::string> recency;  // most recent first
  std::unordered_map<std::string, Leaf, Fnv1a> leaves;
  std::vector<uint8_t> alpn;
};

void freeMitmState(MitmState* s) {
  if (!s) return;
  for (auto& [name, leaf] : s->leaves) X509_free(leaf.cert);
  X509_free(s->ca);
  EVP_PKEY_free(s->caKey);
  EVP_PKEY_free(s->leafKey);
  delete s;
}

}  // namespace qutls

using namespace qutls;

namespace {

EVP_PKEY* newP256Key() {
  EC_KEY* ec = EC_KEY_new_by_curve_name(NID_X9_62_prime256v1);
  EVP_PKEY* key = EVP_PKEY_new();
  if (!ec || !key || !EC_KEY_generate_key(ec) || !EVP_PKEY_assign_EC_KEY(key, ec)) {
    EC_KEY_free(ec);
    EVP_PKEY_free(key);
    return nullptr;
  }
  return key;
}

// A positive, non-zero 128-bit serial.
bool setSerial(X509* x) {
  uint8_t raw[16];
  RAND_bytes(raw, sizeof(raw));
  raw[0] = uint8_t((raw[0] & 0x7f) | 0x01);
  BIGNUM* bn = BN_bin2bn(raw, sizeof(raw), nullptr);
  ASN1_INTEGER* serial = bn ? BN_to_ASN1_INTEGER(bn, nullptr) : nullptr;
  bool ok = serial && X509_set_serialNumber(x, serial);
  ASN1_INTEGER_free(serial);
  BN_free(bn);
  return ok;
}

bool setValidity(X509* x, int64_t days) {
  return X509_gmtime_adj(X509_getm_notBefore(x), -86400) && X509_gmtime_adj(X509_getm_notAfter(x), long(days * 86400));
}

bool addExt(X509* x, X509* issuer, int nid, const char* value) {
  X509V3_CTX v3;
  X509V3_set_ctx(&v3, issuer, x, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_nconf_nid(nullptr, &v3, nid, value);
  bool ok = ext && X509_add_ext(x, ext, -1);
  X509_EXTENSION_free(ext);
  return ok;
}

bool isCa(X509* cert) {
  uint32_t flags = X509_get_extension_flags(cert);
  if (flags & EXFLAG_INVALID) return false;
  if ((flags & EXFLAG_KUSAGE) && !(X509_get_key_usage(cert) & KU_KEY_CERT_SIGN)) return false;
  if ((flags & EXFLAG_BCONS) && (flags & EXFLAG_CA)) return true;
  return X509_get_version(cert) == X509_VERSION_1 && (flags & EXFLAG_SS);
}

qutls_cert* checked(X509* cert, EVP_PKEY* key) {
  if (cert && key && isCa(cert) && X509_check_private_key(cert, key)) {
    ERR_clear_error();
    return new qutls_cert{cert, key};
  }
  X509_free(cert);
  EVP_PKEY_free(key);
  ERR_clear_error();
  return nullptr;
}

char* copyBio(BIO* bio) {
  const uint8_t* data = nullptr;
  size_t len = 0;
  if (!BIO_mem_contents(bio, &data, &len)) return nullptr;
  auto* out = static_cast<char*>(OPENSSL_malloc(len + 1));
  if (!out) return nullptr;
  std::memcpy(out, data, len);
  out[len] = 0;
  return out;
}

// Lower-case host names of a-z, 0-9, '.', '-', '_', not starting with '.' or '-'.
bool normaliseName(const char* sni, std::string& out) {
  if (!sni) return false;
  out = sni;
  if (out.empty() || out.size() > 253 || out[0] == '.' || out[0] == '-') return false;
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

X509* issueLeaf(const MitmState& s, const std::string& name) {
  X509* x = X509_new();
  bool ok = x && X509_set_version(x, X509_VERSION_3) && setSerial(x) && setValidity(x, s.leafDays) &&
            X509_set_issuer_name(x, X509_get_subject_name(s.ca)) && X509_set_pubkey(x, s.leafKey);
  if (ok && name.size() <= 64) {
    ok = X509_NAME_add_entry_by_txt(X509_get_subject_name(x), "CN", MBSTRING_ASC,
                                    reinterpret_cast<const uint8_t*>(name.c_str()), int(name.size()), -1, 0);
  }
  std::string san = "DNS:" + name;
  ok = ok && addExt(x, s.ca, NID_basic_constraints, "critical,CA:FALSE") &&
       addExt(x, s.ca, NID_key_usage, "critical,digitalSignature") &&
       addExt(x, s.ca, NID_ext_key_usage, "serverAuth") && addExt(x, s.ca, NID_subject_alt_name, san.c_str()) &&
       addExt(x, s.ca, NID_subject_key_identifier, "hash");
  if (ok && X509_get0_subject_key_id(s.ca)) ok = addExt(x, s.ca, NID_authority_key_identifier, "keyid:always");
  ok = ok && X509_sign(x, s.caKey, EVP_sha256()) > 0;
  if (!ok) {
    X509_free(x);
    ERR_clear_error();
    return nullptr;
  }
  return x;
}

// The leaf for `name`; `owned` tells the caller to release it.
X509* leafFor(MitmState& s, const std::string& name, bool& owned) {
  owned = false;
  if (auto it = s.leaves.find(name); it != s.leaves.end()) {
    s.recency.splice(s.recency.begin(), s.recency, it->second.pos);
    return it->second.cert;
  }
  X509* leaf = issueLeaf(s, name);
  if (!leaf) return nullptr;
  if (s.capacity == 0) {
    owned = true;
    return leaf;
  }
  while (s.leaves.size() >= s.capacity) {
    auto last = s.leaves.find(s.recency.back());
    X509_free(last->second.cert);
    s.leaves.erase(last);
    s.recency.pop_back();
  }
  s.recency.push_front(name);
  s.leaves.emplace(name, MitmState::Leaf{leaf, s.recency.begin()});
  return leaf;
}

int onCertificate(SSL* ssl, void* arg) {
  auto* s = static_cast<MitmState*>(arg);
  std::string name;
  const char* sni = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
  if (!sni) {
    auto* c = static_cast<qutls_conn*>(SSL_get_ex_data(ssl, connIndex()));
    if (c && !c->leafName.empty()) sni = c->leafName.c_str();
  }
  if (!normaliseName(sni, name)) return 0;
  bool owned = false;
  X509* leaf = leafFor(*s, name, owned);
  if (!leaf) return 0;
  bool ok = SSL_use_certificate(ssl, leaf) && SSL_use_PrivateKey(ssl, s->leafKey);
  if (owned) X509_free(leaf);
  return ok ? 1 : 0;
}

int onAlpnSelect(SSL*, const uint8_t** out, uint8_t* outLen, const uint8_t* in, unsigned inLen, void* arg) {
  auto* s = static_cast<MitmState*>(arg);
  for (size_t i = 0; i < s->alpn.size(); i += 1 + s->alpn[i]) {
    const uint8_t* want = &s->alpn[i];
    for (unsigned j = 0; j < inLen; j += 1 + in[j]) {
      if (in[j] == want[0] && j + 1 + in[j] <= inLen && std::memcmp(in + j + 1, want + 1, want[0]) == 0) {
        *out = in + j + 1;
        *outLen = in[j];
        return SSL_TLSEXT_ERR_OK;
      }
    }
  }
  return SSL_TLSEXT_ERR_NOACK;
}

}  // namespace

qutls_cert* qutls_ca_generate(const char* suffix, int32_t years) {
  if (years <= 0) return nullptr;
  EVP_PKEY* key = newP256Key();
  X509* x = X509_new();
  std::string cn = "Quor MITM CA";
  if (suffix && *suffix) cn += std::string(" ") + suffix;
  X509_NAME* name = x ? X509_get_subject_name(x) : nullptr;
  bool ok = key && x && X509_set_version(x, X509_VERSION_3) && setSerial(x) && setValidity(x, int64_t(years) * 365) &&
            X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const uint8_t*>(cn.c_str()),
                                       int(cn.size()), -1, 0) &&
            X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8, reinterpret_cast<const uint8_t*>("Quor"), 4, -1, 0) &&
            X509_set_issuer_name(x, name) && X509_set_pubkey(x, key) &&
            addExt(x, x, NID_basic_constraints, "critical,CA:TRUE") &&
            addExt(x, x, NID_key_usage, "critical,keyCertSign,cRLSign") &&
            addExt(x, x, NID_subject_key_identifier, "hash") && X509_sign(x, key, EVP_sha256()) > 0;
  if (!ok) {
    X509_free(x);
    EVP_PKEY_free(key);
    ERR_clear_error();
    return nullptr;
  }
  return checked(x, key);
}

qutls_cert* qutls_cert_from_pem(const char* cert_pem, const char* key_pem) {
  if (!cert_pem || !key_pem) return nullptr;
  BIO* cb = BIO_new_mem_buf(cert_pem, -1);
  BIO* kb = BIO_new_mem_buf(key_pem, -1);
  X509* cert = cb ? PEM_read_bio_X509(cb, nullptr, nullptr, nullptr) : nullptr;
  EVP_PKEY* key = kb ? PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr) : nullptr;
  BIO_free(cb);
  BIO_free(kb);
  return checked(cert, key);
}

qutls_cert* qutls_cert_from_p12(const uint8_t* data, size_t len, const char* password) {
  if (!data || !len) return nullptr;
  const uint8_t* p = data;
  PKCS12* p12 = d2i_PKCS12(nullptr, &p, long(len));
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  STACK_OF(X509)* extra = nullptr;
  if (!p12 || !PKCS12_parse(p12, password ? password : "", &key, &cert, &extra)) {
    PKCS12_free(p12);
    EVP_PKEY_free(key);
    X509_free(cert);
    ERR_clear_error();
    return nullptr;
  }
  PKCS12_free(p12);
  sk_X509_pop_free(extra, X509_free);
  if (cert) {
    X509_alias_set1(cert, nullptr, 0);
    X509_keyid_set1(cert, nullptr, 0);
  }
  return checked(cert, key);
}

int qutls_cert_to_pem(const qutls_cert* cert, char** cert_out, char** key_out) {
  if (cert_out) *cert_out = nullptr;
  if (key_out) *key_out = nullptr;
  if (!cert || !cert_out) return -2;
  BIO* bio = BIO_new(BIO_s_mem());
  char* certText = bio && PEM_write_bio_X509(bio, cert->cert) ? copyBio(bio) : nullptr;
  BIO_free(bio);
  if (!certText) {
    ERR_clear_error();
    return -2;
  }
  if (key_out) {
    bio = BIO_new(BIO_s_mem());
    char* keyText = bio && PEM_write_bio_PrivateKey(bio, cert->key, nullptr, nullptr, 0, nullptr, nullptr)
                        ? copyBio(bio)
                        : nullptr;
    BIO_free(bio);  // a memory BIO frees its buffer, but does not wipe it
    if (!keyText) {
      OPENSSL_free(certText);
      ERR_clear_error();
      return -2;
    }
    *key_out = keyText;
  }
  *cert_out = certText;
  return 0;
}

int qutls_cert_to_p12(const qutls_cert* cert, const char* password, uint8_t** out, size_t* out_len) {
  if (out) *out = nullptr;
  if (out_len) *out_len = 0;
  if (!cert || !out || !out_len) return -2;
  if (!password) password = "";
  // 3DES for key and certificate (the engine's RC2-40 default for the
  // certificate is refused by current tools), a MAC with real iterations.
  constexpr int kPbe = NID_pbe_WithSHA1And3_Key_TripleDES_CBC;
  PKCS12* p12 = PKCS12_create(password, "Quor MITM CA", cert->key, cert->cert, nullptr, kPbe, kPbe,
                              PKCS12_DEFAULT_ITER, PKCS12_DEFAULT_ITER, 0);
  uint8_t* der = nullptr;
  int len = p12 ? i2d_PKCS12(p12, &der) : -1;
  PKCS12_free(p12);
  if (len <= 0) {
    ERR_clear_error();
    return -2;
  }
  auto* buf = static_cast<uint8_t*>(OPENSSL_malloc(size_t(len)));
  if (buf) std::memcpy(buf, der, size_t(len));
  OPENSSL_free(der);
  if (!buf) return -2;
  *out = buf;
  *out_len = size_t(len);
  return 0;
}

int qutls_cert_sha256(const qutls_cert* cert, uint8_t out[32]) {
  if (!cert || !out) return -2;
  uint8_t* der = nullptr;
  int len = i2d_X509(cert->cert, &der);
  if (len <= 0) return -2;
  SHA256(der, size_t(len), out);
  OPENSSL_free(der);
  return 0;
}

int64_t qutls_cert_not_after(const qutls_cert* cert) {
  if (!cert) return 0;
  int64_t t = 0;
  if (!ASN1_TIME_to_posix(X509_get0_notAfter(cert->cert), &t)) return 0;
  return t;
}

void qutls_cert_free(qutls_cert* cert) {
  if (!cert) return;
  X509_free(cert->cert);
  EVP_PKEY_free(cert->key);
  delete cert;
}

void qutls_free(void* buf) { OPENSSL_free(buf); }

qutls_ctx* qutls_ctx_new_mitm(const qutls_cert* ca, const char* alpn, uint64_t cache_capacity, int32_t leaf_days) {
  if (!ca || leaf_days <= 0) return nullptr;
  auto* s = new MitmState;
  X509_up_ref(ca->cert);
  EVP_PKEY_up_ref(ca->key);
  s->ca = ca->cert;
  s->caKey = ca->key;
  s->leafKey = newP256Key();
  s->leafDays = leaf_days;
  s->capacity = cache_capacity;
  s->alpn = parseAlpn(alpn);
  auto* ctx = new qutls_ctx;
  ctx->server = true;
  ctx->mitm = s;
  ctx->ssl = s->leafKey ? SSL_CTX_new(TLS_method()) : nullptr;
  if (!ctx->ssl || !SSL_CTX_set_min_proto_version(ctx->ssl, TLS1_2_VERSION) ||
      !SSL_CTX_set_max_proto_version(ctx->ssl, TLS1_3_VERSION)) {
    ERR_clear_error();
    qutls_ctx_free(ctx);
    return nullptr;
  }
  SSL_CTX_set_cert_cb(ctx->ssl, onCertificate, s);
  if (!s->alpn.empty()) SSL_CTX_set_alpn_select_cb(ctx->ssl, onAlpnSelect, s);
  return ctx;
}

