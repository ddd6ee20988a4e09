#include "subscription/xhttp_settings.h"

#include <array>
#include <cmath>

#include <nlohmann/json.hpp>

#include "core/json_depth.h"

namespace quor::subscription {

namespace {

using Json = nlohmann::json;

std::string jsonScalarText(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_boolean()) return v.get<bool>() ? "true" : "false";
  if (v.is_number_unsigned()) return std::to_string(v.get<uint64_t>());
  if (v.is_number_integer()) return std::to_string(v.get<int64_t>());
  if (v.is_number_float()) {
    double d = std::trunc(v.get<double>());
    if (!std::isfinite(d) || std::fabs(d) > 9.2e18) return "";
    return std::to_string(int64_t(d));
  }
  return "";
}

std::string jsonStringField(const Json& o, const char* name) {
  auto it = o.find(name);
  return it == o.end() ? std::string() : jsonScalarText(*it);
}

// A reference, not a copy: copying a parsed document recurses once per level.
const Json& jsonObjectField(const Json& o, const char* name) {
  static const Json kEmptyObject = Json::object();
  auto it = o.find(name);
  return it != o.end() && it->is_object() ? *it : kEmptyObject;
}

void copyField(const Json& o, const char* member, const std::string& prefix, const char* param, ParamMap& params) {
  std::string v = jsonStringField(o, member);
  if (!v.empty()) params[prefix + param] = v;
}

void setDownload(ParamMap& params, const char* name, const std::string& value) {
  if (!value.empty()) params[std::string("download-") + name] = value;
}

bool applyExtraObject(const Json& o, const std::string& prefix, ParamMap& params, std::string& detail) {
  static constexpr std::array<const char*, 7> kUnimplemented = {
      "xPaddingObfsMode", "sessionIdPlacement", "seqPlacement",  "uplinkDataPlacement",
      "sessionIdLength",  "sessionIdTable",     "uplinkHTTPMethod"};
  for (const char* k : kUnimplemented) {
    if (o.contains(k)) {
      detail = std::string("含未实现项 ") + k;
      return false;
    }
  }
  copyField(o, "xPaddingBytes", prefix, "xhttp-padding", params);
  copyField(o, "noGRPCHeader", prefix, "xhttp-no-grpc-header", params);
  copyField(o, "scMaxEachPostBytes", prefix, "xhttp-max-each-post", params);
  copyField(o, "scMinPostsIntervalMs", prefix, "xhttp-min-post-interval", params);
  if (auto it = o.find("xmux"); it != o.end() && it->is_object()) {
    copyField(*it, "maxConcurrency", prefix, "xhttp-mux-concurrency", params);
    copyField(*it, "maxConnections", prefix, "xhttp-mux-connections", params);
    copyField(*it, "cMaxReuseTimes", prefix, "xhttp-mux-reuse-times", params);
    copyField(*it, "hMaxRequestTimes", prefix, "xhttp-mux-request-times", params);
    copyField(*it, "hMaxReusableSecs", prefix, "xhttp-mux-reusable-secs", params);
    copyField(*it, "hKeepAlivePeriod", prefix, "xhttp-keepalive", params);
  }
  if (auto it = o.find("headers"); it != o.end() && it->is_object()) {
    for (auto h = it->begin(); h != it->end(); ++h) {
      // A header that is not a string is skipped; the rest still imports.
      if (!h->is_string()) continue;
      std::string name = h.key();
      for (char& c : name)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
      params[prefix + "xhttp-header-" + name] = h->get<std::string>();
    }
  }
  return true;
}

bool applyDownloadSettingsJson(const Json& d, ParamMap& params, std::string& detail) {
  setDownload(params, "server", jsonStringField(d, "address"));
  setDownload(params, "port", jsonStringField(d, "port"));
  std::string network = jsonStringField(d, "network");
  if (network != "xhttp" && network != "splithttp") setDownload(params, "network", network);
  std::string security = jsonStringField(d, "security");
  if (security == "reality") {
    const Json& r = jsonObjectField(d, "realitySettings");
    setDownload(params, "reality", "true");
    setDownload(params, "sni", jsonStringField(r, "serverName"));
    setDownload(params, "public-key", jsonStringField(r, "publicKey"));
    setDownload(params, "short-id", jsonStringField(r, "shortId"));
    setDownload(params, "fingerprint", jsonStringField(r, "fingerprint"));
  } else if (security == "tls") {
    const Json& t = jsonObjectField(d, "tlsSettings");
    setDownload(params, "sni", jsonStringField(t, "serverName"));
    setDownload(params, "fingerprint", jsonStringField(t, "fingerprint"));
    if (auto it = t.find("allowInsecure"); it != t.end() && it->is_boolean() && it->get<bool>())
      setDownload(params, "insecure", "true");
    if (auto it = t.find("alpn"); it != t.end() && it->is_array()) {
      std::string alpn;
      for (const Json& e : *it) {
        if (!e.is_string()) continue;
        if (!alpn.empty()) alpn += ',';
        alpn += e.get<std::string>();
      }
      setDownload(params, "alpn", alpn);
    }
  } else {
    setDownload(params, "tls", "false");
  }
  const Json& x = jsonObjectField(d, "xhttpSettings");
  setDownload(params, "xhttp-path", jsonStringField(x, "path"));
  setDownload(params, "xhttp-host", jsonStringField(x, "host"));
  if (!applyExtraObject(x, "download-", params, detail)) return false;
  if (auto it = x.find("extra"); it != x.end() && it->is_object()) return applyExtraObject(*it, "download-", params, detail);
  return true;
}

}  // namespace

bool applyXhttpExtra(std::string_view extra, ParamMap& params, std::string& detail) {
  // Checked before parsing: a link's text comes from the subscription's server.
  if (jsonNestsDeeperThan(extra, kMaxJsonDepth)) {
    detail = "extra 嵌套过深（最多 " + std::to_string(kMaxJsonDepth) + " 层）";
    return false;
  }
  Json o = Json::parse(extra.begin(), extra.end(), nullptr, false, false);
  if (o.is_discarded() || !o.is_object()) {
    detail = "extra 不是 JSON 对象";
    return false;
  }
  if (!applyExtraObject(o, "", params, detail)) return false;
  if (auto it = o.find("downloadSettings"); it != o.end() && it->is_object())
    return applyDownloadSettingsJson(*it, params, detail);
  return true;
}

void applyDownloadSettingsYaml(const ParamMap& item, const std::string& sni, const std::string& xhttpHost,
                               ParamMap& params) {
  static const std::string kPrefix = "download-settings.";
  bool any = false;
  for (const auto& [k, v] : item)
    if (k.compare(0, kPrefix.size(), kPrefix) == 0) any = true;
  if (!any) return;
  auto has = [&](const char* name) { return item.count(kPrefix + name) != 0; };
  auto get = [&](const std::string& key) {
    auto it = item.find(key);
    return it == item.end() ? std::string() : it->second;
  };
  auto dl = [&](const char* name) { return get(kPrefix + name); };
  auto dlOrMain = [&](const char* name) { return has(name) ? dl(name) : get(name); };
  auto isTrue = [](const std::string& v) { return v == "1" || v == "true" || v == "yes"; };

  setDownload(params, "server", dlOrMain("server"));
  setDownload(params, "port", dlOrMain("port"));
  std::string dsni = has("servername") ? dl("servername") : has("sni") ? dl("sni") : sni;
  bool tls = true;
  if (has("tls")) tls = isTrue(dl("tls"));
  else if (item.count("tls")) tls = isTrue(get("tls"));
  if (!tls) {
    setDownload(params, "tls", "false");
  } else {
    bool ownKey = has("public-key");
    std::string pk = ownKey ? dl("public-key") : get("public-key");
    if (!pk.empty()) {
      setDownload(params, "reality", "true");
      setDownload(params, "public-key", pk);
      setDownload(params, "short-id", ownKey ? dl("short-id") : get("short-id"));
    }
    setDownload(params, "sni", dsni);
    setDownload(params, "alpn", dlOrMain("alpn"));
    if (isTrue(dlOrMain("skip-cert-verify"))) setDownload(params, "insecure", "true");
  }
  setDownload(params, "fingerprint", dlOrMain("client-fingerprint"));
  setDownload(params, "xhttp-path", dlOrMain("path"));
  std::string host = has("Host") ? dl("Host") : has("host") ? dl("host") : xhttpHost;
  setDownload(params, "xhttp-host", host.empty() ? dsni : host);
}

}  // namespace quor::subscription
