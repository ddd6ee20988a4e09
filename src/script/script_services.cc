#include "script/script_services.h"

#include <sys/socket.h>

#include <cctype>

#include "core/error.h"
#include "core/ip_addr.h"
#include "core/log.h"
#include "transport/http/http_url.h"

namespace quor::script {

namespace {

constexpr uint64_t kDefaultMaxResponse = 33554432;
constexpr uint32_t kDefaultTimeout = 5000;

std::string lowerAscii(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

bool isAnyAddress(std::string_view h) { return h == "0.0.0.0" || h == "::" || h.empty(); }

// Whether `host` reaches a listener bound to `apiHost` on this machine.
bool reachesApi(std::string_view host, std::string_view apiHost) {
  if (host.empty()) return false;
  std::string h = lowerAscii(std::string(host));
  if (h == lowerAscii(std::string(apiHost))) return true;
  if (isLoopbackHost(h) || isAnyAddress(h)) return isLoopbackHost(apiHost) || isAnyAddress(apiHost);
  return false;
}

// Refuses targets that are the control API, before the dial and, for a
// direct socket, by the address actually connected.
class ApiGuardDialer final : public Dialer {
 public:
  ApiGuardDialer(std::unique_ptr<Dialer> inner, const std::string& host, uint16_t port)
      : inner_(std::move(inner)), host_(host), port_(port) {}
  void dial(const Endpoint& target, Completion done) override {
    if (port_ && target.port == port_ && (reachesApi(target.host, host_) || reachesApi(target.ip, host_))) {
      logWarn("[Script] request to the control API address {} refused", target.toString());
      done(Error::Rejected);
      return;
    }
    const std::string host = host_;
    const uint16_t port = port_;
    inner_->dial(target, [done = std::move(done), host, port](Result<StreamPtr> r) {
      if (r && port && !(*r)->isVirtual()) {
        sockaddr_storage ss{};
        socklen_t len = sizeof ss;
        if (::getpeername((*r)->socket(), reinterpret_cast<sockaddr*>(&ss), &len) == 0) {
          Endpoint peer = Endpoint::fromSockaddr(reinterpret_cast<sockaddr*>(&ss));
          if (peer.port == port && reachesApi(peer.ip, host)) {
            logWarn("[Script] request to the control API address {} refused", peer.toString());
            done(Error::Rejected);
            return;
          }
        }
      }
      done(std::move(r));
    });
  }

 private:
  std::unique_ptr<Dialer> inner_;
  std::string host_;
  uint16_t port_;
};

}  // namespace

struct ScriptServices::PolicyClient {
  std::unique_ptr<Dialer> dialer;
  std::unique_ptr<TlsDialer> tls;
  std::unique_ptr<TlsDialer> tlsInsecure;
};

ScriptServices::ScriptServices(EventLoop& loop, LookupOutbound lookupOutbound, RouteTarget routeTarget)
    : loop_(loop), lookupOutbound_(std::move(lookupOutbound)), routeTarget_(std::move(routeTarget)) {}

ScriptServices::~ScriptServices() {
  *alive_ = false;
  client_.reset();
  clients_.clear();
}

void ScriptServices::setControlApi(std::string host, uint16_t port) {
  apiHost_ = std::move(host);
  apiPort_ = port;
  clients_.clear();
  client_.reset();
}

void ScriptServices::notify(const std::string& name, const std::string& title, const std::string& subtitle,
                            const std::string& body, const std::string& url) {
  if (notifyHandler_) notifyHandler_(name, title, subtitle, body, url);
}

void ScriptServices::resetClient() {
  client_.reset();
  clients_.clear();
  if (pending_.empty()) return;
  auto dropped = std::move(pending_);
  pending_.clear();
  std::weak_ptr<bool> alive = alive_;
  for (auto& [id, done] : dropped) {
    loop_.post([alive, done = std::move(done)]() mutable {
      if (alive.lock()) done(false, HttpReply{}, std::string(errorName(Error::Closed)));
    });
  }
}

bool ScriptServices::namesControlApi(const std::string& url) const {
  if (!apiPort_) return false;
  HttpUrl u;
  return splitHttpUrl(url, u) && u.port == apiPort_ && reachesApi(u.host, apiHost_);
}

ScriptServices::PolicyClient* ScriptServices::clientFor(const std::string& policy, bool guarded, std::string& error) {
  const std::string key = (guarded ? "g:" : "u:") + policy;
  if (auto it = clients_.find(key); it != clients_.end()) return it->second.get();
  std::unique_ptr<Dialer> base;
  if (!policy.empty()) {
    Outbound* ob = lookupOutbound_ ? lookupOutbound_(policy) : nullptr;
    if (!ob) {
      error = "unknown policy '" + policy + "'";
      return nullptr;
    }
    if (policy == "REJECT") {
      error = "policy is REJECT";
      return nullptr;
    }
    base = std::make_unique<OutboundDialer>(ob);
  } else {
    base = std::make_unique<RoutedDialer>(lookupOutbound_, routeTarget_);
  }
  auto pc = std::make_unique<PolicyClient>();
  pc->dialer = guarded && apiPort_ ? std::make_unique<ApiGuardDialer>(std::move(base), apiHost_, apiPort_)
                                   : std::move(base);
  TlsDialer::Config verified;
  verified.alpn = "http/1.1";
  TlsDialer::Config insecure = verified;
  insecure.insecure = true;
  pc->tls = std::make_unique<TlsDialer>(loop_, *pc->dialer, verified);
  pc->tlsInsecure = std::make_unique<TlsDialer>(loop_, *pc->dialer, insecure);
  PolicyClient* raw = pc.get();
  clients_[key] = std::move(pc);
  return raw;
}

void ScriptServices::complete(uint64_t id, bool ok, HttpReply reply, std::string error) {
  auto it = pending_.find(id);
  if (it == pending_.end()) return;  // already answered by a reset
  HttpDone done = std::move(it->second);
  pending_.erase(it);
  done(ok, std::move(reply), std::move(error));
}

void ScriptServices::http(HttpCall call, HttpDone done) {
  std::string scheme = lowerAscii(call.url.substr(0, 8));
  const bool tls = scheme.rfind("https://", 0) == 0;
  if (!tls && scheme.rfind("http://", 0) != 0) {
    done(false, HttpReply{}, "only http:// and https:// URLs are supported");
    return;
  }
  const bool guarded = !(call.allowControlApi || namesControlApi(call.url));
  std::string error;
  PolicyClient* pc = clientFor(call.policy, guarded, error);
  if (!pc) {
    done(false, HttpReply{}, error);
    return;
  }
  Dialer* dialer = pc->dialer.get();
  if (tls) {
    TlsDialer* t = call.insecure ? pc->tlsInsecure.get() : pc->tls.get();
    if (!t->hasContext()) {
      done(false, HttpReply{}, "TLS unavailable");
      return;
    }
    dialer = t;
  }
  if (!client_) client_ = std::make_unique<HttpClient>(loop_);

  struct Acc {
    std::string body;
    bool tooLarge = false;
    uint64_t cap = 0;
  };
  auto acc = std::make_shared<Acc>();
  acc->cap = call.maxResponseBytes ? call.maxResponseBytes : kDefaultMaxResponse;

  HttpClient::Options opt;
  opt.timeoutMs = call.timeoutMs ? call.timeoutMs : kDefaultTimeout;
  opt.followRedirects = call.autoRedirect;
  opt.keepHeaderList = true;
  opt.maxBodyBytes = call.maxResponseBytes;
  for (auto& [n, v] : call.headers) opt.requestHeaders.add(n, v);

  const uint64_t id = ++nextId_;
  pending_[id] = std::move(done);
  std::weak_ptr<bool> alive = alive_;
  std::string contentType;
  client_->request(
      *dialer, call.method, call.url, contentType,
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(call.body.data()), call.body.size()),
      [acc](std::span<const uint8_t> chunk) {
        if (acc->tooLarge) return;
        if (acc->body.size() + chunk.size() > acc->cap) {
          acc->tooLarge = true;
          acc->body.clear();
          acc->body.shrink_to_fit();
          return;
        }
        acc->body.append(reinterpret_cast<const char*>(chunk.data()), chunk.size());
      },
      [this, alive, acc, id](Result<HttpClient::Response> r) {
        if (!alive.lock()) return;
        if (acc->tooLarge || (!r && r.error() == Error::BodyTooLarge)) {
          complete(id, false, HttpReply{}, "response body too large");
          return;
        }
        if (!r) {
          complete(id, false, HttpReply{}, std::string(errorName(r.error())));
          return;
        }
        HttpReply reply;
        reply.status = r->status;
        for (const auto& h : r->headerList) reply.headers.emplace_back(h.first, h.second);
        reply.body = std::move(acc->body);
        complete(id, true, std::move(reply), {});
      },
      opt);
}

}  // namespace quor::script
