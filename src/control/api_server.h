// The HTTP control API: REST routes with JSON bodies and WebSocket streams
// for dashboards and the built-in panel, on one HttpServer, reaching the
// system only through the control facade.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "control/control_facade.h"
#include "control/http_server.h"
#include "control/off_loop_worker.h"
#include "core/error.h"
#include "core/log_level.h"
#include "core/log_throttle.h"

namespace quor {
class EventLoop;
}

namespace quor::control {

using ApiJson = nlohmann::ordered_json;
using Request = HttpServer::Request;
using Response = HttpServer::Response;

Response jsonResponse(const ApiJson& doc, int32_t status = 200);
Response errorResponse(int32_t status, std::string_view text);
Response emptyResponse(int32_t status);
Response deferredResponse(std::function<void(HttpServer::Reply)> fn, uint32_t timeoutMs);

// A host, or a Host header's host[:port], naming this machine.
bool isLoopbackAuthority(std::string_view authority);
// An Origin header of a page served from this machine ("http://127.0.0.1:9090").
bool isLoopbackOrigin(std::string_view origin);
// Equal texts, in time that depends only on the lengths.
bool secretEquals(std::string_view a, std::string_view b);
// The "timeout" query: a leading number, 0 when absent, not a number or below 1.
uint32_t requestTimeoutMs(const Request& req);
// Deadline of a group test: batches of 16 members, 120000 ms at most.
uint32_t groupDelayDeadlineMs(uint64_t members, uint32_t timeoutMs);

class ApiServer {
 public:
  using ModuleFetcher = std::function<void(const std::string& url,
                                           std::function<void(std::string body, std::string disposition,
                                                              std::string error)>)>;

  ApiServer(EventLoop& loop, ControlFacade& facade);
  ~ApiServer();
  ApiServer(const ApiServer&) = delete;
  ApiServer& operator=(const ApiServer&) = delete;

  void setModuleFetcher(ModuleFetcher f) { moduleFetcher_ = std::move(f); }
  void setExternalUi(std::string folder) { externalUi_ = std::move(folder); }
  void setVersion(std::string v) { version_ = std::move(v); }
  Error start(std::string_view host, uint16_t port, std::string secret);
  uint16_t port() const { return http_.port(); }
  HttpServer& http() { return http_; }

  Response route(const Request& req);

 private:
  friend struct ApiRoutes;
  struct ModulePreview {
    std::string source;
    std::string previewId;
    std::string content;
  };
  struct LineTest {
    std::string runId;
    bool finished = false;
    ApiJson state;
  };
  struct LogSubscriber {
    HttpServer::WsSessionPtr session;
    LogLevel level;
  };

  bool authorize(const Request& req) const;
  // The Host and Origin checks without a secret; empty when the request may go on.
  std::string refuseForeign(const Request& req) const;
  Response withCors(Response r, const Request& req) const;
  // What route answers once the request passed the secret check.
  Response routeAuthorised(const Request& req, const std::vector<std::string>& seg);
  Response dispatch(const Request& req, const std::vector<std::string>& seg);
  Response routeProxies(const Request& req, const std::vector<std::string>& seg);
  Response routeGroup(const Request& req, const std::vector<std::string>& seg);
  Response routeProviders(const Request& req, const std::vector<std::string>& seg);
  Response routeConfigs(const Request& req, const std::vector<std::string>& seg);
  Response routeModules(const Request& req);
  Response installModuleRoute(const Request& req, const ControlFacade::ModuleReport& list);
  Response routeModulePreview(const Request& req);
  // Answers at once when the download failed, else once the text was checked
  // off the loop.
  void onModuleDownloaded(const std::string& url, bool compact, std::string text, std::string disposition,
                          const std::string& error, std::function<void(Response)> answer);
  Response previewAnswer(const std::string& url, bool compact, std::string text, const std::string& disposition,
                         const std::string& problem);
  Response serveUi(const Request& req, const std::vector<std::string>& seg);
  Response delayTest(const Request& req, const std::string& name);
  Response groupDelayTest(const Request& req, const ControlFacade::ProxyInfo& group, bool healthCheck);
  Response dnsQuery(const Request& req);
  Response diagnostics(const Request& req, const std::vector<std::string>& seg);
  Response lineTestRoute(const Request& req);
  Response scriptsRoute(const Request& req);

  // Streams.
  Response upgrade(const Request& req, std::string stream);
  void onStreamOpen(const std::string& stream, LogLevel level, const HttpServer::WsSessionPtr& s);
  void armTick();
  void tick();
  void onLogLine(LogLevel level, const std::string& line);

  ModuleFetcher moduleFetcher_;
  ControlFacade* facade_;
  EventLoop* loop_;
  HttpServer http_;
  std::string secret_;
  LogThrottle refusals_{HttpServer::kWarnEveryMs};
  std::string externalUi_;
  std::string version_ = "quor-0.1";
  std::vector<HttpServer::WsSessionPtr> trafficSessions_;
  std::vector<HttpServer::WsSessionPtr> connectionSessions_;
  std::vector<HttpServer::WsSessionPtr> memorySessions_;
  std::vector<LogSubscriber> logSubscribers_;
  uint32_t logSubscription_ = 0;
  uint64_t prevUp_ = 0;
  uint64_t prevDown_ = 0;
  bool ticking_ = false;
  std::shared_ptr<ModulePreview> currentPreview_;
  OffLoopWorker previewWorker_;
  std::shared_ptr<LineTest> currentTest_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace quor::control
