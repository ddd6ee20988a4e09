#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/quor_main.h"

namespace quor::app {
namespace {

CommandLine parse(std::vector<std::string> args) {
  args.insert(args.begin(), "quor_cli");
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  return parseCommandLine(static_cast<int>(args.size()), argv.data());
}

TEST(CommandLine, LaterOccurrencesWinAndDanglingFlagsAreIgnored) {
  struct Case {
    std::vector<std::string> args;
    std::string config, ctl;
  } cases[] = {
      {{"-c", "a.conf", "--config=b.conf"}, "b.conf", ""},
      {{"--config=b.conf", "-c", "a.conf"}, "a.conf", ""},
      {{"--ctl=one", "--ctl", "two", "-c", "p"}, "p", "two"},
      {{"-c", "p", "--ctl"}, "p", ""},
      {{"--ctl=x", "-c"}, "", "x"},
      {{"--config="}, "", ""},
      {{"-v", "p.conf", "-c", "--ctl"}, "--ctl", ""},  // "-c" takes whatever follows
      {{"-c", "\xe9\x85\x8d\xe7\xbd\xae.conf"}, "\xe9\x85\x8d\xe7\xbd\xae.conf", ""},
  };
  for (const auto& c : cases) {
    CommandLine cl = parse(c.args);
    EXPECT_EQ(cl.configPath, c.config) << testing::PrintToString(c.args);
    EXPECT_EQ(cl.ctlEndpoint, c.ctl) << testing::PrintToString(c.args);
  }
}

}  // namespace
}  // namespace quor::app
