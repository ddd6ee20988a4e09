// The dispatcher's side of MITM: which connections the engine takes, and
// the decision on every request of a taken connection (rewrites, local
// replies, routing, dialing, notes).
#include <fmt/format.h>

#include <netinet/in.h>
#include <sys/socket.h>

#include "core/ascii.h"
#include "core/listener.h"
#include "core/log.h"
#include "core/wall_clock.h"
#include "dispatch/dispatcher.h"
#include "dispatch/process_cache.h"
#include "dispatch/process_lookup.h"
#include "dispatch/sniffer.h"
#include "mitm/body_codec.h"
#include "mitm/engine.h"
#include "mitm/exchange_scripts.h"
#include "mitm/rules.h"
#include "outbound/outbound.h"
#include "outbound/reject_outbound.h"

namespace quor {

namespace {

Endpoint sockEnd(Socket s, bool peer) {
  if (s < 0) return {};
  sockaddr_storage ss{};
  socklen_t len = sizeof(ss);
  int rc = peer ? ::getpeername(s, reinterpret_cast<sockaddr*>(&ss), &len)
                : ::getsockname(s, reinterpret_cast<sockaddr*>(&ss), &len);
  if (rc != 0) return {};
  return Endpoint::fromSockaddr(reinterpret_cast<sockaddr*>(&ss));
}

std::string hostPort(std::string_view host, uint16_t port) {
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

void appendNote(std::string& note, std::string_view item) {
  if (!note.empty()) note += ", ";
  note += item;
}

bool isTransparent(std::string_view inbound) {
  return inbound == "tun-in" || inbound == "divert-in" || inbound == "tproxy-in";
}

}  // namespace

struct Dispatcher::MitmCtx {
  std::shared_ptr<const mitm::Rules> rules;
  Endpoint target;
  bool dnsTried = false;
  std::string inbound;
  std::string client;
  Endpoint source;
  Endpoint local;
  std::optional<ProcessInfo> process;
  uint64_t connId = 0;
  mitm::Session* session = nullptr;
  std::shared_ptr<mitm::ExchangeScripts> scripts;  // those in force when the connection was taken
};

struct Dispatcher::MitmReq {
  std::string url;
  std::string userAgent;
  std::string note;
  mitm::BodyTransform requestBodyRewrite;
  mitm::BodyTransform responseBodyRewrite;
  mitm::BodyScript bodyHook;
  std::optional<h1::HeaderList> headers;
  std::string path;
};

void Dispatcher::setMitm(mitm::Engine* engine, std::shared_ptr<const mitm::Rules> rules) {
  mitmEngine_ = engine;
  mitmRules_ = std::move(rules);
}

bool Dispatcher::isMitmHost(const Endpoint& target) const {
  if (!mitmEngine_ || !mitmRules_ || !mitmEngine_->hasContexts() || target.host.empty()) return false;
  return mitmRules_->matchesHost(toLowerAscii(target.host), target.port);
}

Dispatcher::MitmKind Dispatcher::mitmKindFor(const mitm::Rules& rules, sniff::Proto proto, const std::string& host,
                                             uint16_t port) const {
  if (host.empty() || !mitmEngine_) return MitmNone;
  if (proto == sniff::Proto::Tls)
    return rules.matchesHost(toLowerAscii(host), port) && mitmEngine_->admit(host) ? MitmHttps : MitmNone;
  if (proto == sniff::Proto::Http && rules.plainHttp && port == 80)
    return mitmEngine_->sessionCount() < mitmEngine_->maxSessions() ? MitmPlainHttp : MitmNone;
  return MitmNone;
}

bool Dispatcher::tryMitm(const Endpoint& target, StreamPtr& client, std::string_view inbound, Done& done,
                         const Endpoint& source, const Endpoint& local, const ProcessInfo* process,
                         std::vector<uint8_t>& preface, std::shared_ptr<ConnLog>& log) {
  std::shared_ptr<const mitm::Rules> rules = mitmRules_;
  const uint16_t port = target.port;
  const bool httpsPossible = mitmEngine_->hasContexts() && rules->hasPort(port);
  const bool plainPossible = rules->plainHttp && port == 80;
  if (!httpsPossible && !plainPossible) return false;

  if (!preface.empty()) {
    SniffResult r = sniffHost(preface);
    if (r.status != 2) return false;
    MitmKind kind = mitmKindFor(*rules, r.proto, r.host, port);
    if (kind == MitmNone) return false;
    if (done) done(Error::Ok, *client);
    mitmAccept(kind, std::move(rules), target, r.host, std::move(client), std::move(preface), inbound, source, local,
               process, std::move(log));
    return true;
  }

  std::string host = toLowerAscii(target.host);
  const bool hostMatch = httpsPossible && !host.empty() && rules->matchesHost(host, port);
  // A client that asked by name for a host we decrypt owes us a ClientHello:
  // it gets as long as a listener gives a proxy request, and nothing, or
  // bytes of no TLS or HTTP, end the connection.
  bool awaitHello = false;
  if (isTransparent(inbound)) {
    if (!host.empty() && !hostMatch && !plainPossible) return false;
  } else {
    awaitHello = hostMatch && mitmEngine_->admit(host);
    bool take = awaitHello || (plainPossible && mitmEngine_->sessionCount() < mitmEngine_->maxSessions());
    if (!take) return false;
    // The client waits for its CONNECT or SOCKS5 reply before it sends.
    if (done) done(Error::Ok, *client);
    done = nullptr;
  }

  std::optional<ProcessInfo> proc;
  if (process) proc = *process;
  std::weak_ptr<bool> alive = alive_;
  auto sn = std::make_unique<Sniffer>(
      loop_, std::move(client),
      [this, alive, rules, target, inb = std::string(inbound), done = std::move(done), source, local, proc, log,
       awaitHello, helloWaitMs = mitmHelloWaitMs](Sniffer* s, StreamPtr stream, std::string sniffed,
                                                  sniff::Proto proto, std::vector<uint8_t> bytes) mutable {
        if (alive.expired()) return;
        std::unique_ptr<Sniffer> owned;
        if (auto it = sniffers_.find(s); it != sniffers_.end()) {
          owned = std::move(it->second);
          sniffers_.erase(it);
        }
        const ProcessInfo* p = proc ? &*proc : nullptr;
        const bool timedOut = owned && owned->timedOut();
        const std::string_view payload = classifyPayload(bytes, false, target.port);
        MitmKind kind = mitmKindFor(*rules, proto, sniffed, target.port);
        // The proxy request named a host we decrypt, and the rules matched
        // the connection on it: a hello without SNI, or naming another host,
        // is decided by that host, never tunnelled past its rules.
        if (awaitHello && stream && !timedOut && (proto == sniff::Proto::Tls || payload == "tls")) {
          const std::string asked = toLowerAscii(target.host);
          if (toLowerAscii(sniffed) != asked) {
            const std::string at = hostPort(target.host, target.port);
            if (sniffed.empty())
              logInfo("[mitm] {} {}: the TLS ClientHello names no host (no SNI); decided by the proxy request's host",
                      inb, at);
            else
              logInfo("[mitm] {} {}: the TLS ClientHello names {} (SNI); decided by the proxy request's host", inb,
                      at, printableName(sniffed));
            kind = mitmKindFor(*rules, sniff::Proto::Tls, asked, target.port);
            sniffed = asked;
          }
        }
        if (kind != MitmNone && stream) {
          if (done) done(Error::Ok, *stream);
          mitmAccept(kind, rules, target, sniffed, std::move(stream), std::move(bytes), inb, source, local, p, log);
          return;
        }
        // A hello still incomplete at the deadline is TLS all the same:
        // routed on, it would reach the origin past the host's rules.
        if (awaitHello && kind == MitmNone && (payload.empty() || (timedOut && payload == "tls"))) {
          const std::string at = hostPort(target.host, target.port);
          if (!payload.empty())
            logInfo("[mitm] {} {}: the TLS ClientHello was not complete within {} ms of the proxy request ({} "
                    "bytes came), closed",
                    inb, at, helloWaitMs, bytes.size());
          else if (!bytes.empty())
            logInfo("[mitm] {} {}: the client sent {} bytes that are no TLS ClientHello, closed", inb, at,
                    bytes.size());
          else if (timedOut)
            logInfo("[mitm] {} {}: no TLS ClientHello within {} ms of the proxy request, closed", inb, at,
                    helloWaitMs);
          else
            logDebug("[mitm] {} {}: the client left before its ClientHello", inb, at);
          return;  // the stream goes with this scope
        }
        Endpoint t = target;
        if (sniff && t.host.empty() && !sniffed.empty()) {
          if (log) {
            if (proto == sniff::Proto::Tls)
              log->add("TLS", fmt::format("TLS Client Hello SNI: {}", sniffed));
            else
              log->add("HTTP", fmt::format("HTTP Host: {}", sniffed));
          }
          t = Endpoint::fromHost(sniffed, t.port);
        }
        routeSniffed(t, std::move(stream), inb, done, source, local, p, std::move(bytes), log);
      },
      awaitHello ? mitmHelloWaitMs : Sniffer::kTimeoutMs);
  Sniffer* raw = sn.get();
  sniffers_.emplace(raw, std::move(sn));
  if (raw->start() != Error::Ok) {
    logWarn("[mitm] {} failed to subscribe to first bytes, dropping connection", target.toString());
    sniffers_.erase(raw);
  }
  return true;
}

void Dispatcher::mitmAccept(MitmKind kind, std::shared_ptr<const mitm::Rules> rules, const Endpoint& target,
                            std::string host, StreamPtr client, std::vector<uint8_t> firstBytes,
                            std::string_view inbound, const Endpoint& source, const Endpoint& local,
                            const ProcessInfo* process, std::shared_ptr<ConnLog> log) {
  auto ctx = std::make_shared<MitmCtx>();
  ctx->rules = rules;
  ctx->target = Endpoint::fromHost(host, target.port);
  ctx->inbound = std::string(inbound);
  ctx->source = !source.ip.empty() ? source : (client ? sockEnd(client->socket(), true) : Endpoint{});
  ctx->local = !local.ip.empty() ? local : (client ? sockEnd(client->socket(), false) : Endpoint{});
  ctx->client = ctx->source.ip;
  if (process) ctx->process = *process;
  ctx->scripts = scripts_;

  if (!target.host.empty() && toLowerAscii(target.host) != toLowerAscii(host))
    logDebug("[mitm] requested {} but SNI/Host says {}; using the latter", target.host, host);
  if (log) {
    if (kind == MitmHttps)
      log->add("MITM", fmt::format("Decrypting HTTPS for {} (MITM)", host));
    else
      log->add("MITM", fmt::format("Taking over plain HTTP for {}", host));
  }
  if (connTable) {
    ProcessCtx pc;
    pc.processKnown = ctx->process.has_value();
    if (ctx->process) {
      pc.processName = ctx->process->name;
      pc.processPath = ctx->process->path;
    }
    pc.sourceIp = ctx->client;
    Router::MatchInfo info;
    std::string policy(router_->match(ctx->target, ctx->inbound, &info, pc));
    ConnTable::Meta m;
    m.network = "tcp";
    m.inbound = ctx->inbound;
    m.targetHost = host;
    m.targetIp = target.ip;
    m.targetPort = target.port;
    m.sourceIp = ctx->source.ip;
    m.sourcePort = ctx->source.port;
    m.policy = policy;
    m.rule = "MITM";
    m.rulePayload = host;
    if (ctx->process) {
      m.process = ctx->process->name;
      m.processPath = ctx->process->path;
      m.pid = ctx->process->pid;
    }
    m.proto = kind == MitmHttps ? "tls" : "http";
    m.startMs = wallClockMs();
    m.log = log;
    std::weak_ptr<MitmCtx> weak = ctx;
    ctx->connId = connTable->add(std::move(m), [weak] {
      if (auto c = weak.lock(); c && c->session) c->session->close();
    });
  }
  if (logEnabled(LogLevel::Info))
    logInfo("[MITM] {} {} --> {} {}", ctx->inbound,
            ctx->source.ip.empty() ? std::string("-") : hostPort(ctx->source.ip, ctx->source.port),
            hostPort(host, target.port), kind == MitmHttps ? "decrypting" : "plain HTTP taken over");

  mitm::Engine* engine = mitmEngine_;
  std::weak_ptr<bool> alive = alive_;
  mitm::Hooks hooks;
  hooks.onRequest = [this, alive, ctx, engine](mitm::Request& request, std::function<void(mitm::Decision)> decide) {
    if (alive.expired()) return;
    const mitm::Rules& r = *ctx->rules;
    const std::string& url = request.url;
    if (engine->capture().matches(url)) {
      decide = [inner = std::move(decide)](mitm::Decision d) {
        d.capture = true;
        inner(std::move(d));
      };
    }
    auto local = r.urlRewriter.apply(url);
    if (!local) local = r.localMapper.find(url);
    if (local) {
      mitm::Decision d;
      d.kind = mitm::Decision::LocalReply;
      d.status = local->status;
      d.headers = std::move(local->headers);
      d.body = std::move(local->body);
      d.note = std::move(local->note);
      decide(std::move(d));
      return;
    }
    MitmReq req;
    req.url = url;
    h1::HeaderList& headers = request.head->headers;
    if (uint32_t n = r.headerRewriter.apply(url, headers, mitm::HeaderRewriter::Dir::Request); n > 0)
      req.note = fmt::format("Header Rewrite x{}", n);
    auto bodyFn = [rules = ctx->rules](std::vector<size_t> sel) -> mitm::BodyTransform {
      return [rules, sel = std::move(sel)](std::string& body, std::string& error) {
        return rules->bodyRewriter.apply(sel, body, mitm::BodyRewriter::kOutputLimit, error);
      };
    };
    if (r.bodyRewriter.requestCount() > 0) {
      auto sel = r.bodyRewriter.select(url, mitm::HeaderRewriter::Dir::Request);
      if (!sel.empty()) req.requestBodyRewrite = bodyFn(std::move(sel));
    }
    if (r.bodyRewriter.responseCount() > 0) {
      auto sel = r.bodyRewriter.select(url, mitm::HeaderRewriter::Dir::Response);
      if (!sel.empty()) req.responseBodyRewrite = bodyFn(std::move(sel));
    }
    mitm::ExchangeScripts* scripts = ctx->scripts.get();
    const mitm::ExchangeScripts::Match respScript =
        scripts ? scripts->responseScript(url) : mitm::ExchangeScripts::Match{};
    // Keep the origin to codings the body job can undo.
    if ((req.responseBodyRewrite || (respScript.found && respScript.requiresBody)) &&
        headers.find("Accept-Encoding")) {
      std::string joined = headers.joined("Accept-Encoding");
      std::string filtered = mitm::filterAcceptEncoding(joined);
      if (filtered != joined) {
        headers.set("Accept-Encoding", filtered);
        appendNote(req.note, "Accept-Encoding narrowed");
      }
    }
    if (const std::string* ua = headers.find("User-Agent")) req.userAgent = *ua;
    const mitm::ExchangeScripts::Match reqScript =
        scripts ? scripts->requestScript(url) : mitm::ExchangeScripts::Match{};
    if (!reqScript.found) {
      mitmRoute(ctx, std::move(req), std::move(decide));
      return;
    }
    if (reqScript.requiresBody) {
      if (req.requestBodyRewrite) {
        appendNote(req.note, "Body Rewrite skipped: script " + reqScript.name);
        req.requestBodyRewrite = nullptr;
      }
      req.bodyHook = scripts->requestBodyScript(request);
      mitmRoute(ctx, std::move(req), std::move(decide));
      return;
    }
    scripts->runRequest(request, [this, alive, ctx, req = std::move(req), decide = std::move(decide)](
                                     mitm::RequestScriptResult r) mutable {
      if (alive.expired()) return;
      appendNote(req.note, r.note);
      if (r.kind == mitm::RequestScriptResult::Abort) {
        mitm::Decision d;
        d.kind = mitm::Decision::Close;
        d.note = std::move(req.note);
        decide(std::move(d));
        return;
      }
      if (r.kind == mitm::RequestScriptResult::LocalReply) {
        mitm::Decision d;
        d.kind = mitm::Decision::LocalReply;
        d.status = r.status;
        d.headers = std::move(r.headers);
        d.body = std::move(r.body);
        d.note = std::move(req.note);
        decide(std::move(d));
        return;
      }
      if (r.requestHeaders) {
        const std::string* ua = r.requestHeaders->find("User-Agent");
        req.userAgent = ua ? *ua : std::string();
        req.headers = std::move(r.requestHeaders);
      }
      if (!r.path.empty()) {
        req.path = std::move(r.path);
        req.url = std::move(r.url);
      }
      mitmRoute(ctx, std::move(req), std::move(decide));
    });
  };
  hooks.dial = [this, alive, ctx](const std::string& policy, const Endpoint& t,
                                  std::function<void(Result<StreamPtr>)> done) {
    if (alive.expired()) {
      done(Error::Closed);
      return;
    }
    Outbound* ob = findOutbound(policy);
    if (!ob) {
      done(Error::Route);
      return;
    }
    Endpoint e = ctx->target;
    e.port = t.port;
    ob->dial(e, std::move(done));
  };
  if (rules->headerRewriter.responseCount() > 0) {
    hooks.onResponseHeaders = [ctx](const std::string& url, h1::HeaderList& headers) {
      ctx->rules->headerRewriter.apply(url, headers, mitm::HeaderRewriter::Dir::Response);
    };
  }
  if (ctx->scripts && ctx->scripts->hasResponseScripts()) {
    hooks.onResponse = [alive, ctx](const mitm::ResponseView& view, std::function<void(mitm::ResponseEdit)> edit) {
      if (alive.expired()) return false;
      return ctx->scripts->runResponse(view, std::move(edit));
    };
  }
  hooks.onRequestLog = [this, alive, ctx, engine](const mitm::RequestLog& rec) {
    if (alive.expired()) return;
    auto line = [&](std::string_view url) {
      std::string text = fmt::format("{} {} -> {} {} ({} ms)", rec.method, url,
                                     rec.synthesized ? std::string("(local)") : rec.outbound, rec.status,
                                     rec.durationMs);
      if (!rec.note.empty()) text += ", " + rec.note;
      return text;
    };
    if (connTable && ctx->connId) connTable->addNote(ctx->connId, "MITM", line(rec.url));
    // Query values can carry tokens: the log gets them redacted.
    if (logEnabled(LogLevel::Info)) logInfo("[MITM] {}", line(mitm::redactUrlQuery(rec.url)));
    std::string process = ctx->process ? ctx->process->name : std::string();
    engine->capture().add(rec, process);
    engine->history().add(rec, process, ctx->inbound, ctx->connId);
  };
  hooks.onTraffic = [this, alive, ctx](uint64_t up, uint64_t down) {
    if (alive.expired() || !connTable || !ctx->connId) return;
    if (up > 0) connTable->addUpload(ctx->connId, up);
    if (down > 0) connTable->addDownload(ctx->connId, down);
  };
  hooks.onFinished = [this, alive, ctx] {
    ctx->session = nullptr;
    if (!alive.expired() && connTable && ctx->connId) connTable->finish(ctx->connId);
    ctx->connId = 0;
  };

  ctx->session = mitmEngine_->accept(std::move(client), std::move(firstBytes), host, target, kind == MitmHttps,
                                     std::move(hooks));
  if (!ctx->session) {
    logWarn("[mitm] could not start a session for {}", host);
    if (connTable && ctx->connId) connTable->finish(ctx->connId);
    ctx->connId = 0;
  }
}

void Dispatcher::mitmRoute(std::shared_ptr<MitmCtx> ctx, MitmReq req, std::function<void(mitm::Decision)> decide) {
  std::string procName, procPath;
  auto context = [&] {
    ProcessCtx pc;
    pc.processKnown = ctx->process.has_value();
    if (ctx->process) {
      procName = ctx->process->name;
      procPath = ctx->process->path;
      pc.processId = ctx->process->pid;
    }
    pc.processName = procName;
    pc.processPath = procPath;
    pc.sourceIp = ctx->client;
    pc.hasHttp = true;
    pc.url = req.url;
    pc.userAgent = req.userAgent;
    return pc;
  };
  Router::MatchInfo info;
  Router::LookupFlags flags;
  std::string policy(router_->matchWithFlags(ctx->target, ctx->inbound, &info, &flags, context()));
  if (flags.needProcess && !ctx->process) {
    // Once per connection: afterwards the process counts as known, found or not.
    auto resume = [this, ctx, req = std::move(req), decide = std::move(decide)](std::optional<ProcessInfo> p) mutable {
      ctx->process = p ? *p : ProcessInfo{};
      mitmRoute(ctx, std::move(req), std::move(decide));
    };
    if (!processCache) {
      resume(lookupProcess(ctx->source, ctx->local, false));
      return;
    }
    std::weak_ptr<bool> alive = alive_;
    processCache->lookup(ctx->source, ctx->local,
                         [alive, resume = std::move(resume)](std::optional<ProcessInfo> p, uint64_t) mutable {
                           if (!alive.expired()) resume(std::move(p));
                         });
    return;
  }
  if (flags.needDns && resolver_ && ctx->target.ip.empty() && !ctx->target.host.empty() && !ctx->dnsTried) {
    ctx->dnsTried = true;
    std::weak_ptr<bool> alive = alive_;
    resolver_->resolve(ctx->target.host, ctx->target.port,
                       [this, alive, ctx, req = std::move(req), decide = std::move(decide)](
                           Result<std::vector<Endpoint>> r) mutable {
                         if (alive.expired()) return;
                         if (r.hasValue() && !r.value().empty()) {
                           ctx->target.ip = r.value().front().ip;
                           ctx->target.ipv6 = r.value().front().ipv6;
                         }
                         mitmRoute(ctx, std::move(req), std::move(decide));
                       });
    return;
  }
  if (flags.needDns || flags.needProcess) policy = std::string(router_->match(ctx->target, ctx->inbound, &info, context()));
  std::string note = info.rule.empty() ? std::string("-")
                                       : (info.value.empty() ? std::string(info.rule)
                                                             : fmt::format("{}({})", info.rule, info.value));
  if (!req.note.empty()) note += ", " + req.note;
  mitm::Decision d;
  d.note = std::move(note);
  if (dynamic_cast<RejectOutbound*>(findOutbound(policy))) {
    d.kind = mitm::Decision::LocalReply;
    d.status = 403;
    d.headers.add("Cache-Control", "no-store");
    decide(std::move(d));
    return;
  }
  d.kind = mitm::Decision::Forward;
  d.outbound = std::move(policy);
  d.requestHeaders = std::move(req.headers);
  d.target = std::move(req.path);
  d.requestRewrite = std::move(req.requestBodyRewrite);
  d.responseRewrite = std::move(req.responseBodyRewrite);
  d.requestScript = std::move(req.bodyHook);
  decide(std::move(d));
}

}  // namespace quor
