#include "subscription/subscription_fetch.h"

#include <memory>
#include <vector>

#include "core/file_util.h"
#include "core/log.h"
#include "core/url_util.h"
#include "subscription/import_rules.h"
#include "subscription/subscription_import.h"
#include "transport/http/http_client.h"
#include "transport/tls/tls_dialer.h"

namespace quor::subscription {

namespace {

// Lower-case host and port of an http(s) URL (the scheme's default port when
// none is written).
std::string hostAndPort(std::string_view url) {
  std::string u = stripUserinfo(url);
  size_t s, e;
  if (!findUrlAuthority(u, s, e)) return "";
  std::string authority = u.substr(s, e - s);
  std::string port = u.rfind("https://", 0) == 0 ? "443" : "80";
  size_t close = authority.rfind(']');
  size_t colon = authority.rfind(':');
  if (colon != std::string::npos && (close == std::string::npos || colon > close)) port = authority.substr(colon + 1);
  return urlHost(u) + ":" + port;
}

struct FetchState {
  uint32_t pending = 0;
  std::unordered_map<std::string, std::string> bodies;
};

// A local source within the body cap; a larger file is reported, not read.
bool readLocalSource(const std::string& source, std::string& body) {
  switch (readSubscriptionFile(source, body)) {
    case SubFileRead::Ok: return true;
    case SubFileRead::TooLarge:
      logError("[subscription] local source '{}' is over the {} byte limit; not read", subscriptionLogName(source),
               kMaxSubscriptionBodyBytes);
      return false;
    case SubFileRead::NotRegular:
      logError("[subscription] local source '{}' is not a regular file; not read", subscriptionLogName(source));
      return false;
    default: logError("[subscription] local source '{}' could not be read", subscriptionLogName(source)); return false;
  }
}

}  // namespace

std::string splitSubUrlCredentials(std::string_view source, const std::unordered_map<std::string, std::string>& params,
                                   std::string_view managedConfigUrl) {
  if (!isHttpSource(source)) return std::string(source);
  std::string userinfo;
  stripUserinfo(source, &userinfo);
  if (!userinfo.empty()) return std::string(source);
  auto param = [&params](const char* k) {
    auto it = params.find(k);
    return it == params.end() ? std::string() : it->second;
  };
  std::string user = param("username"), password = param("password");
  if (!user.empty() || !password.empty()) return withUserinfo(source, user, password);
  std::string managedInfo;
  stripUserinfo(managedConfigUrl, &managedInfo);
  if (!managedInfo.empty() && source.rfind("https://", 0) == 0 && !urlHost(source).empty() &&
      hostAndPort(source) == hostAndPort(managedConfigUrl)) {
    std::string out(source);
    out.insert(out.find("://") + 3, managedInfo + "@");
    return out;
  }
  return std::string(source);
}

bool parseSubscriptionUserinfo(std::string_view header, SubInfo& out) {
  bool result = false;
  size_t pos = 0;
  while (pos <= header.size()) {
    size_t semi = header.find(';', pos);
    if (semi == std::string_view::npos) semi = header.size();
    std::string_view piece = trimSpace(header.substr(pos, semi - pos));
    pos = semi + 1;
    size_t eq = piece.find('=');
    if (piece.empty() || eq == std::string_view::npos) continue;
    std::string_view key = trimSpace(piece.substr(0, eq));
    std::string_view value = trimSpace(piece.substr(eq + 1));
    if (key == "upload" || key == "download" || key == "total") {
      uint64_t v = leadingNumber(value);
      if (v == UINT64_MAX && !value.empty() && value.front() == '-') v = 0;
      (key == "upload" ? out.upload : key == "download" ? out.download : out.total) = v;
      result = true;
    } else if (key == "expire") {
      bool digits = !value.empty();
      for (char c : value) digits = digits && c >= '0' && c <= '9';
      if (digits) out.expire = leadingNumber(value);
      result = true;
    }
  }
  out.valid = result;
  return result;
}

std::string subFetchHint(int32_t status) {
  if (status == 401) return "账号密码不对（或没填）——订阅地址写成 https://账号:密码@域名/…，或给组加 username= / password=";
  if (status == 403) return "本机出口 IP 不在面板允许的范围内（IP 白名单），换网络或到面板上放行这个 IP";
  return "";
}

bool bodyIsUsable(std::string_view body, std::string* why) {
  ImportReport report;
  // The first accepted entry answers it.
  if (!importSubscription(body, report, 1).empty()) return true;
  if (!why) return false;
  if (report.format == SubFormat::None) {
    *why = "body format not recognized";
    return false;
  }
  std::string refused;
  for (const auto& [reason, count] : report.skipped) {
    refused += refused.empty() ? ": refused " : "、";
    refused += reason + "×" + std::to_string(count);
  }
  *why = "no entry could be read from the body (parse failure)" + refused;
  return false;
}

bool fetchSubscriptions(EventLoop& loop, Config& cfg, Dialer& dialer, SubInfoTable* infos, uint32_t deadlineMs) {
  std::vector<std::string> sources = subscriptionSources(cfg);
  if (sources.empty()) return true;
  SubInfoTable localInfos;
  SubInfoTable& table = infos ? *infos : localInfos;

  std::unordered_map<std::string, std::string> urls, agents;
  for (const ProxyGroupCfg& g : cfg.proxyGroups) {
    auto ext = g.params.find("external");
    if (ext == g.params.end() || ext->second.empty()) continue;
    if (!urls.count(ext->second))
      urls[ext->second] = splitSubUrlCredentials(ext->second, g.params, cfg.general.managedConfig);
    if (auto ua = g.params.find("ua"); ua != g.params.end()) agents[ext->second] = ua->second;
  }

  std::unique_ptr<TlsDialer> tls = TlsDialer::overTrustStore(loop, dialer);
  if (!tls)
    logWarn("[subscription] TLS dialer creation failed; https subscription sources will fall back to disk cache");
  auto state = std::make_shared<FetchState>();
  {
    HttpClient client(loop);
    for (const std::string& source : sources) {
      if (!isHttpSource(source)) {
        std::string body;
        if (readLocalSource(source, body)) state->bodies[source] = std::move(body);
        continue;
      }
      bool https = source.rfind("https://", 0) == 0;
      if (https && !tls) continue;
      HttpClient::Options options;
      if (auto ua = agents.find(source); ua != agents.end()) options.userAgent = ua->second;
      options.captureHeaders = {"subscription-userinfo"};
      options.maxBodyBytes = kMaxSubscriptionBodyBytes;
      auto buffer = std::make_shared<std::string>();
      ++state->pending;
      std::weak_ptr<FetchState> weak = state;
      client.get(
          https ? static_cast<Dialer&>(*tls) : dialer, urls[source],
          [buffer](std::span<const uint8_t> chunk) { buffer->append(chunk.begin(), chunk.end()); },
          [weak, buffer, source, &table](Result<HttpClient::Response> r) {
            auto st = weak.lock();
            if (!st) return;
            --st->pending;
            const std::string shown = subscriptionLogName(source);
            if (!r) {
              if (r.error() == Error::BodyTooLarge)
                logWarn("[subscription] fetch '{}' failed: the body is over the {} byte limit", shown,
                        kMaxSubscriptionBodyBytes);
              else
                logWarn("[subscription] fetch '{}' failed: {}", shown, errorName(r.error()));
              return;
            }
            const HttpClient::Response& resp = r.value();
            if (resp.status != 200) {
              std::string hint = subFetchHint(resp.status);
              logWarn("[subscription] fetch '{}' HTTP {}{}", shown, resp.status, hint.empty() ? "" : ": " + hint);
              return;
            }
            if (auto h = resp.headers.find("subscription-userinfo"); h != resp.headers.end()) {
              SubInfo info;
              if (parseSubscriptionUserinfo(h->second, info)) table[source] = info;
            }
            st->bodies[source] = std::move(*buffer);
          },
          std::move(options));
    }
    if (state->pending > 0) {
      uint64_t poll = 0;
      std::function<void()> pollTick;
      pollTick = [&] {
        if (state->pending == 0) {
          poll = 0;
          loop.stop();
          return;
        }
        poll = loop.addTimer(20, pollTick);
      };
      uint64_t deadline = loop.addTimer(deadlineMs, [&] {
        deadline = 0;
        if (state->pending > 0)
          logWarn("[subscription] fetch timed out ({} still pending), falling back to disk cache", state->pending);
        loop.stop();
      });
      poll = loop.addTimer(20, pollTick);
      loop.run();
      if (deadline) loop.cancelTimer(deadline);
      if (poll) loop.cancelTimer(poll);
    }
  }
  // The client is gone: abandoned requests never complete.
  std::unordered_map<std::string, std::string> bodies = std::move(state->bodies);
  state.reset();

  for (const std::string& source : sources) {
    const std::string shown = subscriptionLogName(source);
    auto got = bodies.find(source);
    const bool gotBody = got != bodies.end();
    if (got != bodies.end()) {
      if (auto info = table.find(source); info != table.end() && info->second.valid)
        logInfo("[subscription] '{}' usage: {:.1f} GB used / {:.1f} GB total", shown,
                double(info->second.upload + info->second.download) / double(1ull << 30),
                double(info->second.total) / double(1ull << 30));
      if (ingestSubscriptionBody(cfg, source, got->second, false) > 0) {
        writeFileAtomic(subCachePath(source), got->second);
        continue;
      }
      // Nothing usable in the answer (a login page, an error document): the
      // last good copy stands in for it.
    }
    std::string cached;
    if (readSubscriptionFile(subCachePath(source), cached) == SubFileRead::Ok) {
      if (gotBody)
        logWarn("[subscription] '{}' was fetched, but no entry could be read from it; using the disk cache", shown);
      ingestSubscriptionBody(cfg, source, cached, true);
    } else if (gotBody) {
      logError("[subscription] '{}' was fetched, but no entry could be read from it (parse failure) and there is **no "
               "disk cache** — groups using this source will have no members",
               shown);
    } else {
      logError("[subscription] '{}' fetch failed and there is **no disk cache** — groups using this source will have "
               "no members",
               shown);
    }
  }
  return true;
}

}  // namespace quor::subscription
