#include "app/quor_main.h"

#include <cstdio>
#include <string_view>

namespace quor::app {

CommandLine parseCommandLine(int argc, char** argv) {
  CommandLine cl;
  for (int i = 1; i < argc && argv[i]; ++i) {
    std::string_view a = argv[i];
    if (a == "-c" && i + 1 < argc && argv[i + 1]) {
      cl.configPath = argv[++i];
    } else if (a.substr(0, 9) == "--config=") {
      cl.configPath = std::string(a.substr(9));
    } else if (a == "--ctl" && i + 1 < argc && argv[i + 1]) {
      cl.ctlEndpoint = argv[++i];
    } else if (a.substr(0, 6) == "--ctl=") {
      cl.ctlEndpoint = std::string(a.substr(6));
    }
  }
  return cl;
}

int quorMain(int argc, char** argv) {
  CommandLine cl = parseCommandLine(argc, argv);
  if (cl.configPath.empty()) {
    std::fputs("用法: quor_cli -c <config.conf> [--ctl <控制端点>]\n", stderr);
    return 2;
  }
  std::fprintf(stderr, "quor: profile loading is not built yet (%s)\n", cl.configPath.c_str());
  return 1;
}

}  // namespace quor::app
