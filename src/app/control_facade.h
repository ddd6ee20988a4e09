// The one object through which the control plane reaches the running system:
// non-owning pointers to the components quorMain owns and the handlers it
// installs. A missing component or an empty handler gives a neutral answer.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace quor {
class ConnTable;
class DnsQueryLog;
class EventLoop;
class Outbound;
class TrafficStats;
struct Config;
}  // namespace quor

namespace quor::app {

class ControlFacade {
 public:
  // Every live policy: built-ins, then proxies, then groups. Not owned; valid
  // until the next refill.
  std::vector<Outbound*> outbounds;
  const Config* config = nullptr;
  ConnTable* connTable = nullptr;
  DnsQueryLog* dnsQueryLog = nullptr;
  TrafficStats* trafficStats = nullptr;
  EventLoop* loop = nullptr;

  std::string configPath;

  std::function<void()> saveSelectionsHandler;
  std::function<void()> networkChangeHandler;
  std::function<void(bool asleep)> sleepSetHandler;
  std::function<bool()> sleepStateHandler;

  void clearOutbounds() { outbounds.clear(); }
  void addOutbound(Outbound* o) {
    if (o) outbounds.push_back(o);
  }
  void setSaveSelectionsHandler(std::function<void()> h) { saveSelectionsHandler = std::move(h); }
  void setSleepHandlers(std::function<void(bool)> set, std::function<bool()> state) {
    sleepSetHandler = std::move(set);
    sleepStateHandler = std::move(state);
  }
  void setNetworkChangeHandler(std::function<void()> h) { networkChangeHandler = std::move(h); }
  void setConfigPath(std::string path) { configPath = std::move(path); }

  // Closes every live connection, lets every outbound drop its pooled
  // sessions, then runs the network-change handler; answers the count closed.
  uint64_t closeAllConnections();
};

// Empties the facade's outbound list, then adds the built-ins, every proxy's
// outbound and every group's outbound, in that order; null entries are skipped.
void registerOutbounds(ControlFacade& facade, const std::vector<std::shared_ptr<Outbound>>& builtins,
                       const std::vector<Outbound*>& proxies, const std::vector<Outbound*>& groups);

}  // namespace quor::app
