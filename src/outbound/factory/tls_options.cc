#include "outbound/factory/tls_options.h"

#include "config/param_reads.h"
#include "core/ascii.h"
#include "core/cert_fingerprint.h"
#include "core/encoding.h"
#include "core/log.h"

namespace quor {

std::string getParam(const OutboundCfg& entry, const std::string& key, const std::string& def) {
  ParamReads::note(entry.params, key);
  auto it = entry.params.find(key);
  return it == entry.params.end() ? def : it->second;
}

std::string downloadParam(const OutboundCfg& entry, const std::string& key) {
  return getParam(entry, "download-" + key);
}

bool normalizedEquals(std::string_view text, std::string_view literal) {
  std::string t;
  for (char c : text) {
    if (c != ' ' && c != '\t') t += asciiLower(c);
  }
  return t == literal;
}

std::pair<std::string, bool> fingerprintParam(const OutboundCfg& entry, const std::string& prefix) {
  ParamReads::note(entry.params, prefix + "client-fingerprint");
  if (auto it = entry.params.find(prefix + "client-fingerprint"); it != entry.params.end()) return {it->second, false};
  if (std::string fp = getParam(entry, prefix + "fingerprint"); !fp.empty()) return {fp, true};
  if (!prefix.empty()) return fingerprintParam(entry, "");
  return {"auto", false};
}

std::string chromeVersionOf(std::string_view name) {
  std::string n = toLowerAscii(name);
  if (n.size() <= 6 || n.compare(0, 6, "chrome") != 0) return {};
  for (size_t i = 6; i < n.size(); ++i) {
    if (n[i] < '0' || n[i] > '9') return {};
  }
  return n.substr(6);
}

bool applyFingerprint(const OutboundCfg& entry, TlsDialer::Config& config, const std::string& prefix) {
  auto [raw, fromFingerprintKey] = fingerprintParam(entry, prefix);
  std::string name = toLowerAscii(raw);
  auto defaultAlpn = [&] {
    if (!config.alpn.empty()) return;
    config.alpn = prefix.empty() && getParam(entry, "network") == "ws" ? "http/1.1" : "h2,http/1.1";
  };
  std::string version = chromeVersionOf(name);
  if (name == "auto" || name == "chrome" || name == "chromium-155" ||
      (fromFingerprintKey && (version == "155" || version == "156" || version == "157" || version == "158"))) {
    config.fingerprint = "chromium-155";
    defaultAlpn();
    return true;
  }
  if (name == "apple-26") {
    config.fingerprint = "apple-26";
    defaultAlpn();
    return true;
  }
  if (name == "none") {
    config.fingerprint.clear();
    return true;
  }
  if (!fromFingerprintKey || name.rfind("apple-", 0) == 0 || name.rfind("chromium-", 0) == 0) {
    logWarn("outbound '{}' unsupported {}client-fingerprint '{}', skipped", entry.name, prefix, name);
    return false;
  }
  if (version.empty()) logWarn("outbound '{}' fingerprint '{}' has no dedicated profile, using chrome133", entry.name, name);
  config.fingerprint = "chrome133";
  return true;
}

bool parseEchConfig(const OutboundCfg& entry, std::vector<uint8_t>& list, std::string& error,
                    const std::string& prefix) {
  list.clear();
  std::string text = getParam(entry, prefix + "ech-config");
  if (!text.empty()) {
    // Drop the begin and end lines of a PEM-style block.
    while (text.size() >= 5 && text.find("-----") != std::string::npos) {
      size_t i = text.find("-----");
      size_t j = text.find("-----", i + 5);
      if (j != std::string::npos) {
        text.erase(i, j + 5 - i);
      } else {
        text.erase(i);
      }
    }
    if (!base64Decode(text, list) || list.size() < 4) {
      list.clear();
      error = "ech-config is not a valid base64 ECHConfigList";
      return false;
    }
    return true;
  }
  if (getParam(entry, prefix + "ech") == "true") {
    error = "ech=true (look up ECH config via DNS) is not yet supported; use ech-config= instead";
    return false;
  }
  return true;
}

bool parseRealityPublicKey(std::string_view text, std::vector<uint8_t>& key) {
  if (decodeHex(text, key) && key.size() == 32) return true;
  if (base64Decode(text, key) && key.size() == 32) return true;
  key.clear();
  return false;
}

bool parseRealityShortId(std::string_view text, std::vector<uint8_t>& id) {
  id.clear();
  if (text.empty()) return true;
  if (decodeHex(text, id) && id.size() <= 8) return true;
  id.clear();
  return false;
}

bool realityEnabled(const OutboundCfg& entry, const std::string& prefix) {
  return getParam(entry, prefix + "reality") == "true" || !getParam(entry, prefix + "public-key").empty();
}

bool readCertificatePin(const OutboundCfg& entry, std::string_view protocol, std::vector<uint8_t>& pin) {
  pin.clear();
  std::string text = getParam(entry, "pin-sha256");
  const std::string other = getParam(entry, "server-cert-fingerprint-sha256");
  if (text.empty()) {
    text = other;
  } else if (!other.empty() && other != text) {
    logWarn("{} '{}' has two different certificate pins (pin-sha256 and server-cert-fingerprint-sha256), skipped",
            protocol, printableName(entry.name));
    return false;
  }
  if (text.empty() || parseSha256Fingerprint(text, pin)) return true;
  logWarn("{} '{}' certificate fingerprint '{}' is not a 64-hex-digit SHA-256, skipped", protocol,
          printableName(entry.name), shownValue(text));
  pin.clear();
  return false;
}

bool readTlsOptions(const OutboundCfg& entry, const TlsLayerSpec& layer, TlsDialer::Config& config) {
  config = TlsDialer::Config{};
  config.sni = getParam(entry, "sni");
  config.alpn = layer.forcedAlpn.empty() ? getParam(entry, "alpn") : layer.forcedAlpn;
  config.insecure = getParam(entry, "insecure") == "true" ||
                    (layer.skipCertVerify && getParam(entry, "skip-cert-verify") == "true");
  if (!applyFingerprint(entry, config, "")) return false;
  // With a pin the server is checked against it, also with insecure (a
  // self-signed server's leaf).
  if (!readCertificatePin(entry, layer.protocol, config.pinSha256)) return false;
  if (layer.readEch) {
    std::string error;
    if (!parseEchConfig(entry, config.echConfigList, error, "")) {
      logWarn("{} '{}' {}, skipped (will not fall back to plaintext SNI)", layer.protocol, entry.name, error);
      return false;
    }
  }
  if (layer.warnNoSni && config.sni.empty() && !config.insecure) {
    logWarn("{} '{}' has no sni; TLS certificate hostname verification may fail", layer.protocol, entry.name);
  }
  return true;
}

std::string tlsTraceLabel(const TlsDialer::Config& config) {
  std::string label = config.reality ? "REALITY" : "TLS";
  if (!config.sni.empty()) label += ", sni=" + config.sni;
  if (!config.alpn.empty() && !config.reality) label += ", alpn=" + config.alpn;
  label += ", fingerprint=" + (config.fingerprint.empty() ? std::string("default") : config.fingerprint);
  return label;
}

}  // namespace quor
