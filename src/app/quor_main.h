// The kernel's whole run: start-up, the event loop, shutdown. Returns the
// process exit code (0 after a normal stop, 1 or 2 when start-up fails).
#pragma once

#include <string>

namespace quor::app {

struct CommandLine {
  std::string configPath;  // "-c PATH" or "--config=PATH"
  std::string ctlEndpoint; // "--ctl NAME" or "--ctl=NAME"
};

CommandLine parseCommandLine(int argc, char** argv);
int quorMain(int argc, char** argv);

}  // namespace quor::app
