#include "app/ss_wiring.h"

#include <string>

#include "config/profile_syntax.h"
#include "core/log.h"

namespace quor::app {

namespace {

std::optional<Endpoint> mapTarget(FakeIpContext* fakeIp, const Endpoint& target) {
  if (!fakeIp || !fakeIp->pool) return target;
  return resolveFakeTarget(*fakeIp, target);
}

}  // namespace

void onSsConnection(Dispatcher& dispatcher, FakeIpContext* fakeIp, const Endpoint& target, StreamPtr stream,
                    std::string_view label, Inbound::Completion done, std::vector<uint8_t> preface) {
  std::optional<Endpoint> mapped = mapTarget(fakeIp, target);
  if (!mapped) {
    if (done) done(Error::Route, *stream);
    return;  // the stream closes here
  }
  dispatcher.dispatch(*mapped, std::move(stream), std::string(label), std::move(done), Endpoint(), Endpoint(),
                      nullptr, std::move(preface));
}

bool startSsListener(const GeneralCfg& general, SsListenerContext& ctx, SsListener& out) {
  if (general.ssListen.empty()) return true;
  std::string host;
  uint16_t port = 0;
  if (!parseHostPort(general.ssListen, host, port)) {
    logError("ss-listen address format error: {}", general.ssListen);
    return false;
  }
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  SsMethod method;
  std::string reason;
  if (!lookupSsMethod(general.ssCipher, method, reason)) {
    logError("[ss-in] ss-cipher is invalid: {}", reason);
    return false;
  }
  std::vector<uint8_t> key;
  if (!method.deriveKey(general.ssPassword, key, reason)) {
    logError("[ss-in] ss-password is invalid: {}", reason);
    return false;
  }
  auto inbound = std::make_unique<SsInbound>(ctx.loop, host, port, "ss-in", method, std::move(key));
  std::unique_ptr<UdpNat> nat;
  if (general.ssUdp) {
    SsInbound* replyTo = inbound.get();
    UdpNat::Limits limits{256, 60000, 256, ctx.blockQuic, false};
    nat = std::make_unique<UdpNat>(
        ctx.loop, ctx.udpDialer,
        [replyTo](std::string_view, const Endpoint& client, const Packet& p) {
          replyTo->sendUdpReply(client, p.from, p.payload);
        },
        limits);
    nat->setRoute(ctx.udpRoute);
    nat->setConnTable(ctx.connTable);
    nat->resolver = ctx.resolver;
    UdpNat* natPtr = nat.get();
    FakeIpContext* fakeIp = ctx.fakeIp;
    inbound->setUdpSink([natPtr, fakeIp](const Endpoint& client, const Endpoint& target,
                                         std::span<const uint8_t> payload) {
      std::optional<Endpoint> mapped = mapTarget(fakeIp, target);
      if (mapped) natPtr->send("ss-in", client, *mapped, payload, nullptr);
    });
  }
  Dispatcher* dispatcher = &ctx.dispatcher;
  FakeIpContext* fakeIp = ctx.fakeIp;
  Error e = inbound->start(general.ssUdp, [dispatcher, fakeIp](const Endpoint& target, StreamPtr stream,
                                                               std::string_view label, Inbound::Completion done,
                                                               std::vector<uint8_t> preface) {
    onSsConnection(*dispatcher, fakeIp, target, std::move(stream), label, std::move(done), std::move(preface));
  });
  if (e != Error::Ok) {
    logError("[ss-in] failed to start: {}", errorName(e));
    return false;
  }
  out.nat = std::move(nat);
  out.inbound = std::move(inbound);
  return true;
}

}  // namespace quor::app
