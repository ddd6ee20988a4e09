#include "qutls/qutls_profiles.h"

#include <openssl/err.h>

#include <cstring>
#include <string_view>

#include "qutls/qutls_internal.h"

namespace qutls {

namespace {

constexpr const char* kChromeCiphers =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:"
    "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305:"
    "ECDHE-RSA-AES128-SHA:ECDHE-RSA-AES256-SHA:AES128-GCM-SHA256:AES256-GCM-SHA384:AES128-SHA:AES256-SHA";
constexpr const char* kAppleCiphers =
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-CHACHA20-POLY1305:"
    "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-RSA-CHACHA20-POLY1305:"
    "ECDHE-ECDSA-AES256-SHA:ECDHE-ECDSA-AES128-SHA:ECDHE-RSA-AES256-SHA:ECDHE-RSA-AES128-SHA:"
    "AES256-GCM-SHA384:AES128-GCM-SHA256:AES256-SHA:AES128-SHA";

constexpr const char* kChromeGroups = "X25519MLKEM768:X25519:P-256:P-384";
constexpr const char* kAppleGroups = "X25519MLKEM768:X25519:P-256:P-384:P-521";

constexpr uint16_t kChromeSigalgs[] = {0x0403, 0x0804, 0x0401, 0x0503, 0x0805, 0x0501, 0x0806, 0x0601};
constexpr uint16_t kMlDsaSigalgs[] = {0x0904, 0x0905, 0x0906};
constexpr uint16_t kEd25519 = 0x0807;
constexpr uint16_t kRsaPkcs1Sha1 = 0x0201;

constexpr const char* kTrustAnchors[] = {
    "44947.2.1",          "44947.2.6",          "44947.2.13",         "44947.2.14",         "44947.2.15",
    "44947.2.18",         "44947.2.19",         "44947.2.20",         "52580.200109.1.7",   "52580.200109.1.8",
    "52580.200109.1.9",   "52580.200109.1.10",  "52580.200109.1.11",  "52580.200109.1.12",  "52580.200109.1.13",
    "52580.200109.1.18",  "52580.200109.1.19",  "11129.9.1",          "11129.9.4",          "11129.9.5",
    "11129.9.6",          "11129.9.7",          "11129.9.8",          "11129.9.10",         "11129.9.11",
    "11129.9.12",         "11129.9.13",         "11129.9.15",
};

void appendArc(std::vector<uint8_t>& out, uint64_t arc) {
  uint8_t tmp[10];
  int n = 0;
  do {
    tmp[n++] = uint8_t(arc & 0x7f);
    arc >>= 7;
  } while (arc);
  while (n-- > 0) out.push_back(uint8_t(tmp[n] | (n ? 0x80 : 0)));
}

}  // namespace

std::vector<uint8_t> chromeTrustAnchors() {
  std::vector<uint8_t> out;
  for (const char* oid : kTrustAnchors) {
    std::vector<uint8_t> content;
    std::string_view rest(oid);
    while (!rest.empty()) {
      size_t dot = rest.find('.');
      uint64_t arc = 0;
      for (char c : rest.substr(0, dot)) arc = arc * 10 + uint64_t(c - '0');
      appendArc(content, arc);
      rest = dot == std::string_view::npos ? std::string_view() : rest.substr(dot + 1);
    }
    out.push_back(uint8_t(content.size()));
    out.insert(out.end(), content.begin(), content.end());
  }
  return out;
}

bool applyContextProfileExtras(SSL_CTX* ctx) {
  SSL_CTX_set_grease_sigalgs(ctx, 1);
  std::vector<uint8_t> anchors = chromeTrustAnchors();
  return SSL_CTX_set1_requested_trust_anchors(ctx, anchors.data(), anchors.size()) == 1;
}

bool applyConnProfile(qutls_conn* conn) {
  const qutls_ctx* ctx = conn->ctx;
  SSL* ssl = conn->ssl;
  std::vector<uint16_t> sigalgs;
  if (ctx->profile == kApple) {
    SSL_set_options(ssl, SSL_OP_NO_TICKET);
    SSL_enable_ocsp_stapling(ssl);
    SSL_enable_signed_cert_timestamps(ssl);
    if (!SSL_set_strict_cipher_list(ssl, kAppleCiphers)) return false;
    static constexpr uint16_t kOrder[3] = {0x1302, 0x1303, 0x1301};
    static constexpr uint16_t kExtra[3] = {0xc008, 0xc012, 0x000a};
    if (!SSL_set_client_fingerprint(ssl, kOrder, kExtra, 3, 0x0805)) return false;
    if (!SSL_set1_groups_list(ssl, kAppleGroups)) return false;
    sigalgs.assign(std::begin(kChromeSigalgs), std::end(kChromeSigalgs));
    sigalgs.push_back(kRsaPkcs1Sha1);
    if (ctx->reality) sigalgs.push_back(kEd25519);
    return SSL_set_verify_algorithm_prefs(ssl, sigalgs.data(), sigalgs.size()) == 1;
  }
  if (ctx->profile == kChrome) sigalgs.assign(std::begin(kMlDsaSigalgs), std::end(kMlDsaSigalgs));
  sigalgs.insert(sigalgs.end(), std::begin(kChromeSigalgs), std::end(kChromeSigalgs));
  if (ctx->reality) sigalgs.push_back(kEd25519);
  SSL_set_cipher_list(ssl, kChromeCiphers);  // lenient: unknown names are skipped
  if (!SSL_set1_groups_list(ssl, kChromeGroups)) return false;
  if (!SSL_set_verify_algorithm_prefs(ssl, sigalgs.data(), sigalgs.size())) return false;
  SSL_set_permute_extensions(ssl, 1);
  bool alps = true;
  if (ctx->profile == kChrome) {
    alps = false;
    for (size_t i = 0; i < ctx->alpn.size(); i += 1 + ctx->alpn[i]) {
      if (ctx->alpn[i] == 2 && i + 3 <= ctx->alpn.size() && std::memcmp(&ctx->alpn[i + 1], "h2", 2) == 0) alps = true;
    }
  }
  if (alps) {
    static constexpr uint8_t kH2[] = {'h', '2'};
    if (!SSL_add_application_settings(ssl, kH2, 2, nullptr, 0)) return false;
    SSL_set_alps_use_new_codepoint(ssl, 1);
  }
  SSL_set_enable_ech_grease(ssl, 1);
  SSL_enable_ocsp_stapling(ssl);
  SSL_enable_signed_cert_timestamps(ssl);
  return true;
}

}  // namespace qutls
