// The script services of the running system: requests go through the
// policy a script names, or the one the rules pick, over one shared
// HttpClient; notifications go to a handler when one is installed.
// Requests to this process's control API are refused unless the script's
// URL names that address itself (a redirect or a name that resolves there
// does not count). Loop thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>

#include "core/event_loop.h"
#include "outbound/dialer_adapters.h"
#include "script/services.h"
#include "transport/http/http_client.h"
#include "transport/tls/tls_dialer.h"

namespace quor::script {

class ScriptServices final : public Services {
 public:
  using LookupOutbound = std::function<Outbound*(std::string_view)>;
  using RouteTarget = std::function<std::string(const Endpoint&)>;
  using NotifyHandler = std::function<void(const std::string&, const std::string&, const std::string&,
                                           const std::string&, const std::string&)>;

  ScriptServices(EventLoop& loop, LookupOutbound lookupOutbound, RouteTarget routeTarget);
  ~ScriptServices() override;

  void http(HttpCall call, HttpDone done) override;
  void notify(const std::string& name, const std::string& title, const std::string& subtitle,
              const std::string& body, const std::string& url) override;

  // Drops the client and the dialers (outbounds were replaced); requests in
  // flight complete with "Closed" so their callers can retry.
  void resetClient();
  // The control API's listen address; port 0: none.
  void setControlApi(std::string host, uint16_t port);
  void setNotifyHandler(NotifyHandler handler) { notifyHandler_ = std::move(handler); }
  size_t pendingCount() const { return pending_.size(); }

  struct PolicyClient;

 private:
  PolicyClient* clientFor(const std::string& policy, bool guarded, std::string& error);
  bool namesControlApi(const std::string& url) const;
  void complete(uint64_t id, bool ok, HttpReply reply, std::string error);

  EventLoop& loop_;
  LookupOutbound lookupOutbound_;
  RouteTarget routeTarget_;
  NotifyHandler notifyHandler_;
  std::string apiHost_;
  uint16_t apiPort_ = 0;
  std::unordered_map<std::string, std::unique_ptr<PolicyClient>> clients_;
  std::unique_ptr<HttpClient> client_;
  uint64_t nextId_ = 0;
  std::unordered_map<uint64_t, HttpDone> pending_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace quor::script
