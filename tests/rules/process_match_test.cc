// Process-name, path and glob comparisons.
#include <gtest/gtest.h>

#include "rules/process_match.h"

namespace quor {
namespace {

TEST(ProcessMatch, Wildcard) {
  struct Case {
    const char *text, *pattern;
    bool path, want;
  } cases[] = {
      {"", "", false, true},
      {"a", "", false, false},
      {"", "*", false, true},
      {"anything at all", "*", false, true},
      {"Chrome.exe", "chrome.*", false, true},
      {"chrome", "c?rome", false, true},
      {"chrme", "c?rome", false, false},
      {"abcabd", "*abd", false, true},  // needs the backtrack past the first "ab"
      {"abcabc", "*abd", false, false},
      {"a*b", "a*b", false, true},
      {"*", "*?", false, true},  // a literal '*' in the text is also any one character
      {"C:\\Program Files\\App\\app.exe", "c:/program files/*/APP.EXE", true, true},
      {"C:\\Program Files\\App\\app.exe", "c:/program files/*/APP.EXE", false, false},
      {"/usr/bin/curl", "/usr/*/curl", true, true},
      {"/usr/bin/curl", "/usr/*/curl?", true, false},
      {"ab", "ab**", false, true},
  };
  for (const auto& c : cases) EXPECT_EQ(matchWildcard(c.text, c.pattern, c.path), c.want) << c.text << " ~ " << c.pattern;
}

TEST(ProcessMatch, NamesAndPaths) {
  EXPECT_TRUE(processNameEquals("curl.EXE", "Curl"));
  EXPECT_TRUE(processNameEquals("curl", "CURL.exe"));
  EXPECT_FALSE(processNameEquals("curl.exe.exe", "curl"));
  EXPECT_TRUE(processNameEquals(".exe", ".EXE"));  // exactly 4 characters: compared whole
  EXPECT_FALSE(processNameEquals(".exe", ""));
  EXPECT_FALSE(processNameEquals("", ""));
  EXPECT_FALSE(processNameEquals("a.exe", "b"));
  EXPECT_TRUE(processPathEquals("C:\\Apps\\x.exe", "c:/apps/X.EXE"));
  EXPECT_FALSE(processPathEquals("C:\\Apps\\x.exe", "c:/apps/x"));
  EXPECT_FALSE(processPathEquals("", ""));
}

}  // namespace
}  // namespace quor
