// Turning the [MITM] block and the rewrite sections of the running profile
// into a live rule set and engine, handed to the dispatcher. Runs at
// start-up, on reload and when a capture changes the host list; loop thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "config/config.h"
#include "mitm/engine.h"

namespace quor {
class Dispatcher;
class EventLoop;
class HotRouter;
namespace mitm {
struct Rules;
}  // namespace mitm
}  // namespace quor

namespace quor::app {

struct MitmScriptContext {
  std::vector<std::string> captureHosts;  // added while a capture names hosts to decrypt
  std::string stateFolder;
  std::string profileFolder;
  EventLoop* loop = nullptr;
  HotRouter* hotRouter = nullptr;
  std::unique_ptr<mitm::Engine> engine;
  Dispatcher* dispatcher = nullptr;
  int32_t caSource = 0;  // 0 none yet, 1 the profile's ca-p12, 2 the state folder
  std::string caError;
  // The script half: true when any http-request or http-response script is
  // configured (they need plain HTTP parsed too).
  bool httpScripts = false;
  // Rules of the script half, said once the apply knows MITM is not off.
  uint64_t scriptCount = 0;
};

// Builds the rule set from `config`; returns it (also when MITM stays off).
std::shared_ptr<const mitm::Rules> buildMitmRules(const MitmScriptContext& ctx, const Config& config);

void applyMitmAndScripts(MitmScriptContext& ctx, const Config& config, bool caChanged);

}  // namespace quor::app
