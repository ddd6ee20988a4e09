// The TLS options of a [Proxy] entry: the parameter reader every builder
// shares, the fingerprint table, the ECH and REALITY key readers, and the
// settings of the standard TLS layer (one TlsDialer::Config read in one
// place; stackTlsLayer builds the dialer).
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/config.h"
#include "transport/tls/tls_dialer.h"

namespace quor {

// The value stored under exactly `key`, or `def` when absent.
std::string getParam(const OutboundCfg& entry, const std::string& key, const std::string& def = "");
// The value of "download-" + key, empty when absent.
std::string downloadParam(const OutboundCfg& entry, const std::string& key);
// `text` without blanks and tabs, lower-cased, equals `literal`.
bool normalizedEquals(std::string_view text, std::string_view literal);

// (name, came from the `fingerprint` key); "auto" when neither key is set.
std::pair<std::string, bool> fingerprintParam(const OutboundCfg& entry, const std::string& prefix);
// Fills config.fingerprint (and the default ALPN); false: the entry is
// skipped, the reason already reported.
bool applyFingerprint(const OutboundCfg& entry, TlsDialer::Config& config, const std::string& prefix);
// The digits after "chrome" in "chrome<digits>" (longer than 6), else empty.
std::string chromeVersionOf(std::string_view name);

// The ECHConfigList of prefix + "ech-config" (Base64, optionally inside a
// PEM-style block); false with the reason in `error`.
bool parseEchConfig(const OutboundCfg& entry, std::vector<uint8_t>& list, std::string& error,
                    const std::string& prefix);
// 32 bytes from hexadecimal or Base64 (either alphabet).
bool parseRealityPublicKey(std::string_view text, std::vector<uint8_t>& key);
// Empty, or at most 8 bytes of hexadecimal digit pairs.
bool parseRealityShortId(std::string_view text, std::vector<uint8_t>& id);
// `reality` exactly "true", or a non-empty `public-key`.
bool realityEnabled(const OutboundCfg& entry, const std::string& prefix = "");

// The certificate pin of `pin-sha256` (else `server-cert-fingerprint-sha256`)
// into `pin` (empty when neither is set); false when it is not a SHA-256,
// reported as "{protocol} '{name}' certificate fingerprint ... skipped".
bool readCertificatePin(const OutboundCfg& entry, std::string_view protocol, std::vector<uint8_t>& pin);

// What a protocol asks of the standard TLS layer.
struct TlsLayerSpec {
  std::string protocol;        // word in messages: "trojan", "ss", ...
  std::string forcedAlpn;      // replaces `alpn` when not empty
  bool skipCertVerify = false;  // `skip-cert-verify` "true" also sets insecure
  bool readEch = true;         // step: ECH config
  bool warnNoSni = true;       // step: the missing-sni warning
};

// Steps 1 to 4: the typed settings of the entry's TLS layer; false when the
// entry must be skipped (reported).
bool readTlsOptions(const OutboundCfg& entry, const TlsLayerSpec& layer, TlsDialer::Config& config);

// The diagnostics label of a TLS dialer: "TLS, sni=..., alpn=..., fingerprint=...".
std::string tlsTraceLabel(const TlsDialer::Config& config);

}  // namespace quor
