#include "outbound/factory/xhttp_options_reader.h"

#include <cstdlib>

#include "config/param_reads.h"
#include "core/ascii.h"
#include "core/log.h"
#include "core/url_util.h"
#include "outbound/factory/base_dialer.h"
#include "outbound/factory/proxy_params.h"
#include "outbound/factory/tls_layer.h"
#include "outbound/factory/tls_options.h"
#include "transport/quic/h3_connector.h"
#include "transport/xhttp/xhttp_dialer.h"

namespace quor {

namespace {

struct PairKey {
  const char* key;
  UintRange XhttpOptions::*field;
};

constexpr PairKey kPairKeys[] = {
    {"xhttp-padding", &XhttpOptions::padding},
    {"xhttp-max-each-post", &XhttpOptions::maxEachPost},
    {"xhttp-min-post-interval", &XhttpOptions::minPostIntervalMs},
    {"xhttp-mux-concurrency", &XhttpOptions::muxConcurrency},
    {"xhttp-mux-connections", &XhttpOptions::muxConnections},
    {"xhttp-mux-reuse-times", &XhttpOptions::muxReuseTimes},
    {"xhttp-mux-request-times", &XhttpOptions::muxRequestTimes},
    {"xhttp-mux-reusable-secs", &XhttpOptions::muxReusableSecs},
};

// atol: optional blanks and sign, digits, stop at the first other character.
long leadingNumber(const std::string& text) { return std::atol(text.c_str()); }

XhttpMode resolvedMode(XhttpMode mode, bool reality, bool split) {
  if (mode != XhttpMode::Auto) return mode;
  if (!reality) return XhttpMode::PacketUp;
  return split ? XhttpMode::StreamUp : XhttpMode::StreamOne;
}

}  // namespace

bool applyXhttpOptions(const OutboundCfg& entry, const std::string& prefix, XhttpOptions& options,
                       std::string& error) {
  for (const PairKey& row : kPairKeys) {
    const std::string key = prefix + row.key;
    ParamReads::note(entry.params, key);
    auto it = entry.params.find(key);
    if (it == entry.params.end()) continue;
    if (!parseUintRange(it->second, options.*row.field)) {
      error = key + "='" + it->second + "' 非法（要 a-b 或单个数）";
      return false;
    }
  }
  ParamReads::note(entry.params, prefix + "xhttp-no-grpc-header");
  ParamReads::note(entry.params, prefix + "xhttp-keepalive");
  if (auto it = entry.params.find(prefix + "xhttp-no-grpc-header"); it != entry.params.end())
    options.noGrpcHeader = it->second == "true";
  if (auto it = entry.params.find(prefix + "xhttp-keepalive"); it != entry.params.end())
    options.keepAliveSecs = static_cast<int32_t>(leadingNumber(it->second));
  const std::string headerPrefix = prefix + "xhttp-header-";
  for (const auto& [key, value] : entry.params) {
    if (key.size() > headerPrefix.size() && key.compare(0, headerPrefix.size(), headerPrefix) == 0) {
      ParamReads::note(entry.params, key);
      options.headers.emplace_back(toLowerAscii(key.substr(headerPrefix.size())), value);
    }
  }
  auto [fingerprint, fromKey] = fingerprintParam(entry, prefix);
  if (fromKey) {
    std::string version = chromeVersionOf(fingerprint);
    if (!version.empty()) options.userAgent = chromeUserAgent(version);
  }
  return true;
}

void buildDownloadLeg(EntryBuild& b, const XhttpOptions& mainOptions, XhttpDownloadLeg& leg, std::string& error) {
  const OutboundCfg& entry = b.entry;
  const std::string& name = entry.name;
  leg.enabled = false;
  bool any = false;
  for (const auto& [key, value] : entry.params)
    if (key.rfind("download-", 0) == 0) any = true;
  if (!any) return;
  const std::string network = downloadParam(entry, "network");
  if (!network.empty() && network != "xhttp" && network != "splithttp") {
    logWarn("outbound '{}' download network='{}' is not xhttp; ignored (up and down share one leg)", name, network);
    return;
  }
  const std::string server = downloadParam(entry, "server");
  if (server.empty()) {
    logWarn("outbound '{}' has download-* but download-server is missing; ignored (up and down share one leg)", name);
    return;
  }
  long port = 443;
  if (std::string p = downloadParam(entry, "port"); !p.empty()) port = leadingNumber(p);
  if (port < 1 || port > 65535) {
    logWarn("outbound '{}' download-port is invalid; ignored (up and down share one leg)", name);
    return;
  }
  const bool reality = realityEnabled(entry, "download-");
  const bool plain = downloadParam(entry, "tls") == "false" && !reality;
  if (!plain && !reality && normalizedEquals(downloadParam(entry, "alpn"), "h3")) {
    logWarn("outbound '{}' download alpn=h3 is not supported yet (only the upload leg can use h3); ignored (up and "
            "down share one leg)",
            name);
    return;
  }
  TlsDialer::Config config;
  config.sni = downloadParam(entry, "sni");
  if (!plain) {
    if (reality) {
      if (!parseRealityPublicKey(downloadParam(entry, "public-key"), config.realityPublicKey)) {
        error = "download-public-key is invalid";
        return;
      }
      if (!parseRealityShortId(downloadParam(entry, "short-id"), config.realityShortId)) {
        error = "download-short-id is invalid";
        return;
      }
      if (config.sni.empty())
        logWarn("outbound '{}' download REALITY has no download-sni (camouflage domain); handshake may fail", name);
      config.reality = true;
    } else {
      config.alpn = downloadParam(entry, "alpn");
      config.insecure = downloadParam(entry, "insecure") == "true";
      if (!parseEchConfig(entry, config.echConfigList, error, "download-")) return;
      if (config.echConfigList.empty() && !parseEchConfig(entry, config.echConfigList, error, "")) return;
      if (config.alpn.empty()) config.alpn = "h2,http/1.1";
      if (config.sni.empty()) config.sni = server;
    }
    if (!applyFingerprint(entry, config, "download-")) {
      error = "unsupported download TLS fingerprint";
      return;
    }
  }
  XhttpOptions options;
  options.path = downloadParam(entry, "xhttp-path");
  if (options.path.empty()) options.path = mainOptions.path;
  options.host = downloadParam(entry, "xhttp-host");
  if (options.host.empty()) options.host = config.sni;
  options.tls = !plain;
  options.http1 = plain || (!reality && normalizedEquals(config.alpn, "http/1.1"));
  options.reality = reality;
  if (!applyXhttpOptions(entry, "download-", options, error)) return;
  leg.server = makeEndpoint(server, static_cast<uint16_t>(port));
  const std::string legSni = config.sni;
  Dialer* base = acquireBaseDialer(b.ctx, b.config, entry, b.slot);
  if (plain) {
    logWarn("outbound '{}' xhttp download tls=false: the download GET uses **plain HTTP/1.1**, payload is "
            "unencrypted on the wire",
            name);
    leg.dialer = base;
  } else {
    auto tls = std::make_unique<TlsDialer>(*b.ctx.loop, *base, std::move(config));
    if (!tls->hasContext()) {
      error = "download TLS context creation failed";
      return;
    }
    tls->setName(name + " 下行");
    TlsDialer& kept = *tls;
    b.slot.downloadTlsDialer = std::move(tls);
    leg.dialer = traceTlsDialer(b, kept);
  }
  logInfo("outbound '{}' xhttp split legs: download {}:{} ({}{} sni={} path={} host={})", name, redactHost(server),
          port, plain ? "plain" : (reality ? "REALITY" : "TLS"), options.http1 ? " h1" : "",
          redactHost(legSni),
          redactPath(normalizeXhttpPath(options.path)), redactHost(options.host.empty() ? server : options.host));
  leg.options = std::move(options);
  leg.enabled = true;
}

Dialer* buildXhttpDialer(EntryBuild& b, Dialer& inner, bool reality, bool tls, bool http1, bool h3) {
  const OutboundCfg& entry = b.entry;
  const std::string& name = entry.name;
  XhttpOptions options;
  options.path = getParam(entry, "xhttp-path", "/");
  options.host = getParam(entry, "xhttp-host");
  if (options.host.empty()) options.host = getParam(entry, "sni");
  options.reality = reality;
  options.http1 = http1;
  options.tls = tls;
  if (std::string m = getParam(entry, "xhttp-mode"); !m.empty() && !parseXhttpMode(m, options.mode)) {
    logWarn("outbound '{}' xhttp-mode='{}' not recognized, skipped", name, m);
    return nullptr;
  }
  if (http1) {
    // Only packet-up cuts the upload into requests of known length. HTTP/1.1
    // never goes with REALITY, so auto is packet-up here.
    XhttpMode m = resolvedMode(options.mode, reality, false);
    if (m != XhttpMode::PacketUp) {
      logWarn("outbound '{}' xhttp-mode={} is not valid under HTTP/1.1 ({}) (h1 only supports packet-up), skipped",
              name, xhttpModeName(m), tls ? "alpn=http/1.1" : "tls=false");
      return nullptr;
    }
  }
  std::string error;
  if (!applyXhttpOptions(entry, "", options, error)) {
    logWarn("outbound '{}' xhttp parameter not supported ({}), skipped", name, error);
    return nullptr;
  }
  XhttpDownloadLeg leg;
  buildDownloadLeg(b, options, leg, error);
  if (!error.empty()) {
    logWarn("outbound '{}' split-leg parameter not supported ({}), skipped", name, error);
    return nullptr;
  }
  std::shared_ptr<H3Connector> connector;
  if (h3) {
    H3Connector::Options o;
    o.sni = getParam(entry, "sni");
    o.alpn = "h3";
    o.insecure = getParam(entry, "insecure") == "true";
    o.name = name;
    o.packetDialer = buildPacketDialerChain(b.ctx, entry, b.slot);
    o.streamWindow = 2 * 1024 * 1024;
    o.connectionWindow = 8 * 1024 * 1024;
    o.maxUniStreams = 8;
    o.idleTimeoutMs = 30000;
    o.handshakeTimeoutMs = 10000;
    o.keepAliveMs = 15000;
    if (!getParam(entry, "interface").empty() && !o.packetDialer)
      logWarn("outbound '{}' interface has no effect on xhttp over h3 yet (QUIC uses the default egress)", name);
    if (!parseEchConfig(entry, o.echConfig, error, "")) {
      logWarn("outbound '{}' {}, skipped (will not fall back to plaintext SNI)", name, error);
      return nullptr;
    }
    if (options.keepAliveSecs < 0) o.keepAliveMs = 0;
    else if (options.keepAliveSecs > 0) o.keepAliveMs = static_cast<uint32_t>(options.keepAliveSecs) * 1000;
    connector = H3Connector::create(*b.ctx.loop, b.ctx.mainResolver, std::move(o));
    if (!connector->tlsContext()) {
      logWarn("outbound '{}' QUIC TLS context creation failed, skipped", name);
      return nullptr;
    }
  }
  std::optional<XhttpDownloadLeg> download;
  if (leg.enabled) download = std::move(leg);
  const std::string rawPath = getParam(entry, "xhttp-path", "/");
  const std::string rawHost = getParam(entry, "xhttp-host");
  auto dialer = std::make_unique<XhttpDialer>(*b.ctx.loop, inner, std::move(options), std::move(download));
  dialer->describe(name);
  if (connector) {
    dialer->http3Connect = [connector](const Endpoint& server, XhttpDialer::TransportCallback done) {
      connector->connect(server, [done = std::move(done)](std::shared_ptr<H3Session> s) { done(std::move(s)); });
    };
  }
  const XhttpOptions& built = dialer->options();
  // Paths and hosts often carry the shared secret.
  logDebug("outbound '{}' enabled xhttp transport mode={} http={} path='{}' host='{}'", name,
           xhttpModeName(resolvedMode(built.mode, built.reality, built.splitLegs)), h3 ? "3" : (http1 ? "1.1" : "2"),
           redactPath(rawPath), redactHost(rawHost));
  b.slot.xhttpDialer = std::move(dialer);
  return b.slot.xhttpDialer.get();
}

}  // namespace quor
