#include "core/printable_text.h"

#include <gtest/gtest.h>

#include <regex>

#include "core/log.h"

namespace quor {
namespace {

TEST(PrintableText, EscapesWhatCouldForgeALineOrDriveATerminal) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"example.com", "example.com"},
      {"a\r\n[TCP] forged", "a\\x0d\\x0a[TCP] forged"},
      {std::string("nul\0x", 5), "nul\\x00x"},
      {"\x1b[31mred", "\\x1b[31mred"},
      {"tab\tdel\x7f", "tab\\x09del\\x7f"},
      {"\xe4\xb8\xad\xe6\x96\x87", "\xe4\xb8\xad\xe6\x96\x87"},  // UTF-8 text stays
      {"\xc2\x9b" "2J", "\\xc2\\x9b2J"},                          // C1 control (CSI)
      {"bad\xff\xfe", "bad\\xff\\xfe"},
      {"cut\xe4\xb8", "cut\\xe4\\xb8"},                            // truncated sequence
      {"\xc0\xaf", "\\xc0\\xaf"},                                  // overlong
      {"\xed\xa0\x80", "\\xed\\xa0\\x80"},                         // surrogate
      {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
      {"a\xe2\x80\xaegnp.exe", "a\\xe2\\x80\\xaegnp.exe"},  // right-to-left override
      {"\xe2\x81\xa6x\xe2\x81\xa9", "\\xe2\\x81\\xa6x\\xe2\\x81\\xa9"},  // isolates
      {"\xe2\x80\xa9\xe2\x80\xaf", "\xe2\x80\xa9\xe2\x80\xaf"},  // their neighbours stay
  };
  for (const auto& c : cases) {
    EXPECT_EQ(printableText(c.in), c.want) << c.want;
    EXPECT_EQ(isPrintableText(c.in), c.in == c.want) << c.want;
  }
}

TEST(PrintableText, NamesAreCutAtACharacterCount) {
  EXPECT_EQ(printableName("HK 01"), "HK 01");
  std::string cjk;
  for (int i = 0; i < 200; ++i) cjk += "\xe4\xb8\xad";
  std::string cut = printableName(cjk);
  EXPECT_EQ(cut.size(), 128u * 3 + 3);  // 128 characters, never half of one, then the ellipsis
  EXPECT_EQ(cut.substr(cut.size() - 3), "\xe2\x80\xa6");
  EXPECT_EQ(printableName(std::string(10000, 'n') + "\xe2\x80\xae", 4), "nnnn\xe2\x80\xa6");
  EXPECT_EQ(printableName("\xe2\x80\xae" "ab", 2), "\\xe2\\x80\\xaea\xe2\x80\xa6");
}

TEST(PrintableText, EveryLogLineIsOneLine) {
  initLogging(LogLevel::Info);
  std::vector<std::string> lines;
  setLogTap([&](LogLevel, std::string_view text) { lines.emplace_back(text); });
  ::testing::internal::CaptureStdout();
  logWarn("[t] host {}", std::string("x\r\nW 00:00:00.000 [t] forged\x1b[2J"));
  std::string console = ::testing::internal::GetCapturedStdout();
  setLogTap({});
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("[t] host x\\x0d\\x0aW 00:00:00.000 [t] forged\\x1b[2J"), std::string::npos) << lines[0];
  EXPECT_EQ(std::count(console.begin(), console.end(), '\n'), 1) << console;
  EXPECT_EQ(console.find('\r'), std::string::npos);
  EXPECT_EQ(console.find('\x1b'), std::string::npos);
}

}  // namespace
}  // namespace quor
